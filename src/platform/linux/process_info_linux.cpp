/*
 * Answers questions about the running process from /proc, the environment and system calls, and
 * names its thread. own_program builds on executable_path to choose a file that still starts this
 * same executable.
 */
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process_info.h"

namespace tarnwick::platform {

std::filesystem::path executable_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix to the link once the executable's file has been unlinked.
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

OwnProgram own_program() {
    constexpr const char* kRunning = "/proc/self/exe";
    const std::filesystem::path real = executable_path();
    OwnProgram out{kRunning, real.empty() ? std::string(kRunning) : real.string()};
    // Device and inode must both match: after a replacement the path names another file, so
    // /proc/self/exe stays the one to start.
    struct stat running {}, at_path {};
    if (!real.empty() && ::stat(kRunning, &running) == 0 && ::stat(real.c_str(), &at_path) == 0 &&
        running.st_dev == at_path.st_dev && running.st_ino == at_path.st_ino)
        out.file = real;
    return out;
}

std::filesystem::path temp_directory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] == '/') return tmp;
    return "/tmp";
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

void set_os_thread_name(const std::string& name) {
    // Linux allows 16 bytes with the terminating null; a longer name would be refused, not cut.
    std::string cut = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tarnwick::platform
