#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/std_streams.h"

namespace tarnwick::platform {
namespace {

// Descriptors 1 and 2 both become the write end of one pipe in packet mode (O_DIRECT): each write
// of up to PIPE_BUF bytes stays one packet, so the reader sees writes one by one instead of a byte
// stream in which neighbouring writes run together.
class LinuxStdStreamTap final : public StdStreamTap {
public:
    bool redirect() override {
        std::lock_guard lock(mutex_);
        if (read_fd_ >= 0) return false;
        fill_standard_descriptors();
        int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_DIRECT) != 0 && ::pipe2(fds, O_CLOEXEC) != 0) {
            if (saved >= 0) ::close(saved);
            return false;
        }
        if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            // Put back what was moved; without a saved copy nothing was.
            if (saved >= 0) ::dup2(saved, STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            if (saved >= 0) ::close(saved);
            return false;
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        read_fd_ = fds[0];
        saved_fd_ = saved;
        return true;
    }

    bool wait() override {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = read_fd_;
        }
        if (fd < 0) return false;
        struct pollfd p {
            fd, POLLIN, 0
        };
        for (;;) {
            int n = ::poll(&p, 1, -1);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    std::optional<std::string> take() override {
        std::lock_guard lock(mutex_);
        if (read_fd_ < 0) return std::nullopt;
        // A packet is read whole only when the buffer can hold it; 64 KiB holds any.
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
            if (n < 0 && errno == EINTR) continue;
            return std::nullopt;  // nothing waiting (EAGAIN), or no writer left
        }
    }

    void write_saved_stderr(std::string_view bytes) override {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = read_fd_ >= 0 ? saved_fd_ : STDERR_FILENO;
        }
        if (fd < 0) return;
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    // A process started with descriptor 0, 1 or 2 closed would get the pipe's ends there, and the
    // redirection would then overwrite its own read end: such holes get /dev/null first.
    static void fill_standard_descriptors() {
        for (;;) {
            int fd = ::open("/dev/null", O_RDWR);
            if (fd < 0) return;
            if (fd > STDERR_FILENO) {
                ::close(fd);
                return;
            }
        }
    }

    std::mutex mutex_;
    int read_fd_ = -1;
    int saved_fd_ = -1;
};
}  // namespace

StdStreamTap& std_stream_tap() {
    static auto* tap = new LinuxStdStreamTap();
    return *tap;
}

}  // namespace tarnwick::platform
