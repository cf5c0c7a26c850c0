/*
 * Keeps two small JSON markers in a state folder and changes them so that a failed or competing
 * update is noticed. marker_path comes before the file work: it accepts the two known kinds and
 * refuses links. A write classifies the present marker, fills a temporary file beside it, compares
 * the marker with the bytes seen at the start, replaces it and reads it back. A refused path or an
 * unexpected file error is thrown, except in reset_all, which turns exceptions into false. The
 * memo of checked roots is shared by the whole process under its own mutex.
 */
#include "backend/auth_state_store.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "backend/auth_error.h"
#include "foundation/digest.h"

namespace tarnwick::backend {
namespace {

namespace markers = foundation::c10_config_support;
using base::json::Json;
using platform::FileStatus;

constexpr auto kReparseMemo = std::chrono::seconds(30);
constexpr std::size_t kReparseMemoRoots = 16;

struct ReparseMemo {
    std::mutex mutex;
    std::map<std::string, platform::MonoTime> checked;  // root → when it was last proved link-free
};
ReparseMemo& reparse_memo() {
    static auto* memo = new ReparseMemo;  // process-wide, never destroyed
    return *memo;
}

bool is_link(platform::FileSystem& fs, const std::filesystem::path& p) {
    auto st = fs.lstat(p);
    return st && st->type == FileStatus::Type::link;
}

// The root and every parent of it must not be a link; remembered per root for 30 s.
void check_root(platform::FileSystem& fs, platform::Clock& clock, const std::filesystem::path& root) {
    ReparseMemo& memo = reparse_memo();
    std::string key = root.lexically_normal().string();
    auto now = clock.monotonic();
    {
        // The lock covers the lookup here and the insert at the end, not the walk between them, so
        // a slow disk does not hold up checks of other roots. Two threads may walk the same root
        // at once, which does no more than repeat the work.
        std::lock_guard lock(memo.mutex);
        auto it = memo.checked.find(key);
        if (it != memo.checked.end() && now - it->second < kReparseMemo) return;
    }
    // For /a/b/c the walk tests /a, /a/b and /a/b/c in turn. A part that does not exist is no link
    // to is_link, so a root that has yet to be created passes.
    std::filesystem::path so_far;
    for (const auto& part : root.lexically_normal()) {
        so_far /= part;
        if (part.empty() || part == "/") continue;
        if (is_link(fs, so_far)) throw AuthError(auth_code::AUTH_MARKER_REPARSE_REFUSED);
    }
    std::lock_guard lock(memo.mutex);
    // The size is tested before the insert, so the map can reach 17 roots and the next store
    // empties it; the price is one new walk per root. A refusal throws before this point and is
    // not remembered.
    if (memo.checked.size() > kReparseMemoRoots) memo.checked.clear();
    memo.checked[key] = now;
}

// Recognises the temporaries that write_verified names. For a kind "abc" the stem is "abc.json."
// with 9 characters, so a match has 9 + 32 + 4 = 45: the stem, 32 lower-case hex digits and
// ".tmp". The strict form keeps reset_all from deleting other files in the folder.
bool is_marker_temp(std::string_view name, std::string_view kind) {
    std::string stem = AuthStateStore::file_name(kind) + ".";
    if (name.size() != stem.size() + 32 + 4 || name.substr(0, stem.size()) != stem) return false;
    if (name.substr(stem.size() + 32) != ".tmp") return false;
    for (char c : name.substr(stem.size(), 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> project_of(const Json& value) {
    if (value.is_object() && value.contains("project_id") && value["project_id"].is_string())
        return value["project_id"].get<std::string>();
    return std::nullopt;
}

}  // namespace

AuthStateStore::AuthStateStore(std::filesystem::path root, platform::FileSystem& fs, platform::Clock& clock)
    : root_(std::move(root)), fs_(fs), clock_(clock) {}

std::string AuthStateStore::file_name(std::string_view kind) { return std::string(kind) + ".json"; }

Json AuthStateStore::guard_value() {
    return Json{{"reason_code", std::string(markers::REASON_CREDENTIAL_DELETE_FAILED)},
                {"required", true},
                {"schema_version", 1}};
}

Json AuthStateStore::project_value(std::string_view project_id, std::string_view profile_sha256) {
    return Json{{"profile_sha256", std::string(profile_sha256)},
                {"project_id", std::string(project_id)},
                {"schema_version", 1}};
}

std::filesystem::path AuthStateStore::marker_path(std::string_view kind) {
    if (kind != marker_kind::AUTH_PROJECT_ID && kind != marker_kind::REAUTH_REQUIRED)
        throw AuthError(auth_code::AUTH_MARKER_KIND_INVALID);
    check_root(fs_, clock_, root_);
    std::filesystem::path path = root_ / file_name(kind);
    if (is_link(fs_, path)) throw AuthError(auth_code::AUTH_MARKER_REPARSE_REFUSED);
    return path;
}

std::optional<std::string> AuthStateStore::read(std::string_view kind) {
    std::filesystem::path path = marker_path(kind);
    if (!fs_.lstat(path)) return std::nullopt;
    try {
        return fs_.read_regular_file(path, markers::MARKER_MAX_BYTES);
    } catch (const std::system_error& e) {
        // The marker can vanish between the lstat above and this read; that counts as absent, not
        // as an error.
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        // A FIFO, a folder or a file larger than any marker holds no marker's bytes: read as none
        // at all, which classifies as corrupt (and a guard that exists stays in force).
        if (platform::is_refused_file(e)) return std::string();
        throw;
    }
}

bool AuthStateStore::present(std::string_view kind) { return fs_.lstat(marker_path(kind)).has_value(); }

bool AuthStateStore::write_verified(std::string_view kind, const Json& value) {
    std::filesystem::path path = marker_path(kind);
    std::optional<std::string> prior = read(kind);
    if (prior) {
        // An existing marker may be replaced when it classifies as compatible with the project in
        // the new value, or as a valid guard. A new value without a project_id passes no project
        // to the classification.
        auto status = markers::classify_marker(std::optional<std::string_view>(*prior), kind, project_of(value)).status;
        if (status != markers::status::COMPATIBLE_PROJECT && status != markers::status::REAUTH_REQUIRED) return false;
    }
    fs_.create_directories(root_, 0700);
    const std::string bytes = base::json::canonical_ascii(value);
    std::filesystem::path temp = root_ / (file_name(kind) + "." + foundation::random_hex(16) + ".tmp");
    // Declared before the temporary is created, so each later way out, by return or by exception,
    // tries to remove it. After a successful replace the name is normally gone already. Exceptions
    // are swallowed because one that leaves a destructor ends the process.
    struct TempCleanup {
        platform::FileSystem& fs;
        const std::filesystem::path& temp;
        ~TempCleanup() {
            try {
                fs.remove_file(temp);
            } catch (...) {
            }
        }
    } cleanup{fs_, temp};
    {
        auto file = fs_.create_exclusive(temp, 0600);
        file->write(bytes);
        // Synced and closed before the replace, so the name that readers use is switched to a
        // finished file.
        file->sync();
        file->close();
    }
    // Compares bytes with what was classified above. A marker that appeared, vanished or changed
    // since then stops the write, because the decision to replace it was made for other content.
    if (read(kind) != prior) return false;  // another process changed it meanwhile
    fs_.replace_file(temp, path);
    return read(kind) == bytes;
}

bool AuthStateStore::clear_guard_verified() {
    auto raw = read(marker_kind::REAUTH_REQUIRED);
    if (!raw) return true;
    auto status = markers::classify_marker(std::optional<std::string_view>(*raw), marker_kind::REAUTH_REQUIRED).status;
    // A guard that cannot be understood stays in force; reset_all is the way to remove one
    // whatever its bytes.
    if (status != markers::status::REAUTH_REQUIRED) return false;
    fs_.remove_file(marker_path(marker_kind::REAUTH_REQUIRED));
    return !present(marker_kind::REAUTH_REQUIRED);
}

bool AuthStateStore::reset_all() {
    bool ok = true;
    // The kinds are handled separately, so an exception for one still lets the other be deleted.
    // It makes the final result false.
    for (std::string_view kind : {marker_kind::AUTH_PROJECT_ID, marker_kind::REAUTH_REQUIRED}) {
        try {
            std::filesystem::path path = marker_path(kind);
            auto root_status = fs_.lstat(root_);
            if (root_status && root_status->type == FileStatus::Type::directory) {
                for (const auto& name : fs_.list_directory(root_)) {
                    if (!is_marker_temp(name, kind)) continue;
                    // The type is checked as well as the name: a folder or link that carries a
                    // temporary's name is left alone.
                    auto st = fs_.lstat(root_ / name);
                    if (st && st->type == FileStatus::Type::file) fs_.remove_file(root_ / name);
                }
            }
            if (fs_.lstat(path)) fs_.remove_file(path);
        } catch (...) {
            ok = false;
        }
        try {
            // Checks the outcome instead of trusting the deletion. A folder in the marker's place
            // reads as empty bytes, which is still a value, and so counts as not gone.
            if (read(kind)) ok = false;
        } catch (...) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace tarnwick::backend
