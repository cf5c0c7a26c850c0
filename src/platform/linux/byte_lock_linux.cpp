#include "platform/byte_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::platform {
namespace {

std::system_error os_error(const char* what) { return std::system_error(errno, std::generic_category(), what); }

struct flock first_byte(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_pid = 0;  // required for open-file-description locks
    return fl;
}

class LinuxHeldByteLock : public HeldByteLock {
public:
    explicit LinuxHeldByteLock(int fd) : fd_(fd) {}
    ~LinuxHeldByteLock() override {
        auto fl = first_byte(F_UNLCK);
        ::fcntl(fd_, F_OFD_SETLK, &fl);
        ::close(fd_);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<HeldByteLock> try_lock_first_byte(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw os_error("open lock file");
    // Never a classic record lock: two threads of this process would both "hold" it.
    auto fl = first_byte(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return std::make_unique<LinuxHeldByteLock>(fd);
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return nullptr;
    throw std::system_error(err, std::generic_category(), "lock");
}

void set_file_times(const std::filesystem::path& path, std::int64_t mtime_ns) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime_ns / 1'000'000'000);
    times[0].tv_nsec = static_cast<long>(mtime_ns % 1'000'000'000);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw os_error("set file times");
}

}  // namespace tarnwick::platform
