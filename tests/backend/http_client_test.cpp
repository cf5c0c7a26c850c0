#include "backend/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/postgrest.h"
#include "backend/server_gate.h"
#include "backend/supa.h"
#include "support/loopback_server.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResponse;

// Fails the first `failures` sends with `kind`, then answers 200.
std::shared_ptr<platform::FakeHttpTransport> failing(HttpErrorKind kind, int failures) {
    auto count = std::make_shared<int>(0);
    return std::make_shared<platform::FakeHttpTransport>([=](const HttpRequest&) -> HttpResponse {
        if ((*count)++ < failures) throw HttpError(kind);
        return HttpResponse{200, {}, "{}"};
    });
}

TEST(RetryReadTransport, ReSendRule) {
    platform::FakeClock clock;
    struct Case {
        const char* name;
        std::string method;
        std::optional<double> marker_s;  // resend_until from now
        HttpErrorKind kind;
        int failures;
        bool succeeds;
        std::size_t sends;
    } cases[] = {
        {"GET after connect error", "GET", {}, HttpErrorKind::connect, 1, true, 2},
        {"HEAD after reset", "HEAD", {}, HttpErrorKind::read, 1, true, 2},
        {"GET twice failing propagates", "GET", {}, HttpErrorKind::read, 2, false, 2},
        {"GET read time-out never", "GET", {}, HttpErrorKind::read_timeout, 1, false, 1},
        {"unmarked POST never", "POST", {}, HttpErrorKind::read, 1, false, 1},
        {"marked POST once", "POST", 3.0, HttpErrorKind::remote_protocol, 1, true, 2},
        {"marked POST second reset propagates", "POST", 3.0, HttpErrorKind::read, 2, false, 2},
        {"marked POST spent budget", "POST", -0.5, HttpErrorKind::read, 1, false, 1},
        {"marked POST time-out never", "POST", 3.0, HttpErrorKind::connect_timeout, 1, false, 1},
        {"PATCH never", "PATCH", 3.0, HttpErrorKind::read, 1, false, 1},
    };
    for (const auto& c : cases) {
        auto inner = failing(c.kind, c.failures);
        RetryReadTransport transport(inner, clock);
        HttpRequest r;
        r.method = c.method;
        r.url = "https://p.invalid/rest/v1/rpc/x";
        r.timeouts = {2.0, 5.0, std::nullopt, 5.0};
        if (c.marker_s)
            r.resend_until = clock.monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(*c.marker_s));
        bool ok = true;
        try {
            transport.send(r);
        } catch (const HttpError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.succeeds) << c.name;
        EXPECT_EQ(inner->count(), c.sends) << c.name;
    }
}

TEST(RetryReadTransport, CutsTimeOutsToTheTimeLeft) {
    platform::FakeClock clock;
    auto inner = failing(HttpErrorKind::read, 1);
    RetryReadTransport transport(inner, clock);
    HttpRequest r;
    r.method = "POST";
    r.timeouts = {2.0, 5.0, std::nullopt, 0.5};
    r.resend_until = clock.monotonic() + 3s;
    clock.advance(2s);  // 1 s of the budget left when the first attempt failed
    transport.send(r);
    auto second = inner->requests()[1];
    EXPECT_NEAR(*second.timeouts.connect, 1.0, 1e-9);
    EXPECT_NEAR(*second.timeouts.read, 1.0, 1e-9);
    EXPECT_NEAR(*second.timeouts.write, 1.0, 1e-9);  // a missing value becomes the time left
    EXPECT_NEAR(*second.timeouts.pool, 0.5, 1e-9);
}

TEST(HttpClient, RedirectsKeepCredentialsOnTheSameOriginOnly) {
    auto transport = std::make_shared<platform::FakeHttpTransport>([](const HttpRequest& r) {
        if (r.url == "https://p.invalid/rest/v1/a") return HttpResponse{307, {{"Location", "/rest/v1/b"}}, ""};
        if (r.url == "https://p.invalid/rest/v1/b")
            return HttpResponse{302, {{"location", "https://elsewhere.example/c"}}, ""};
        if (r.url == "https://elsewhere.example/c") return HttpResponse{303, {{"Location", "https://p.invalid:8443/d"}}, ""};
        return HttpResponse{200, {}, "{}"};
    });
    HttpClientSettings settings;
    settings.follow_redirects = true;
    int hooked = 0;
    settings.hook = [&](const HttpRequest&, const HttpResponse&) { ++hooked; };
    HttpClient client(transport, settings);
    HttpRequest r;
    r.method = "POST";
    r.url = "https://p.invalid/rest/v1/a";
    r.body = "{}";
    r.headers = {{"apikey", "k"}, {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
    r.max_response_bytes = 4096;
    EXPECT_EQ(client.send(r).status, 200);
    auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].method, "POST");  // 307 keeps the method and the credentials
    EXPECT_EQ(platform::header_value(sent[1].headers, "apikey"), "k");
    EXPECT_EQ(sent[2].method, "GET");  // 302 after POST becomes GET, and leaves the origin
    EXPECT_FALSE(platform::header_value(sent[2].headers, "apikey"));
    EXPECT_FALSE(platform::header_value(sent[2].headers, "authorization"));
    EXPECT_TRUE(sent[2].body.empty());
    EXPECT_FALSE(platform::header_value(sent[3].headers, "Authorization"));  // another port is another origin
    EXPECT_EQ(hooked, 4);

    HttpClient no_follow(transport, HttpClientSettings{});
    EXPECT_EQ(no_follow.send(r).status, 307);
}

// The shared client against real loopback servers: a hop that would take a body (a password, a
// refresh token) to another origin, or any hop from https down to http, is refused before the next
// server sees anything; the same origin is still followed.
TEST(HttpClient, RedirectsNeverCarryABodyToAnotherOrigin) {
    std::mutex mutex;
    std::map<std::string, std::pair<int, std::string>> redirects;  // target -> status, Location
    auto handler = [&](const testing::LoopbackRequest& r) {
        std::lock_guard lock(mutex);
        auto it = redirects.find(r.target);
        if (it == redirects.end()) return testing::LoopbackReply{200, {}, R"({"ok":true})"};
        return testing::LoopbackReply{it->second.first, {{"Location", it->second.second}}, ""};
    };
    testing::LoopbackServer secure(true, handler), plain(false, handler);
    // "localhost" is another host than "127.0.0.1", so another origin on the very same server.
    std::string secure_elsewhere = "https://localhost:" + std::to_string(secure.port());
    std::string plain_elsewhere = "http://localhost:" + std::to_string(plain.port());
    struct Case {
        const char* name;
        testing::LoopbackServer* from;
        std::string method;
        int status;
        std::string location;
        bool followed;
    } cases[] = {
        {"307 to another host", &secure, "POST", 307, secure_elsewhere + "/next", false},
        {"308 from https to http", &secure, "POST", 308, plain.url("/next"), false},
        {"307 from https to http with PATCH", &secure, "PATCH", 307, plain.url("/next"), false},
        {"303 from https to http, even as GET", &secure, "POST", 303, plain.url("/next"), false},
        {"307 between two http origins", &plain, "POST", 307, plain_elsewhere + "/next", false},
        {"307 on the same origin", &secure, "POST", 307, "/next", true},
        {"308 on the same origin", &plain, "POST", 308, plain.url("/next"), true},
        {"303 to another origin turns into GET", &secure, "POST", 303, secure_elsewhere + "/next", true},
    };
    platform::HttpTransportOptions options;
    options.ca_file = secure.ca_file().string();
    supa::set_shared_transport(std::shared_ptr<platform::HttpTransport>(platform::make_curl_transport(options)));
    auto client = supa::shared_http_client();
    const std::string secret = R"({"grant_type":"password","password":"correct-horse-battery"})";
    int index = 0;
    for (const auto& c : cases) {
        std::string start = "/start" + std::to_string(index++);
        {
            std::lock_guard lock(mutex);
            redirects[start] = {c.status, c.location};
        }
        std::size_t secure_before = secure.received().size(), plain_before = plain.received().size();
        HttpRequest r;
        r.method = c.method;
        r.url = c.from->url(start);
        r.body = secret;
        r.headers = {{"apikey", "anon-key"}, {"Authorization", "Bearer user-token"}, {"Content-Type", "application/json"}};
        r.timeouts = {3.0, 3.0, 3.0, 3.0};
        r.max_response_bytes = 4096;
        std::optional<HttpErrorKind> failed;
        int status = 0;
        try {
            status = client->send(r).status;
        } catch (const HttpError& e) {
            failed = e.kind();
        }
        std::vector<testing::LoopbackRequest> after;
        for (auto* server : {&secure, &plain}) {
            auto all = server->received();
            after.insert(after.end(), all.begin() + static_cast<long>(server == &secure ? secure_before : plain_before),
                         all.end());
        }
        if (!c.followed) {
            EXPECT_EQ(failed, HttpErrorKind::remote_protocol) << c.name;
            ASSERT_EQ(after.size(), 1u) << c.name;  // only the first hop was sent
            continue;
        }
        EXPECT_FALSE(failed) << c.name;
        EXPECT_EQ(status, 200) << c.name;
        ASSERT_EQ(after.size(), 2u) << c.name;
        const auto& next = after[1];
        EXPECT_EQ(next.target, "/next") << c.name;
        if (c.status == 303) {
            EXPECT_EQ(next.method, "GET") << c.name;
            EXPECT_TRUE(next.body.empty()) << c.name;
            EXPECT_EQ(next.header("apikey"), "") << c.name;
            EXPECT_EQ(next.header("Authorization"), "") << c.name;
        } else {
            EXPECT_EQ(next.method, "POST") << c.name;
            EXPECT_EQ(next.body, secret) << c.name;
            EXPECT_EQ(next.header("apikey"), "anon-key") << c.name;
        }
    }
    supa::set_shared_transport(std::make_shared<platform::FakeHttpTransport>());
}

// A hop that turns into GET overwrites the body's bytes before dropping it, like any other copy of
// a password.
TEST(HttpClient, BodyDroppedOnARedirectIsWiped) {
    const std::string secret = "password=correct-horse-battery-staple";  // past the short-string buffer
    const char* first_body = nullptr;
    std::string left_behind;
    auto transport = std::make_shared<platform::FakeHttpTransport>([&](const HttpRequest& r) {
        if (r.url == "https://p.invalid/a") {
            first_body = r.body.data();  // the client's own buffer, which clear() would keep as it is
            return HttpResponse{303, {{"Location", "/b"}}, ""};
        }
        left_behind.assign(first_body, secret.size());
        return HttpResponse{200, {}, "{}"};
    });
    HttpClientSettings settings;
    settings.follow_redirects = true;
    HttpClient client(transport, settings);
    HttpRequest r;
    r.method = "POST";
    r.url = "https://p.invalid/a";
    r.body = secret;
    r.max_response_bytes = 4096;
    ASSERT_EQ(client.send(r).status, 200);
    ASSERT_EQ(left_behind.size(), secret.size());
    EXPECT_EQ(left_behind.find("horse"), std::string::npos);
    EXPECT_TRUE(transport->requests()[1].body.empty());
}

TEST(HttpClient, DeveloperMappingOnlyOutsideThePackagedProgram) {
    platform::FakeEnv env{{"QZ_DEVELOPER_MODE", "1"},
                          {"QZ_DEV_BACKEND_CONNECT_TO", "p.invalid:443:127.0.0.1:4567"},
                          {"QZ_DEV_BACKEND_CA_FILE", "/tmp/ca.pem"},
                          {"SSL_CERT_FILE", "/etc/ssl/x.pem"}};
    auto edge = edge_transport_options(env, false);
    EXPECT_EQ(edge.connect_to, std::vector<std::string>{"p.invalid:443:127.0.0.1:4567"});
    EXPECT_EQ(edge.ca_file, "/tmp/ca.pem");
    EXPECT_FALSE(edge.proxy_from_env);
    EXPECT_EQ(edge.max_idle_connections, 8u);
    auto packaged = edge_transport_options(env, true);
    EXPECT_TRUE(packaged.connect_to.empty());
    EXPECT_FALSE(packaged.ca_file);
    auto shared_packaged = shared_transport_options(env, true);
    EXPECT_EQ(shared_packaged.ca_file, "/etc/ssl/x.pem");  // the shared client honours the environment
    EXPECT_TRUE(shared_packaged.proxy_from_env);
    EXPECT_EQ(shared_packaged.max_idle_connections, 5u);
    env.set("QZ_DEVELOPER_MODE", "0");
    EXPECT_TRUE(edge_transport_options(env, false).connect_to.empty());
}

TEST(Postgrest, EveryValueIsEncoded) {
    postgrest::Query q("words");
    q.select("id,word_senses(id,definition)")
        .eq("title", "a&b=c,d.e(f)")
        .in("word", {"x\"y", "a,b", "c\\d"})
        .is("deleted_at", "null")
        .ilike("word", "*가*")
        .order("created_at", true)
        .order("id")
        .range(0, 999)
        .count_exact();
    auto r = q.get();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path,
              "/words?select=id%2Cword_senses%28id%2Cdefinition%29"
              "&title=eq.a%26b%3Dc%2Cd.e%28f%29"
              "&word=in.%28%22x%5C%22y%22%2C%22a%2Cb%22%2C%22c%5C%5Cd%22%29"
              "&deleted_at=is.null"
              "&word=ilike.%2A%EA%B0%80%2A"
              "&order=created_at.desc%2Cid.asc");
    EXPECT_EQ(platform::header_value(r.headers, "Range"), "0-999");
    EXPECT_EQ(platform::header_value(r.headers, "Prefer"), "count=exact");
    EXPECT_THROW(postgrest::Query("t").is("c", "null;drop"), std::invalid_argument);

    auto up = postgrest::Query("title_vectors").insert(Json{{"title_key", "k"}}, true, std::string("user_id,title_key"));
    EXPECT_EQ(up.path, "/title_vectors?on_conflict=user_id%2Ctitle_key");
    EXPECT_EQ(platform::header_value(up.headers, "Prefer"), "return=representation,resolution=merge-duplicates");
    auto tree = postgrest::Query("sources").or_({{"title", "ilike", "*a,b)*"}, {"url", "is", "null"}}).get();
    EXPECT_EQ(tree.path, "/sources?or=%28title.ilike.%22%2Aa%2Cb%29%2A%22%2Curl.is.null%29");
    EXPECT_THROW(postgrest::Query("t").or_({{"c", "eq);x", "1"}}), std::invalid_argument);
}

// The shared client's response hook, the library's table errors and rpc_bounded, on a fake transport.
class SharedClient : public ::testing::Test {
protected:
    void SetUp() override {
        transport = std::make_shared<platform::FakeHttpTransport>();
        supa::set_shared_transport(transport);
        auth_runtime().invalidate();
        client = std::make_shared<BackendClient>("https://p.invalid", "anon-key", supa::shared_http_client(),
                                                 "tarnwick-win/0.2.0");
        client->set_access_token("user-token");
    }
    std::shared_ptr<platform::FakeHttpTransport> transport;
    std::shared_ptr<BackendClient> client;
};

TEST_F(SharedClient, RpcBoundedRepliesAndFailures) {
    EXPECT_THROW(
        {
            try {
                supa::rpc_bounded("dict_lookup", Json::object(), 2, postgrest::ReplyBound(postgrest::REPLY_MAX), true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "로그인 전");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(transport->count(), 0u);

    ContextPtr ctx = auth_runtime().establish("u", client, "ui");
    AuthOperation op(ctx);
    transport->set_handler([](const HttpRequest&) { return HttpResponse{204, {}, ""}; });
    EXPECT_EQ(supa::rpc_bounded("p", Json::object(), 2, postgrest::ReplyBound(postgrest::REPLY_MAX)), nullptr);
    transport->set_handler([](const HttpRequest&) { return HttpResponse{200, {}, "  \n"}; });
    EXPECT_EQ(supa::rpc_bounded("p", Json::object(), 2, postgrest::ReplyBound(postgrest::REPLY_MAX)), nullptr);
    transport->set_handler([](const HttpRequest&) { return HttpResponse{200, {}, R"([{"a":1}])"}; });
    EXPECT_EQ(supa::rpc_bounded("p", Json{{"p_word", "x"}}, 2, postgrest::SMALL_REPLY), Json::parse(R"([{"a":1}])"));
    auto sent = transport->requests().back();
    EXPECT_EQ(sent.max_response_bytes, postgrest::REPLY_MIN);
    EXPECT_EQ(sent.url, "https://p.invalid/rest/v1/rpc/p");
    EXPECT_EQ(platform::header_value(sent.headers, "Authorization"), "Bearer user-token");
    EXPECT_EQ(sent.timeouts.read, 2);
    EXPECT_FALSE(sent.resend_until.has_value());

    transport->set_handler([](const HttpRequest&) {
        return HttpResponse{429,
                            {{"Retry-After", "25"}, {"Content-Length", "60"}},
                            R"({"code":"P0001","message":"service_paused","hint":null})"};
    });
    try {
        supa::rpc_bounded("p", Json::object(), 2, postgrest::ReplyBound(postgrest::REPLY_MAX), true);
        FAIL() << "a 429 must raise";
    } catch (const BackendError& e) {
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.server_code(), "P0001");
        EXPECT_EQ(platform::header_value(e.headers(), "retry-after"), "25");
    }
    // The hook remembered the pause before the caller saw the failure.
    EXPECT_FALSE(server_gate::memory().background_allowed());
    EXPECT_NEAR(server_gate::memory().retry_hint("rest"), 25, 1);
}

TEST_F(SharedClient, HookReadsOnlyRejectionStatusesWithinItsBodyLimit) {
    const std::string paused = R"({"code":"service_paused"})";
    struct Case {
        const char* name;
        int status;
        std::string length;
        bool remembered;
    } cases[] = {
        {"body over 64 KiB is not read", 503, "65537", false},
        {"status not watched", 500, "0", false},
        {"absent length counts as 0", 503, "", true},
    };
    for (const auto& c : cases) {
        server_gate::RejectionMemory& memory = server_gate::memory();
        platform::HttpRequest request;
        request.url = "https://p.invalid/rest/v1/rpc/" + std::string(c.name);
        platform::HttpHeaders headers;
        if (!c.length.empty()) headers.emplace_back("Content-Length", c.length);
        bool before = memory.background_allowed();
        ASSERT_TRUE(before) << c.name;
        supa::observe_response(request, platform::HttpResponse{c.status, headers, paused});
        EXPECT_EQ(!memory.background_allowed(), c.remembered) << c.name;
    }
}

TEST_F(SharedClient, TableErrorsKeepCodesButNotMessages) {
    transport->set_handler([](const HttpRequest&) {
        return HttpResponse{409,
                            {},
                            R"({"code":"23503","message":"user@example.com is bad","details":"Key (user_id)=(1) is not present in table \"profiles\".","hint":null})"};
    });
    try {
        client->execute(postgrest::Query("words").insert(Json{{"word", "x"}}), postgrest::ReplyBound(postgrest::REPLY_MAX));
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_EQ(e.server_code(), "23503");
        EXPECT_FALSE(e.body().contains("message"));
        EXPECT_NE(std::string(e.what()).find("BACKEND_HTTP_STATUS"), std::string::npos);
    }
    transport->set_handler([](const HttpRequest&) {
        return HttpResponse{200, {{"Content-Range", "0-0/2500"}}, R"([{"id":1}])"};
    });
    auto result = client->execute(postgrest::Query("words").select("id").count_exact().get(), postgrest::ReplyBound(postgrest::REPLY_MAX));
    EXPECT_EQ(result.count, 2500);
    EXPECT_EQ(result.data.size(), 1u);
}

// The shared client has no reply bound of its own: a request sent through it that brings none is
// refused before anything is sent, and one that brings its own is held to it.
TEST_F(SharedClient, ARequestWithoutItsOwnReplyBoundIsRefusedUnsent) {
    transport->set_handler([](const HttpRequest&) { return HttpResponse{200, {}, std::string(4096, ' ') + "[]"}; });
    HttpRequest request;
    request.url = "https://p.invalid/rest/v1/words?select=word_id";
    try {
        supa::shared_http_client()->send(request);
        FAIL() << "sent without a bound";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::local_protocol);
    }
    EXPECT_EQ(transport->count(), 0u);
    request.max_response_bytes = 4096;
    try {
        supa::shared_http_client()->send(request);
        FAIL() << "a reply past its bound was taken";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::too_large);
    }
    request.max_response_bytes = 8192;
    EXPECT_EQ(supa::shared_http_client()->send(request).status, 200);
}

}  // namespace
}  // namespace tarnwick::backend
