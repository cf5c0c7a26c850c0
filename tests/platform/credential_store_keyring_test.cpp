// test-labels: keyring
#include <gtest/gtest.h>

#include <thread>

#include "backend/auth_credentials.h"
#include "foundation/digest.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

// A service name of this test alone, so parallel runs never see each other's entries.
std::string unique_service() { return "TARNWICK-test-" + foundation::random_hex(8); }

TEST(SecretServiceStore, WriteReadReplaceRemove) {
    auto store = make_secret_service_store();
    const std::string service = unique_service();
    EXPECT_EQ(store->read(service, "session_refresh_token_ui"), std::nullopt);
    store->write(service, "session_refresh_token_ui", "first-token");
    EXPECT_EQ(store->read(service, "session_refresh_token_ui"), "first-token");
    store->write(service, "session_refresh_token_ui", "second-token");  // replaces, never a second entry
    EXPECT_EQ(store->read(service, "session_refresh_token_ui"), "second-token");
    EXPECT_EQ(store->read(service, "session_refresh_token_capture"), std::nullopt);
    EXPECT_EQ(store->read(unique_service(), "session_refresh_token_ui"), std::nullopt);
    const std::string long_secret = "열쇠-" + std::string(4000, 'k');
    store->write(service, "optional_custom_ai_key", long_secret);
    EXPECT_EQ(store->read(service, "optional_custom_ai_key"), long_secret);
    store->remove(service, "session_refresh_token_ui");
    store->remove(service, "session_refresh_token_ui");  // absent is fine
    EXPECT_EQ(store->read(service, "session_refresh_token_ui"), std::nullopt);
    store->remove(service, "optional_custom_ai_key");
    EXPECT_EQ(store->read(service, "optional_custom_ai_key"), std::nullopt);
}

TEST(SecretServiceStore, NoSessionBusIsUnavailableWithoutCalling) {
    FakeEnv env;  // no DBUS_SESSION_BUS_ADDRESS
    auto store = make_secret_service_store(env);
    EXPECT_THROW(store->read("TARNWICK", "x"), CredentialStoreUnavailable);
    EXPECT_THROW(store->write("TARNWICK", "x", "y"), CredentialStoreUnavailable);
    EXPECT_THROW(store->remove("TARNWICK", "x"), CredentialStoreUnavailable);
}

TEST(SecretServiceStore, ParallelWritersStayApart) {
    auto store = make_secret_service_store();
    const std::string service = unique_service();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { store->write(service, "account-" + std::to_string(i), "v" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(store->read(service, "account-" + std::to_string(i)), "v" + std::to_string(i));
        store->remove(service, "account-" + std::to_string(i));
    }
}

// The runtime's verified writes and deletes over the real keyring, through the abandoning worker.
TEST(SecretServiceStore, VerifiedTokenLifecycle) {
    testing::TempDir dir;
    auto store = std::make_shared<backend::GuardedCredentialStore>(make_secret_service_store());
    backend::AuthCredentials credentials(store, std::make_shared<backend::AuthStateStore>(dir / "state"),
                                         unique_service());
    ASSERT_TRUE(credentials.save_token("ui", {"access", "refresh-ui"}));
    ASSERT_TRUE(credentials.save_token("capture", {"access", "refresh-capture"}));
    EXPECT_EQ(credentials.read_token("capture"), "refresh-capture");
    auto outcome = credentials.cleanup("NOT_ATTEMPTED");
    EXPECT_EQ(outcome["credentials_absent_verified"], true);
    EXPECT_EQ(outcome["next_launch_restore_protection"], "VERIFIED");
    EXPECT_EQ(credentials.read_token("ui"), std::nullopt);
    EXPECT_EQ(credentials.read_token("capture"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "state" / "reauth_required.json"));
}

}  // namespace
}  // namespace tarnwick::platform
