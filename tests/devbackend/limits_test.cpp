// test-labels: backend process
// The local backend against clients that try to wear it out, over raw TLS from this process: a body
// sent in chunks past the size cap, headers that are each short but huge in total, clients that send
// a request a byte at a time, thousands of connections that stay idle, and a stored JSON value
// nested far deeper than any reader may follow.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/raw_tls.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// A chunked body is decoded and bounded like a sized one: a sign-in in chunks works, and a body whose
// chunks add up past the 8 MiB cap is refused with 413 before it is all read.
TEST(DevBackendLimits, ChunkedBodiesAreDecodedAndBoundedLikeSizedOnes) {
    DevBackend backend;
    backend.sign_up_and_in("chunks@example.com");
    {
        RawTls c(backend.port());
        ASSERT_TRUE(c.ok());
        std::string body = Json{{"email", "chunks@example.com"}, {"password", "correct-horse-1"}}.dump();
        std::string a = body.substr(0, 10), b = body.substr(10);
        auto hex = [](std::size_t n) {
            char s[32];
            std::snprintf(s, sizeof s, "%zx", n);
            return std::string(s);
        };
        ASSERT_TRUE(c.send(head("POST /auth/v1/token?grant_type=password HTTP/1.1", backend,
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n") +
                           hex(a.size()) + "\r\n" + a + "\r\n" + hex(b.size()) + ";ext=1\r\n" + b + "\r\n0\r\n\r\n"));
        std::string reply = c.read_until_closed();
        EXPECT_EQ(RawTls::status_of(reply), 200) << reply.substr(0, 200);
        EXPECT_NE(reply.find("access_token"), std::string::npos);
    }
    RawTls c(backend.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(head("POST /auth/v1/token?grant_type=password HTTP/1.1", backend,
                            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    long long sent = 0;
    // Up to 32 MiB, until the server answers (what the sockets buffer on the way is sent too).
    for (int i = 0; i < 512 && !c.readable() && c.send(chunk); ++i) sent += 0x10000;
    std::string reply = c.read_until_closed();
    EXPECT_EQ(RawTls::status_of(reply), 413) << "after " << sent << " body bytes: " << reply.substr(0, 200);
    EXPECT_LT(sent, 24LL * 1024 * 1024) << "the server read the whole body";
    EXPECT_TRUE(health_within(backend, 5000));
}

// Each header line within the usual line limit, many of them: the head is bounded in total.
TEST(DevBackendLimits, HeadersAreBoundedInTotal) {
    DevBackend backend;
    std::string many, some;
    for (int i = 0; i < 200; ++i) {
        many += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
        if (i == 19) some = many;  // 20 lines, about 20 KB
    }
    RawTls c(backend.port());
    ASSERT_TRUE(c.ok());
    c.send(head("GET /auth/v1/health HTTP/1.1", backend, many));
    EXPECT_EQ(RawTls::status_of(c.read_until_closed()), 431);
    // Within the bound the same request is served.
    RawTls d(backend.port());
    ASSERT_TRUE(d.ok());
    d.send(head("GET /auth/v1/health HTTP/1.1", backend, some + "Connection: close\r\n"));
    EXPECT_EQ(RawTls::status_of(d.read_until_closed()), 200);
}

// Clients that send their request a byte at a time, more of them than there are workers: nobody
// else waits for them, and each is cut off once its request has taken longer than it may.
TEST(DevBackendLimits, SlowClientsHoldNoWorkerAndAreCutOff) {
    DevBackendOptions options;
    options.extra_args = {"--threads", "2", "--request-time-ms", "1500"};
    DevBackend backend(options);
    constexpr int SLOW = 6;
    std::vector<std::unique_ptr<RawTls>> slow;
    for (int i = 0; i < SLOW; ++i) {
        slow.push_back(std::make_unique<RawTls>(backend.port()));
        ASSERT_TRUE(slow.back()->ok());
    }
    const std::string request = head("GET /auth/v1/health HTTP/1.1", backend);
    // Until the server answers it, each client sends one more byte every 100 ms; the thread stops
    // when every client has an answer waiting (it is the only user of the connections meanwhile).
    std::vector<double> answered(SLOW, 0);
    std::thread trickler([&] {
        auto start = Clock::now();
        int waiting = SLOW;
        for (std::size_t at = 0; at < request.size() && waiting > 0; ++at) {
            for (int i = 0; i < SLOW; ++i) {
                if (answered[i] > 0) continue;
                if (slow[i]->readable()) {
                    answered[i] = seconds_since(start);
                    --waiting;
                } else {
                    slow[i]->send(std::string(1, request[at]));
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < 3; ++round) {
        auto asked = Clock::now();
        EXPECT_TRUE(health_within(backend, 3000)) << "round " << round;
        EXPECT_LT(seconds_since(asked), 2.0) << "round " << round;
    }
    trickler.join();
    // Each slow request is answered 408 once it is older than 1.5 s, and its connection ends.
    for (int i = 0; i < SLOW; ++i) {
        EXPECT_GT(answered[i], 1.0) << "client " << i;
        EXPECT_LT(answered[i], 6.0) << "client " << i;
        EXPECT_EQ(RawTls::status_of(slow[i]->read_until_closed(5s)), 408) << "client " << i;
    }
}

// Thousands of connections that stay open and send nothing, TLS and plain TCP, with two workers:
// the next client is answered at once.
TEST(DevBackendLimits, IdleConnectionsCostNoWorker) {
    DevBackendOptions options;
    options.extra_args = {"--threads", "2"};
    DevBackend backend(options);
    std::vector<std::unique_ptr<RawTls>> idle_tls;
    std::vector<int> idle_tcp;
    for (int i = 0; i < 300; ++i) {
        idle_tls.push_back(std::make_unique<RawTls>(backend.port()));
        ASSERT_TRUE(idle_tls.back()->ok()) << i;
    }
    for (int i = 0; i < 2000; ++i) {
        int fd = tcp_connect(backend.port());
        ASSERT_GE(fd, 0) << i;
        idle_tcp.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        auto asked = Clock::now();
        EXPECT_TRUE(health_within(backend, 3000)) << "round " << round;
        EXPECT_LT(seconds_since(asked), 1.5) << "round " << round;
    }
    // A kept-alive TLS connection still works (the newest: the server ends the oldest after 5 s idle).
    ASSERT_TRUE(idle_tls.back()->send(head("GET /auth/v1/health HTTP/1.1", backend, "Connection: close\r\n")));
    EXPECT_EQ(RawTls::status_of(idle_tls.back()->read_until_closed()), 200);
    for (int fd : idle_tcp) ::close(fd);
}

// A value that another tool stored nested 100,000 deep: reading its row answers (the value as null)
// and the server stays up, on every read.
TEST(DevBackendLimits, StoredJsonNestedDeepIsReadBounded) {
    TempDir dir;
    DevBackendOptions options;
    options.in_memory = false;
    options.data_dir = dir.path() / "backend";
    std::string token, user;
    {
        DevBackend backend(options);
        Api me = Api::user(backend, "deep@example.com");
        token = me.token;
        user = me.user_id;
        ASSERT_EQ(me.post("/rest/v1/profiles", Json{{"id", user}, {"username", "deep"}, {"view_settings", Json::object()}},
                          {"Prefer: return=minimal"})
                      .status,
                  201);
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((options.data_dir / "backend.sqlite").c_str(), &db), SQLITE_OK);
        std::string deep = std::string(100000, '[') + std::string(100000, ']');
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE profiles SET view_settings = ?", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, deep.c_str(), static_cast<int>(deep.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    DevBackend backend(options);
    Api me(backend, token);
    for (int i = 0; i < 2; ++i) {
        HttpResult r = me.get("/rest/v1/profiles?select=id,view_settings&id=eq." + user);
        ASSERT_EQ(r.status, 200) << r.transport;
        EXPECT_EQ(r.json(), (Json::array({{{"id", user}, {"view_settings", nullptr}}})));
    }
    EXPECT_TRUE(health_within(backend, 5000));
}

}  // namespace
}  // namespace tarnwick::testing
