#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// A process driven over its standard input and output one line at a time (the AI helper). Its own
// libraries and the children they start must not see the protocol streams: `take` moves them to
// private close-on-exec descriptors and leaves /dev/null on 0, 1 and 2.
namespace tarnwick::platform {

class LineStdio {
public:
    virtual ~LineStdio() = default;
    // Blocks for the next input line (line feed removed); false at the end of the input or on a
    // read failure. A line longer than `max_line` bytes is dropped whole and reading goes on after
    // it (the first call's bound holds). One reader.
    virtual bool read_line(std::string& line, std::size_t max_line) = 0;
    // Writes all of `bytes`; false when the reader is gone or the write failed (never a signal).
    virtual bool write(std::string_view bytes) = 0;
};

// Takes this process's standard input and output for the protocol (once; later calls answer the
// same object). Process-wide, never destroyed.
LineStdio& take_line_stdio();

// Ends the process at once with `code`, running nothing more.
[[noreturn]] void exit_process_now(int code);

}  // namespace tarnwick::platform
