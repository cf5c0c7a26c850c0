// The shared and the Edge client against a peer of the test's own on loopback that never stops
// answering: a body without end and a reply that trickles a byte at a time. Each request ends with
// the transport's own code within its bounds, and a call's slot is free again soon after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/supa.h"
#include "platform/http.h"
#include "support/eventually.h"
#include "support/scripted_peer.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using platform::HttpError;
using platform::HttpErrorKind;
using testing::PeerAnswer;
using testing::PeerStep;
using testing::ScriptedPeer;

constexpr std::size_t CHUNK = 64 * 1024;

// A chunked JSON body of blanks that goes on for 64 MiB (so a client without a bound ends too).
PeerAnswer endless(int, const std::string&) {
    PeerAnswer a;
    a.steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"});
    const std::string framed = "10000\r\n" + std::string(CHUNK, ' ') + "\r\n";
    a.more = [framed](int i) -> std::optional<PeerStep> {
        if (i == 1024) return PeerStep{0ms, "0\r\n\r\n"};
        if (i > 1024) return std::nullopt;
        return PeerStep{0ms, framed};
    };
    a.close = true;
    return a;
}

// "{}" and 62 blanks, one byte every 300 ms: 19 s for the whole reply, never 1 s without a byte.
PeerAnswer trickle(int, const std::string&) {
    PeerAnswer a;
    a.steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{}"});
    a.more = [](int i) -> std::optional<PeerStep> {
        if (i >= 62) return std::nullopt;
        return PeerStep{300ms, " "};
    };
    return a;
}

std::shared_ptr<platform::HttpTransport> curl() {
    return std::shared_ptr<platform::HttpTransport>(platform::make_curl_transport({}));
}

HttpErrorKind failure_of(platform::HttpRequest request) {
    try {
        supa::shared_http_client()->send(std::move(request));
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the reply was taken whole";
    return HttpErrorKind::other;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SharedClientBounds, AnEndlessBodyStopsAtTheReplyBound) {
    supa::set_shared_transport(curl());
    ScriptedPeer peer(endless);
    platform::HttpRequest request;
    request.url = peer.url("/rest/v1/words?select=word_id");
    request.max_response_bytes = postgrest::REPLY_MAX;
    EXPECT_EQ(failure_of(request), HttpErrorKind::too_large);
    ASSERT_TRUE(testing::eventually([&] { return peer.client_left(); }));
    // What the peer got out before the client hung up: the bound and what the sockets buffer.
    EXPECT_LT(peer.bytes_sent(), static_cast<long long>(postgrest::REPLY_MAX + 16 * CHUNK * 16));
}

TEST(SharedClientBounds, ATricklingReplyEndsAtItsOverallLimit) {
    supa::set_shared_transport(curl());
    ScriptedPeer peer(trickle);
    platform::HttpRequest request;
    request.url = peer.url("/rest/v1/words?select=word_id");
    request.timeouts = {1.0, 1.0, 1.0, 1.0};  // connect, read, write, pool: 3 s for the exchange
    request.max_response_bytes = 4096;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(request), HttpErrorKind::read_timeout);
    EXPECT_GE(seconds_since(start), 2.9);
    EXPECT_LT(seconds_since(start), 12.0) << "the reply was read as long as it trickled";
}

// A dictionary procedure and an Edge call, each trickled by a peer of its own and made at the same
// time: the callers give up at their deadlines as ever, both slots stay held while the runs go on,
// and the runs end at their requests' overall limits, so the slots come back.
TEST(SharedClientBounds, TricklingCallsFreeTheirSlots) {
    supa::set_shared_transport(curl());
    set_edge_transport(curl());
    ScriptedPeer rpc_peer(trickle), edge_peer(trickle);
    auth_runtime().invalidate();
    auto client = std::make_shared<BackendClient>(rpc_peer.url(""), "anon-key", supa::shared_http_client(),
                                                  "tarnwick-win/0.2.0");
    client->set_access_token("user-token");
    ContextPtr ctx = auth_runtime().establish("u", client, "ui");
    auto start = std::chrono::steady_clock::now();

    // The most slots seen held at once while the calls run: both, since each run outlives its
    // caller's deadline by its request's overall limit.
    std::atomic<bool> calls_done{false};
    std::atomic<long long> peak{0};
    std::thread sampler([&] {
        while (!calls_done) {
            long long now = CALLS.stats()["inflight"].get<long long>();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(5ms);
        }
    });
    Json rpc_result, edge_result;
    std::thread rpc_call([&] {
        rpc_result = CALLS.call([] { return supa::rpc_bounded("dict_lookup", Json::object(), 1, postgrest::ReplyBound(postgrest::REPLY_MAX), /*idempotent=*/true); },
                                ctx, Deadline::after(1), 1, Json::array({"rpc", "trickle"}));
    });
    std::thread edge_call([&] {
        JsonRequest edge;
        edge.url = edge_peer.url("/functions/v1/embed-title");
        edge.ctx = ctx;
        edge.deadline = Deadline::after(1);
        edge.phase_timeout = 1;
        edge.authenticated = false;
        edge_result = request_json(edge);
    });
    rpc_call.join();
    edge_call.join();
    EXPECT_EQ(rpc_result["reason"], "caller_timeout");
    EXPECT_EQ(edge_result["reason"], "caller_timeout");
    EXPECT_TRUE(testing::eventually([] { return CALLS.stats()["inflight"] == 0; }, 10s))
        << "a trickling call kept its slot";
    calls_done = true;
    sampler.join();
    EXPECT_EQ(peak, 2) << "both runs were never held at once";
    EXPECT_LT(seconds_since(start), 12.0);
    auth_runtime().invalidate();
}

}  // namespace
}  // namespace tarnwick::backend
