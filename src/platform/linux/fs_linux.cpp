/*
 * Implements the file system interface with direct Linux system calls, reporting failures as
 * std::system_error with the errno value. The file system object opens descriptors and hands them
 * to small input and output objects, which own and close them. Queries turn a missing path into an
 * empty optional, and the removal calls turn it into false, so callers can tell absence from
 * failure. Calls interrupted by a signal while reading or writing are retried.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/fs.h"
#include "platform/linux/regular_file.h"

namespace tarnwick::platform {
namespace {

// Call it straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Types other than file, directory and link, such as a FIFO, keep the default type of FileStatus.
FileStatus from_stat(const struct stat& st) {
    FileStatus out;
    if (S_ISREG(st.st_mode)) out.type = FileStatus::Type::file;
    else if (S_ISDIR(st.st_mode)) out.type = FileStatus::Type::directory;
    else if (S_ISLNK(st.st_mode)) out.type = FileStatus::Type::link;
    // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns become
    // 2'000'000'005.
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.size = static_cast<std::uint64_t>(st.st_size);
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644.
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    return out;
}

class LinuxOutputFile final : public OutputFile {
public:
    explicit LinuxOutputFile(int fd) : fd_(fd) {}
    // Errors from this close are lost, so a caller that needs to know about them must call close()
    // itself.
    ~LinuxOutputFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(std::string_view bytes) override {
        if (fd_ < 0) throw std::system_error(EBADF, std::generic_category());
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno();
            }
            // The kernel may accept only part of the data; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void sync() override {
        if (fd_ < 0) throw std::system_error(EBADF, std::generic_category());
        if (::fsync(fd_) != 0) throw_errno();
    }
    void close() override {
        if (fd_ < 0) return;
        int fd = fd_;
        // Cleared before closing so that neither a second close() nor the destructor closes a
        // descriptor number that may have been reused.
        fd_ = -1;
        // Linux has already released the descriptor when close reports EINTR, so that is not
        // treated as a failure and must not be retried.
        if (::close(fd) != 0 && errno != EINTR) throw_errno();
    }

private:
    int fd_;
};

class LinuxInputFile final : public InputFile {
public:
    explicit LinuxInputFile(int fd) : fd_(fd) {}
    ~LinuxInputFile() override { ::close(fd_); }
    // Returns fewer than `size` bytes only when the file ends first: asking for 10 bytes at offset
    // 95 of a 100-byte file gives 5. An offset at or past the end gives an empty string. pread
    // leaves the descriptor's own position alone.
    std::string read_at(std::uint64_t offset, std::size_t size) override {
        std::string out(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno();
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

private:
    int fd_;
};

class LinuxFileSystem final : public FileSystem {
public:
    std::optional<FileStatus> lstat(const std::filesystem::path& p) override {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            // ENOTDIR means that a parent in the path is not a directory, so the path cannot exist
            // either.
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            throw_errno();
        }
        return from_stat(st);
    }

    // Follows links, so a dangling link gives an empty optional here while lstat() reports it as a
    // link.
    std::optional<FileStatus> stat(const std::filesystem::path& p) override {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            throw_errno();
        }
        return from_stat(st);
    }

    std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) override {
        // With a null buffer realpath allocates the result, which has to be released with free.
        char* resolved = ::realpath(p.c_str(), nullptr);
        if (resolved == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            throw_errno();
        }
        std::filesystem::path out(resolved);
        ::free(resolved);
        return out;
    }

    // Creates each missing level in turn: "/a/b" tries "/a", then "/a/b". The mode is reduced by
    // the umask and applies only to directories made here; existing ones keep theirs.
    void create_directories(const std::filesystem::path& p, std::uint32_t mode) override {
        std::filesystem::path so_far;
        for (const auto& part : p.lexically_normal()) {
            so_far /= part;
            if (part == "/" || part.empty()) continue;
            if (::mkdir(so_far.c_str(), static_cast<mode_t>(mode)) == 0) continue;
            if (errno != EEXIST) throw_errno();
            struct stat st {};
            // Something already has this name. stat rather than lstat accepts a link that leads to
            // a directory.
            if (::stat(so_far.c_str(), &st) != 0) throw_errno();
            if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category());
        }
    }

    void probe_writable(const std::filesystem::path& dir) override { probe_writable_in(*this, dir); }

    std::unique_ptr<OutputFile> create_anonymous(const std::filesystem::path& dir) override {
        // O_TMPFILE: an unnamed file that disappears when closed, so no probe is ever left behind.
        int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) throw_errno();
        return std::make_unique<LinuxOutputFile>(fd);
    }

    // Follows links and reads to the end with no size limit, unlike read_regular_file().
    std::string read_file(const std::filesystem::path& p) override {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_errno();
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved because the close below may overwrite errno.
                int saved = errno;
                ::close(fd);
                throw std::system_error(saved, std::generic_category());
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    std::string read_regular_file(const std::filesystem::path& p, std::uint64_t max_bytes) override {
        // A FIFO without a writer (or a device) is refused before any read could wait.
        int fd = open_regular_file(p.c_str(), O_NOFOLLOW);
        if (fd < 0) throw_errno();
        // Closes the descriptor on each way out. throw_errno() reads errno before unwinding runs
        // this destructor, so the code it reports is the original one.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw_errno();
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw std::system_error(EFBIG, std::generic_category());
        // The file may grow while it is read: never more than the bound (one byte more tells).
        std::string out;
        out.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            // With a bound of 10, a 10-byte file leaves room for 1 more byte, and the next read
            // returns 0. If the file has grown, that byte arrives, the size becomes 11 and EFBIG
            // is thrown. The check after each append keeps the room at 1 or more.
            const std::uint64_t room = max_bytes + 1 - out.size();
            ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno();
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) throw std::system_error(EFBIG, std::generic_category());
        }
        return out;
    }

    std::vector<std::string> list_directory(const std::filesystem::path& dir) override {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) throw_errno();
        std::vector<std::string> names;
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            struct dirent* entry = ::readdir(d);
            if (entry == nullptr) break;
            std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        int saved = errno;
        ::closedir(d);
        if (saved != 0) throw std::system_error(saved, std::generic_category());
        // Names come in the order the directory yields them, unsorted.
        return names;
    }

    bool remove_file(const std::filesystem::path& p) override {
        if (::unlink(p.c_str()) == 0) return true;
        if (errno == ENOENT) return false;
        throw_errno();
    }

    bool remove_directory(const std::filesystem::path& p) override {
        if (::rmdir(p.c_str()) == 0) return true;
        if (errno == ENOENT) return false;
        throw_errno();
    }

    std::unique_ptr<InputFile> open_read(const std::filesystem::path& p) override {
        int fd = open_regular_file(p.c_str(), O_NOFOLLOW);
        if (fd < 0) throw_errno();
        return std::make_unique<LinuxInputFile>(fd);
    }

    // The rename swaps the entry in one step, and the folder is then synced so that the new entry
    // survives a crash. File contents are not synced here, so the caller must sync them
    // beforehand. An exception after the rename means the replacement is already visible.
    void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) throw_errno();
        auto parent = to.parent_path();
        // A bare file name has no parent path, so the current directory is synced instead.
        int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) throw_errno();
        // EINVAL: the file system has no folder sync at all (some network and FUSE ones), so there
        // is nothing more to force; any other failure leaves the new entry unproven on disk.
        bool ok = ::fsync(dfd) == 0 || errno == EINVAL;
        int saved = errno;
        ::close(dfd);
        if (!ok) throw std::system_error(saved, std::generic_category());
    }

    std::unique_ptr<OutputFile> create_exclusive(const std::filesystem::path& p, std::uint32_t mode) override {
        // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so no existing
        // file is opened or truncated.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0) throw_errno();
        return std::make_unique<LinuxOutputFile>(fd);
    }
};
}  // namespace

FileSystem& real_fs() {
    // Never deleted, so the reference stays valid while other static objects are destroyed at
    // exit.
    static auto* fs = new LinuxFileSystem();
    return *fs;
}

}  // namespace tarnwick::platform
