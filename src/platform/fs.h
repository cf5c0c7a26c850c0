#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// A file opened for writing. Every write goes straight to the file (nothing is held back in the
// process), so a crash loses no written line. Failures throw std::system_error.
class OutputFile {
public:
    virtual ~OutputFile() = default;  // closes the file when close() was not called
    virtual void write(std::string_view bytes) = 0;  // all of the bytes, or throws
    virtual void sync() = 0;                          // forces what was written to the disk
    virtual void close() = 0;                         // once; a failure still releases the file
};

// A file opened for reading at any offset. Failures throw std::system_error.
class InputFile {
public:
    virtual ~InputFile() = default;  // closes the file
    // Up to `size` bytes from `offset`; fewer only at the end of the file.
    virtual std::string read_at(std::uint64_t offset, std::size_t size) = 0;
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
    // Where the file system cannot make anonymous files, a file of a random name made exclusively
    // and unlinked at once stands in for it (probe_writable_in).
    virtual void probe_writable(const std::filesystem::path& dir) = 0;
    // A new file in `dir` without a name, gone when closed. Fails with EOPNOTSUPP (or EISDIR on old
    // kernels) where the file system offers none: overlayfs before Linux 6.6, NFS, SSHFS, CephFS, SMB.
    virtual std::unique_ptr<OutputFile> create_anonymous(const std::filesystem::path& dir) = 0;
    virtual std::string read_file(const std::filesystem::path& p) = 0;
    // The names in a folder (no "." or ".."), in no particular order.
    virtual std::vector<std::string> list_directory(const std::filesystem::path& dir) = 0;
    // Removes one file or link (never follows it); false when it did not exist.
    virtual bool remove_file(const std::filesystem::path& p) = 0;
    // Removes one empty folder; false when it did not exist.
    virtual bool remove_directory(const std::filesystem::path& p) = 0;
    // Opens an existing regular file for reading, without blocking on anything else in its place
    // (not a regular file: EINVAL) and without following a final link (ELOOP).
    virtual std::unique_ptr<InputFile> open_read(const std::filesystem::path& p) = 0;
    // Creates a new file (mode `mode`) that did not exist before: an existing name, link or not, fails
    // with EEXIST. The file is not inherited by child processes.
    virtual std::unique_ptr<OutputFile> create_exclusive(const std::filesystem::path& p,
                                                         std::uint32_t mode = 0600) = 0;
    // Replaces `to` by `from` in one atomic rename (same folder) and forces the folder entry to disk.
    // Throws when either fails; after a failed folder sync the rename may already be visible (and may
    // not survive a crash).
    virtual void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The path made absolute with every link resolved and nothing left to normalise; none when it
    // or a folder on the way does not exist. A file system that cannot tell throws (ENOSYS here).
    virtual std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) = 0;
    // The whole of a file another process or the user may have replaced: opened without blocking and
    // without following a final link, so a FIFO or a device in its place never stalls the caller; only
    // a regular file of at most `max_bytes` is read. Anything else fails as is_refused_file() tells
    // (a link: ELOOP, not a regular file: EINVAL, larger: EFBIG); a missing file fails with ENOENT.
    virtual std::string read_regular_file(const std::filesystem::path& p, std::uint64_t max_bytes) = 0;
};

// Whether a failure of read_regular_file refuses the file itself (a link, not a regular file, too
// large): reading it again will not help, and its content counts as unreadable.
bool is_refused_file(const std::system_error& e);
// Whether a file-system failure says the path does not exist.
bool is_missing_file(const std::system_error& e);

// The writability proof over a file system's own calls: an anonymous file, or where the file system
// has none, an exclusive file of a random name unlinked at once; five bytes written and synced.
void probe_writable_in(FileSystem& fs, const std::filesystem::path& dir);

// The real file system. Process-wide, never destroyed.
FileSystem& real_fs();

// Removes a folder with everything in it, errors ignored. A path that is itself a link is never
// descended into (and stays). True when the path no longer exists afterwards.
bool remove_tree(FileSystem& fs, const std::filesystem::path& p);

// The real file system with failures a test chooses (root ignores permission bits, so a read-only
// folder cannot be made for real in CI).
class FaultyFileSystem : public FileSystem {
public:
    explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}
    std::optional<FileStatus> lstat(const std::filesystem::path& p) override;
    std::optional<FileStatus> stat(const std::filesystem::path& p) override;
    void create_directories(const std::filesystem::path& p, std::uint32_t mode) override;
    void probe_writable(const std::filesystem::path& dir) override;
    std::unique_ptr<OutputFile> create_anonymous(const std::filesystem::path& dir) override;
    std::string read_file(const std::filesystem::path& p) override;
    std::vector<std::string> list_directory(const std::filesystem::path& dir) override;
    bool remove_file(const std::filesystem::path& p) override;
    bool remove_directory(const std::filesystem::path& p) override;
    std::unique_ptr<InputFile> open_read(const std::filesystem::path& p) override;
    std::unique_ptr<OutputFile> create_exclusive(const std::filesystem::path& p, std::uint32_t mode) override;
    void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) override { return inner_.real_path(p); }
    std::string read_regular_file(const std::filesystem::path& p, std::uint64_t max_bytes) override {
        return inner_.read_regular_file(p, max_bytes);
    }

    // Paths at or under this prefix refuse to be written (EACCES).
    std::optional<std::filesystem::path> read_only_under;
    // While set, writes to files created here fail as on a full disk (ENOSPC). Files created here
    // must not outlive this object.
    std::atomic<bool> disk_full{false};
    // While set, listing a folder fails (EIO).
    std::atomic<bool> listing_fails{false};
    // While set, anonymous files are refused (EOPNOTSUPP), as on NFS or an older overlayfs.
    std::atomic<bool> anonymous_refused{false};
    // While set, replace_file renames and then fails to force the folder to disk (EIO).
    std::atomic<bool> folder_sync_fails{false};
    int probe_calls = 0;

private:
    bool refused(const std::filesystem::path& p) const;
    FileSystem& inner_;
};

}  // namespace tarnwick::platform
