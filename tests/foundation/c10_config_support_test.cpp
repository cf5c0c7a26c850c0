/*
 * Checks two decisions: what the raw bytes of a marker file mean for a given kind and project, and
 * what a cleanup may claim to have achieved. Both are strict about JSON types, so a value that
 * merely looks like true or 1 is not accepted. The cases run as tables whose rows carry a name
 * that is printed on failure. The last test fixes the exact text of the cleanup record.
 */
#include <gtest/gtest.h>

#include "foundation/c10_config_support.h"

namespace tarnwick::foundation::c10_config_support {
namespace {

// Has the required form of a digest, 64 lower-case hex digits, so rows that use it fail only for
// some other reason.
const std::string kDigest(64, 'a');
// Passed as the expected project for every row of the table, including the guard rows, whose
// result does not depend on it.
const std::string kProject = "abcdefghijklmnopqrst";

// Joins the values in without escaping, so they must not contain quotes or backslashes. The extra
// text goes right before the closing brace and must bring its own comma, as in ,"x":1.
std::string project_marker(const std::string& project, const std::string& digest, const std::string& extra = "") {
    return R"({"profile_sha256":")" + digest + R"(","project_id":")" + project + R"(","schema_version":1)" +
           extra + "}";
}

struct Case {
    const char* name;
    // No value means that there is no file, which is MISSING. A file with no bytes in it is a
    // different case and counts as CORRUPT.
    std::optional<std::string> raw;
    std::string_view kind;
    std::string_view expected;
};

TEST(ClassifyMarker, ByteInputs) {
    // The rows also fix the order of the checks. Unreadable bytes are CORRUPT even for an
    // unsupported kind. A whole number other than 1 as schema_version gives UNSUPPORTED_VERSION
    // although the kind's members are missing, while true, 1.0 and "1" are CORRUPT. A malformed
    // digest is CORRUPT, but a project_id that is not text is only a PROJECT_MISMATCH.
    const Case cases[] = {
        {"no file", std::nullopt, kind::AUTH_PROJECT_ID, status::MISSING},
        {"no file, guard", std::nullopt, kind::REAUTH_REQUIRED, status::MISSING},
        {"empty bytes", std::string(), kind::AUTH_PROJECT_ID, status::CORRUPT},
        {"array", "[]", kind::AUTH_PROJECT_ID, status::CORRUPT},
        {"not UTF-8", "{\"schema_version\":1,\"x\":\"\xff\"}", kind::AUTH_PROJECT_ID, status::CORRUPT},
        {"trailing bytes", project_marker(kProject, kDigest) + "x", kind::AUTH_PROJECT_ID, status::CORRUPT},
        {"no schema_version", R"({"required":true})", kind::REAUTH_REQUIRED, status::CORRUPT},
        {"schema_version true", R"({"schema_version":true})", kind::REAUTH_REQUIRED, status::CORRUPT},
        {"schema_version 1.0", R"({"schema_version":1.0})", kind::REAUTH_REQUIRED, status::CORRUPT},
        {"schema_version text", R"({"schema_version":"1"})", kind::REAUTH_REQUIRED, status::CORRUPT},
        {"schema_version 2", R"({"schema_version":2})", kind::AUTH_PROJECT_ID, status::UNSUPPORTED_VERSION},
        {"schema_version 0 before schema", R"({"schema_version":0,"x":1})", kind::REAUTH_REQUIRED,
         status::UNSUPPORTED_VERSION},
        {"schema_version negative", R"({"schema_version":-1})", kind::REAUTH_REQUIRED, status::UNSUPPORTED_VERSION},
        {"project marker", project_marker(kProject, kDigest), kind::AUTH_PROJECT_ID, status::COMPATIBLE_PROJECT},
        {"project marker, extra member", project_marker(kProject, kDigest, R"(,"x":1)"), kind::AUTH_PROJECT_ID,
         status::CORRUPT},
        {"project marker, member missing", R"({"project_id":"abcdefghijklmnopqrst","schema_version":1})",
         kind::AUTH_PROJECT_ID, status::CORRUPT},
        {"digest upper case", project_marker(kProject, std::string(64, 'A')), kind::AUTH_PROJECT_ID,
         status::CORRUPT},
        {"digest 63 digits", project_marker(kProject, std::string(63, 'a')), kind::AUTH_PROJECT_ID,
         status::CORRUPT},
        {"digest not hex", project_marker(kProject, std::string(64, 'g')), kind::AUTH_PROJECT_ID, status::CORRUPT},
        {"other project", project_marker("zzzzzzzzzzzzzzzzzzzz", kDigest), kind::AUTH_PROJECT_ID,
         status::PROJECT_MISMATCH},
        {"project id of other case", project_marker("ABCDEFGHIJKLMNOPQRST", kDigest), kind::AUTH_PROJECT_ID,
         status::PROJECT_MISMATCH},
        {"project id not text",
         R"({"profile_sha256":")" + kDigest + R"(","project_id":5,"schema_version":1})",
         kind::AUTH_PROJECT_ID, status::PROJECT_MISMATCH},
        {"guard", R"({"reason_code":"reauth_required","required":true,"schema_version":1})",
         kind::REAUTH_REQUIRED, status::REAUTH_REQUIRED},
        {"guard, delete failed",
         R"({"reason_code":"credential_delete_failed","required":true,"schema_version":1})",
         kind::REAUTH_REQUIRED, status::REAUTH_REQUIRED},
        {"guard, members in any order and spacing",
         "{ \"schema_version\" : 1 ,\n \"required\": true, \"reason_code\":\"reauth_required\" }",
         kind::REAUTH_REQUIRED, status::REAUTH_REQUIRED},
        {"guard, required 1", R"({"reason_code":"reauth_required","required":1,"schema_version":1})",
         kind::REAUTH_REQUIRED, status::CORRUPT},
        {"guard, required false", R"({"reason_code":"reauth_required","required":false,"schema_version":1})",
         kind::REAUTH_REQUIRED, status::CORRUPT},
        {"guard, reason other", R"({"reason_code":"other","required":true,"schema_version":1})",
         kind::REAUTH_REQUIRED, status::CORRUPT},
        {"guard, reason missing", R"({"required":true,"schema_version":1})", kind::REAUTH_REQUIRED,
         status::CORRUPT},
        {"guard, extra member",
         R"({"reason_code":"reauth_required","required":true,"schema_version":1,"x":null})",
         kind::REAUTH_REQUIRED, status::CORRUPT},
        {"guard read as project marker",
         R"({"reason_code":"reauth_required","required":true,"schema_version":1})", kind::AUTH_PROJECT_ID,
         status::CORRUPT},
        {"other kind", R"({"schema_version":1})", "drive_local", status::UNSUPPORTED_KIND},
        {"other kind, bad bytes", "{", "drive_local", status::CORRUPT},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> raw;
        // The view points into the row's own string, which outlives the call. When the row has no
        // bytes, raw stays without a value and the function sees a missing file.
        if (c.raw) raw = *c.raw;
        EXPECT_EQ(classify_marker(raw, c.kind, kProject).status, c.expected) << c.name;
    }
}

TEST(ClassifyMarker, AbsentExpectedProjectNeverMatches) {
    // With no expected project given, a well-formed marker is still a mismatch, not a match by
    // default. The temporary string behind the view lives until the end of the full expression, so
    // the call may read it.
    EXPECT_EQ(classify_marker(std::string_view(project_marker(kProject, kDigest)), kind::AUTH_PROJECT_ID).status,
              status::PROJECT_MISMATCH);
    EXPECT_EQ(classify_marker(std::string_view(project_marker("", kDigest)), kind::AUTH_PROJECT_ID, "").status,
              status::COMPATIBLE_PROJECT);
}

TEST(CleanupOutcome, OnlyBooleanTrueIsProof) {
    struct OutcomeCase {
        const char* name;
        // Held as JSON values rather than bool so that the text "true" and the number 1 can be
        // passed in and shown not to count as proof.
        base::json::Json absent, marker;
        std::string_view remote;
        bool absent_verified, marker_verified;
        std::string_view protection;
        bool incomplete;
    };
    // Protection is VERIFIED as soon as one of the three inputs is proven. Completeness depends on
    // the credentials alone: with only the guard or only the remote result proven, protection is
    // VERIFIED but cleanup_incomplete stays true. The remote text must match exactly, so
    // "verified" proves nothing.
    const OutcomeCase cases[] = {
        {"nothing proven", false, false, "UNKNOWN", false, false, "UNKNOWN", true},
        {"credentials gone", true, false, "NOT_ATTEMPTED", true, false, "VERIFIED", false},
        {"guard in place", false, true, "UNKNOWN", false, true, "VERIFIED", true},
        {"only the remote result", false, false, "VERIFIED", false, false, "VERIFIED", true},
        {"text true", "true", "true", "NOT_ATTEMPTED", false, false, "UNKNOWN", true},
        {"number 1", 1, 1, "UNKNOWN", false, false, "UNKNOWN", true},
        {"remote in other case", false, false, "verified", false, false, "UNKNOWN", true},
    };
    for (const auto& c : cases) {
        auto out = cleanup_outcome(c.absent, c.marker, c.remote);
        EXPECT_EQ(out.credentials_absent_verified, c.absent_verified) << c.name;
        EXPECT_EQ(out.suppression_marker_verified, c.marker_verified) << c.name;
        // The remote result is handed back as it came, even when its spelling was not accepted as
        // proof.
        EXPECT_EQ(out.remote_refresh_revoke_result, c.remote) << c.name;
        EXPECT_EQ(out.next_launch_restore_protection, c.protection) << c.name;
        EXPECT_EQ(out.cleanup_incomplete, c.incomplete) << c.name;
        // No row may claim this, not even those where the remote result is VERIFIED.
        EXPECT_FALSE(out.access_token_immediate_revocation_proven) << c.name;
    }
}

TEST(CleanupOutcome, RecordHasExactlyItsMembers) {
    auto j = cleanup_outcome(true, false, "VERIFIED").to_json();
    // Comparing the whole text catches an added, missing or renamed member as well as a wrong
    // value. The expected record has its keys in alphabetical order and no spaces.
    EXPECT_EQ(base::json::canonical_ascii(j),
              R"({"access_token_immediate_revocation_proven":false,"cleanup_incomplete":false,)"
              R"("credentials_absent_verified":true,"next_launch_restore_protection":"VERIFIED",)"
              R"("remote_refresh_revoke_result":"VERIFIED","suppression_marker_verified":false})");
}

}  // namespace
}  // namespace tarnwick::foundation::c10_config_support
