/*
 * Forwards file system calls to inner_ and throws chosen errors according to switches.
 * read_only_under, listing_fails, anonymous_refused and folder_sync_fails act inside the methods
 * here, while disk_full acts later, through the FaultyOutputFile wrapped round a created file.
 * lstat, stat, read_file and open_read pass straight through.
 */
#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace tarnwick::platform {

bool FaultyFileSystem::refused(const std::filesystem::path& p) const {
    if (!read_only_under) return false;
    // Compares by path text, so links are not resolved. With /a/b read-only, /a/b/c gives "c" and
    // /a/b gives ".", both refused, while /a/x gives "../x" and is let through. An empty result,
    // as from an absolute and a relative path, is not refused either.
    auto rel = p.lexically_normal().lexically_relative(read_only_under->lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

std::optional<FileStatus> FaultyFileSystem::lstat(const std::filesystem::path& p) { return inner_.lstat(p); }
std::optional<FileStatus> FaultyFileSystem::stat(const std::filesystem::path& p) { return inner_.stat(p); }

void FaultyFileSystem::create_directories(const std::filesystem::path& p, std::uint32_t mode) {
    // A folder that exists already passes even in the read-only part, since nothing would have to
    // be made.
    if (refused(p) && !inner_.stat(p)) throw std::system_error(EACCES, std::generic_category());
    inner_.create_directories(p, mode);
}

void FaultyFileSystem::probe_writable(const std::filesystem::path& dir) {
    ++probe_calls;
    if (refused(dir)) throw std::system_error(EACCES, std::generic_category());
    // Passing *this sends the probe's own calls back through this class, so anonymous_refused
    // leads it to a named file and disk_full makes its write throw.
    probe_writable_in(*this, dir);
}

std::string FaultyFileSystem::read_file(const std::filesystem::path& p) { return inner_.read_file(p); }

std::vector<std::string> FaultyFileSystem::list_directory(const std::filesystem::path& dir) {
    if (listing_fails) throw std::system_error(EIO, std::generic_category());
    return inner_.list_directory(dir);
}

bool FaultyFileSystem::remove_file(const std::filesystem::path& p) {
    if (refused(p.parent_path())) throw std::system_error(EACCES, std::generic_category());
    return inner_.remove_file(p);
}

bool FaultyFileSystem::remove_directory(const std::filesystem::path& p) {
    if (refused(p.parent_path())) throw std::system_error(EACCES, std::generic_category());
    return inner_.remove_directory(p);
}

std::unique_ptr<InputFile> FaultyFileSystem::open_read(const std::filesystem::path& p) { return inner_.open_read(p); }

namespace {
class FaultyOutputFile final : public OutputFile {
public:
    FaultyOutputFile(std::unique_ptr<OutputFile> inner, const std::atomic<bool>& full)
        : inner_(std::move(inner)), full_(full) {}
    void write(std::string_view bytes) override {
        if (full_) throw std::system_error(ENOSPC, std::generic_category());
        inner_->write(bytes);
    }
    void sync() override { inner_->sync(); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<OutputFile> inner_;
    // A reference, so a change of the switch reaches files already open; the switch must outlive
    // them.
    const std::atomic<bool>& full_;
};
}  // namespace

std::unique_ptr<OutputFile> FaultyFileSystem::create_exclusive(const std::filesystem::path& p, std::uint32_t mode) {
    if (refused(p.parent_path())) throw std::system_error(EACCES, std::generic_category());
    return std::make_unique<FaultyOutputFile>(inner_.create_exclusive(p, mode), disk_full);
}

std::unique_ptr<OutputFile> FaultyFileSystem::create_anonymous(const std::filesystem::path& dir) {
    if (refused(dir)) throw std::system_error(EACCES, std::generic_category());
    if (anonymous_refused) throw std::system_error(EOPNOTSUPP, std::generic_category());
    return std::make_unique<FaultyOutputFile>(inner_.create_anonymous(dir), disk_full);
}

void FaultyFileSystem::replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (refused(to.parent_path())) throw std::system_error(EACCES, std::generic_category());
    inner_.replace_file(from, to);
    // Thrown after the inner replacement, so the caller gets an error although the new file is in
    // place.
    if (folder_sync_fails) throw std::system_error(EIO, std::generic_category());
}

}  // namespace tarnwick::platform
