// test-labels: backend process
// Fault injection of the local backend: scripted replies, dropped connections before and after a
// committed write, stalls past a client's time-out, contract rejections on every scope, and the log
// of received requests.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

// Plants failures in a backend of its own for each test, then looks at both ends: the status,
// headers and transport code the client gets, and the rows or log entries the server keeps. A
// planted rule is normally spent after its scripted replies, so many tests send one request that
// meets the fault and another that has to reach the real service. Tests that cut a connection use
// a new client, because libcurl may repeat a request on a reused one.
class DevBackendFaults : public ::testing::Test {
protected:
    DevBackend backend;
    Api user = Api::user(backend, "faults@example.com");
    // The source s1 is the parent that the sentences below name in source_id, and it is the row by
    // which a test recognises an answer from the real service.
    void SetUp() override { user.insert("sources", {{"source_id", "s1"}, {"title", "T"}, {"url", nullptr}}); }
};

TEST_F(DevBackendFaults, AScriptedSequenceIsAnsweredInOrderThenTheServiceAnswers) {
    // Each matching request takes the next reply from the list, so the order of the GETs below
    // matters.
    backend.inject({{"method", "GET"},
                    {"path", "/rest/v1/sources"},
                    {"replies",
                     {{{"status", 503}, {"headers", {{"Retry-After", "20"}}}, {"body", {{"message", "busy"}}}},
                      {{"status", 502}, {"body_text", "<html>bad gateway</html>"}},
                      {{"status", 200}, {"body", Json::array({{{"source_id", "scripted"}}})}, {"delay_ms", 50}}}}});
    HttpResult first = user.get("/rest/v1/sources");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.header("retry-after"), "20");
    EXPECT_EQ(first.json()["message"], "busy");
    HttpResult second = user.get("/rest/v1/sources");
    EXPECT_EQ(second.status, 502);
    EXPECT_EQ(second.body, "<html>bad gateway</html>");
    // A body_text reply goes out as text/html, which lets a test imitate a proxy's error page
    // where the client expects JSON.
    EXPECT_NE(second.header("content-type").find("text/html"), std::string::npos);
    EXPECT_EQ(user.get("/rest/v1/sources").json()[0]["source_id"], "scripted");
    // The three scripted replies are spent, so the fourth request reads the row from SetUp.
    EXPECT_EQ(user.get("/rest/v1/sources").json()[0]["source_id"], "s1");
    // Other methods and paths never met the rule.
    EXPECT_EQ(user.get("/rest/v1/folders").status, 200);
}

TEST_F(DevBackendFaults, SeededRefusalsCarryRetryAfterAndRunNothing) {
    struct Case {
        const char* kind;
        int status;
    };
    for (const Case& c : {Case{"busy", 429}, Case{"unavailable", 503}}) {
        // A rate of 1.0 refuses every request under the prefix, so the outcome does not hang on
        // the seed.
        backend.control("POST", "/_dev/chaos", {{"seed", 3}, {"prefix", "/rest/v1/"}, {c.kind, 1.0}, {"retry_after_s", 4}});
        HttpResult r = user.post("/rest/v1/sources", Json{{"source_id", std::string("r-") + c.kind}, {"title", "T"}});
        // Ends the random refusals and returns their counts in one call. It has to come before the
        // read below, which lies under the same prefix and would be refused too.
        Json counts = backend.control("DELETE", "/_dev/chaos")["counts"];
        EXPECT_EQ(r.status, c.status) << c.kind;
        EXPECT_EQ(r.header("retry-after"), "4") << c.kind;
        EXPECT_EQ(counts[c.kind], 1) << c.kind;
        // The id was in the refused insert, so an empty result shows that the refusal came before
        // any write.
        EXPECT_TRUE(user.get(std::string("/rest/v1/sources?source_id=eq.r-") + c.kind).json().empty()) << c.kind;
    }
}

TEST_F(DevBackendFaults, ADroppedConnectionGivesNoReplyAndWritesNothing) {
    backend.inject({{"path", "/rest/v1/sentences"}, {"replies", {{{"action", "drop"}}}}});
    Json row = {{"sentence_id", "op-1"}, {"source_id", "s1"}, {"original", "A."}, {"korean", "가."}};
    // A fresh connection: on a reused one libcurl itself sends the request again after a silent close.
    auto fresh = backend.client();
    // Taken after SetUp's insert, so that the count below covers this test's request only.
    long long before = backend.last_request_seq();
    HttpResult r = fresh->request("POST", "/rest/v1/sentences", row.dump(), user.headers());
    // Status 0 means that no HTTP reply arrived; the reason is in `transport`.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.transport, CURLE_OK);
    // The request did reach the server and was sent once, so the empty table below is not due to a
    // failed connect.
    EXPECT_EQ(backend.requests(before).size(), 1u);
    EXPECT_TRUE(user.get("/rest/v1/sentences").json().empty());
}

TEST_F(DevBackendFaults, AResetBeforeTheReplyIsAResetForTheClient) {
    backend.inject({{"path", "/rest/v1/words"}, {"replies", {{{"action", "reset"}}}}});
    auto fresh = backend.client();
    HttpResult r = fresh->request("GET", "/rest/v1/words", {}, user.headers());
    EXPECT_EQ(r.status, 0);
    // The reset can surface under either of these libcurl codes, so the test accepts both.
    EXPECT_TRUE(r.transport == CURLE_RECV_ERROR || r.transport == CURLE_SSL_CONNECT_ERROR) << r.transport;
}

TEST_F(DevBackendFaults, AConnectionLostAfterTheCommitLeavesTheRowWritten) {
    int n = 0;
    for (const char* action : {"commit_then_drop", "commit_then_reset"}) {
        SCOPED_TRACE(action);
        // Each action writes its own id, op-1 and then op-2, so the second pass cannot find the
        // row of the first and pass by mistake.
        std::string id = "op-" + std::to_string(++n);
        backend.inject({{"method", "POST"}, {"path", "/rest/v1/sentences"}, {"replies", {{{"action", action}}}}});
        Json row = {{"sentence_id", id}, {"source_id", "s1"}, {"original", "B."}, {"korean", "나."}};
        auto fresh = backend.client();
        // The header asks for the written row in the reply, but the connection ends first; the row
        // has to be read back by its id.
        HttpResult r = fresh->request("POST", "/rest/v1/sentences", row.dump(), user.headers({"Prefer: return=representation"}));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.transport, CURLE_OK);
        Json back = user.get("/rest/v1/sentences?select=sentence_id,original&sentence_id=eq." + id).json();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]["original"], "B.");
    }
}

TEST_F(DevBackendFaults, AStallOutlastsTheClientsTimeOutAndTheServerStaysUp) {
    // The stall lasts 3000 ms while the request below gives up after 300 ms, so the client's
    // time-out comes first by a wide margin.
    backend.inject({{"path", "/rest/v1/rpc/dict_lookup"}, {"replies", {{{"action", "stall"}, {"delay_ms", 3000}}}}});
    HttpResult r = user.client->request("POST", "/rest/v1/rpc/dict_lookup", R"({"p_word":"bank","p_lower":"bank"})",
                                        user.headers(), 300);
    EXPECT_EQ(r.transport, CURLE_OPERATION_TIMEDOUT);
    // The stall still has most of its time to run at this point, so an answer on a second
    // connection shows that one held request does not block the others.
    auto other = backend.client();
    EXPECT_EQ(other->request("GET", "/_dev/health").status, 200);
    // The rule was spent by the request that timed out, so the same call now gets a real answer.
    EXPECT_EQ(user.rpc("dict_lookup", {{"p_word", "bank"}, {"p_lower", "bank"}}).json()["status"], "ok");
}

TEST_F(DevBackendFaults, ContractRejectionsCanBeInjectedOnEveryScope) {
    // Pairs a rejection with the exact reply it must give. The body follows the scope: REST and
    // rpc replies carry code, details, hint and message, functions carry error and code, and auth
    // carries a numeric code with error_code and msg. With wrapper P0001 the rejection's name
    // moves from code to message.
    struct Case {
        Json rejection;
        std::string method, target;
        long status;
        Json body;
        // Empty where the reply must carry no Retry-After value.
        std::string retry_after;
    } cases[] = {
        {{{"scope", "rest"}, {"code", "service_paused"}, {"retry_after", 20}}, "GET", "/rest/v1/sources", 503,
         {{"code", "service_paused"}, {"details", nullptr}, {"hint", nullptr}, {"message", "service_paused"}}, "20"},
        {{{"scope", "rpc/dict_lookup"}, {"code", "service_paused"}, {"wrapper", "P0001"}, {"status", 400}}, "POST",
         "/rest/v1/rpc/dict_lookup", 400,
         {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr}, {"message", "service_paused"}}, ""},
        {{{"scope", "functions/v1/translate-sentence"}, {"code", "feature_disabled"}}, "POST",
         "/functions/v1/translate-sentence", 403, {{"error", "feature_disabled"}, {"code", "feature_disabled"}}, ""},
        {{{"scope", "edge"}, {"code", "global_budget_exceeded"}, {"retry_after", 90}}, "POST", "/functions/v1/embed-title",
         429, {{"error", "global_budget_exceeded"}, {"code", "global_budget_exceeded"}}, "90"},
        {{{"scope", "rest"}, {"code", "app_update_required"}}, "GET", "/rest/v1/words", 426,
         {{"code", "app_update_required"}, {"details", nullptr}, {"hint", nullptr}, {"message", "app_update_required"}}, ""},
        {{{"scope", "auth"}, {"code", "over_request_rate_limit"}, {"status", 429}, {"retry_after", 30}}, "POST",
         "/auth/v1/token?grant_type=password", 429,
         {{"code", 429}, {"error_code", "over_request_rate_limit"}, {"msg", "over_request_rate_limit"}}, "30"},
    };
    for (const auto& c : cases) {
        backend.inject_contract(c.rejection);
        // The body suits few of these endpoints, which does not matter: the rejection answers
        // before the service reads it.
        HttpResult r = user.client->request(c.method, c.target, c.method == "POST" ? R"({"text":"x"})" : "", user.headers());
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.json(), c.body) << c.target;
        EXPECT_EQ(r.header("retry-after"), c.retry_after) << c.target;
        // One rejection each by default; the service answers the next request itself.
        HttpResult next = user.client->request(c.method, c.target, c.method == "POST" ? R"({"text":"x"})" : "", user.headers());
        // Compares only with the injected status, as the service may well refuse this small body
        // for reasons of its own.
        EXPECT_NE(next.status, c.status) << c.target;
    }
    // times = 0 means no limit: the rule answers all three requests and lasts until
    // clear_faults().
    backend.inject_contract({{"scope", "rest"}, {"code", "service_paused"}, {"times", 0}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(user.get("/rest/v1/folders").status, 503);
    backend.clear_faults();
    EXPECT_EQ(user.get("/rest/v1/folders").status, 200);
}

TEST_F(DevBackendFaults, TheRequestLogShowsWhatWasAndWasNotSent) {
    long long before = backend.last_request_seq();
    user.fn("send-feedback", {{"text", "hello"}});
    user.get("/rest/v1/sources?select=source_id&deleted_at=is.null");
    Json log = backend.requests(before);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/functions/v1/send-feedback");
    // The log holds a fingerprint in place of the key and of the token, so both are compared
    // through the same function.
    EXPECT_EQ(log[0]["headers"]["apikey"], DevBackend::log_fingerprint(backend.anon_key()));
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + DevBackend::log_fingerprint(user.token));
    EXPECT_EQ(log[0]["headers"]["x-client-info"], "tarnwick-win/0.2.0");
    EXPECT_EQ(log[0]["headers"]["x-region"], "ap-northeast-2");
    // The log keeps the body as the text that was sent, so it has to be parsed before its fields
    // can be read.
    EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>())["text"], "hello");
    EXPECT_EQ(log[1]["query"], "select=source_id&deleted_at=is.null");
    // requests(n) lists what came after sequence number n, so asking from the last entry gives an
    // empty list.
    EXPECT_TRUE(backend.requests(log[1]["seq"].get<long long>()).empty());
    // The control endpoint needs its token and never appears in the log.
    EXPECT_EQ(user.client->request("GET", "/_dev/requests").status, 401);
    EXPECT_TRUE(backend.requests(log[1]["seq"].get<long long>()).empty());
}

}  // namespace
}  // namespace tarnwick::testing
