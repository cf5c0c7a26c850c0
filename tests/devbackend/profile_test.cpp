// test-labels: backend process
// What the local backend writes into its data folder: a development profile that passes the
// product's profile rules, a certificate authority that the server's certificate chains to, and
// state that survives a restart on the same folder.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <set>

#include "devbackend/conformance.h"
#include "foundation/config.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tarnwick::testing {
namespace {

TEST(DevBackendProfile, TheProfileNamesTheSyntheticProjectAndItsAnonKey) {
    DevBackend backend;
    Json p = backend.profile();
    std::set<std::string> members;
    for (auto it = p.begin(); it != p.end(); ++it) members.insert(it.key());
    EXPECT_EQ(members, (std::set<std::string>{"schema_version", "profile_id", "project_id", "supabase_url",
                                              "public_key_kind", "public_key", "embedding_enabled", "dictionary_route",
                                              "deployment_kind"}));
    // The product's own profile rules accept it, and its configuration loads from it.
    auto parsed = base::json::parse(p.dump());
    ASSERT_TRUE(parsed);
    EXPECT_NO_THROW(foundation::validate_profile(*parsed, true));
    foundation::ConfigOverrides overrides;
    overrides.profile_path = backend.profile_file();
    platform::FakeEnv env;
    foundation::RuntimeConfig config = foundation::load_config(overrides, env, platform::real_fs(), false);
    EXPECT_EQ(config.supabase_url, backend.base_url());
    EXPECT_EQ(config.public_key, backend.anon_key());
    EXPECT_EQ(p["supabase_url"], "https://" + p["project_id"].get<std::string>() + ".invalid");
    EXPECT_EQ(p["public_key_kind"], "anon");
    EXPECT_EQ(p["embedding_enabled"], true);
    EXPECT_EQ(p["dictionary_route"], "rpc_only");
    EXPECT_EQ(p["deployment_kind"], "synthetic");
    std::string key = p["public_key"];
    EXPECT_EQ(key, backend.anon_key());
    EXPECT_LE(key.size(), 8192u);
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    Json claims = jwt_claims(key);
    EXPECT_EQ(claims["role"], "anon");
    EXPECT_EQ(claims["ref"], p["project_id"]);
}

TEST(DevBackendProfile, OnlyTheFoldersAuthorityIsTrustedForTheProjectHost) {
    DevBackend backend;
    auto trusted = backend.client();
    EXPECT_EQ(trusted->request("GET", "/_dev/health").status, 200);
    // Another folder's authority does not vouch for this server.
    DevBackend other;
    HttpsClient stranger(backend.host(), backend.port(), other.ca_file().string());
    HttpResult refused = stranger.request("GET", "/_dev/health");
    EXPECT_NE(refused.transport, CURLE_OK);
    EXPECT_EQ(refused.status, 0);
    // The server listens on loopback under the project's host name only through the mapping.
    HttpsClient wrong_name("elsewhere.invalid", backend.port(), backend.ca_file().string());
    HttpResult misnamed = wrong_name.request("GET", "/_dev/health");
    EXPECT_NE(misnamed.transport, CURLE_OK);
    EXPECT_EQ(misnamed.status, 0);
}

TEST(DevBackendProfile, AccountsAndKeysSurviveARestartOnTheSameFolder) {
    TempDir folder;
    DevBackendOptions options;
    options.in_memory = false;
    options.data_dir = folder.path();
    std::string key, user_id;
    {
        DevBackend first(options);
        Api a = Api::user(first, "keeps@example.com");
        a.insert("sources", {{"source_id", "s1"}, {"title", "Kept"}, {"url", nullptr}});
        key = first.anon_key();
        user_id = a.user_id;
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "backend.sqlite"));
    DevBackend second(options);
    EXPECT_EQ(second.anon_key(), key);
    Api api(second);
    HttpResult in = api.post("/auth/v1/token?grant_type=password", {{"email", "keeps@example.com"}, {"password", "correct-horse-1"}});
    ASSERT_EQ(in.status, 200) << in.body;
    Api a(second, in.json()["access_token"]);
    EXPECT_EQ(a.user_id, user_id);
    EXPECT_EQ(a.get("/rest/v1/sources?select=title").json()[0]["title"], "Kept");
    auto perms = std::filesystem::status(folder / "jwt_secret").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
    EXPECT_EQ(perms & std::filesystem::perms::group_read, std::filesystem::perms::none);
}

}  // namespace
}  // namespace tarnwick::testing
