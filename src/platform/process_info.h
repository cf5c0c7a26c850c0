#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// The running executable's absolute path (empty when the kernel does not tell).
std::filesystem::path executable_path();
// How another copy of this program is started: the file to execute and its first argument. The
// file is the real path while that still names the running file, so that `ps` and system monitors
// show the program by its name; after an update replaced the file at that path, /proc/self/exe
// (the running program's own file). The first argument is the real path in both cases.
struct OwnProgram {
    std::filesystem::path file;
    std::string arg0;
};
OwnProgram own_program();
// The system's temporary folder: TMPDIR when absolute, else /tmp.
std::filesystem::path temp_directory();
// The user the process runs as (its effective user id).
std::uint32_t current_user_id();
// The calling thread's native id (the kernel's thread id on Linux).
std::uint64_t current_thread_id();
// Sets the OS name of the calling thread (cut to the 15 bytes Linux keeps).
void set_os_thread_name(const std::string& name);

// Whether the process holds a pseudo-terminal master (a descriptor on /dev/ptmx or /dev/pts/ptmx),
// looking at its first PTY_SCAN_LIMIT descriptors; none when its descriptors cannot be read.
inline constexpr std::size_t PTY_SCAN_LIMIT = 4096;
std::optional<bool> holds_pty_master(std::int64_t pid);

}  // namespace tarnwick::platform
