/*
 * Tells whether a process has a pseudoterminal master open by comparing the link targets in its
 * /proc fd directory with the two ptmx paths. No value means the directory could not be opened.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/process_info.h"

namespace tarnwick::platform {

std::optional<bool> holds_pty_master(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) return std::nullopt;
    bool found = false;
    std::size_t seen = 0;
    char target[64];
    // Entries past the limit go unread, so false means none was found among those scanned.
    while (!found && seen < PTY_SCAN_LIMIT) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        ++seen;
        // readlinkat on the descriptor's link only names its file: nothing is opened.
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        // A filled buffer may hold a cut name; both paths sought are far shorter.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        const std::string_view name(target, static_cast<std::size_t>(n));
        found = name == "/dev/ptmx" || name == "/dev/pts/ptmx";
    }
    ::closedir(dir);
    return found;
}

}  // namespace tarnwick::platform
