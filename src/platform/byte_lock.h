#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

// A lock between processes on the first byte of a lock file, and the file-time call the lock's
// writers use to move a stamp forward. The lock belongs to the open file (not to the process), so two
// threads of one process exclude each other as well; the system releases it when its holder dies.
namespace tarnwick::platform {

class HeldByteLock {
public:
    virtual ~HeldByteLock() = default;  // unlocks (a failure is ignored) and closes the file
};

// Opens or creates `path` (mode 0600) and tries once to lock its first byte for writing. None when
// another open file holds it; other failures throw std::system_error.
std::unique_ptr<HeldByteLock> try_lock_first_byte(const std::filesystem::path& path);

// Sets the access and modification times of an existing file to `mtime_ns` (nanoseconds since the
// epoch); a link is not followed. Throws std::system_error.
void set_file_times(const std::filesystem::path& path, std::int64_t mtime_ns);

}  // namespace tarnwick::platform
