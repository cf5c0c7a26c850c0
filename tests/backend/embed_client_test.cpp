#include "backend/embed_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "backend/backend_client.h"
#include "backend/server_gate.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

// A gate the runs wait on, so a test decides when they return.
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::shared_ptr<BackendClient> client_with_token(const std::string& token, const std::string& key = "anon-key") {
    auto http = std::make_shared<HttpClient>(std::make_shared<platform::FakeHttpTransport>(), HttpClientSettings{});
    auto client = std::make_shared<BackendClient>("https://p.invalid", key, http, "tarnwick-win/0.2.0");
    if (!token.empty()) client->set_access_token(token);
    return client;
}

ContextPtr sign_in(const std::string& user = "user-1", const std::string& token = "access-token") {
    auth_runtime().invalidate();
    return auth_runtime().establish(user, client_with_token(token), "ui");
}

void wait_idle(BoundedCalls& calls) {
    for (int i = 0; i < 400 && calls.stats()["inflight"] != 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(calls.stats()["inflight"], 0);
}

TEST(BoundedCalls, CapacityJoinsAndSharedResult) {
    ContextPtr ctx = sign_in();
    BoundedCalls calls(8);
    Latch latch;
    std::atomic<int> runs{0};
    std::vector<BoundedCalls::Submission> handles;
    for (int i = 0; i < 8; ++i) {
        handles.push_back(calls.submit(
            [&, i] {
                ++runs;
                latch.wait();
                return Json{{"n", i}};
            },
            ctx, Deadline::after(5), 5, Json::array({"rpc", std::to_string(i)})));
        ASSERT_FALSE(handles.back().failure.has_value());
    }
    auto busy = calls.submit([] { return Json(1); }, ctx, Deadline::after(5), 5, Json::array({"rpc", "new"}));
    ASSERT_TRUE(busy.failure.has_value());
    EXPECT_EQ((*busy.failure)["reason"], "capacity_busy");
    // A join is possible while the set is full.
    auto joined = calls.submit([] { return Json("never runs"); }, ctx, Deadline::after(5), 5, Json::array({"rpc", "3"}));
    ASSERT_FALSE(joined.failure.has_value());
    EXPECT_EQ(calls.count({"rpc"}), 8u);
    EXPECT_EQ(calls.count({"embedding"}), 0u);
    latch.open();
    EXPECT_EQ(calls.wait(joined), (Json{{"n", 3}}));
    EXPECT_EQ(calls.wait(handles[3]), (Json{{"n", 3}}));
    for (auto& h : handles) calls.wait(h);
    Json stats = calls.stats();
    EXPECT_EQ(stats["started"], 8);
    EXPECT_EQ(stats["singleflight_joined"], 1);
    EXPECT_EQ(stats["capacity"], 8);
    EXPECT_EQ(runs.load(), 8);
    wait_idle(calls);
}

TEST(BoundedCalls, PassedDeadlineStartsNothing) {
    ContextPtr ctx = sign_in();
    BoundedCalls calls;
    bool ran = false;
    Json r = calls.call([&] { ran = true; return Json(1); }, ctx, Deadline::after(-1), 5);
    EXPECT_EQ(r["reason"], "caller_timeout");
    EXPECT_FALSE(r.contains("transport_inflight"));
    EXPECT_EQ(calls.stats()["started"], 0);
    EXPECT_FALSE(ran);
}

TEST(BoundedCalls, CallerTimeoutKeepsTheSlotUntilTheThreadReturns) {
    ContextPtr ctx = sign_in();
    BoundedCalls calls;
    Latch latch;
    Json r = calls.call([&] { latch.wait(); return Json("late"); }, ctx, Deadline::after(5), 0.1,
                        Json::array({"translation", "x"}));
    EXPECT_EQ(r["reason"], "caller_timeout");
    EXPECT_EQ(r["transport_inflight"], true);
    EXPECT_EQ(calls.stats()["inflight"], 1);
    // A later call with the same key joins the running run instead of starting another.
    auto again = calls.submit([] { return Json("second"); }, ctx, Deadline::after(5), 5, Json::array({"translation", "x"}));
    latch.open();
    EXPECT_EQ(calls.wait(again), "late");
    EXPECT_EQ(calls.stats()["started"], 1);
    wait_idle(calls);
}

TEST(BoundedCalls, FakeClockDeadlineBoundsTheWait) {
    ContextPtr ctx = sign_in();
    platform::FakeClock clock;
    BoundedCalls calls(8, clock);
    Latch latch;
    auto handle = calls.submit([&] { latch.wait(); return Json(1); }, ctx, Deadline::after(2, clock), 10);
    std::thread mover([&] {
        std::this_thread::sleep_for(50ms);
        clock.advance(3s);
    });
    Json r = calls.wait(handle);
    mover.join();
    EXPECT_EQ(r["reason"], "caller_timeout");
    EXPECT_EQ(r["transport_inflight"], true);
    latch.open();
    wait_idle(calls);
}

TEST(BoundedCalls, KeysAreScopedToTheAccountAndGeneration) {
    ContextPtr first = sign_in("user-1");
    BoundedCalls calls;
    Latch entered, release;
    auto a = calls.submit([&] { entered.open(); release.wait(); return Json("a"); }, first, Deadline::after(5), 5,
                          Json::array({"rpc", "same"}));
    entered.wait();
    // The same user signs in again: a new generation, a new context, the same caller key.
    ContextPtr second = sign_in("user-1");
    ASSERT_NE(first->generation, second->generation);
    auto b = calls.submit([] { return Json("b"); }, second, Deadline::after(5), 5, Json::array({"rpc", "same"}));
    EXPECT_EQ(calls.wait(b), "b");
    release.open();
    EXPECT_EQ(calls.wait(a)["reason"], "stale_generation");
    EXPECT_EQ(calls.stats()["started"], 2);
    EXPECT_EQ(calls.stats()["singleflight_joined"], 0);
    wait_idle(calls);
}

TEST(BoundedCalls, NoKeyNeverJoinsAndFailuresAreRecords) {
    ContextPtr ctx = sign_in();
    BoundedCalls calls;
    Latch latch;
    auto fn = [&] { latch.wait(); return Json(7); };
    auto a = calls.submit(fn, ctx, Deadline::after(5), 5);
    auto b = calls.submit(fn, ctx, Deadline::after(5), 5);
    latch.open();
    calls.wait(a);
    calls.wait(b);
    EXPECT_EQ(calls.stats()["started"], 2);
    EXPECT_EQ(calls.call([]() -> Json { throw std::runtime_error("boom"); }, ctx, Deadline::after(5), 5)["reason"],
              "transport_unavailable");
    auth_runtime().invalidate();
    Json r = calls.call([] { return Json(1); }, ctx, Deadline::after(5), 5);
    EXPECT_EQ(r, failure("no_session", "no_db"));
    wait_idle(calls);
}

TEST(TextField, Rules) {
    struct Case {
        const char* name;
        Json value;
        bool nullable;
        std::size_t maximum;
        bool ok;
    } cases[] = {
        {"plain", "사과 an apple", false, 16000, true},
        {"newline and tab", "a\nb\tc\r", false, 16000, true},
        {"blank", " \u3000 ", false, 16000, false},
        {"empty", "", false, 16000, false},
        {"empty nullable", "", true, 16000, true},
        {"null nullable", nullptr, true, 16000, true},
        {"null", nullptr, false, 16000, false},
        {"number", 5, false, 16000, false},
        {"markup", "a < b and <b>", false, 16000, false},
        {"markup with space", "x < \t/script", false, 16000, false},
        {"comment opener", "<!-- x", false, 16000, false},
        {"less than a digit", "1 < 2 < 3", false, 16000, true},
        {"control character", "a\x01" "b", false, 16000, false},
        {"code points not bytes", "가나다", false, 3, true},
        {"one too many", "가나다라", false, 3, false},
    };
    for (const auto& c : cases) EXPECT_EQ(text_field(c.value, c.nullable, c.maximum), c.ok) << c.name;
}

TEST(FiniteVector, ExactlyFiniteNumbers) {
    Json good = Json::array();
    for (int i = 0; i < 768; ++i) good.push_back(i % 2 ? Json(i) : Json(0.5 * i));
    auto v = finite_vector(good);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), 768u);
    EXPECT_EQ((*v)[1], 1.0);
    Json short_one = good;
    short_one.erase(short_one.begin());
    EXPECT_FALSE(finite_vector(short_one));
    Json with_bool = good;
    with_bool[5] = true;
    EXPECT_FALSE(finite_vector(with_bool));
    Json with_text = good;
    with_text[5] = "1";
    EXPECT_FALSE(finite_vector(with_text));
    EXPECT_FALSE(finite_vector(Json::object()));
}

TEST(AppVersion, BuildLabelAndClientInfo) {
    EXPECT_EQ(app_version_for(true, R"({"build_label":"20261018.01"})"), "0.2.0+20261018.01");
    EXPECT_EQ(client_info(app_version_for(true, R"({"build_label":"20261018.01"})")), "tarnwick-win/0.2.0+20261018.01");
    EXPECT_EQ(app_version_for(true, R"({"build_label":"2026-10-18"})"), "0.2.0");
    EXPECT_EQ(app_version_for(false, R"({"build_label":"20261018.01"})"), "0.2.0");
    EXPECT_EQ(app_version_for(true, std::nullopt), "0.2.0");
    EXPECT_EQ(app_version_for(true, "not json"), "0.2.0");
    EXPECT_EQ(app_version(), "0.2.0");  // a development run carries no label
    EXPECT_EQ(client_info(""), "tarnwick-win/unknown");
    EXPECT_EQ(client_info("0.2.0 beta"), "tarnwick-win/unknown");
    EXPECT_EQ(client_info(std::string(41, '1')), "tarnwick-win/unknown");
    EXPECT_EQ(client_info(std::string(40, '1')), "tarnwick-win/" + std::string(40, '1'));
}

TEST(Deadline, PhaseTakesTheEarlierEnd) {
    platform::FakeClock clock;
    Deadline d = Deadline::after(10, clock);
    EXPECT_NEAR(d.phase(3).remaining(), 3, 1e-9);
    EXPECT_NEAR(d.phase(30).remaining(), 10, 1e-9);
    clock.advance(11s);
    EXPECT_EQ(d.remaining(), 0);
}

// request_json over a fake Edge transport.
class EdgeRequest : public ::testing::Test {
protected:
    void SetUp() override {
        transport = std::make_shared<platform::FakeHttpTransport>();
        set_edge_transport(transport);
        ctx = sign_in("user-1", "user-access-token");
    }
    Json send(std::string_view fn = "translate-sentence", std::function<Json(const Json&)> map = {}) {
        JsonRequest r;
        r.url = "https://p.invalid/functions/v1/" + std::string(fn);
        r.body = Json{{"text", "hello"}};
        r.ctx = ctx;
        r.deadline = Deadline::after(5);
        r.phase_timeout = 5;
        r.map_response = std::move(map);
        return request_json(r);
    }
    void reply(int status, std::string body) {
        transport->set_handler([=](const platform::HttpRequest&) {
            return platform::HttpResponse{status, {{"Content-Type", "application/json"}}, body};
        });
    }
    std::shared_ptr<platform::FakeHttpTransport> transport;
    ContextPtr ctx;
};

TEST_F(EdgeRequest, SendsExactlyTheSignedInHeaders) {
    reply(200, R"({"translation":"안녕"})");
    Json r = send();
    EXPECT_EQ(r, wire(200, Json{{"translation", "안녕"}}));
    ASSERT_EQ(transport->count(), 1u);
    auto sent = transport->requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(platform::header_value(sent.headers, "apikey"), "anon-key");
    EXPECT_EQ(platform::header_value(sent.headers, "Authorization"), "Bearer user-access-token");
    EXPECT_EQ(platform::header_value(sent.headers, "x-region"), "ap-northeast-2");
    EXPECT_EQ(platform::header_value(sent.headers, "X-Client-Info"), "tarnwick-win/0.2.0");
    EXPECT_EQ(sent.timeouts.connect, 5);
    EXPECT_EQ(sent.max_response_bytes, 131072u);
    EXPECT_EQ(Json::parse(sent.body), (Json{{"text", "hello"}}));
}

TEST_F(EdgeRequest, ReplyShapesAndTransportFailures) {
    struct Case {
        const char* name;
        std::function<platform::HttpResponse(const platform::HttpRequest&)> handler;
        Json expected;
    } cases[] = {
        {"429 with JSON is a wire record",
         [](const auto&) { return platform::HttpResponse{429, {}, R"({"error":"slow down"})"}; },
         wire(429, Json{{"error", "slow down"}})},
        {"HTML 502", [](const auto&) { return platform::HttpResponse{502, {}, "<html>bad gateway</html>"}; },
         failure("malformed_response")},
        {"NaN", [](const auto&) { return platform::HttpResponse{200, {}, R"({"x": NaN})"}; },
         failure("malformed_response")},
        {"empty body", [](const auto&) { return platform::HttpResponse{200, {}, ""}; }, failure("malformed_response")},
        {"UTF-16 body", [](const auto&) { return platform::HttpResponse{200, {}, std::string("[\0001\0]\0", 6)}; },
         wire(200, Json::array({1}))},
        {"too large", [](const auto&) { return platform::HttpResponse{200, {}, std::string(131073, ' ')}; },
         failure("response_too_large")},
        {"read time-out",
         [](const auto&) -> platform::HttpResponse { throw platform::HttpError(platform::HttpErrorKind::read_timeout); },
         failure("phase_timeout")},
        {"reset",
         [](const auto&) -> platform::HttpResponse { throw platform::HttpError(platform::HttpErrorKind::read); },
         failure("network_unavailable")},
    };
    for (const auto& c : cases) {
        transport->set_handler(c.handler);
        EXPECT_EQ(send(), c.expected) << c.name;
    }
}

TEST_F(EdgeRequest, UnsignedClientSendsNothing) {
    auth_runtime().invalidate();
    ctx = auth_runtime().establish("user-1", client_with_token(""), "ui");  // bearer is the public key
    reply(200, "{}");
    EXPECT_EQ(send(), failure("no_session", "no_db"));
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(EdgeRequest, PausedFeatureIsAnsweredLocallyEvenWhenStale) {
    reply(403, R"({"error":"feature_disabled","message":"free text"})");
    Json first = send("generate-sense", [](const Json& w) { return Json{{"mapped", w["http_status"]}}; });
    EXPECT_EQ(first, (Json{{"mapped", 403}}));
    auth_runtime().invalidate();  // the context is no longer current
    Json replay = send("generate-sense");
    EXPECT_EQ(replay, (Json{{"status", "wire"},
                            {"http_status", 403},
                            {"data", {{"error", "feature_disabled"}}},
                            {"gate", "replayed"}}));
    EXPECT_EQ(transport->count(), 1u);
}

TEST_F(EdgeRequest, EmbedResultChecksTheContract) {
    auto vector = Json::array();
    for (int i = 0; i < 768; ++i) vector.push_back(0.25);
    struct Case {
        const char* name;
        Json data;
        int status;
        std::string reason;
    } cases[] = {
        {"ok", Json{{"model", "gemini-embedding-001"}, {"dim", 768}, {"embedding", vector}}, 200, "ok"},
        {"dim as fraction", Json{{"model", "gemini-embedding-001"}, {"dim", 768.0}, {"embedding", vector}}, 200,
         "embedding_contract_mismatch"},
        {"dim as boolean", Json{{"model", "gemini-embedding-001"}, {"dim", true}, {"embedding", vector}}, 200,
         "embedding_contract_mismatch"},
        {"other model", Json{{"model", "x"}, {"dim", 768}, {"embedding", vector}}, 200, "embedding_contract_mismatch"},
        {"767 numbers", Json{{"model", "gemini-embedding-001"}, {"dim", 768}, {"embedding", Json(std::vector<double>(767, 1))}},
         200, "embedding_vector_invalid"},
        {"status", Json::object(), 500, "embedding_http_unavailable"},
    };
    for (const auto& c : cases) {
        reply(c.status, c.data.dump());
        Json r = embed_result(std::string("title ") + c.name, ctx);
        if (c.reason == "ok") {
            EXPECT_EQ(r["status"], "ok") << c.name;
            EXPECT_EQ(r["vector"].size(), 768u);
        } else {
            EXPECT_EQ(r["reason"], c.reason) << c.name;
        }
    }
    EXPECT_EQ(embed_result("   ", ctx)["reason"], "invalid_text");
    EXPECT_EQ(embed_result(std::string(301, 'a'), ctx)["reason"], "invalid_text");
    auto sent = transport->requests()[0];
    EXPECT_EQ(sent.url, "https://tarnwickdev.invalid/functions/v1/embed-title");
    EXPECT_EQ(Json::parse(sent.body), (Json{{"text", "title ok"}, {"app_version", "0.2.0"}}));
    EXPECT_EQ(sent.timeouts.read, 15);
    auth_runtime().invalidate();
    EXPECT_EQ(embed_result("title", ctx)["reason"], "embedding_unavailable");
}

}  // namespace
}  // namespace tarnwick::backend
