/*
 * Checks what a profile must satisfy and how load_config picks, reads and remembers one. Two
 * builders give a valid synthetic and a valid release profile; tests alter one of them, pass it to
 * validate_profile directly or write it to a temporary folder and load it, then compare the error
 * code, or "ok". The loading tests share a memo inside the loader, which the fixture clears before
 * each test. Environment variables come from a fake, so the developer switches of the machine
 * running the tests play no part.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "support/forwarding_fs.h"
#include "support/planted_fifo.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation {
namespace {

using base::json::Json;
namespace fs = std::filesystem;

std::string b64(const std::string& s) { return base64url_encode(s); }
// Builds a three-part key in JWT form: encoded header, encoded claims, then a third part that is
// the same text whatever the claims are. Only the claims vary between the cases that use it.
std::string anon_key(const std::string& claims) { return b64(R"({"alg":"HS256"})") + "." + b64(claims) + ".c2ln"; }

// The valid starting point for most cases. Its members depend on each other: the host in
// supabase_url and the "ref" claim inside public_key both repeat project_id. Changing "abc123" in
// one place alone turns every test that expects "ok" from this profile into a mismatch.
Json synthetic_profile() {
    return Json{{"schema_version", 1},
                {"profile_id", "dev-1"},
                {"project_id", "abc123"},
                {"supabase_url", "https://abc123.invalid"},
                {"public_key_kind", "anon"},
                {"public_key", anon_key(R"({"role":"anon","ref":"abc123"})")},
                {"embedding_enabled", true},
                {"dictionary_route", "rpc_only"},
                {"deployment_kind", "synthetic"}};
}

// Replaces the four members that differ for a release and keeps project_id, so the host must still
// begin with "abc123".
Json release_profile() {
    Json p = synthetic_profile();
    p["deployment_kind"] = "release";
    p["supabase_url"] = "https://abc123.supabase.co";
    p["public_key_kind"] = "publishable";
    // The part after the prefix has 20 characters and includes "_", "-" and digits, so the passing
    // case also covers the less usual characters. The table below shows that 15 characters are too
    // few and that "=" is refused.
    p["public_key"] = "sb_publishable_ABCDEFGHijklmnop_-09";
    return p;
}

// Turns the outcome into one string so that a table can hold it. Only ConfigError is caught: an
// exception of another type leaves this function and fails the test instead of being taken for a
// refusal.
std::string validate_code(const Json& p, bool allow_synthetic) {
    try {
        validate_profile(p, allow_synthetic);
        return "ok";
    } catch (const ConfigError& e) {
        // Checked here so that every refusal in the table also proves the kind, not just the code.
        EXPECT_EQ(e.kind(), "ConfigError");
        return e.code();
    }
}

// An edit breaks one rule of a valid profile, except where the order of checks is the point.
// "version before id" breaks both and must report the version. "key too long" also lacks the
// publishable prefix, yet must give PUBLIC_KEY_INVALID, so length is checked before kind.
TEST(ValidateProfile, ChecksInOrderAndGivesTheFirstCode) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* name;
        // Selects the starting profile. The URL cases need the release one, since its host rule is
        // the one they break.
        bool release;
        // Changes the profile in place. It may also replace the whole value, as "not an object"
        // does with an array.
        Edit edit;
        std::string expected;
    };
    // Several rows mark an edge. An id of 64 characters passes and one of 65 does not. A single
    // trailing slash is accepted, but ":443" is refused although it is the default port for https.
    // The versions true and 1.0 are refused although both would convert to 1, so the type counts
    // as well as the value. An extra member is refused even when its value is null.
    const Case cases[] = {
        {"synthetic passes", false, [](Json&) {}, "ok"},
        {"release passes", true, [](Json&) {}, "ok"},
        {"release trailing slash", true, [](Json& p) { p["supabase_url"] = "https://abc123.supabase.co/"; }, "ok"},
        {"extra null member", false, [](Json& p) { p["extra"] = nullptr; }, "PROFILE_FIELDS_INVALID"},
        {"missing member", false, [](Json& p) { p.erase("deployment_kind"); }, "PROFILE_FIELDS_INVALID"},
        {"not an object", false, [](Json& p) { p = Json::array({1}); }, "PROFILE_FIELDS_INVALID"},
        {"version true", false, [](Json& p) { p["schema_version"] = true; }, "PROFILE_VERSION_UNSUPPORTED"},
        {"version 1.0", false, [](Json& p) { p["schema_version"] = 1.0; }, "PROFILE_VERSION_UNSUPPORTED"},
        {"version 2", false, [](Json& p) { p["schema_version"] = 2; }, "PROFILE_VERSION_UNSUPPORTED"},
        {"version before id", false, [](Json& p) { p["schema_version"] = 2; p["profile_id"] = "X"; }, "PROFILE_VERSION_UNSUPPORTED"},
        {"embedding not bool", false, [](Json& p) { p["embedding_enabled"] = 1; }, "PROFILE_POLICY_INVALID"},
        {"other route", false, [](Json& p) { p["dictionary_route"] = "rest"; }, "PROFILE_POLICY_INVALID"},
        {"upper-case id", false, [](Json& p) { p["profile_id"] = "Dev"; }, "PROFILE_ID_INVALID"},
        {"id starts with _", false, [](Json& p) { p["profile_id"] = "_dev"; }, "PROFILE_ID_INVALID"},
        {"id of 65", false, [](Json& p) { p["profile_id"] = std::string(65, 'a'); }, "PROFILE_ID_INVALID"},
        {"id of 64", false, [](Json& p) { p["profile_id"] = std::string(64, 'a'); }, "ok"},
        {"empty project", false, [](Json& p) { p["project_id"] = ""; }, "PROFILE_ID_INVALID"},
        {"unknown deployment", false, [](Json& p) { p["deployment_kind"] = "beta"; }, "PROFILE_DEPLOYMENT_INVALID"},
        {"port", true, [](Json& p) { p["supabase_url"] = "https://abc123.supabase.co:443"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"path", true, [](Json& p) { p["supabase_url"] = "https://abc123.supabase.co/rest"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"query", true, [](Json& p) { p["supabase_url"] = "https://abc123.supabase.co/?a=1"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"fragment", true, [](Json& p) { p["supabase_url"] = "https://abc123.supabase.co#x"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"upper-case host", true, [](Json& p) { p["supabase_url"] = "https://ABC123.supabase.co"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"user part", true, [](Json& p) { p["supabase_url"] = "https://u@abc123.supabase.co"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"http", true, [](Json& p) { p["supabase_url"] = "http://abc123.supabase.co"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"other project", true, [](Json& p) { p["supabase_url"] = "https://zzz.supabase.co"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"release on .invalid", true, [](Json& p) { p["supabase_url"] = "https://abc123.invalid"; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"url not text", true, [](Json& p) { p["supabase_url"] = 5; }, "PROFILE_PROJECT_URL_MISMATCH"},
        {"key too long", true, [](Json& p) { p["public_key"] = std::string(8193, 'a'); }, "PUBLIC_KEY_INVALID"},
        {"key not text", true, [](Json& p) { p["public_key"] = 7; }, "PUBLIC_KEY_INVALID"},
        {"publishable prefix", true, [](Json& p) { p["public_key"] = "sb_secret_ABCDEFGHijklmnop"; }, "PUBLIC_KEY_KIND_INVALID"},
        {"publishable short", true, [](Json& p) { p["public_key"] = "sb_publishable_ABCDEFGHijklmno"; }, "PUBLIC_KEY_KIND_INVALID"},
        {"publishable char", true, [](Json& p) { p["public_key"] = "sb_publishable_ABCDEFGHijklmnop="; }, "PUBLIC_KEY_KIND_INVALID"},
        {"other kind", true, [](Json& p) { p["public_key_kind"] = "secret"; }, "PUBLIC_KEY_KIND_INVALID"},
        {"anon other ref", false, [](Json& p) { p["public_key"] = anon_key(R"({"role":"anon","ref":"zzz"})"); }, "PUBLIC_ANON_ROLE_PROJECT_INVALID"},
        {"anon other role", false, [](Json& p) { p["public_key"] = anon_key(R"({"role":"service_role","ref":"abc123"})"); }, "PUBLIC_ANON_ROLE_PROJECT_INVALID"},
        {"anon two parts", false, [](Json& p) { p["public_key"] = "aaa.bbb"; }, "PUBLIC_ANON_ROLE_PROJECT_INVALID"},
        {"anon four parts", false, [](Json& p) { p["public_key"] = "a.b.c.d"; }, "PUBLIC_ANON_ROLE_PROJECT_INVALID"},
        {"anon middle not json", false, [](Json& p) { p["public_key"] = "aaa." + b64("nope") + ".ccc"; }, "PUBLIC_ANON_ROLE_PROJECT_INVALID"},
        {"anon middle an array", false, [](Json& p) { p["public_key"] = "aaa." + b64("[1]") + ".ccc"; }, "PUBLIC_ANON_ROLE_PROJECT_INVALID"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so one edit can't leak into the next.
        Json p = c.release ? release_profile() : synthetic_profile();
        c.edit(p);
        // Synthetic profiles are allowed for the whole table; otherwise the rows that start from
        // one could end in SYNTHETIC_PROFILE_NOT_RELEASE and hide the code under test.
        EXPECT_EQ(validate_code(p, true), c.expected) << c.name;
    }
    // The same two valid profiles with synthetic ones disallowed: the flag refuses the first and
    // leaves the release profile unaffected.
    EXPECT_EQ(validate_code(synthetic_profile(), false), "SYNTHETIC_PROFILE_NOT_RELEASE");
    EXPECT_EQ(validate_code(release_profile(), false), "ok");
}

// Gives each test its own folder and an environment with no variables set.
class LoadConfigTest : public ::testing::Test {
protected:
    // The memo outlives a single load, so without this an entry left by an earlier test could
    // answer for this one.
    void SetUp() override { clear_config_memo(); }
    fs::path write_profile(const std::string& name, const std::string& bytes) {
        auto p = tmp / name;
        testing::write_file(p, bytes);
        return p;
    }
    // The counterpart of validate_code for whole loads, on the real file system. Unless told
    // otherwise it acts as the unpackaged program, where the override rules are looser.
    std::string load_code(const ConfigOverrides& o, const platform::Env& env, std::optional<bool> packaged = false) {
        try {
            load_config(o, env, platform::real_fs(), packaged);
            return "ok";
        } catch (const ConfigError& e) {
            return e.code();
        }
    }
    testing::TempDir tmp;
    platform::FakeEnv env;
};

TEST_F(LoadConfigTest, BundledDevelopmentProfileLoads) {
    // With no override and no variables the bundled profile is chosen. It is synthetic and
    // allow_synthetic is left unset, so this also shows that an unpackaged load accepts synthetic
    // profiles by default.
    auto c = load_config({}, env, platform::real_fs(), false);
    EXPECT_EQ(c.source, "bundled_profile");
    EXPECT_EQ(c.project_id, "tarnwickdev");
    EXPECT_EQ(c.deployment_kind, "synthetic");
    // The digest of the canonical form, as an independent implementation computes it.
    EXPECT_EQ(c.profile_sha256, "3cca3905c7f56163b2c5237a914fa1d58b398a895650f40c4259e4de70b43abd");
}

TEST_F(LoadConfigTest, DigestIgnoresMemberOrderAndWhiteSpace) {
    auto a = write_profile("a.json", synthetic_profile().dump());
    // The same members, last first, spread over lines.
    base::json::OrderedJson reversed = base::json::OrderedJson::object();
    const Json base = synthetic_profile();
    // Each step makes an object holding just the current member and appends all earlier ones
    // behind it. For members a, b, c the result grows as {a}, {b,a}, {c,b,a}. OrderedJson is
    // needed because it keeps insertion order.
    for (auto it = base.items().begin(); it != base.items().end(); ++it) {
        base::json::OrderedJson one = base::json::OrderedJson::object();
        one[it.key()] = it.value();
        one.update(reversed);
        reversed = one;
    }
    // The indent of 4 supplies the line breaks and spaces that the digest must ignore.
    const std::string reordered = reversed.dump(4);
    // Guards the test itself. If the name were absent, find would return npos, which is larger
    // than any position, and the next check would pass for nothing.
    ASSERT_NE(reordered.find("deployment_kind"), std::string::npos);
    // In key order "deployment_kind" comes before "schema_version", so finding it later proves
    // that the file really is reversed.
    ASSERT_GT(reordered.find("deployment_kind"), reordered.find("schema_version"));
    auto b = write_profile("b.json", reordered);
    auto ca = load_config({.profile_path = a}, env, platform::real_fs(), false);
    auto cb = load_config({.profile_path = b}, env, platform::real_fs(), false);
    EXPECT_EQ(ca.profile_sha256, cb.profile_sha256);
    // Ties the digest to the canonical form of the profile rather than to the bytes of the file.
    EXPECT_EQ(ca.profile_sha256, sha256_hex(base::json::canonical_ascii(synthetic_profile())));
}

// Only the exact texts "1", "true" and "on" enable the switch. An empty value is not the same as
// an unset one: it counts as set, so the source is process_env and the state is disabled.
TEST_F(LoadConfigTest, DictionarySwitch) {
    auto path = write_profile("p.json", synthetic_profile().dump());
    struct Case {
        std::optional<std::string> value;
        const char* state;
        const char* source;
    };
    const Case cases[] = {{std::nullopt, "enabled", "profile_default"}, {"1", "enabled", "process_env"},
                          {"true", "enabled", "process_env"},           {"on", "enabled", "process_env"},
                          {"TRUE", "unsupported_disabled", "process_env"}, {"", "unsupported_disabled", "process_env"},
                          {"0", "unsupported_disabled", "process_env"}};
    for (const auto& c : cases) {
        platform::FakeEnv e;
        if (c.value) e.set("QZ_DICT_RPC", *c.value);
        // The file is the same for every row, so even when the memo supplies the profile, the
        // switch must be taken from the environment of this call.
        auto cfg = load_config({.profile_path = path}, e, platform::real_fs(), false);
        EXPECT_EQ(cfg.rpc_state, c.state) << c.value.value_or("<unset>");
        EXPECT_EQ(cfg.rpc_source, c.source) << c.value.value_or("<unset>");
    }
}

TEST_F(LoadConfigTest, OverridesFollowThePackagedAndDeveloperRules) {
    auto path = write_profile("p.json", synthetic_profile().dump());
    platform::FakeEnv dev{{"QZ_DEVELOPER_MODE", "1"}};
    // The packaged program refuses both ways of handing in a profile, by path and by value, unless
    // the caller also sets allow_synthetic to true.
    EXPECT_EQ(load_code({.profile_path = path}, env, true), "FROZEN_PROFILE_OVERRIDE_REFUSED");
    EXPECT_EQ(load_code({.profile = synthetic_profile()}, env, true), "FROZEN_PROFILE_OVERRIDE_REFUSED");
    EXPECT_EQ(load_code({.profile_path = path, .allow_synthetic = true}, env, true), "ok");
    // An explicit false wins over the unpackaged default, which would accept this profile.
    EXPECT_EQ(load_code({.profile = synthetic_profile(), .allow_synthetic = false}, env, false), "SYNTHETIC_PROFILE_NOT_RELEASE");
    // A developer profile needs developer mode and an unpackaged program. This call lacks the
    // first and the next lacks the second, where allow_synthetic does not help; the last load has
    // both.
    EXPECT_EQ(load_code({.developer_profile = synthetic_profile()}, env, false), "DEVELOPER_OVERRIDE_REFUSED");
    EXPECT_EQ(load_code({.developer_profile = synthetic_profile(), .allow_synthetic = true}, dev, true),
              "DEVELOPER_OVERRIDE_REFUSED");
    auto c = load_config({.developer_profile = synthetic_profile()}, dev, platform::real_fs(), false);
    EXPECT_EQ(c.source, "explicit_developer_profile");
}

TEST_F(LoadConfigTest, DeveloperProfileFileNeedsDeveloperMode) {
    auto path = write_profile("p.json", synthetic_profile().dump());
    platform::FakeEnv plain{{"QZ_PUBLIC_PROFILE", path.string()}};
    // Without developer mode the variable is ignored, not refused: the load succeeds and gives the
    // bundled project. This differs from a developer_profile override, which is an error in the
    // same situation.
    EXPECT_EQ(load_config({}, plain, platform::real_fs(), false).project_id, "tarnwickdev");
    platform::FakeEnv dev{{"QZ_PUBLIC_PROFILE", path.string()}, {"QZ_DEVELOPER_MODE", "1"}};
    auto c = load_config({}, dev, platform::real_fs(), false);
    EXPECT_EQ(c.project_id, "abc123");
    EXPECT_EQ(c.source, "explicit_developer_profile");
}

// One code covers a file that is missing, is a directory or does not parse.
TEST_F(LoadConfigTest, UnreadableFiles) {
    EXPECT_EQ(load_code({.profile_path = tmp / "missing.json"}, env), "PUBLIC_PROFILE_UNREADABLE");
    EXPECT_EQ(load_code({.profile_path = write_profile("bad.json", "{not json")}, env), "PUBLIC_PROFILE_UNREADABLE");
    // The text after the byte order mark is a valid profile, so only the mark can cause the
    // refusal.
    EXPECT_EQ(load_code({.profile_path = write_profile("bom.json", "\xEF\xBB\xBF" + synthetic_profile().dump())}, env),
              "PUBLIC_PROFILE_UNREADABLE");
    // If NaN got through the parser, the missing members would give PROFILE_FIELDS_INVALID, so the
    // code tells at which stage the file was stopped.
    EXPECT_EQ(load_code({.profile_path = write_profile("nan.json", R"({"schema_version":NaN})")}, env),
              "PUBLIC_PROFILE_UNREADABLE");
    EXPECT_EQ(load_code({.profile_path = tmp.path()}, env), "PUBLIC_PROFILE_UNREADABLE");
}

// The profile is read only as a regular file within the size a profile can have: never through a
// link, never past the bound, and a FIFO put in its place after its status was read fails at once.
TEST_F(LoadConfigTest, OnlyABoundedRegularFileIsRead) {
    const std::string valid = synthetic_profile().dump();
    // Trailing spaces keep the JSON valid, so size alone decides. With a profile of 300 bytes, the
    // padding is the bound minus 300 plus 1, which makes the file one byte too long.
    auto padded = write_profile("padded.json", valid + std::string(PROFILE_MAX_BYTES - valid.size() + 1, ' '));
    EXPECT_EQ(load_code({.profile_path = padded}, env), "PUBLIC_PROFILE_UNREADABLE");
    // Exactly at the bound, which is still accepted.
    auto fits = write_profile("fits.json", valid + std::string(PROFILE_MAX_BYTES - valid.size(), ' '));
    EXPECT_EQ(load_code({.profile_path = fits}, env), "ok");
    // Points to the file that has just loaded, so the link itself is the only reason left to
    // refuse.
    fs::create_symlink(fits, tmp / "link.json");
    EXPECT_EQ(load_code({.profile_path = tmp / "link.json"}, env), "PUBLIC_PROFILE_UNREADABLE");

    struct SwappingFs : testing::ForwardingFileSystem {
        std::optional<platform::FileStatus> lstat(const path& p) override {
            // The status is taken before the swap, so the loader is told of a regular file while a
            // FIFO already stands at that path. In the other order it would see the FIFO at once
            // and the case would test nothing new.
            auto st = real().lstat(p);
            if (p.filename() == "swapped.json") testing::plant_fifo(p);
            return st;
        }
    } swapping;
    auto swapped = write_profile("swapped.json", valid);
    std::string code;
    // Opening a FIFO for reading normally waits for a writer, so a plain call could hang the whole
    // test run. The outcome is carried out through the captured string.
    EXPECT_TRUE(testing::returns_without_blocking({swapped}, [&] {
        try {
            load_config({.profile_path = swapped}, env, swapping, false);
            code = "ok";
        } catch (const ConfigError& e) {
            code = e.code();
        }
    }));
    EXPECT_EQ(code, "PUBLIC_PROFILE_UNREADABLE");
}

TEST_F(LoadConfigTest, MemoFollowsTheFileStamp) {
    Json first = synthetic_profile();
    first["profile_id"] = "aaaa";
    auto path = write_profile("p.json", first.dump());
    // Kept so that the rewritten file can be given the same time again.
    auto stamp = fs::last_write_time(path);
    EXPECT_EQ(load_config({.profile_path = path}, env, platform::real_fs(), false).profile_id, "aaaa");

    // Same size and stamp: the memo answers without reading.
    Json second = synthetic_profile();
    // As long as "aaaa", so the file size does not change.
    second["profile_id"] = "bbbb";
    testing::write_file(path, second.dump());
    // Writing moved the time forward; putting it back leaves nothing but the content different.
    fs::last_write_time(path, stamp);
    EXPECT_EQ(load_config({.profile_path = path}, env, platform::real_fs(), false).profile_id, "aaaa");

    // Touched: read and validated again.
    fs::last_write_time(path, stamp + std::chrono::seconds(5));
    EXPECT_EQ(load_config({.profile_path = path}, env, platform::real_fs(), false).profile_id, "bbbb");
    // Replaces a good file with one that fails validation: the earlier success must not be
    // returned for it.
    testing::write_file(path, R"({"schema_version":1})");
    EXPECT_EQ(load_code({.profile_path = path}, env), "PROFILE_FIELDS_INVALID");
}

// When credentials are not to be used, the answer is a pair of empty strings, not an error. That
// covers the packaged program, a mode of "0", and developer mode with neither variable set.
TEST(DeveloperCredentials, OnlyInDeveloperModeOutsideThePackagedProgram) {
    platform::FakeEnv dev{{"QZ_DEVELOPER_MODE", "1"}, {"QZ_TEST_EMAIL", "a@b.c"}, {"QZ_TEST_PASSWORD", "pw"}};
    EXPECT_EQ(developer_credentials(dev, false), std::make_pair(std::string("a@b.c"), std::string("pw")));
    EXPECT_EQ(developer_credentials(dev, true), std::make_pair(std::string(), std::string()));
    platform::FakeEnv off{{"QZ_DEVELOPER_MODE", "0"}, {"QZ_TEST_EMAIL", "a@b.c"}};
    EXPECT_EQ(developer_credentials(off, false), std::make_pair(std::string(), std::string()));
    platform::FakeEnv only_mode{{"QZ_DEVELOPER_MODE", "1"}};
    EXPECT_EQ(developer_credentials(only_mode, false), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace tarnwick::foundation
