#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/c10_config_support.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarnwick::backend {

namespace marker_kind = foundation::c10_config_support::kind;

// The two local marker files of the state folder: the project marker that binds stored sessions to
// this project and profile, and the re-authentication guard. Writes go through an exclusive
// temporary, a compare-before-replace and a read-back, so two processes never overwrite each other
// unnoticed and a marker that is not understood is never overwritten.
class AuthStateStore {
public:
    explicit AuthStateStore(std::filesystem::path root, platform::FileSystem& fs = platform::real_fs(),
                            platform::Clock& clock = platform::system_clock());

    // The marker's bytes, or none when it does not exist; other file errors are thrown. It never
    // blocks: something other than a regular file, or one larger than MARKER_MAX_BYTES, reads as
    // empty bytes (corrupt).
    // Throws AuthError "AUTH_MARKER_KIND_INVALID" or "AUTH_MARKER_REPARSE_REFUSED" for the path.
    std::optional<std::string> read(std::string_view kind);
    // Whether the marker exists (content not read).
    bool present(std::string_view kind);
    // True only when the canonical bytes of `value` were written and read back identically.
    bool write_verified(std::string_view kind, const base::json::Json& value);
    // True when the guard is absent afterwards; a guard that does not classify as one is kept.
    bool clear_guard_verified();
    // Deletes both markers and their temporaries whatever their bytes; true when both are gone.
    bool reset_all();

    const std::filesystem::path& root() const noexcept { return root_; }

    // The values as the runtime writes them.
    static base::json::Json guard_value();
    static base::json::Json project_value(std::string_view project_id, std::string_view profile_sha256);
    // "<kind>.json".
    static std::string file_name(std::string_view kind);

private:
    std::filesystem::path marker_path(std::string_view kind);

    std::filesystem::path root_;
    platform::FileSystem& fs_;
    platform::Clock& clock_;
};

}  // namespace tarnwick::backend
