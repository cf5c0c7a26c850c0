#include <cerrno>
#include <random>
#include <system_error>

#include "platform/fs.h"

namespace tarnwick::platform {
namespace {

// The file system has no anonymous files: EOPNOTSUPP where it lacks them, EISDIR on kernels that
// predate them (they read the flag as a request to open the folder).
bool anonymous_unsupported(const std::system_error& e) {
    const int err = e.code().value();
    return e.code().category() == std::generic_category() && (err == EOPNOTSUPP || err == EISDIR);
}

std::string random_probe_name() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> nibble(0, 15);
    std::string name = ".probe-";
    for (int i = 0; i < 16; ++i) name += "0123456789abcdef"[nibble(random)];
    return name;
}

// A file of a random name that no one else can have made, unlinked before anything is written, so
// that only a crash in between could leave it behind.
std::unique_ptr<OutputFile> create_unlinked(FileSystem& fs, const std::filesystem::path& dir) {
    for (int attempt = 0;; ++attempt) {
        const auto path = dir / random_probe_name();
        std::unique_ptr<OutputFile> file;
        try {
            file = fs.create_exclusive(path, 0600);
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists || attempt >= 3) throw;
            continue;
        }
        fs.remove_file(path);
        return file;
    }
}

}  // namespace

void probe_writable_in(FileSystem& fs, const std::filesystem::path& dir) {
    std::unique_ptr<OutputFile> file;
    try {
        file = fs.create_anonymous(dir);
    } catch (const std::system_error& e) {
        if (!anonymous_unsupported(e)) throw;
        file = create_unlinked(fs, dir);
    }
    file->write("probe");
    file->sync();
    file->close();
}

}  // namespace tarnwick::platform
