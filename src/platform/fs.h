#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// What the product needs to know of one path, without following a final link.
struct FileStatus {
    enum class Type { file, directory, link, other } type = Type::other;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // permission bits
    std::uint32_t uid = 0;
};

// File-system calls behind the seam. Failures other than "does not exist" throw std::system_error.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // The path's own status (a link is reported as a link); none when it does not exist.
    virtual std::optional<FileStatus> lstat(const std::filesystem::path& p) = 0;
    // The status after following links; none when it does not exist.
    virtual std::optional<FileStatus> stat(const std::filesystem::path& p) = 0;
    // Creates the folder and its missing parents (new folders get `mode`); an existing folder is fine.
    virtual void create_directories(const std::filesystem::path& p, std::uint32_t mode) = 0;
    // Proves a folder writable: an anonymous file in it gets five bytes, is synced, and vanishes.
    virtual void probe_writable(const std::filesystem::path& dir) = 0;
    virtual std::string read_file(const std::filesystem::path& p) = 0;
    // Creates the file exclusively (it must not exist, mode 0600), writes the bytes and forces them
    // to disk before returning.
    virtual void write_exclusive(const std::filesystem::path& p, std::string_view bytes) = 0;
    // Replaces `to` by `from` in one atomic rename (same folder), and forces the folder entry to disk.
    virtual void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Deletes a file or link (never a folder); false when nothing was there.
    virtual bool remove_file(const std::filesystem::path& p) = 0;
    // The names in a folder, without "." and "..".
    virtual std::vector<std::string> list_directory(const std::filesystem::path& dir) = 0;
};

// The real file system. Process-wide, never destroyed.
FileSystem& real_fs();

// The real file system with failures a test chooses (root ignores permission bits, so a read-only
// folder cannot be made for real in CI).
class FaultyFileSystem : public FileSystem {
public:
    explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}
    std::optional<FileStatus> lstat(const std::filesystem::path& p) override;
    std::optional<FileStatus> stat(const std::filesystem::path& p) override;
    void create_directories(const std::filesystem::path& p, std::uint32_t mode) override;
    void probe_writable(const std::filesystem::path& dir) override;
    std::string read_file(const std::filesystem::path& p) override;
    void write_exclusive(const std::filesystem::path& p, std::string_view bytes) override;
    void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    bool remove_file(const std::filesystem::path& p) override;
    std::vector<std::string> list_directory(const std::filesystem::path& dir) override;

    // Paths at or under this prefix refuse to be written (EACCES).
    std::optional<std::filesystem::path> read_only_under;
    int probe_calls = 0;

private:
    bool refused(const std::filesystem::path& p) const;
    FileSystem& inner_;
};

}  // namespace tarnwick::platform
