#pragma once
#include <functional>
#include <streambuf>
#include <string_view>

#include "platform/std_streams.h"

namespace tarnwick::foundation::log::streams {

// Once the log has set up, the standard streams carry nothing to a console: every write that is
// not empty or all white space becomes a "text" record of its length in characters.

// A stream buffer that hands every write on to `sink` at once (nothing is buffered, so flushing
// does nothing) and reports every byte as written.
class LengthOnlyBuffer : public std::streambuf {
public:
    explicit LengthOnlyBuffer(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return 0; }

private:
    std::function<void(std::string_view)> sink_;
};

// What one write to a standard stream becomes: nothing when it is blank, else a "text" record
// with its length; without a logger, or when writing fails, the failure line LOG_WRITE_FAILED.
void record_write(std::string_view bytes);

// Points std::cout, std::cerr and std::clog (when `cpp_streams`) and the descriptors under `tap` at
// record_write, and starts the thread that reads the tap. Does nothing when it was done already.
void take_over(platform::StdStreamTap& tap, bool cpp_streams);

// Records every write still waiting in the tap (at exit: after the C library's buffers were
// flushed, so that output written just before the end is counted too).
void drain();

// Writes "[TARNWICK diagnostics] " and the code as one line on the standard error that was in place
// before the take-over; failures to write it are ignored.
void failure_line(std::string_view code);

// Gives the C++ streams back and forgets the tap (tests only; the tap must outlive the process).
void release_for_tests();

}  // namespace tarnwick::foundation::log::streams
