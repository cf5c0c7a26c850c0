// The translation source: the reply's shape rules by status and error, and one session recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/supa.h"
#include "lookup/quon_lookup.h"
#include "lookup/session_recovery.h"
#include "platform/http.h"
#include "support/eventually.h"
#include "support/signed_in.h"

namespace tarnwick::lookup {
namespace {

using backend::Json;

// A valid reply for "Good morning.", which has 13 characters. The two parameters are Json so that
// a test can put in null or a value of the wrong type.
Json good(Json chars = 13, Json source = "en") {
    return Json{{"translated_text", "좋은 아침입니다."}, {"target", "ko"}, {"provider", "google_v2"},
                {"chars", std::move(chars)}, {"source", std::move(source)}};
}

struct Case {
    const char* name;
    Json wire;
    std::string_view text;
    std::string_view expected;  // "ok" or the failure's reason
};

// An error name counts only together with its own status: "unauthorized" at 401 passes through,
// but at 500 it becomes translation_unavailable. The gateway's refusal is known by a numeric code
// 401 under status 401; the text "401" is not enough. Whatever fits no rule ends as
// translation_unavailable for errors and malformed_translation for replies with status 200.
TEST(NormalizeTranslation, Table) {
    Json long_source = good();
    // Too long for a language code; a missing or empty one is accepted, since the provider may not
    // have detected any.
    long_source["source"] = std::string(33, 'x');
    Json wrong_provider = good();
    wrong_provider["provider"] = "papago";
    Json markup = good();
    markup["translated_text"] = "<script>";
    // The chars value must equal the length of the text in code points: "Hi 😀" has 4, though it
    // takes 5 UTF-16 units, so 4 passes and 5 fails. It must also be an integer: 13.0 is refused
    // for a text of 13, and true does not pass as 1 for "x".
    const Case cases[] = {
        {"valid", backend::wire(200, good()), "Good morning.", "ok"},
        {"no detected language", backend::wire(200, good(13, nullptr)), "Good morning.", "ok"},
        {"empty detected language", backend::wire(200, good(13, "")), "Good morning.", "ok"},
        {"chars counted in UTF-16 units", backend::wire(200, good(5)), "Hi 😀", "malformed_translation"},
        {"chars in code points", backend::wire(200, good(4)), "Hi 😀", "ok"},
        {"chars a boolean", backend::wire(200, good(true)), "x", "malformed_translation"},
        {"chars a fraction", backend::wire(200, good(13.0)), "Good morning.", "malformed_translation"},
        {"detected language too long", backend::wire(200, long_source), "Good morning.", "malformed_translation"},
        {"other provider", backend::wire(200, wrong_provider), "Good morning.", "malformed_translation"},
        {"markup", backend::wire(200, markup), "Good morning.", "malformed_translation"},
        {"body not an object", backend::wire(200, Json::array()), "x", "malformed_translation"},
        {"not a record", Json::array(), "x", "malformed_translation"},
        {"failure passes", backend::failure("phase_timeout"), "x", "phase_timeout"},
        {"bad json", backend::wire(400, {{"error", "bad_json"}}), "x", "bad_json"},
        {"too long", backend::wire(400, {{"error", "text_len_out_of_range"}}), "x", "text_len_out_of_range"},
        {"unauthorized", backend::wire(401, {{"error", "unauthorized"}}), "x", "unauthorized"},
        {"the gateway's refusal", backend::wire(401, {{"code", 401}, {"message", "Invalid JWT"}}), "x", "unauthorized"},
        {"the gateway's code under another status", backend::wire(403, {{"code", 401}, {"message", "Invalid JWT"}}), "x",
         "translation_unavailable"},
        {"a text code 401", backend::wire(401, {{"code", "401"}}), "x", "translation_unavailable"},
        {"error under another status", backend::wire(500, {{"error", "unauthorized"}}), "x", "translation_unavailable"},
        {"method", backend::wire(405, {{"error", "method_not_allowed"}}), "x", "method_not_allowed"},
        {"quota", backend::wire(429, {{"error", "quota_exceeded"}}), "x", "quota_exceeded"},
        {"misconfigured", backend::wire(500, {{"error", "server_misconfigured"}}), "x", "server_misconfigured"},
        {"upstream network", backend::wire(502, {{"error", "upstream_network"}}), "x", "upstream_network"},
        {"upstream 700", backend::wire(502, {{"error", "upstream_700"}}), "x", "translation_unavailable"},
        {"upstream code at 500", backend::wire(500, {{"error", "upstream_503"}}), "x", "translation_unavailable"},
        {"contract code", backend::wire(503, {{"error", "service_paused"}, {"code", "service_paused"}}), "x", "server_busy"},
        {"update required", backend::wire(426, {{"error", "app_update_required"}, {"code", "app_update_required"}}), "x", "app_update_required"},
        {"empty error", backend::wire(400, {{"error", ""}}), "x", "translation_unavailable"},
    };
    for (const auto& c : cases) {
        Json r = normalize_translation(c.wire, c.text);
        // A success has no reason and a failure is told by its reason, so both fit in one column
        // of the table.
        std::string_view got = is_failure(r) ? failure_reason(r) : result_status(r);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(NormalizeTranslation, UpstreamStatusAndTheOkRecord) {
    // The message stands for upstream text that must not reach the result.
    Json r = normalize_translation(backend::wire(502, {{"error", "upstream_503"}, {"message", "secret"}}), "x");
    EXPECT_EQ(r["reason"], "upstream_status");
    // The number is read from the error name "upstream_503" and not from the reply's own status,
    // which is 502.
    EXPECT_EQ(r["upstream_status"], 503);
    // Searches the whole record as text, so the message is found under whatever field it might
    // have been copied to.
    EXPECT_FALSE(r.dump().find("secret") != std::string::npos);
    Json ok = normalize_translation(backend::wire(200, good()), "Good morning.");
    // Compares the entire record, so an added field fails as well. The original comes from the
    // text passed in, as the reply does not contain it.
    EXPECT_EQ(ok, (Json{{"status", "ok"}, {"korean", "좋은 아침입니다."}, {"original", "Good morning."},
                        {"provider", "google_v2"}, {"target", "ko"}, {"source", "en"}, {"chars", 13}}));
}

// Transport, recovery hook and sign-in are process-wide. Each test gets a fresh transport, so its
// request count starts at 0, and teardown undoes all three.
class Translation : public ::testing::Test {
protected:
    std::shared_ptr<platform::FakeHttpTransport> edge = std::make_shared<platform::FakeHttpTransport>();
    backend::ContextPtr ctx;
    void SetUp() override {
        backend::set_edge_transport(edge);
        ctx = testing::signed_in_context("https://tr-test.invalid");
    }
    void TearDown() override {
        // Tests install hooks that refer to their local variables, so the hook must not outlive
        // the test.
        set_session_recovery(nullptr);
        backend::auth_runtime().invalidate();
        backend::set_edge_transport(std::make_shared<platform::FakeHttpTransport>());
    }
};

TEST_F(Translation, TextIsCheckedBeforeAnyRequest) {
    EXPECT_EQ(fetch_papago("   ", ctx)["reason"], "invalid_text");
    EXPECT_EQ(fetch_papago(std::string(301, 'a'), ctx)["reason"], "invalid_text");
    // The text is valid this time, so the call gets past the text check and fails on the ended
    // session.
    backend::auth_runtime().invalidate();
    EXPECT_EQ(fetch_papago("Good morning.", ctx)["reason"], "no_session");
    // Covers all three calls: neither a bad text nor a missing session costs a request.
    EXPECT_EQ(edge->count(), 0u);
}

TEST_F(Translation, UnauthorizedTriggersOneRecoveryAndOneSecondRequest) {
    int recoveries = 0;
    // Reports success every time, while the handler below goes on answering 401. Only a fixed
    // limit in the caller can then stop the repetition.
    set_session_recovery([&](std::string_view trigger) {
        EXPECT_EQ(trigger, "translation");
        ++recoveries;
        return true;
    });
    edge->set_handler([&](const platform::HttpRequest&) {
        return platform::HttpResponse{401, {}, Json{{"error", "unauthorized"}}.dump()};
    });
    Json r = fetch_papago("Good morning.", ctx, backend::Deadline::after(5));
    EXPECT_EQ(r["reason"], "unauthorized");
    EXPECT_EQ(recoveries, 1);
    // The first request and one repeat after the recovery; the second 401 is returned to the
    // caller as it is.
    EXPECT_EQ(edge->count(), 2u);

    edge->set_handler([&](const platform::HttpRequest& req) {
        // Any other address gets a 404, so the translation below also proves that the right
        // function was called.
        if (req.url.find("/functions/v1/translate-sentence") == std::string::npos) return platform::HttpResponse{404, {}, "{}"};
        return platform::HttpResponse{200, {}, good().dump()};
    });
    // The earlier refusal leaves nothing behind: the same context can be used for a new call.
    Json ok = fetch_papago("Good morning.", ctx, backend::Deadline::after(5));
    EXPECT_EQ(ok["korean"], "좋은 아침입니다.");
    Json sent = Json::parse(edge->requests().back().body);
    EXPECT_EQ(sent["text"], "Good morning.");
    EXPECT_TRUE(sent.contains("app_version"));
}

// The caller's side of the wait, on the deadline's own (fake) clock: an answer after the 8 s phase
// (inside the lookup's 12 s), an answer after the deadline, an account that changed during the call,
// and a wait that runs out while the request goes on.
TEST_F(Translation, LateStaleAndTimedOutAnswers) {
    // The handler moves this clock while it answers, so seconds of waiting pass without real
    // delay.
    platform::FakeClock clock;
    struct Case {
        const char* name;
        double deadline_s;
        // Either "signed_out" or "advance_" followed by the seconds to move the clock.
        std::string event;
        std::string reason;
    } cases[] = {
        {"answer after the 8 s phase", 12, "advance_8.1", "caller_timeout"},
        {"answer after the deadline", 5, "advance_5.1", "caller_timeout"},
        {"signed out during the request", 12, "signed_out", "stale_generation"},
        {"in time", 12, "advance_7.9", "ok"},
    };
    for (const auto& c : cases) {
        // Signed in anew for each row, because the sign-out row ends the session for those after
        // it.
        ctx = testing::signed_in_context("https://tr-test.invalid");
        edge->set_handler([&](const platform::HttpRequest&) {
            if (c.event == "signed_out") backend::auth_runtime().invalidate();
            // The call to rfind with position 0 tests for the prefix, which is 8 characters long,
            // so "advance_8.1" leaves "8.1" to be converted.
            if (c.event.rfind("advance_", 0) == 0)
                clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::stod(c.event.substr(8)))));
            // The reply is good in every row, so only the time or the session can make the call
            // fail.
            return platform::HttpResponse{200, {}, good().dump()};
        });
        // The earlier limit decides: with a 12 s deadline the 8 s phase ends first, so 8.1 is late
        // and 7.9 is in time; with 5 s the deadline ends first, so 5.1 is late.
        Json r = fetch_papago("Good morning.", ctx, backend::Deadline::after(c.deadline_s, clock));
        std::string_view got = is_failure(r) ? failure_reason(r) : result_status(r);
        EXPECT_EQ(got, c.reason) << c.name << ": " << r.dump();
        if (is_failure(r)) {
            // Equality with the bare failure shows that nothing of the late translation is passed
            // on.
            EXPECT_EQ(r, backend::failure(c.reason)) << c.name;
        }
    }

    ctx = testing::signed_in_context("https://tr-test.invalid");
    // Keeps the request open until the test lets it go, so the caller's wait can end first.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> entered{false};
    edge->set_handler([&](const platform::HttpRequest&) {
        entered = true;
        gate.wait();
        return platform::HttpResponse{200, {}, good().dump()};
    });
    auto waited = std::async(std::launch::async, [&] {
        return fetch_papago("Good morning.", ctx, backend::Deadline::after(12, clock));
    });
    // The clock may move only once the request has begun. Moved earlier, it could pass before the
    // deadline is taken from it, and the wait would then not run out.
    ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
    clock.advance(std::chrono::milliseconds(8100));  // the phase ends while the request still runs
    // These 5 s are real time: the caller has to notice the fake clock's jump without the request
    // finishing.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waited.get(), backend::failure("caller_timeout"));
    // The caller has its answer, but the abandoned request still counts as running until its
    // handler returns.
    EXPECT_EQ(backend::CALLS.stats()["inflight"], 1);
    release.set_value();
    // Waits for the request to end, since its handler uses local variables of this test that are
    // gone after the return.
    EXPECT_TRUE(testing::eventually([&] { return backend::CALLS.stats()["inflight"] == 0; }));
}

}  // namespace
}  // namespace tarnwick::lookup
