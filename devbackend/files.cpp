#include "devbackend/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/digest.h"

namespace tarnwick::devbackend {
namespace {

void write_with_perms(const std::filesystem::path& p, const std::string& bytes, bool owner_only) {
    namespace fs = std::filesystem;
    fs::path tmp = p;
    tmp += "." + foundation::random_hex(8) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write data folder file");
        if (owner_only) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        out << bytes;
        out.close();
        if (!out) throw std::runtime_error("cannot write data folder file");
    }
    fs::rename(tmp, p);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& p, const std::string& bytes) { write_with_perms(p, bytes, false); }
void write_private_file(const std::filesystem::path& p, const std::string& bytes) { write_with_perms(p, bytes, true); }

std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tarnwick::devbackend
