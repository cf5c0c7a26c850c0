// The libcurl transport against a scripted plain-HTTP peer on loopback: connection reuse, the read
// time-out measured between bytes, the overall limit, the byte cap, and no second send of a request by libcurl itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "support/eventually.h"
#include "support/scripted_peer.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

using Peer = testing::ScriptedPeer;
using Step = testing::PeerStep;
using Answer = testing::PeerAnswer;

HttpRequest get(const std::string& url, double read = 2) {
    HttpRequest r;
    r.url = url;
    r.timeouts = {2.0, read, 2.0, 2.0};
    return r;
}

HttpErrorKind failure_kind(HttpTransport& t, const HttpRequest& r) {
    try {
        t.send(r);
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "expected a failure";
    return HttpErrorKind::other;
}

TEST(CurlTransport, ReusesTheConnectionAndCarriesBodies) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // would break every request if it were honoured
    Peer peer([](int i, const std::string&) { return Answer{{{0ms, Peer::reply("reply-" + std::to_string(i))}}}; });
    auto transport = make_curl_transport({});
    for (int i = 0; i < 3; ++i) {
        HttpResponse r = transport->send(get(peer.url()));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "reply-" + std::to_string(i));
        EXPECT_EQ(header_value(r.headers, "x-peer"), "yes");
    }
    HttpRequest post = get(peer.url("/rest/v1/rpc/p"));
    post.method = "POST";
    post.body = R"({"p_word":"사과"})";
    post.headers = {{"Content-Type", "application/json"}, {"apikey", "k"}};
    EXPECT_EQ(transport->send(post).body, "reply-3");
    HttpRequest patch = post;
    patch.method = "PATCH";
    transport->send(patch);
    EXPECT_EQ(peer.connections(), 1);
    auto received = peer.received();
    EXPECT_EQ(received[3].substr(0, 22), "POST /rest/v1/rpc/p HT");
    EXPECT_NE(received[3].find("\r\n\r\n{\"p_word\":\"사과\"}"), std::string::npos);
    EXPECT_NE(received[3].find("apikey: k\r\n"), std::string::npos);
    EXPECT_EQ(received[3].find("Expect:"), std::string::npos);
    EXPECT_EQ(received[4].substr(0, 6), "PATCH ");
    ::unsetenv("http_proxy");
}

TEST(CurlTransport, ReadTimeOutCountsBetweenBytes) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
    Peer peer([&](int i, const std::string&) {
        Answer a;
        a.steps.push_back({0ms, head});
        if (i == 0) {
            for (char c : std::string("abcdef")) a.steps.push_back({150ms, std::string(1, c)});  // 0.9 s in all
        } else {
            a.steps.push_back({1500ms, "abcdef"});
        }
        return a;
    });
    auto transport = make_curl_transport({});
    EXPECT_EQ(transport->send(get(peer.url(), 0.5)).body, "abcdef");
    EXPECT_EQ(failure_kind(*transport, get(peer.url(), 0.3)), HttpErrorKind::read_timeout);
}

TEST(CurlTransport, OverallLimitEndsAReplyThatKeepsTrickling) {
    // A byte every 200 ms never trips the read time-out of 1 s; the exchange's own limit ends it.
    Peer peer([](int, const std::string&) {
        Answer a;
        a.steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"});
        a.more = [](int i) -> std::optional<Step> {
            if (i >= 100) return std::nullopt;
            return Step{200ms, "x"};
        };
        return a;
    });
    auto transport = make_curl_transport({});
    HttpRequest r = get(peer.url(), 1.0);
    r.total_s = 1.5;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_kind(*transport, r), HttpErrorKind::read_timeout);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
}

TEST(CurlTransport, ByteCap) {
    Peer peer([](int i, const std::string&) { return Answer{{{0ms, Peer::reply(std::string(1000 + i, 'x'))}}}; });
    auto transport = make_curl_transport({});
    HttpRequest r = get(peer.url());
    r.max_response_bytes = 1000;
    EXPECT_EQ(transport->send(r).body.size(), 1000u);
    EXPECT_EQ(failure_kind(*transport, r), HttpErrorKind::too_large);
}

TEST(CurlTransport, NeverSendsARequestTwiceOnItsOwn) {
    // The second request arrives on the kept-alive connection and the peer closes without a reply.
    Peer peer([](int i, const std::string&) {
        if (i == 1) return Answer{{}, true};
        return Answer{{{0ms, Peer::reply("ok")}}};
    });
    auto transport = make_curl_transport({});
    transport->send(get(peer.url()));
    HttpRequest post = get(peer.url());
    post.method = "POST";
    post.body = "{}";
    HttpErrorKind kind = failure_kind(*transport, post);
    EXPECT_TRUE(HttpError(kind).is_connection_class()) << http_error_name(kind);
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_EQ(transport->send(get(peer.url())).body, "ok");  // a fresh connection afterwards
}

TEST(CurlTransport, KeptConnectionTheServerEndedIsNotReused) {
    // After its reply the peer writes a TLS close alert on the idle connection, as a server does when
    // its keep-alive time runs out, and reads nothing more from it. A request sent there would get
    // no reply; the next one goes on a new connection instead.
    const std::string close_alert("\x15\x03\x03\x00\x02\x01\x00", 7);
    Peer peer([&](int i, const std::string&) {
        if (i == 0) return Answer{{{0ms, Peer::reply("first")}, {50ms, close_alert}}, true};
        return Answer{{{0ms, Peer::reply("second")}}};
    });
    auto transport = make_curl_transport({});
    EXPECT_EQ(transport->send(get(peer.url())).body, "first");
    ASSERT_TRUE(testing::eventually([&] { return peer.steps_sent() == 2; }));
    HttpRequest post = get(peer.url());
    post.method = "POST";
    post.body = "{}";
    EXPECT_EQ(transport->send(post).body, "second");
    EXPECT_EQ(peer.connections(), 2);
}

TEST(CurlTransport, ConnectFailuresAndUrls) {
    int port;
    {
        Peer gone([](int, const std::string&) { return Answer{}; });
        port = std::stoi(gone.url().substr(17));
    }
    auto transport = make_curl_transport({});
    EXPECT_EQ(failure_kind(*transport, get("http://127.0.0.1:" + std::to_string(port) + "/")), HttpErrorKind::connect);
    EXPECT_EQ(failure_kind(*transport, get("ftp://127.0.0.1/")), HttpErrorKind::other);

    auto parts = parse_url("HTTPS://Example.INVALID/rest/v1/words?select=id");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "example.invalid");
    EXPECT_EQ(parts->port, 443);
    EXPECT_EQ(parts->path, "/rest/v1/words");
    EXPECT_EQ(parts->query, "select=id");
    EXPECT_FALSE(parse_url("file:///etc/passwd"));
    EXPECT_EQ(resolve_url("https://a.invalid/rest/v1/x", "../y?z=1"), "https://a.invalid/rest/y?z=1");
    EXPECT_EQ(resolve_url("https://a.invalid/x", "//b.invalid/c"), "https://b.invalid/c");
    EXPECT_FALSE(resolve_url("https://a.invalid/x", "javascript:alert(1)"));
}

}  // namespace
}  // namespace tarnwick::platform
