// test-labels: backend process
// Feedback over HTTPS against the local backend: the text rules, every reply code, the pause of the
// feature by a contract code, and the one refresh after a refused token with its time rule.
#include "backend/feedback_client.h"

#include <gtest/gtest.h>

#include "backend/embed_client.h"
#include "support/backend_account.h"

namespace tarnwick::backend::feedback_client {
namespace {

using testing::BackendAccount;
using testing::DevBackend;

class Feedback : public ::testing::Test {
protected:
    DevBackend server;
    BackendAccount me{server, "feedback@example.com"};
    void SetUp() override { set_edge_transport(testing::product_transport(server)); }
    Json fail(std::string_view c) { return Json{{"ok", false}, {"msg", std::string(c)}}; }
    int sends_since(long long since) {
        int n = 0;
        for (const auto& r : server.requests(since)) n += r["path"] == "/functions/v1/send-feedback";
        return n;
    }
};

TEST_F(Feedback, ATextOfTwoThousandCharactersIsSentTrimmedAndOneMoreIsRefusedBeforeAnyRequest) {
    std::string text = "  " + std::string("가") + std::string(1995, 'a') + " \n";  // 2,000 characters in all
    EXPECT_EQ(send(text), (Json{{"ok", true}, {"data", {{"status", "sent"}}}}));
    Json stored = server.control("GET", "/_dev/feedback")["feedback"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["text"], "가" + std::string(1995, 'a'));
    EXPECT_EQ(stored[0]["user_id"], me.user_id());
    EXPECT_EQ(stored[0]["app_version"], "0.2.0");

    long long since = server.last_request_seq();
    for (const std::string& bad : {std::string(2001, 'b'), std::string(" \t\n"), std::string()})
        EXPECT_EQ(send(bad), fail(code::FEEDBACK_TEXT_INVALID)) << bad.size();
    EXPECT_EQ(sends_since(since), 0);
}

TEST_F(Feedback, RepliesBecomeFixedCodes) {
    struct Case {
        const char* name;
        Json replies;
        std::string_view code;
    } cases[] = {
        {"refused text", {{{"status", 400}, {"body", {{"error", "text_invalid"}}}}}, code::FEEDBACK_TEXT_INVALID},
        {"too many", {{{"status", 429}, {"body", {{"error", "rate_limited"}}}}}, code::FEEDBACK_RATE_LIMITED},
        {"200 without sent", {{{"status", 200}, {"body", {{"status", "queued"}}}}}, code::FEEDBACK_FAILED},
        {"server error", {{{"status", 500}, {"body", {{"error", "boom"}}}}}, code::FEEDBACK_FAILED},
        {"unreadable reply", {{{"status", 200}, {"body_text", "<html>"}}}, code::FEEDBACK_NETWORK},
        {"no reply", {{{"action", "drop"}}, {{"action", "drop"}}}, code::FEEDBACK_NETWORK},
        {"refused token, no refresh", {{{"status", 401}, {"body", {{"error", "unauthorized"}}}}},
         code::AUTH_ADMISSION_CLOSED},
        // Last: its contract code also pauses the feature.
        {"function missing, even with a contract code", {{{"status", 404}, {"body", {{"code", "service_paused"}}}}},
         code::FEEDBACK_UNAVAILABLE},
    };
    for (const auto& c : cases) {
        server.inject({{"path", "/functions/v1/send-feedback"}, {"replies", c.replies}});
        EXPECT_EQ(send("hello", SendOptions{&platform::system_clock(), [](const ContextPtr&) { return false; }}),
                  fail(c.code))
            << c.name;
        server.clear_faults();
    }
}

TEST_F(Feedback, AContractCodePausesTheFeatureAndTheNextSendIsAnsweredLocally) {
    server.inject({{"path", "/functions/v1/send-feedback"},
                   {"replies", {{{"status", 429}, {"body", {{"code", "service_paused"}}}, {"headers", {{"Retry-After", "120"}}}}}}});
    EXPECT_EQ(send("one"), fail(code::FEEDBACK_FAILED));
    long long since = server.last_request_seq();
    EXPECT_EQ(send("two"), fail(code::FEEDBACK_FAILED));
    EXPECT_EQ(sends_since(since), 0);
}

TEST_F(Feedback, ARefusedTokenIsRefreshedOnceAndSentAgainOnlyWithTenSecondsLeft) {
    struct Case {
        const char* name;
        std::chrono::seconds refresh_takes;
        bool refreshed;
        Json expected;
        int sends;
    } cases[] = {
        {"12 s left", std::chrono::seconds(3), true, Json{{"ok", true}, {"data", {{"status", "sent"}}}}, 2},
        {"8 s left", std::chrono::seconds(7), true, Json{{"ok", false}, {"msg", "FEEDBACK_NETWORK"}}, 1},
        {"refresh failed", std::chrono::seconds(0), false, Json{{"ok", false}, {"msg", "AUTH_ADMISSION_CLOSED"}}, 1},
    };
    for (const auto& c : cases) {
        platform::FakeClock clock;
        int refreshes = 0;
        SendOptions options{&clock, [&](const ContextPtr&) {
                                ++refreshes;
                                clock.advance(c.refresh_takes);
                                return c.refreshed;
                            }};
        server.inject({{"path", "/functions/v1/send-feedback"}, {"replies", {{{"status", 401}, {"body", {{"error", "unauthorized"}}}}}}});
        long long since = server.last_request_seq();
        EXPECT_EQ(send("after refresh", options), c.expected) << c.name;
        EXPECT_EQ(refreshes, 1) << c.name;
        EXPECT_EQ(sends_since(since), c.sends) << c.name;
        server.clear_faults();
    }
}

TEST_F(Feedback, NobodySignedInIsRefusedBeforeAnyRequest) {
    auth_runtime().invalidate();
    long long since = server.last_request_seq();
    EXPECT_EQ(send("hello"), fail(code::AUTH_ADMISSION_CLOSED));
    EXPECT_EQ(sends_since(since), 0);
}

}  // namespace
}  // namespace tarnwick::backend::feedback_client
