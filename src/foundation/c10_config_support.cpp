/*
 * Turns marker bytes into a status and credential-cleanup results into a report, without touching
 * a file or keeping state. classify_marker narrows step by step, from presence to JSON object,
 * version, and the field set and values of the kind, and the first step that fails names the
 * status. cleanup_outcome works separately: it reduces loosely typed inputs to strict booleans and
 * derives the summary fields that to_json writes out.
 */
#include "foundation/c10_config_support.h"

#include <set>

namespace tarnwick::foundation::c10_config_support {
namespace {

// Keys of an object are unique, so equal counts and no unknown name mean equal sets. Callers rely
// on this before they use `at`, which throws for a missing field.
bool has_exactly(const base::json::Json& obj, const std::set<std::string>& names) {
    if (obj.size() != names.size()) return false;
    for (const auto& [name, value] : obj.items()) {
        (void)value;
        if (!names.contains(name)) return false;
    }
    return true;
}

bool is_lower_hex64(const base::json::Json& v) {
    // The type is tested first because get_ref throws for a value that is not text.
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

MarkerClassification result(std::string_view s) { return MarkerClassification{std::string(s)}; }

}  // namespace

MarkerClassification classify_marker(const std::optional<std::string_view>& raw, std::string_view kind,
                                     const std::optional<std::string>& project_id) {
    try {
        if (!raw) return result(status::MISSING);
        auto doc = base::json::parse(*raw);
        if (!doc || !doc->is_object()) return result(status::CORRUPT);
        auto version = doc->find("schema_version");
        // A missing or non-integer version is corrupt, while an integer other than 1 is
        // unsupported. This comes before the field checks, so a marker of another version with
        // different fields is not called corrupt.
        if (version == doc->end() || !base::json::is_integer(*version)) return result(status::CORRUPT);
        // Each value is read in its own signedness: 18446744073709551615 stays that number and
        // does not turn into -1.
        if (!(version->is_number_unsigned() ? version->get<std::uint64_t>() == 1
                                            : version->get<std::int64_t>() == 1))
            return result(status::UNSUPPORTED_VERSION);

        const base::json::Json& d = *doc;
        if (kind == kind::AUTH_PROJECT_ID) {
            // The digest is checked for its form only; the project id alone decides the match.
            if (!has_exactly(d, {"schema_version", "project_id", "profile_sha256"}) ||
                !is_lower_hex64(d.at("profile_sha256")))
                return result(status::CORRUPT);
            // An absent expected id never matches; a non-text id never equals a text one.
            if (!project_id || d.at("project_id") != base::json::Json(*project_id))
                return result(status::PROJECT_MISMATCH);
            return result(status::COMPATIBLE_PROJECT);
        }
        if (kind == kind::REAUTH_REQUIRED) {
            if (!has_exactly(d, {"schema_version", "required", "reason_code"}))
                return result(status::CORRUPT);
            const auto& required = d.at("required");
            const auto& reason = d.at("reason_code");
            // `required` set to false is corrupt, not a lifted guard: the only valid content is
            // true with one of the two reasons.
            if (!required.is_boolean() || !required.get<bool>() ||
                (reason != base::json::Json(REASON_CREDENTIAL_DELETE_FAILED) &&
                 reason != base::json::Json(REASON_REAUTH_REQUIRED)))
                return result(status::CORRUPT);
            return result(status::REAUTH_REQUIRED);
        }
        // Reached only with a readable version 1 marker, so bad bytes of an unknown kind are still
        // reported as corrupt.
        return result(status::UNSUPPORTED_KIND);
    } catch (...) {
        // Bad bytes are a status, never an exception.
        return result(status::CORRUPT);
    }
}

CleanupOutcome cleanup_outcome(const base::json::Json& credentials_absent_verified,
                               const base::json::Json& suppression_marker_verified,
                               std::string_view remote_refresh_revoke_result) {
    auto proof = [](const base::json::Json& v) { return v.is_boolean() && v.get<bool>(); };
    CleanupOutcome out;
    out.credentials_absent_verified = proof(credentials_absent_verified);
    out.suppression_marker_verified = proof(suppression_marker_verified);
    out.remote_refresh_revoke_result = std::string(remote_refresh_revoke_result);
    // One proof of the three is enough. With credentials unproven but the suppression marker
    // verified, protection is "VERIFIED" while cleanup_incomplete stays true.
    bool protected_ = out.credentials_absent_verified || out.suppression_marker_verified ||
                      remote_refresh_revoke_result == "VERIFIED";
    out.next_launch_restore_protection = protected_ ? "VERIFIED" : "UNKNOWN";
    // Depends on the credentials alone; a verified marker or remote revocation does not complete
    // the cleanup.
    out.cleanup_incomplete = !out.credentials_absent_verified;
    out.access_token_immediate_revocation_proven = false;
    return out;
}

base::json::Json CleanupOutcome::to_json() const {
    return base::json::Json{
        {"credentials_absent_verified", credentials_absent_verified},
        {"suppression_marker_verified", suppression_marker_verified},
        {"remote_refresh_revoke_result", remote_refresh_revoke_result},
        {"next_launch_restore_protection", next_launch_restore_protection},
        {"cleanup_incomplete", cleanup_incomplete},
        {"access_token_immediate_revocation_proven", access_token_immediate_revocation_proven},
    };
}

}  // namespace tarnwick::foundation::c10_config_support
