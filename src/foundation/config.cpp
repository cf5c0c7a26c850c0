/*
 * Produces the runtime configuration from a public JSON profile. load_config picks one source,
 * validate_profile refuses a profile that breaks a rule, and build copies the fields and adds a
 * digest and the environment's RPC setting; the order matters, since build reads fields without
 * testing them. Results from files are kept in a mutex-guarded memo keyed by the file's status and
 * the inputs that shape the result. local_config adds developer credentials and keeps its first
 * success for the life of the process. Refusals are ConfigError codes.
 */
#include "foundation/config.h"

#include <array>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "foundation/build_info.h"
#include "foundation/digest.h"
#include "foundation/text.h"

namespace tarnwick::foundation {
namespace {

using base::json::Json;
// The exact field set: validate_profile compares the count as well as the names, so a new field
// must be added here before a profile may carry it.
constexpr std::array<std::string_view, 9> PROFILE_FIELDS = {
    "schema_version", "profile_id", "project_id", "supabase_url", "public_key_kind",
    "public_key", "embedding_enabled", "dictionary_route", "deployment_kind"};
// Counted in characters by text::length, not in bytes.
constexpr std::size_t kMaxKeyChars = 8192;
constexpr std::size_t kMemoMax = 8;

bool is_identifier(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 64) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool base = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // "_" and "-" are allowed anywhere but first: "a-1" passes, "-a" and "A1" fail.
        if (!base && (i == 0 || (c != '_' && c != '-'))) return false;
    }
    return true;
}

// The base64url alphabet without "=". Empty text passes, so callers test the length themselves.
bool key_chars(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// https://<project_id><domain> with an optional "/" and nothing else: no port, user, query or
// fragment; the host is compared exactly, case included.
bool url_matches(const Json& v, const std::string& project_id, std::string_view domain) {
    if (!v.is_string()) return false;
    const auto& url = v.get_ref<const std::string&>();
    // Refuses control characters, spaces and bytes outside ASCII before the text is taken apart.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return false;
    std::string_view rest = std::string_view(url).substr(kScheme.size());
    // The host part ends at the first "/", "?" or "#". A port or user name therefore stays in
    // `authority` and fails the exact comparison, and a path such as "/x" fails on the tail.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority != project_id + std::string(domain)) return false;
    return tail.empty() || tail == "/";
}

bool anon_key_matches(std::string_view key, const std::string& project_id) {
    std::array<std::string_view, 3> parts;
    std::size_t start = 0;
    // Demands exactly two dots. For "aa.bb.cc" the dots at 2 and 5 move `start` to 3 and then 6,
    // and the last pass takes "cc". `start` wraps to 0 after that pass but is not used again.
    for (int i = 0; i < 3; ++i) {
        auto dot = key.find('.', start);
        if (i < 2 && dot == std::string_view::npos) return false;
        if (i == 2 && dot != std::string_view::npos) return false;
        parts[static_cast<std::size_t>(i)] = key.substr(start, i < 2 ? dot - start : std::string_view::npos);
        start = dot + 1;
    }
    for (auto part : parts)
        if (part.empty() || !key_chars(part)) return false;
    // Token parts come without padding, so "=" is added up to a multiple of four: 6 characters get
    // two.
    std::string middle(parts[1]);
    while (middle.size() % 4 != 0) middle += '=';
    auto decoded = base64url_decode(middle);
    if (!decoded) return false;
    auto claims = base::json::parse(*decoded);
    if (!claims || !claims->is_object()) return false;
    // The claims must name both the anon role and this very project, so a key of another role or
    // project is refused.
    auto role = claims->find("role");
    auto ref = claims->find("ref");
    return role != claims->end() && *role == "anon" && ref != claims->end() && *ref == project_id;
}

// Holds what can change the result of a file load. An edited file gets a new time or size and so
// misses the old entry; the defaulted comparison gives the order std::map needs.
struct MemoKey {
    std::string path;
    std::int64_t mtime_ns;
    std::uint64_t size;
    bool packaged;
    // Unset is kept apart from both true and false.
    std::optional<bool> allow_synthetic;
    std::string source;
    std::string dict_rpc;
    // An unset variable and "1" give the same rpc_state but a different rpc_source, so the value
    // alone would mix them up.
    bool dict_rpc_present;
    // Used as an identity only, to keep results of different file systems apart.
    const void* fs;
    auto operator<=>(const MemoKey&) const = default;
};

struct ConfigMemo {
    std::mutex mutex;
    std::map<MemoKey, RuntimeConfig> entries;
};
ConfigMemo& config_memo() {
    // Never deleted, so the mutex and map stay valid for calls made while statics are being
    // destroyed at exit.
    static auto* memo = new ConfigMemo();
    return *memo;
}

RuntimeConfig build(const Json& profile, std::string source, const platform::Env& env) {
    RuntimeConfig c;
    c.schema_version = profile["schema_version"].get<int>();
    c.profile_id = profile["profile_id"];
    c.project_id = profile["project_id"];
    c.supabase_url = profile["supabase_url"];
    c.public_key_kind = profile["public_key_kind"];
    c.public_key = profile["public_key"];
    c.embedding_enabled = profile["embedding_enabled"];
    c.dictionary_route = profile["dictionary_route"];
    c.deployment_kind = profile["deployment_kind"];
    // Hashes the canonical form of the parsed profile, not the file's bytes, so white space in the
    // file does not change the digest.
    c.profile_sha256 = sha256_hex(base::json::canonical_ascii(profile));
    c.source = std::move(source);
    auto rpc = env.get("QZ_DICT_RPC");
    // Unset counts as enabled. The comparison is exact, so "0", "TRUE" and an empty value all
    // disable it.
    c.rpc_state = (!rpc || *rpc == "1" || *rpc == "true" || *rpc == "on") ? "enabled" : "unsupported_disabled";
    c.rpc_source = rpc ? "process_env" : "profile_default";
    return c;
}

Json read_profile_file(const std::string& bytes) {
    // A byte-order mark is not JSON text.
    if (bytes.starts_with("\xEF\xBB\xBF")) throw ConfigError(config_code::PUBLIC_PROFILE_UNREADABLE);
    auto value = base::json::parse(bytes);
    if (!value) throw ConfigError(config_code::PUBLIC_PROFILE_UNREADABLE);
    return *value;
}

}  // namespace

Json validate_profile(const Json& value, bool allow_synthetic) {
    using namespace config_code;
    // The count and the lookups below together prove the exact field set, which the unguarded `[]`
    // reads after them need.
    if (!value.is_object() || value.size() != PROFILE_FIELDS.size()) throw ConfigError(PROFILE_FIELDS_INVALID);
    for (auto name : PROFILE_FIELDS)
        if (!value.contains(std::string(name))) throw ConfigError(PROFILE_FIELDS_INVALID);

    const auto& version = value["schema_version"];
    if (!base::json::is_integer(version) || version.get<std::int64_t>() != 1) throw ConfigError(PROFILE_VERSION_UNSUPPORTED);
    if (!value["embedding_enabled"].is_boolean() || value["dictionary_route"] != "rpc_only")
        throw ConfigError(PROFILE_POLICY_INVALID);
    if (!is_identifier(value["profile_id"]) || !is_identifier(value["project_id"])) throw ConfigError(PROFILE_ID_INVALID);
    const auto& kind = value["deployment_kind"];
    if (kind != "synthetic" && kind != "release") throw ConfigError(PROFILE_DEPLOYMENT_INVALID);
    bool synthetic = kind == "synthetic";
    if (synthetic && !allow_synthetic) throw ConfigError(SYNTHETIC_PROFILE_NOT_RELEASE);
    // Read only after the identifier check, because it becomes part of the expected host and of
    // the anon key test.
    const std::string project_id = value["project_id"];
    // The domain follows the deployment kind, so a synthetic profile cannot point to a release
    // host, nor the reverse.
    if (!url_matches(value["supabase_url"], project_id, synthetic ? SYNTHETIC_PROJECT_DOMAIN : RELEASE_PROJECT_DOMAIN))
        throw ConfigError(PROFILE_PROJECT_URL_MISMATCH);

    const auto& key = value["public_key"];
    if (!key.is_string() || text::length(key.get_ref<const std::string&>()) > kMaxKeyChars)
        throw ConfigError(PUBLIC_KEY_INVALID);
    // A view into `value`, which outlives every use here.
    std::string_view key_text = key.get_ref<const std::string&>();
    const auto& key_kind = value["public_key_kind"];
    if (key_kind == "publishable") {
        if (!key_text.starts_with(PUBLISHABLE_KEY_PREFIX)) throw ConfigError(PUBLIC_KEY_KIND_INVALID);
        auto rest = key_text.substr(PUBLISHABLE_KEY_PREFIX.size());
        // Between 16 and 256 characters must follow the prefix, both limits included.
        if (rest.size() < 16 || rest.size() > 256 || !key_chars(rest)) throw ConfigError(PUBLIC_KEY_KIND_INVALID);
    } else if (key_kind == "anon") {
        if (!anon_key_matches(key_text, project_id)) throw ConfigError(PUBLIC_ANON_ROLE_PROJECT_INVALID);
    } else {
        throw ConfigError(PUBLIC_KEY_KIND_INVALID);
    }
    return value;
}

RuntimeConfig load_config(const ConfigOverrides& overrides, const platform::Env& env, platform::FileSystem& fs,
                          std::optional<bool> packaged_flag) {
    using namespace config_code;
    const bool packaged = packaged_flag.value_or(is_packaged());
    const bool any_override = overrides.profile_path || overrides.profile || overrides.developer_profile;
    // Unset differs from true, so a packaged program takes an override only when synthetic
    // profiles are allowed explicitly.
    if (packaged && any_override && overrides.allow_synthetic != true) throw ConfigError(FROZEN_PROFILE_OVERRIDE_REFUSED);
    const bool developer_mode = env.get("QZ_DEVELOPER_MODE") == "1";
    const bool allow = overrides.allow_synthetic.value_or(!packaged);

    if (overrides.developer_profile) {
        // Still refuses a packaged program that passed the test above with allow_synthetic set to
        // true.
        if (packaged || !developer_mode) throw ConfigError(DEVELOPER_OVERRIDE_REFUSED);
        return build(validate_profile(*overrides.developer_profile, allow), "explicit_developer_profile", env);
    }
    // Profiles handed over in memory are validated each time and bypass the memo.
    if (overrides.profile) return build(validate_profile(*overrides.profile, allow), "bundled_profile", env);

    std::filesystem::path file;
    std::string source = "bundled_profile";
    auto env_profile = env.get("QZ_PUBLIC_PROFILE");
    if (overrides.profile_path) {
        file = *overrides.profile_path;
    } else if (!packaged && developer_mode && env_profile && !env_profile->empty()) {
        // Reached only in a development run with developer mode on. Otherwise the variable is
        // ignored without an error and the bundled file is read.
        file = *env_profile;
        source = "explicit_developer_profile";
    } else {
        file = resource_dir() / "public_profile.json";
    }

    // The file's own status: a link in its place is refused like anything but a regular file.
    std::optional<platform::FileStatus> st;
    try {
        // A throwing lstat leaves `st` empty, so it ends in the same refusal as a missing file.
        st = fs.lstat(file);
    } catch (const std::system_error&) {
    }
    if (!st || st->type != platform::FileStatus::Type::file) throw ConfigError(PUBLIC_PROFILE_UNREADABLE);
    auto rpc = env.get("QZ_DICT_RPC");
    MemoKey key{file.string(), st->mtime_ns, st->size, packaged, overrides.allow_synthetic, source,
                rpc.value_or("1"), rpc.has_value(), &fs};
    {
        // The lock covers the lookup only, so reading and validating block no other caller. Two
        // threads may then build the same entry, and the later one overwrites it.
        std::lock_guard lock(config_memo().mutex);
        if (auto it = config_memo().entries.find(key); it != config_memo().entries.end()) return it->second;
    }
    std::string bytes;
    try {
        bytes = fs.read_regular_file(file, PROFILE_MAX_BYTES);
    } catch (const std::system_error&) {
        throw ConfigError(PUBLIC_PROFILE_UNREADABLE);
    }
    // A refusal throws here before anything is stored, so a failed load is tried again next time.
    RuntimeConfig config = build(validate_profile(read_profile_file(bytes), allow), source, env);
    std::lock_guard lock(config_memo().mutex);
    // A full memo is emptied rather than trimmed: the ninth distinct key leaves one entry.
    if (config_memo().entries.size() >= kMemoMax) config_memo().entries.clear();
    config_memo().entries[key] = config;
    return config;
}

std::pair<std::string, std::string> developer_credentials(const platform::Env& env, std::optional<bool> packaged) {
    // Gives two empty strings, not an error, for a packaged program or without developer mode.
    if (packaged.value_or(is_packaged()) || env.get("QZ_DEVELOPER_MODE") != "1") return {};
    return {env.get("QZ_TEST_EMAIL").value_or(""), env.get("QZ_TEST_PASSWORD").value_or("")};
}

const LocalConfig& local_config() {
    static std::mutex mutex;
    static LocalConfig* loaded = nullptr;  // kept for the process; a refusal is raised again next time
    // Held during the load, so concurrent first callers load once. If load_config throws, `loaded`
    // stays null.
    std::lock_guard lock(mutex);
    if (loaded == nullptr) {
        RuntimeConfig c = load_config();
        auto [email, password] = developer_credentials();
        loaded = new LocalConfig{c.supabase_url, c.public_key, email, password};
    }
    return *loaded;
}

// Affects later load_config calls only; what local_config has already loaded stays as it is.
void clear_config_memo() {
    std::lock_guard lock(config_memo().mutex);
    config_memo().entries.clear();
}

}  // namespace tarnwick::foundation
