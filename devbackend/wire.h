#pragma once
// The local backend's HTTPS connections: one event thread accepts every connection, does its TLS
// handshake and reads its requests without blocking; a worker gets only a request read whole, and
// writes of its reply only what the socket takes at once, the event thread the rest. An idle or slow
// client therefore costs a descriptor, never a worker, whether it is slow to send or slow to read. Every request is bounded in its head,
// its body (however framed) and the time its client takes to send it; every reply in its size and in
// the time its client may take nothing; and what all connections hold together (requests being
// read, requests at work, replies waiting) in one memory budget.
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devbackend/core.h"
#include "devbackend/request_parser.h"

namespace tarnwick::devbackend {

struct WireLimits {
    RequestBounds request;  // head 64 KiB (else 431), target 8 KiB (414), body 8 MiB (413)
    // What all connections hold together, with what the work on their requests builds
    // (devbackend/memory). Past it a new body (or a reply, or the work) gets 503 in its place; only
    // requests read whole that hold at most 64 KiB, their work and replies may use the last eighth,
    // so small requests are still answered while large ones, and what clients hold back, fill the rest.
    std::size_t memory_max = 256 * 1024 * 1024;
    std::size_t reply_max = REPLY_MAX;  // a larger reply is answered 500 in its place
    // From a request's first byte (a new connection's first TLS byte) to its last; a client slower
    // than this is cut off (408 when a reply can still go out).
    std::chrono::milliseconds request_time{10000};
    std::chrono::milliseconds keep_alive{5000};  // an idle connection is closed after this
    // The longest a reply waits for its client to take a byte; then the connection is closed.
    std::chrono::milliseconds write_time{30000};
    std::size_t workers = 32;
};

// One request read whole.
struct WireRequest {
    std::string target;   // as sent, path and query
    HttpRequest request;  // method, decoded path, query by name, lower-case headers, body
    int fd = -1;          // the connection's socket: a fault may shut it down instead of answering
    std::size_t head_cost = 0;  // what the parsed head holds (RequestParser::head_cost)
};

// The reply, or none when the handler ended the connection itself. The handler may take the
// request's parts (its body above all) rather than copy them.
using WireHandler = std::function<std::optional<HttpReply>(WireRequest&)>;

class WireServer {
public:
    // `ctx` carries the server certificate and key; the server takes it over.
    WireServer(SSL_CTX* ctx, WireLimits limits, WireHandler handler);
    ~WireServer();
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    // Binds 127.0.0.1 (0: a free port) and returns the port; throws std::runtime_error.
    int bind(int port);
    void start();
    // Stops accepting, waits for the handlers in progress and closes every connection.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::devbackend
