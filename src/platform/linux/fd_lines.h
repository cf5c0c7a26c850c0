#pragma once
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/line_reader.h"

namespace tarnwick::platform {

// Blocks on `fd` for the next line that `lines` lets through (over-long lines are dropped there);
// false at the end of the stream or on a read failure.
inline bool read_bounded_line(int fd, base::LineReader& lines, std::string& line) {
    for (;;) {
        if (lines.next(line)) return true;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

}  // namespace tarnwick::platform
