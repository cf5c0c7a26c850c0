#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

// The local-state marker contract: the project marker and the re-authentication guard in the
// user-local `state` folder. Pure: no file is read or written here.
namespace tarnwick::foundation::c10_config_support {

inline constexpr std::string_view PROJECT_MARKER_FILE = "auth_project_id.json";
inline constexpr std::string_view GUARD_FILE = "reauth_required.json";

// The largest marker file read. Written markers are compact: the project marker, the larger one,
// is 120 bytes plus a project id of at most 64 characters; the rest is room for white space.
inline constexpr std::uint64_t MARKER_MAX_BYTES = 1024;

// Marker kinds (the file name without ".json").
namespace kind {
inline constexpr std::string_view AUTH_PROJECT_ID = "auth_project_id";
inline constexpr std::string_view REAUTH_REQUIRED = "reauth_required";
}  // namespace kind

// The guard's two reason codes.
inline constexpr std::string_view REASON_CREDENTIAL_DELETE_FAILED = "credential_delete_failed";
inline constexpr std::string_view REASON_REAUTH_REQUIRED = "reauth_required";

namespace status {
inline constexpr std::string_view MISSING = "missing";
inline constexpr std::string_view CORRUPT = "corrupt";
inline constexpr std::string_view UNSUPPORTED_VERSION = "unsupported_version";
inline constexpr std::string_view PROJECT_MISMATCH = "project_mismatch";
inline constexpr std::string_view COMPATIBLE_PROJECT = "compatible_project";
inline constexpr std::string_view REAUTH_REQUIRED = "reauth_required";
inline constexpr std::string_view UNSUPPORTED_KIND = "unsupported_kind";
}  // namespace status

struct MarkerClassification {
    std::string status;  // one of `status::*`
};

// Classifies a marker file's bytes (none: the file does not exist). Never throws for bad bytes.
MarkerClassification classify_marker(const std::optional<std::string_view>& raw, std::string_view kind,
                                     const std::optional<std::string>& project_id = std::nullopt);

// What clearing stored credentials proved, as sign-out and the maintenance receipt report it.
struct CleanupOutcome {
    bool credentials_absent_verified = false;
    bool suppression_marker_verified = false;
    std::string remote_refresh_revoke_result;
    std::string next_launch_restore_protection;  // "VERIFIED" or "UNKNOWN"
    bool cleanup_incomplete = true;
    bool access_token_immediate_revocation_proven = false;  // an issued access token lives until expiry

    base::json::Json to_json() const;
};

// Only the JSON boolean true counts as a proof (the text "true" or the number 1 do not).
CleanupOutcome cleanup_outcome(const base::json::Json& credentials_absent_verified,
                               const base::json::Json& suppression_marker_verified,
                               std::string_view remote_refresh_revoke_result);

}  // namespace tarnwick::foundation::c10_config_support
