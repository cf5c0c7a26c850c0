#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Opening a file that a user or another program named, once: everything later reads this one
// descriptor, so a file swapped in at the path afterwards is never read.
namespace tarnwick::platform {

// A read-only, close-on-exec descriptor with blocking reads, or -1 with errno set: EINVAL when
// the path names something other than a regular file. O_NONBLOCK for the open itself, so a FIFO
// without a writer (or a device) is refused at once by the type test instead of blocking.
// `extra_flags` are added to the open (O_NOFOLLOW: a final link fails with ELOOP).
inline int open_regular_file(const char* path, int extra_flags = 0) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
    if (fd < 0) return -1;
    struct stat st {};
    int flags = -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = ::fcntl(fd, F_GETFL)) < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = S_ISREG(st.st_mode) || st.st_mode == 0 ? errno : EINVAL;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Whether a failed open_regular_file means the path names no regular file (gone, or something
// else in its place) rather than a file that could not be opened.
inline bool names_no_regular_file(int error) {
    return error == EINVAL || error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR;
}

}  // namespace tarnwick::platform
