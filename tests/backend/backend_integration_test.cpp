// test-labels: backend
// The backend client over real HTTPS against the local backend: byte cap, malformed replies, the
// re-send rule, time-outs, the rejection contract and the app gate, proved from the request log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "backend/auth_context.h"
#include "backend/auth_credentials.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/server_gate.h"
#include "backend/supa.h"
#include "support/devbackend_fixture.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using testing::DevBackend;

constexpr const char* TRANSLATE_PATH = "/functions/v1/translate-sentence";

class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        // The developer variables, read the way the product reads them outside the packaged program.
        platform::FakeEnv env{{"QZ_DEVELOPER_MODE", "1"},
                              {std::string(DEV_CONNECT_TO), backend.host() + ":443:127.0.0.1:" + std::to_string(backend.port())},
                              {std::string(DEV_CA_FILE), backend.ca_file().string()}};
        set_edge_transport(platform::make_curl_transport(edge_transport_options(env, false)));
        supa::set_shared_transport(platform::make_curl_transport(shared_transport_options(env, false)));
        client = std::make_shared<BackendClient>(backend.base_url(), backend.anon_key(), supa::shared_http_client(),
                                                 client_info(app_version()));
        const std::string email = "reader-" + std::to_string(::getpid()) + "@example.com";
        client->sign_up(email, "correct-horse-1", Json{{"username", "reader"}});
        backend.confirm_email(email);
        Json session = client->sign_in_password(email, "correct-horse-1");
        ASSERT_TRUE(session["access_token"].is_string());
        client->set_access_token(session["access_token"].get<std::string>());
        auth_runtime().invalidate();
        ctx = auth_runtime().establish(session["user"]["id"].get<std::string>(), client, "ui");
    }

    void TearDown() override {
        // Close the kept-alive connections so the stand-in stops at once.
        auth_runtime().invalidate();
        ctx.reset();
        client.reset();
        set_edge_transport(std::make_shared<platform::FakeHttpTransport>());
        supa::set_shared_transport(std::make_shared<platform::FakeHttpTransport>());
    }

    Json translate(const std::string& text, double phase = 5) {
        JsonRequest r;
        r.url = backend.base_url() + TRANSLATE_PATH;
        r.body = Json{{"text", text}, {"app_version", app_version()}};
        r.ctx = ctx;
        r.deadline = Deadline::after(10);
        r.phase_timeout = phase;
        return request_json(r);
    }

    std::size_t sent_to(const std::string& path, long long since) {
        std::size_t n = 0;
        for (const auto& r : backend.requests(since))
            if (r["path"] == path) ++n;
        return n;
    }

    static Json reply_text(int status, std::string body, std::string type = "application/json") {
        return Json{{"status", status}, {"body_text", std::move(body)}, {"content_type", std::move(type)}};
    }

    DevBackend backend;
    std::shared_ptr<BackendClient> client;
    ContextPtr ctx;
};

TEST_F(Backend, SignedInEdgeRequestCarriesTheContractHeaders) {
    long long since = backend.last_request_seq();
    Json r = translate("Good morning.");
    ASSERT_EQ(r["status"], "wire") << r.dump();
    EXPECT_EQ(r["http_status"], 200);
    EXPECT_EQ(r["data"]["translated_text"], "좋은 아침입니다.");
    auto log = backend.requests(since);
    ASSERT_EQ(log.size(), 1u);
    const auto& h = log[0]["headers"];
    EXPECT_EQ(h["apikey"], DevBackend::log_fingerprint(backend.anon_key()));
    EXPECT_EQ(h["authorization"], "Bearer " + DevBackend::log_fingerprint(*client->access_token()));
    EXPECT_EQ(h["x-region"], "ap-northeast-2");
    EXPECT_EQ(h["x-client-info"], "tarnwick-win/0.2.0");
}

TEST_F(Backend, ByteCapAtExactly128KiB) {
    const std::string exact = "\"" + std::string(131070, 'a') + "\"";  // 131,072 bytes of JSON
    const std::string over = "\"" + std::string(131071, 'a') + "\"";   // 131,073
    backend.inject({{"path", TRANSLATE_PATH}, {"replies", {reply_text(200, exact), reply_text(200, over)}}});
    Json first = translate("cap one");
    EXPECT_EQ(first["status"], "wire") << first.value("reason", "");
    EXPECT_EQ(first["data"].get<std::string>().size(), 131070u);
    EXPECT_EQ(translate("cap two"), failure("response_too_large"));
}

TEST_F(Backend, HtmlGatewayPageAndNaNAreMalformed) {
    backend.inject({{"path", TRANSLATE_PATH},
                    {"replies",
                     {reply_text(502, "<html><body>Bad gateway</body></html>", "text/html"),
                      reply_text(200, R"({"translated_text": NaN})")}}});
    EXPECT_EQ(translate("html"), failure("malformed_response"));
    EXPECT_EQ(translate("nan"), failure("malformed_response"));
}

// A reply that stalls: the first caller's wait ends with its deadline while the run keeps its slot;
// a caller that joined it later sees the run end with "phase_timeout" from the read time-out.
TEST_F(Backend, StalledReplyEndsInPhaseTimeout) {
    backend.inject({{"path", TRANSLATE_PATH}, {"replies", {{{"action", "stall"}, {"delay_ms", 4000}}}}});
    auto request = [&](double deadline_s) {
        JsonRequest r;
        r.url = backend.base_url() + TRANSLATE_PATH;
        r.body = Json{{"text", "stall"}};
        r.ctx = ctx;
        r.deadline = Deadline::after(deadline_s);
        r.phase_timeout = 1.0;
        r.key = Json::array({"translation", "stall"});
        return request_json(r);
    };
    Json joined;
    std::thread later([&] {
        std::this_thread::sleep_for(250ms);
        joined = request(10);
    });
    Json first = request(0.5);
    later.join();
    EXPECT_EQ(first["reason"], "caller_timeout");
    EXPECT_EQ(first["transport_inflight"], true);
    EXPECT_EQ(joined, failure("phase_timeout"));
    EXPECT_EQ(CALLS.stats()["singleflight_joined"], 1);
}

// A peer that accepts the connection and never completes the handshake: the connect time-out
// (the smaller of the phase and 5 s) ends the call before the caller's wait.
TEST_F(Backend, StalledHandshakeGivesPhaseTimeout) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    platform::HttpTransportOptions options;
    options.connect_to = {backend.host() + ":443:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
    options.ca_file = backend.ca_file().string();
    set_edge_transport(platform::make_curl_transport(options));
    JsonRequest r;
    r.url = backend.base_url() + TRANSLATE_PATH;
    r.ctx = ctx;
    r.deadline = Deadline::after(10);
    r.phase_timeout = 6;
    EXPECT_EQ(request_json(r), failure("phase_timeout"));
    ::close(listener);
}

TEST_F(Backend, ResetThenSuccessForAnIdempotentProcedureOnly) {
    AuthOperation op(ctx);
    long long since = backend.last_request_seq();
    backend.inject({{"path", "/rest/v1/rpc/dict_lookup"}, {"replies", {{{"action", "drop"}}}}});
    Json reply = supa::rpc_bounded("dict_lookup", Json{{"p_word", "apple"}}, 2, postgrest::ReplyBound(postgrest::REPLY_MAX), /*idempotent=*/true);
    EXPECT_TRUE(reply.is_object() || reply.is_array()) << reply.dump();
    EXPECT_EQ(sent_to("/rest/v1/rpc/dict_lookup", since), 2u);

    since = backend.last_request_seq();
    backend.inject({{"path", "/rest/v1/rpc/dict_lookup"}, {"replies", {{{"action", "drop"}}}}});
    EXPECT_THROW(supa::rpc_bounded("dict_lookup", Json{{"p_word", "apple"}}, 2, postgrest::ReplyBound(postgrest::REPLY_MAX), /*idempotent=*/false),
                 platform::HttpError);
    EXPECT_EQ(sent_to("/rest/v1/rpc/dict_lookup", since), 1u);
}

TEST_F(Backend, ContractCodeIsRememberedAndReplayedWithoutARequest) {
    backend.inject_contract({{"code", "feature_disabled"}, {"scope", "functions/v1/translate-sentence"}});
    long long since = backend.last_request_seq();
    Json first = translate("Good morning.");
    EXPECT_EQ(first["http_status"], 403);
    EXPECT_FALSE(first.contains("gate"));
    Json second = translate("Good morning.");
    EXPECT_EQ(second, (Json{{"status", "wire"},
                            {"http_status", 403},
                            {"data", {{"error", "feature_disabled"}, {"code", "feature_disabled"}}},
                            {"gate", "replayed"}}));
    EXPECT_EQ(sent_to(TRANSLATE_PATH, since), 1u);
    EXPECT_FALSE(server_gate::memory().background_allowed({"translate"}));
}

TEST_F(Backend, ProcedurePauseThroughTheResponseHook) {
    AuthOperation op(ctx);
    backend.inject_contract({{"code", "service_paused"}, {"scope", "rpc/dict_lookup"}, {"wrapper", "P0001"},
                             {"status", 400}, {"retry_after", 90}});
    try {
        supa::rpc_bounded("dict_lookup", Json{{"p_word", "apple"}}, 2, postgrest::ReplyBound(postgrest::REPLY_MAX), true);
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(server_gate::memory().exception_reason(e), "server_busy");
    }
    EXPECT_FALSE(server_gate::memory().background_allowed());
    EXPECT_NEAR(server_gate::memory().retry_hint("rest"), 90, 2);
}

TEST_F(Backend, AppGateIsReadOnce) {
    backend.control("PUT", "/_dev/app_gate",
                    {{"reply", {{"flags", {{"embed", false}}}, {"notice", "maintenance"}, {"min_supported", {{"win", "0.1.0"}}}}}});
    long long since = backend.last_request_seq();
    auto read = supa::claim_app_gate_read();
    ASSERT_TRUE(read);
    EXPECT_FALSE(supa::claim_app_gate_read()) << "the one read is claimed";
    read();
    ASSERT_EQ(server_gate::memory().gate_state(), "ok");
    for (int i = 0; i < 3; ++i) {
        auto notice = supa::server_notice();
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ((*notice)["key"], "maintenance");
    }
    EXPECT_FALSE(server_gate::memory().background_allowed({"embed"}));
    EXPECT_EQ(sent_to("/rest/v1/rpc/app_gate_v1", since), 1u);
}

TEST_F(Backend, TitleEmbeddingEndToEnd) {
    ::setenv("QZ_DEVELOPER_MODE", "1", 1);  // before the first configuration load, no other thread reads it
    ::setenv("QZ_PUBLIC_PROFILE", backend.profile_file().c_str(), 1);
    Json r = embed_result("Reading notes on rivers", ctx);
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["vector"].size(), 768u);
    EXPECT_EQ(r["model"], "gemini-embedding-001");
}

// The authentication service's refusals reach the classifiers as codes and statuses only.
TEST_F(Backend, AuthenticationRefusalsAreClassifiedByCode) {
    auto refusal = [&](auto&& call) -> std::optional<BackendError> {
        try {
            call();
        } catch (const BackendError& e) {
            return e;
        }
        return std::nullopt;
    };
    const std::string email = "second-" + std::to_string(::getpid()) + "@example.com";
    auto wrong = refusal([&] { client->sign_in_password("nobody-" + email, "wrong-password"); });
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(signin_failure_code(*wrong), "AUTH_LOGIN_FAILED");
    EXPECT_FALSE(wrong->body().contains("msg"));
    auto weak = refusal([&] { client->sign_up(email, "123", Json::object()); });
    ASSERT_TRUE(weak.has_value());
    EXPECT_EQ(signup_failure_code(*weak), "AUTH_SIGNUP_WEAK_PASSWORD");

    client->sign_up(email, "correct-horse-1", Json{{"username", "second"}});
    Json first = client->sign_in_password(email, "correct-horse-1");  // auto-confirmed
    const std::string rotated = first["refresh_token"].get<std::string>();
    Json next = client->refresh_session(rotated);
    EXPECT_NE(next["refresh_token"], first["refresh_token"]);
    Json active = client->refresh_session(next["refresh_token"].get<std::string>());
    // The service answers the active token's parent with the active token at any time; an older
    // token reused past the allowance ends the session.
    backend.advance_clock(60);
    auto reused = refusal([&] { client->refresh_session(rotated); });
    ASSERT_TRUE(reused.has_value());
    EXPECT_TRUE(refresh_refused(*reused));
    EXPECT_TRUE(looks_auth_error(*reused));
    // A sign-out of the session that ended is refused, never a verified sign-out.
    auto ended = refusal([&] { client->sign_out_local(active["access_token"].get<std::string>()); });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->server_code(), "session_not_found");
    EXPECT_TRUE(looks_auth_error(*ended));

    // After a local sign-out the session's refresh token is gone as well.
    Json again = client->sign_in_password(email, "correct-horse-1");
    client->sign_out_local(again["access_token"].get<std::string>());
    auto after = refusal([&] { client->refresh_session(again["refresh_token"].get<std::string>()); });
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(refresh_refused(*after));
}

TEST_F(Backend, TablesThroughTheRequestLayer) {
    auto rows = client->execute(
        postgrest::Query("folders").insert(Json{{"user_id", ctx->user_id}, {"name", "a,b (c) & \"d\""}}), postgrest::ReplyBound(postgrest::REPLY_MAX));
    ASSERT_EQ(rows.status, 201);
    auto found = client->execute(postgrest::Query("folders")
                                     .select("folder_id,name")
                                     .in("name", {"a,b (c) & \"d\"", "other"})
                                     .count_exact()
                                     .get(), postgrest::ReplyBound(postgrest::REPLY_MAX));
    ASSERT_EQ(found.data.size(), 1u) << found.data.dump();
    EXPECT_EQ(found.data[0]["name"], "a,b (c) & \"d\"");
    EXPECT_EQ(found.count, 1);
    try {
        client->execute(postgrest::Query("no_such_table").get(), postgrest::ReplyBound(postgrest::REPLY_MAX));
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_GE(*e.status(), 400);
        EXPECT_FALSE(e.server_code().empty());
    }
}

}  // namespace
}  // namespace tarnwick::backend
