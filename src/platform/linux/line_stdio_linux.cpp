#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/line_stdio.h"
#include "platform/linux/fd_lines.h"

namespace tarnwick::platform {
namespace {

class FdLineStdio : public LineStdio {
public:
    FdLineStdio() {
        // A write to a reader that is gone fails with EPIPE instead of ending the process.
        ::signal(SIGPIPE, SIG_IGN);
        in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
        out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
    }
    bool read_line(std::string& line, std::size_t max_line) override {
        if (in_ < 0) return false;
        if (!lines_) lines_.emplace(max_line);
        return read_bounded_line(in_, *lines_, line);
    }
    bool write(std::string_view bytes) override {
        if (out_ < 0) return false;
        while (!bytes.empty()) {
            ssize_t n = ::write(out_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int in_ = -1, out_ = -1;
    std::optional<base::LineReader> lines_;  // made by the first read, with its bound
};

}  // namespace

LineStdio& take_line_stdio() {
    static auto* stdio = new FdLineStdio();  // the command loop and the GUI thread use it; never destroyed
    return *stdio;
}

void exit_process_now(int code) { ::_exit(code); }

}  // namespace tarnwick::platform
