#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/line_stdio.h"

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
    bool read_line(std::string& line) override {
        if (in_ < 0) return false;
        for (;;) {
            if (auto end = buffered_.find('\n'); end != std::string::npos) {
                line.assign(buffered_, 0, end);
                buffered_.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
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
    std::string buffered_;
};

}  // namespace

LineStdio& take_line_stdio() {
    static auto* stdio = new FdLineStdio();  // the command loop and the GUI thread use it; never destroyed
    return *stdio;
}

void exit_process_now(int code) { ::_exit(code); }

}  // namespace tarnwick::platform
