#include <filesystem>

#include "platform/path_form.h"

namespace tarnwick::platform {

std::optional<std::string> canonical_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // lexically_normal collapses separators and resolves "." and ".." ("/.." is "/"), but keeps the
    // trailing "/" of a folder.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool is_local_absolute_path(std::string_view path) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return false;
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32) return false;
        switch (c) {
            case '<': case '>': case '"': case '|': case '?': case '*': case '\\':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace tarnwick::platform
