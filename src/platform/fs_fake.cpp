#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace tarnwick::platform {

bool FaultyFileSystem::refused(const std::filesystem::path& p) const {
    if (!read_only_under) return false;
    auto rel = p.lexically_normal().lexically_relative(read_only_under->lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

std::optional<FileStatus> FaultyFileSystem::lstat(const std::filesystem::path& p) { return inner_.lstat(p); }
std::optional<FileStatus> FaultyFileSystem::stat(const std::filesystem::path& p) { return inner_.stat(p); }

void FaultyFileSystem::create_directories(const std::filesystem::path& p, std::uint32_t mode) {
    if (refused(p) && !inner_.stat(p)) throw std::system_error(EACCES, std::generic_category());
    inner_.create_directories(p, mode);
}

void FaultyFileSystem::probe_writable(const std::filesystem::path& dir) {
    ++probe_calls;
    if (refused(dir)) throw std::system_error(EACCES, std::generic_category());
    inner_.probe_writable(dir);
}

std::string FaultyFileSystem::read_file(const std::filesystem::path& p) { return inner_.read_file(p); }

}  // namespace tarnwick::platform
