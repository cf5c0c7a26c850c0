// test-labels: backend process
// The local backend bounded as a whole, over raw TLS from this process: hundreds of clients that
// hold back the end of an 8 MiB body (sized or chunked) against the stated memory ceiling, bodies
// and replies made of small JSON values that the server reads and writes, what clients hold back
// against the room kept for small requests, newcomers at the connection cap, clients that never
// read their large replies against a health request and the write time, the size of a reply, and
// the framing cases a server must refuse or tolerate.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/memory_load.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The ceiling of the server's resident memory that docs/backend-contract.md states (not checked
// under the address sanitizer, whose shadow and quarantine are not the server's own).
constexpr long MEMORY_CEILING_MIB = 576;
// Far past the ceiling a server is killed, before it takes the machine with it (MemoryWatch).
constexpr long KILL_MIB = 2 * MEMORY_CEILING_MIB;

// The status of every reply in what a server wrote, in order (each framed by its Content-Length).
std::vector<int> statuses_of(const std::string& stream) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        int status = RawTls::status_of(stream.substr(at, 16));
        std::size_t end = stream.find("\r\n\r\n", at);
        if (status == 0 || end == std::string::npos) break;
        out.push_back(status);
        std::size_t length = 0;
        std::size_t cl = stream.find("Content-Length: ", at);
        if (cl != std::string::npos && cl < end) length = std::stoul(stream.substr(cl + 16));
        at = end + 4 + length;
    }
    return out;
}

// This process may hold `wanted` descriptors (the server it starts inherits the limit); false when
// the hard limit is lower.
bool allow_descriptors(rlim_t wanted) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur >= wanted) return true;
    if (files.rlim_max < wanted) return false;
    files.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// ---- memory across connections ----

// 300 clients each start an 8 MiB body and hold back its end, sized and chunked: the server takes
// bodies while its budget has room and refuses the rest with 503 before they are sent (each client
// asks leave to send), its resident memory stays under the ceiling, small requests are still
// served, and the budget comes back when the clients go.
TEST(DevBackendMemory, HeldBodiesKeepTheServerUnderItsCeiling) {
    const std::string body(BODY_MAX, ' ');
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    struct Case {
        const char* name;
        bool chunked;
    };
    for (const Case& framing : {Case{"sized", false}, Case{"chunked", true}}) {
        SCOPED_TRACE(framing.name);
        DevBackendOptions options;
        options.extra_args = {"--request-time-ms", "120000"};  // the held bodies stay for the whole test
        DevBackend backend(options);
        const std::string request =
            head("POST /auth/v1/token?grant_type=password HTTP/1.1", backend,
                 std::string("Content-Type: application/json\r\nExpect: 100-continue\r\n") +
                     (framing.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 8388608\r\n"));
        constexpr int CLIENTS = 300;
        std::vector<std::unique_ptr<RawTls>> held;
        int taken = 0, refused = 0;
        std::string refusal;
        for (int i = 0; i < CLIENTS; ++i) {
            held.push_back(std::make_unique<RawTls>(backend.port()));
            RawTls& c = *held.back();
            ASSERT_TRUE(c.ok()) << i;
            ASSERT_TRUE(c.send(request)) << i;
            std::string answer = c.read_some();
            if (RawTls::status_of(answer) == 100) {
                // Leave to send: all of the body but its end (a chunked one refused on the way stops).
                if (framing.chunked) {
                    for (std::size_t sent = 0; sent < BODY_MAX && !c.readable() && c.send(chunk);) sent += 0x10000;
                    if (c.readable()) answer = c.read_some();
                } else {
                    ASSERT_TRUE(c.send(body.data(), body.size() - 1)) << i;
                }
            }
            int status = RawTls::status_of(answer);
            if (status == 100) {
                ++taken;
            } else {
                ASSERT_EQ(status, 503) << i << ": " << answer.substr(0, 200);
                if (refused++ == 0) refusal = answer + c.read_until_closed(5s);
            }
            // Checked as the clients come, so that a server without a bound is stopped early.
            if (!SANITIZED) {
                ASSERT_LT(process_memory(backend.pid()).rss_mib, MEMORY_CEILING_MIB)
                    << "after " << i + 1 << " clients, " << taken << " bodies taken";
            }
        }
        ProcessMemory m = process_memory(backend.pid());
        if (!SANITIZED) {
            EXPECT_LT(m.peak_mib, MEMORY_CEILING_MIB);
        }
        EXPECT_GE(taken, 16) << "the budget takes bodies while it has room";
        EXPECT_GT(refused, 200);
        // The refusal: a 503 of the gateway's shape, and the connection closes after it.
        EXPECT_NE(refusal.find("Connection: close\r\n"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(R"({"message":)"), std::string::npos) << refusal;
        EXPECT_TRUE(health_within(backend, 5000));
        std::printf("[ %s ] %d bodies taken, %d refused; server resident %ld MiB, peak %ld MiB\n", framing.name, taken,
                    refused, m.rss_mib, m.peak_mib);
        held.clear();
        // With the clients gone their budget is back: a whole body is taken and answered (as soon as
        // the server has seen them go).
        int status = 0;
        for (auto until = Clock::now() + 10s; Clock::now() < until;) {
            RawTls c(backend.port());
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c.send(head("POST /auth/v1/token?grant_type=password HTTP/1.1", backend,
                                    "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 8388608\r\nConnection: close\r\n")));
            std::string answer = c.read_some();
            if (RawTls::status_of(answer) != 100) {
                std::this_thread::sleep_for(50ms);  // until the server has seen them go
                continue;
            }
            ASSERT_TRUE(c.send(body));
            status = RawTls::status_of(c.read_until_closed());
            break;
        }
        EXPECT_EQ(status, 400) << "an 8 MiB body of spaces is read whole and refused as JSON by the service";
    }
}

// ---- memory for what is read and built ----

// What one user has stored in the drive and what mails went out, as the API shows them.
std::string stored(DevBackend& backend, Api& user) {
    return user.get("/rest/v1/drive_documents?select=id,status,page_count").body +
           user.get("/rest/v1/drive_pages?select=document_id,page_no,text").body +
           backend.control("GET", "/_dev/outbox").dump();
}

// A document being uploaded (two pages, none sent yet) in a study drive of `user`.
std::string uploading_document(Api& user) {
    std::string drive = user.insert("drive_drives", {{"kind", "study"}, {"name", "공부"}})[0]["id"];
    HttpResult begun = user.rpc("drive_upload_begin_v1", {{"p_drive_id", drive},
                                                          {"p_file_name", "book.pdf"},
                                                          {"p_doc_title", nullptr},
                                                          {"p_page_count", 2},
                                                          {"p_text_sha256", std::string(64, 'a')}});
    if (begun.status != 200) throw std::runtime_error("the upload did not begin: " + begun.body);
    return begun.json()["document_id"];
}

// 16 and 32 clients at once each send one whole request whose 8 MiB body is made of small objects,
// to the password grant and to a procedure call (the drive's page upload, signed in), as an array
// (which both services refuse by its first character, unread) and inside an object (which they
// read): what reading a body builds is taken from the budget before it starts, so the server's peak
// resident memory stays under the ceiling, a health request asked every 100 ms is answered within
// 1 s throughout, every client is answered (400 by the service, 413 for a body whose reading could
// never fit, 503 for one that does not fit now) and nothing stored changes. A body of the same size
// that reading can hold (one long text) is still read and answered by the service.
TEST(DevBackendMemory, BodiesOfSmallValuesAreReadWithinTheCeiling) {
    struct Route {
        const char* name;
        std::string target;
        std::string object_open;  // members before the array of small objects, in an object
        std::string long_open;    // the same with one long text where the array would be
    };
    const Route routes[] = {
        {"the password grant", "/auth/v1/token?grant_type=password", R"({"email":"owner@example.com","p":[)",
         R"({"email":"owner@example.com","password":")"},
        {"a procedure call", "/rest/v1/rpc/drive_upload_pages_v1", R"({"p_document_id":"DOC","p_first_page":1,"p_pages":[)",
         R"({"p_document_id":"DOC","p_first_page":1,"p_pages":[")"},
    };
    for (const Route& route : routes) {
        for (const bool in_object : {false, true}) {
            for (const int clients : {16, 32}) {
                SCOPED_TRACE(std::string(route.name) + (in_object ? ", in an object, " : ", an array, ") +
                             std::to_string(clients) + " clients");
                DevBackend backend;
                Api user = Api::user(backend, "owner@example.com");
                const std::string doc = uploading_document(user);
                auto with_doc = [&](std::string text) {
                    if (auto at = text.find("DOC"); at != std::string::npos) text.replace(at, 3, doc);
                    return text;
                };
                const std::string before = stored(backend, user);
                const std::string body =
                    in_object ? filled_body(with_doc(route.object_open), "{}", "]}") : filled_body("[", "{}", "]");
                const std::string request = whole_request(backend, "POST " + route.target, user.token, body);
                std::vector<int> statuses;
                {
                    MemoryWatch watch(backend.pid(), KILL_MIB);
                    HealthProbe probe(backend, 100ms, 1000);
                    statuses = burst(backend.port(), request, clients);
                    probe.stop();
                    watch.stop();
                    ASSERT_FALSE(watch.killed()) << "the server passed " << KILL_MIB << " MiB";
                    EXPECT_EQ(probe.failed(), 0) << "of " << probe.asked() << "; the slowest took " << probe.slowest_ms()
                                                 << " ms";
                }
                ProcessMemory m = process_memory(backend.pid());
                if (!SANITIZED) {
                    EXPECT_LT(m.peak_mib, MEMORY_CEILING_MIB);
                }
                for (int status : statuses) EXPECT_TRUE(status == 400 || status == 413 || status == 503) << status;
                EXPECT_EQ(stored(backend, user), before);
                std::printf("[ %s, %s, %d clients ] peak %ld MiB, resident after %ld MiB\n", route.name,
                            in_object ? "in an object" : "an array", clients, m.peak_mib, m.rss_mib);
                if (!in_object || clients != 16) continue;
                // A body of the same size that reading can hold is read by the service.
                const std::string open = with_doc(route.long_open);
                const std::string long_body = open + std::string(BODY_MAX - open.size() - 8, 'x') +
                                              (route.target.find("rpc") != std::string::npos ? R"("]})" : R"("})");
                std::string reply = [&] {
                    RawTls c(backend.port());
                    c.send(whole_request(backend, "POST " + route.target, user.token, long_body));
                    return c.read_until_closed(60s);
                }();
                EXPECT_EQ(RawTls::status_of(reply), 400) << reply.substr(0, 300);
                const Json answer = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
                EXPECT_TRUE(answer.contains("error_code") || answer.value("code", "") == "P0001") << answer.dump();
            }
        }
    }
}

// 8 clients at once each read one reply of about 16 MiB (the reply bound): a few long texts, and
// JSON values of many short strings that the server reads back into values and writes out again.
// What reading the rows builds is taken from the budget as they are read, so the server's peak
// resident memory stays under the ceiling, a health request is answered within 1 s throughout, and
// each reply is whole (200) or, when the work finds no room, the busy answer (503, never a reply
// cut short or a 500): all 8 of the long texts fit, and at least one of the dense ones.
TEST(DevBackendMemory, LargeRepliesAreBuiltWithinTheCeiling) {
    struct Case {
        const char* name;
        LargeReply::Shape shape;
        int served_at_least;
    };
    const Case cases[] = {{"long texts", LargeReply::Shape::long_texts, 8},
                          {"dense JSON values", LargeReply::Shape::dense_json, 1}};
    constexpr int CLIENTS = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevBackend backend;
        LargeReply rows(backend, c.shape, "reader@example.com");
        const std::string request = whole_request(backend, "GET " + rows.target, rows.token);
        std::vector<std::string> replies(CLIENTS);
        {
            MemoryWatch watch(backend.pid(), KILL_MIB);
            HealthProbe probe(backend, 100ms, 1000);
            // Each reader sends as soon as its connection is up: one left idle while the others
            // connect would be ended by the server's keep-alive limit on a busy machine.
            std::vector<std::thread> threads;
            for (int i = 0; i < CLIENTS; ++i)
                threads.emplace_back([&, i] {
                    RawTls reader(backend.port());
                    reader.send(request);
                    replies[i] = reader.read_until_closed(120s);
                });
            for (auto& t : threads) t.join();
            probe.stop();
            watch.stop();
            ASSERT_FALSE(watch.killed()) << "the server passed " << KILL_MIB << " MiB";
            EXPECT_EQ(probe.failed(), 0) << "of " << probe.asked() << "; the slowest took " << probe.slowest_ms() << " ms";
        }
        ProcessMemory m = process_memory(backend.pid());
        if (!SANITIZED) {
            EXPECT_LT(m.peak_mib, MEMORY_CEILING_MIB);
        }
        int served = 0;
        for (const std::string& reply : replies) {
            const int status = RawTls::status_of(reply);
            EXPECT_TRUE(status == 200 || status == 503) << reply.substr(0, 300);
            if (status != 200) continue;
            const Json rows_read = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
            EXPECT_TRUE(rows_read.is_array() && rows_read.size() >= 3) << "the reply was cut short";
            ++served;
        }
        EXPECT_GE(served, c.served_at_least);
        std::printf("[ %s ] %d of %d served; peak %ld MiB, resident after %ld MiB\n", c.name, served, CLIENTS, m.peak_mib,
                    m.rss_mib);
    }
}

// What clients hold back, heads and unfinished heads included, takes at most seven eighths of the
// budget, and what reading a body would build is weighed against what is left. 20 clients announce
// 8 MiB bodies and hold them back (160 MiB): a procedure call with 1 MiB of small objects, whose
// reading would build about 90 MiB, is refused as busy (503) while a health request is answered.
// 7 more bodies (216 MiB in all), then unfinished heads of about 16 KiB (each small on its own)
// until the server refuses them: small requests that come whole are still answered, with their
// replies (a health request, a sign-in, a read of an 8 KiB row). With the holders gone the same
// procedure call is read and answered by the service.
TEST(DevBackendMemory, WhatClientsHoldBackLeavesTheLastEighthToSmallRequests) {
    // Unfinished heads are held until the server refuses them: about 500 here, 2,600 where they
    // could take the whole budget.
    if (!allow_descriptors(5120)) GTEST_SKIP() << "this process may not hold 5,120 descriptors";
    DevBackendOptions options;
    options.extra_args = {"--request-time-ms", "120000"};  // the held requests stay for the whole test
    DevBackend backend(options);
    Api user = Api::user(backend, "holder@example.com");
    const std::string doc = uploading_document(user);
    ASSERT_EQ(user.post("/rest/v1/folders", Json{{"name", std::string(8 * 1024, 'f')}}, {"Prefer: return=minimal"}).status,
              201);
    std::string dense = R"({"p_document_id":")" + doc + R"(","p_first_page":1,"p_pages":[)";
    while (dense.size() < (std::size_t{1} << 20)) dense += "{},";
    dense += "{}]}";
    const std::string dense_call = whole_request(backend, "POST /rest/v1/rpc/drive_upload_pages_v1", user.token, dense);
    auto answer_to = [&](const std::string& request) {
        RawTls c(backend.port());
        if (!c.ok() || !c.send(request)) return std::string();
        return c.read_until_closed(30s);
    };
    const std::string body_head = head("POST /auth/v1/token?grant_type=password HTTP/1.1", backend,
                                       "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                       "Content-Length: 8388608\r\n");
    std::vector<std::unique_ptr<RawTls>> held;
    auto hold_bodies = [&](int n) {
        for (int i = 0; i < n; ++i) {
            held.push_back(std::make_unique<RawTls>(backend.port()));
            ASSERT_TRUE(held.back()->ok() && held.back()->send(body_head));
            ASSERT_EQ(RawTls::status_of(held.back()->read_some()), 100) << "body " << held.size();
        }
    };
    hold_bodies(20);
    const std::string busy = answer_to(dense_call);
    EXPECT_EQ(RawTls::status_of(busy), 503) << busy.substr(0, 300);
    EXPECT_NE(busy.find("The upstream server is currently unavailable"), std::string::npos) << busy.substr(0, 300);
    EXPECT_TRUE(health_within(backend, 5000));

    hold_bodies(7);
    // Unfinished heads, 64 at a time, until the server refuses those of a batch (at once; a head it
    // keeps gets no answer).
    const std::string unfinished = "GET /auth/v1/health HTTP/1.1\r\nX-Pad: " + std::string(16000, 'p');
    int heads = 0;
    for (bool refused = false; !refused;) {
        ASSERT_LT(heads, 4000) << "no unfinished head was ever refused";
        std::vector<pollfd> batch;
        for (int i = 0; i < 64; ++i, ++heads) {
            held.push_back(std::make_unique<RawTls>(backend.port()));
            ASSERT_TRUE(held.back()->ok() && held.back()->send(unfinished)) << heads;
            batch.push_back({held.back()->fd(), POLLIN, 0});
        }
        refused = ::poll(batch.data(), batch.size(), 200) > 0;
    }
    EXPECT_EQ(RawTls::status_of(held.back()->read_some()), 503);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(health_within(backend, 5000)) << "round " << round << ", after " << heads << " unfinished heads";
        HttpResult sign_in = backend.client()->request(
            "POST", "/auth/v1/token?grant_type=password", R"({"email":"holder@example.com","password":"correct-horse-1"})",
            {"apikey: " + backend.anon_key(), "Content-Type: application/json"});
        EXPECT_EQ(sign_in.status, 200) << "round " << round << ": " << sign_in.body.substr(0, 200);
        HttpResult row = user.get("/rest/v1/folders?select=name");
        EXPECT_EQ(row.status, 200) << "round " << round << ": " << row.body.substr(0, 200);
    }
    std::printf("unfinished heads were refused within %d\n", heads);

    held.clear();
    // Once the server has seen the holders go, the same call is read by the service.
    std::string served;
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        served = answer_to(dense_call);
        if (RawTls::status_of(served) != 503) break;
    }
    EXPECT_EQ(RawTls::status_of(served), 400) << served.substr(0, 300);
    EXPECT_NE(served.find("batch_shape_invalid"), std::string::npos) << served.substr(0, 300);
}

// ---- connections ----

// At the cap of 4,096 connections, all held by clients past their handshake that send nothing, a
// newcomer is served: the server closes the connection quiet longest to make room, never the
// newcomer. A health request asked every 100 ms on a new connection for 30 s is answered each time;
// after each one the holders open again what the server closed, so that every request meets the cap.
TEST(DevBackendConnections, NewcomersAreServedAtTheConnectionCap) {
    constexpr std::size_t CAP = 4096;
    // This process holds CAP connections and the server as many descriptors besides its own; the
    // server inherits the limit (it keeps 128 for its files and counts its cap within the rest).
    if (!allow_descriptors(CAP + 1024)) GTEST_SKIP() << "this process may not hold " << CAP + 1024 << " descriptors";
    DevBackendOptions options;
    options.extra_args = {"--request-time-ms", "120000"};  // silent holders are not timed out meanwhile
    DevBackend backend(options);
    std::vector<std::unique_ptr<RawTls>> holders;
    for (std::size_t i = 0; i < CAP; ++i) {
        holders.push_back(std::make_unique<RawTls>(backend.port()));
        ASSERT_TRUE(holders.back()->ok()) << "holder " << i;
    }
    // Opens again each holder the server has closed; how many.
    std::vector<pollfd> watched(CAP);
    auto reopen = [&] {
        for (std::size_t i = 0; i < CAP; ++i) watched[i] = {holders[i]->fd(), POLLIN | POLLRDHUP, 0};
        int closed = ::poll(watched.data(), watched.size(), 0);
        for (std::size_t i = 0; i < CAP && closed > 0; ++i)
            if (watched[i].revents != 0) holders[i] = std::make_unique<RawTls>(backend.port());
        return std::max(closed, 0);
    };
    reopen();
    int asked = 0, reopened = 0;
    std::vector<std::string> failures;
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
        auto next = Clock::now() + 100ms;
        HttpResult r = backend.client()->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}, 10000);
        ++asked;
        if (r.status != 200) failures.push_back(std::to_string(r.status) + " (transport " + std::to_string(r.transport) + ")");
        std::this_thread::sleep_until(next);
        reopened += reopen();
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << asked << " health requests failed, the first: "
                                  << failures.front();
    EXPECT_GE(reopened, asked / 2) << "the requests did not meet the cap";
    std::printf("%d health requests at the cap; %d holders were closed for them and opened again\n", asked, reopened);
}

// ---- slow readers ----

// A user's row of 5 MiB (a folder's name), stored once; every GET of `request` asks for it.
struct BigRow {
    static constexpr std::size_t SIZE = 5 * 1024 * 1024;
    std::string request;

    explicit BigRow(DevBackend& backend) {
        Api user = Api::user(backend, "reader@example.com");
        if (user.post("/rest/v1/folders", Json{{"name", std::string(SIZE, 'n')}}, {"Prefer: return=minimal"}).status != 201)
            throw std::runtime_error("the row was not stored");
        request = head("GET /rest/v1/folders?select=name HTTP/1.1", backend, "Authorization: Bearer " + user.token + "\r\n");
    }
};

// 32 clients (as many as there are workers) ask for a 5 MiB reply and read nothing. Their replies
// wait on their connections, not on the workers: a health request is answered within 1 s.
TEST(DevBackendSlowReaders, RepliesWaitWithoutHoldingWorkers) {
    DevBackend backend;
    BigRow row(backend);
    constexpr int STALLED = 32;
    std::vector<std::unique_ptr<RawTls>> stalled;
    for (int i = 0; i < STALLED; ++i) {
        stalled.push_back(std::make_unique<RawTls>(backend.port(), 4096));
        ASSERT_TRUE(stalled.back()->ok()) << i;
        ASSERT_TRUE(stalled.back()->send(row.request)) << i;
    }
    // Every reply has begun to arrive: each has been made, and waits for its client.
    for (int i = 0; i < STALLED; ++i) ASSERT_TRUE(stalled[i]->readable(60s)) << i;
    for (int round = 0; round < 3; ++round) {
        auto asked = Clock::now();
        EXPECT_TRUE(health_within(backend, 1000)) << "round " << round;
        EXPECT_LT(seconds_since(asked), 1.0) << "round " << round;
    }
}

// The write time both ways (2 s here): a reply whose client takes nothing for that long is cut off
// and its connection ends, while a client that reads slowly, for longer than that in all, gets its
// reply whole.
TEST(DevBackendSlowReaders, AReplyWaitsForItsClientOnlyTheWriteTime) {
    DevBackendOptions options;
    options.extra_args = {"--write-time-ms", "2000"};
    DevBackend backend(options);
    BigRow row(backend);
    RawTls stalled(backend.port(), 4096);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(stalled.send(row.request));
    ASSERT_TRUE(stalled.readable(30s));

    RawTls reader(backend.port(), 64 * 1024);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader.send(row.request));
    auto start = Clock::now();
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 4096) {
        std::string b = reader.read_exactly(1);
        if (b.empty()) break;
        got += b;
    }
    std::size_t cl = got.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos) << got;
    const std::size_t length = std::stoul(got.substr(cl + 16));
    // 256 KiB at a time, with a pause of a tenth of the write time between.
    std::string whole;
    while (whole.size() < length) {
        std::string part = reader.read_exactly(std::min<std::size_t>(256 * 1024, length - whole.size()));
        if (part.empty()) break;
        whole += part;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(seconds_since(start), 2.0) << "the reader took longer than the write time in all";
    ASSERT_EQ(whole.size(), length);
    EXPECT_EQ(Json::parse(whole, nullptr, false)[0]["name"].get<std::string>().size(), BigRow::SIZE);

    // By now the stalled reply has waited past the write time: the server closes its end, and the
    // client gets only what the sockets held of the reply.
    bool closed = false;
    for (auto until = Clock::now() + 20s; !closed && Clock::now() < until; std::this_thread::sleep_for(50ms))
        closed = peer_closed(stalled.fd());
    EXPECT_TRUE(closed) << "the server still holds the stalled connection";
    std::string cut = stalled.read_until_closed(10s);
    EXPECT_EQ(RawTls::status_of(cut), 200);
    EXPECT_LT(cut.size(), BigRow::SIZE) << "the reply was cut off";
}

// ---- the size of a reply ----

// Rows a user stored, each within the body bound: two of them (11.2 MiB) are read in one reply;
// all three (16.8 MiB) are more than a reply may carry (16 MiB) and are refused in the table
// service's shape, without being built.
TEST(DevBackendReplies, AReplyIsBoundedInSize) {
    DevBackend backend;
    Api user = Api::user(backend, "rows@example.com");
    const std::string name(5600 * 1024, 'r');
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(user.post("/rest/v1/folders", Json{{"name", name}, {"position", i}}, {"Prefer: return=minimal"}).status,
                  201);
    HttpResult two = user.get("/rest/v1/folders?select=position,name&order=position&limit=2");
    EXPECT_EQ(two.status, 200) << two.transport;
    EXPECT_EQ(two.json().size(), 2u);
    HttpResult all = user.get("/rest/v1/folders?select=position,name&order=position");
    EXPECT_EQ(all.status, 500) << all.body.substr(0, 200);
    EXPECT_TRUE(all.json().is_object() && all.json().value("code", "") == "54000") << all.body.substr(0, 200);
    EXPECT_TRUE(health_within(backend, 5000));
}

// ---- framing ----

// Requests whose framing a server must refuse or tolerate, each on a connection of its own: the
// statuses of the replies until the server closes it.
TEST(DevBackendFraming, TheFramingCasesOfAServer) {
    DevBackend backend;
    const std::string smuggled = "GET /_dev/health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string close = "Connection: close\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"two different Content-Length headers: refused, and the body is never read as a request",
         head("POST /_dev/health HTTP/1.1", backend,
              "Content-Length: " + std::to_string(smuggled.size()) + "\r\nContent-Length: 0\r\n") +
             smuggled,
         {400}},
        {"two different values in one Content-Length header",
         head("POST /_dev/health HTTP/1.1", backend, "Content-Length: 0, " + std::to_string(smuggled.size()) + "\r\n") +
             smuggled,
         {400}},
        {"the same Content-Length twice is one",
         head("POST /_dev/health HTTP/1.1", backend, "Content-Length: 2\r\nContent-Length: 2\r\n" + close) + "{}",
         {200}},
        {"blank lines before the request line are ignored",
         "\r\n\r\n\n" + head("GET /_dev/health HTTP/1.1", backend, close), {200}},
        {"a blank line after a body, before the next request",
         head("POST /_dev/health HTTP/1.1", backend, "Content-Length: 2\r\n") + "{}\r\n" +
             head("GET /_dev/health HTTP/1.1", backend, close),
         {200, 200}},
        {"chunked applied twice", head("POST /_dev/health HTTP/1.1", backend,
                                       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
         {400}},
        {"bare LF line ends alone: refused at once, not left waiting for a CRLF that never comes",
         "GET /_dev/health HTTP/1.1\nHost: x\n\n", {400}},
        {"a bare LF in a chunk extension",
         head("POST /_dev/health HTTP/1.1", backend, "Transfer-Encoding: chunked\r\n" + close) + "2;a=b\nc\r\n{}\r\n0\r\n\r\n",
         {400}},
        {"a bare CR in a trailer field",
         head("POST /_dev/health HTTP/1.1", backend, "Transfer-Encoding: chunked\r\n" + close) + "2\r\n{}\r\n0\r\nX-T: a\rb\r\n\r\n",
         {400}},
    };
    for (const Case& c : cases) {
        RawTls tls(backend.port());
        ASSERT_TRUE(tls.ok()) << c.name;
        ASSERT_TRUE(tls.send(c.bytes)) << c.name;
        EXPECT_EQ(statuses_of(tls.read_until_closed()), c.statuses) << c.name;
    }
}

// Chunks of one byte, each with an extension of 1,000 bytes: the extensions count towards the body
// bound, so the server refuses the body (413) once they pass 8 MiB, long before the 32 MiB the
// client would send.
TEST(DevBackendFraming, ChunkExtensionsCountTowardsTheBodyBound) {
    DevBackend backend;
    RawTls c(backend.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(head("POST /_dev/health HTTP/1.1", backend, "Transfer-Encoding: chunked\r\n")));
    std::string chunks;
    for (int i = 0; i < 64; ++i) chunks += "1;e=" + std::string(1000, 'x') + "\r\n.\r\n";
    long long sent = 0;
    while (sent < 32LL * 1024 * 1024 && !c.readable() && c.send(chunks)) sent += static_cast<long long>(chunks.size());
    std::string reply = c.read_until_closed();
    EXPECT_EQ(RawTls::status_of(reply), 413) << "after " << sent << " bytes: " << reply.substr(0, 200);
    EXPECT_LT(sent, 24LL * 1024 * 1024) << "the server read every extension";
}

// The request time runs from a connection's first byte, TLS records included: a record sent a byte
// at a time for longer than the request time (3 s here) is cut off before it is complete, while the
// same record sent in ten pieces within it is answered.
TEST(DevBackendFraming, TheRequestTimeCountsTlsRecordsFromTheFirstByte) {
    DevBackendOptions options;
    options.extra_args = {"--request-time-ms", "3000"};
    DevBackend backend(options);
    // The request as one TLS record, made by the connection's own session and sent over its socket
    // by hand, `pieces` bytes at a time `gap` apart, until the server ends the connection or answers.
    struct Sent {
        std::size_t record = 0, sent = 0;
        std::string reply;
        double took = 0;
    };
    auto dribble = [&](std::size_t piece, std::chrono::milliseconds gap) {
        Sent out;
        RawTls c(backend.port());
        if (!c.ok()) return out;
        auto start = Clock::now();
        BIO* record = BIO_new(BIO_s_mem());
        SSL_set0_wbio(c.ssl(), record);  // the session keeps its own reference to the socket for reading
        const std::string request = "GET /_dev/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        SSL_write(c.ssl(), request.data(), static_cast<int>(request.size()));
        char* bytes = nullptr;
        out.record = static_cast<std::size_t>(BIO_get_mem_data(record, &bytes));
        while (out.sent < out.record && !c.readable()) {
            std::size_t n = std::min(piece, out.record - out.sent);
            if (::send(c.fd(), bytes + out.sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            out.sent += n;
            if (out.sent < out.record) std::this_thread::sleep_for(gap);
        }
        out.reply = c.read_until_closed(10s);
        out.took = seconds_since(start);
        return out;
    };
    Sent slow = dribble(1, 100ms);  // would take about 8 s
    EXPECT_LT(slow.sent, slow.record) << "the server waited for the whole record";
    EXPECT_EQ(RawTls::status_of(slow.reply), 0) << "no request arrived, so none is answered";
    EXPECT_GT(slow.took, 2.5);
    EXPECT_LT(slow.took, 7.0);
    Sent within = dribble((slow.record + 9) / 10, 50ms);
    EXPECT_EQ(within.sent, within.record);
    EXPECT_EQ(RawTls::status_of(within.reply), 200) << within.reply.substr(0, 200);
}

}  // namespace
}  // namespace tarnwick::testing
