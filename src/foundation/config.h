#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/errors.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tarnwick::foundation {

namespace config_code {
inline constexpr std::string_view PROFILE_FIELDS_INVALID = "PROFILE_FIELDS_INVALID";
inline constexpr std::string_view PROFILE_VERSION_UNSUPPORTED = "PROFILE_VERSION_UNSUPPORTED";
inline constexpr std::string_view PROFILE_POLICY_INVALID = "PROFILE_POLICY_INVALID";
inline constexpr std::string_view PROFILE_ID_INVALID = "PROFILE_ID_INVALID";
inline constexpr std::string_view PROFILE_DEPLOYMENT_INVALID = "PROFILE_DEPLOYMENT_INVALID";
inline constexpr std::string_view SYNTHETIC_PROFILE_NOT_RELEASE = "SYNTHETIC_PROFILE_NOT_RELEASE";
inline constexpr std::string_view PROFILE_PROJECT_URL_MISMATCH = "PROFILE_PROJECT_URL_MISMATCH";
inline constexpr std::string_view PUBLIC_KEY_INVALID = "PUBLIC_KEY_INVALID";
inline constexpr std::string_view PUBLIC_KEY_KIND_INVALID = "PUBLIC_KEY_KIND_INVALID";
inline constexpr std::string_view PUBLIC_ANON_ROLE_PROJECT_INVALID = "PUBLIC_ANON_ROLE_PROJECT_INVALID";
inline constexpr std::string_view PUBLIC_PROFILE_UNREADABLE = "PUBLIC_PROFILE_UNREADABLE";
inline constexpr std::string_view FROZEN_PROFILE_OVERRIDE_REFUSED = "FROZEN_PROFILE_OVERRIDE_REFUSED";
inline constexpr std::string_view DEVELOPER_OVERRIDE_REFUSED = "DEVELOPER_OVERRIDE_REFUSED";
}  // namespace config_code

// The hosted backend's public project domain and publishable-key prefix (release profiles).
inline constexpr std::string_view RELEASE_PROJECT_DOMAIN = ".supabase.co";
inline constexpr std::string_view PUBLISHABLE_KEY_PREFIX = "sb_publishable_";
inline constexpr std::string_view SYNTHETIC_PROJECT_DOMAIN = ".invalid";

// The largest profile file read. A valid profile's longest member is a key of at most 8,192
// characters of A-Z a-z 0-9 "_" "-" ".", 48 KiB even when every one is written as a \u escape, and
// the other eight members are short; the rest is room for the white space of a formatted file.
inline constexpr std::uint64_t PROFILE_MAX_BYTES = 64 * 1024;

// The validated public profile plus what the process adds. Immutable; only load_config makes one.
// No printed or logged form shows public_key.
struct RuntimeConfig {
    int schema_version = 1;
    std::string profile_id;
    std::string project_id;
    std::string supabase_url;
    std::string public_key_kind;
    std::string public_key;
    bool embedding_enabled = false;
    std::string dictionary_route;
    std::string deployment_kind;
    std::string profile_sha256;  // digest of the canonical JSON of the validated profile
    std::string source;          // "bundled_profile" | "explicit_developer_profile"
    std::string rpc_state;       // "enabled" | "unsupported_disabled"
    std::string rpc_source;      // "process_env" | "profile_default"
};

// Development overrides of load_config (all empty: the bundled profile).
struct ConfigOverrides {
    std::optional<std::filesystem::path> profile_path = std::nullopt;
    std::optional<base::json::Json> profile = std::nullopt;
    std::optional<base::json::Json> developer_profile = std::nullopt;
    std::optional<bool> allow_synthetic = std::nullopt;  // default: true outside the packaged program, false in it
};

// Returns a copy of the profile or throws ConfigError with the first failing check's code.
base::json::Json validate_profile(const base::json::Json& value, bool allow_synthetic);

// The runtime configuration; throws ConfigError. Memoised per file stamp and dictionary switch.
RuntimeConfig load_config(const ConfigOverrides& overrides = {},
                          const platform::Env& env = platform::process_env(),
                          platform::FileSystem& fs = platform::real_fs(),
                          std::optional<bool> packaged = std::nullopt);

// (QZ_TEST_EMAIL, QZ_TEST_PASSWORD) outside the packaged program with QZ_DEVELOPER_MODE "1";
// otherwise two empty strings.
std::pair<std::string, std::string> developer_credentials(const platform::Env& env = platform::process_env(),
                                                          std::optional<bool> packaged = std::nullopt);

// The compatibility view the backend client builds its client from; loads the configuration on
// first use (throws ConfigError when the profile is refused).
struct LocalConfig {
    std::string SUPABASE_URL;
    std::string SUPABASE_ANON_KEY;
    std::string TEST_EMAIL;
    std::string TEST_PASSWORD;
};
const LocalConfig& local_config();

// Drops the profile memo.
void clear_config_memo();

}  // namespace tarnwick::foundation
