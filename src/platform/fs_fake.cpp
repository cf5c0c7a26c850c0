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

void FaultyFileSystem::write_exclusive(const std::filesystem::path& p, std::string_view bytes) {
    if (refused(p)) throw std::system_error(EACCES, std::generic_category());
    inner_.write_exclusive(p, bytes);
}

void FaultyFileSystem::replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (refused(from) || refused(to)) throw std::system_error(EACCES, std::generic_category());
    inner_.replace_file(from, to);
}

bool FaultyFileSystem::remove_file(const std::filesystem::path& p) {
    if (refused(p)) throw std::system_error(EACCES, std::generic_category());
    return inner_.remove_file(p);
}

std::vector<std::string> FaultyFileSystem::list_directory(const std::filesystem::path& dir) {
    return inner_.list_directory(dir);
}

}  // namespace tarnwick::platform
