/*
 * Deletes a directory with its contents through the FileSystem interface, and sorts system errors
 * into refused and missing files. remove_below carries on past entries that fail, and remove_tree
 * judges the outcome by looking at the path once more.
 */
#include <system_error>

#include "platform/fs.h"

namespace tarnwick::platform {
namespace {

void remove_below(FileSystem& fs, const std::filesystem::path& dir) {
    std::vector<std::string> names;
    try {
        names = fs.list_directory(dir);
    } catch (const std::system_error&) {
        return;
    }
    for (const auto& name : names) {
        auto child = dir / name;
        try {
            auto st = fs.lstat(child);
            if (!st) continue;
            // lstat does not follow links, so a link to a directory is removed as a file and its
            // target is never entered.
            if (st->type == FileStatus::Type::directory) {
                remove_below(fs, child);
                fs.remove_directory(child);
            } else {
                fs.remove_file(child);
            }
        } catch (const std::system_error&) {
        }
    }
}

}  // namespace

bool remove_tree(FileSystem& fs, const std::filesystem::path& p) {
    try {
        auto st = fs.lstat(p);
        // A path that is already gone counts as success; one that is not a directory is left alone
        // and gives false.
        if (!st) return true;
        if (st->type == FileStatus::Type::directory) {
            remove_below(fs, p);
            fs.remove_directory(p);
        }
        return !fs.lstat(p).has_value();
    } catch (const std::system_error&) {
        return false;
    }
}

bool is_refused_file(const std::system_error& e) {
    const auto& c = e.code();
    return c == std::errc::too_many_symbolic_link_levels || c == std::errc::invalid_argument ||
           c == std::errc::file_too_large;
}

bool is_missing_file(const std::system_error& e) {
    return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
}

}  // namespace tarnwick::platform
