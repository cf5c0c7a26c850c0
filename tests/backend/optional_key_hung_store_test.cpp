// test-labels: process
// The optional key's readers against a Secret Service that never answers: a private message bus of
// the test's own, on which a peer owns org.freedesktop.secrets and swallows every call. The capture
// child's acknowledgement and the window's producer each wait one bounded call, then remember the
// failure until the next change instead of waiting again at every health write or status poll.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "backend/runtime_credentials.h"
#include "platform/credential_store.h"
#include "platform/env.h"
#include "support/private_bus.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 1000ms;  // each store call's bound in this test
const std::string TOKEN = R"(["0123456789abcdef0123456789abcdef",1,1])";

// Every method call to the peer is taken off the bus and never answered.
GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    g_object_unref(message);
    return nullptr;
}

class HungSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ASSERT_NE(bus.peer("org.freedesktop.secrets", swallow, nullptr), nullptr);
    }

    static std::shared_ptr<platform::CredentialStore> open() { return platform::make_secret_service_store(); }

    template <typename F>
    static double timed(F&& f) {
        auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    testing::PrivateBus bus;
};

TEST_F(HungSecretService, TheChildsAcknowledgementWaitsOnceAndRemembersTheFailure) {
    platform::FakeEnv env;
    env.set(std::string(OPTIONAL_TOKEN_ENV), TOKEN);
    ChildCapabilityAck child(env, open, std::string(64, 'd'), platform::system_clock(), LIMIT);
    const auto account = std::make_optional(std::make_pair(std::string("user-1"), 1LL));
    std::optional<Json> first;
    EXPECT_LT(timed([&] { first = child.ack(account); }), 4.0) << "the read waited for the bus's own time-out";
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["read_verified"], false);
    // The next health writes do not ask the store again.
    for (int i = 0; i < 3; ++i) {
        std::optional<Json> again;
        EXPECT_LT(timed([&] { again = child.ack(account); }), 0.5) << "write " << i << " waited on the store again";
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["read_verified"], false);
    }
    EXPECT_EQ(child.reads(), 1);
    // Another account generation is a change: one more bounded read.
    EXPECT_LT(timed([&] { child.ack(std::make_pair(std::string("user-1"), 2LL)); }), 4.0);
    EXPECT_EQ(child.reads(), 2);
}

TEST_F(HungSecretService, TheWindowsProducerWaitsOnceUntilTheNextChange) {
    platform::FakeEnv env;
    OptionalCredentials producer(open, env, "Secret_Service", LIMIT);
    Json status;
    EXPECT_LT(timed([&] { status = producer.credential_status(); }), 4.0);
    EXPECT_EQ(status["error_code"], "CREDENTIAL_READ_FAILED");
    EXPECT_LT(timed([&] { status = producer.credential_status(); }), 0.5) << "the status poll waited on the store again";
    EXPECT_EQ(status["error_code"], "CREDENTIAL_READ_FAILED");
    ProviderSecret secret;
    EXPECT_LT(timed([&] { secret = producer.provider_secret(); }), 0.5);
    EXPECT_EQ(secret.value, "");
    // A change asks the store again, each call within its bound, and fails as a write.
    Json changed;
    EXPECT_LT(timed([&] { changed = producer.set_optional_credentials("customAI", "sk-test"); }), 8.0);
    EXPECT_EQ(changed["ok"], false);
    EXPECT_EQ(changed["storage_verified"], false);
}

}  // namespace
}  // namespace tarnwick::backend
