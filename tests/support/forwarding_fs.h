#pragma once
#include "platform/fs.h"

namespace tarnwick::testing {

// The real file system, call for call: a test overrides only the calls it wants to watch or bend.
class ForwardingFileSystem : public platform::FileSystem {
public:
    using path = std::filesystem::path;
    std::optional<platform::FileStatus> lstat(const path& p) override { return real().lstat(p); }
    std::optional<platform::FileStatus> stat(const path& p) override { return real().stat(p); }
    void create_directories(const path& p, std::uint32_t mode) override { real().create_directories(p, mode); }
    void probe_writable(const path& d) override { real().probe_writable(d); }
    std::string read_file(const path& p) override { return real().read_file(p); }
    std::vector<std::string> list_directory(const path& d) override { return real().list_directory(d); }
    bool remove_file(const path& p) override { return real().remove_file(p); }
    bool remove_directory(const path& p) override { return real().remove_directory(p); }
    std::unique_ptr<platform::InputFile> open_read(const path& p) override { return real().open_read(p); }
    std::unique_ptr<platform::OutputFile> create_exclusive(const path& p, std::uint32_t mode) override {
        return real().create_exclusive(p, mode);
    }
    std::unique_ptr<platform::OutputFile> create_anonymous(const path& d) override { return real().create_anonymous(d); }
    void replace_file(const path& from, const path& to) override { real().replace_file(from, to); }
    std::optional<path> real_path(const path& p) override { return real().real_path(p); }
    std::string read_regular_file(const path& p, std::uint64_t max_bytes) override {
        return real().read_regular_file(p, max_bytes);
    }

protected:
    static platform::FileSystem& real() { return platform::real_fs(); }
};

}  // namespace tarnwick::testing
