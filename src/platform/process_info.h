#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick::platform {

// The running executable's absolute path (empty when the kernel does not tell).
std::filesystem::path executable_path();
// The system's temporary folder: TMPDIR when absolute, else /tmp.
std::filesystem::path temp_directory();
// The calling thread's native id (the kernel's thread id on Linux).
std::uint64_t current_thread_id();
// Sets the OS name of the calling thread (cut to the 15 bytes Linux keeps).
void set_os_thread_name(const std::string& name);

}  // namespace tarnwick::platform
