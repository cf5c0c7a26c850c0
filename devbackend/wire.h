#pragma once
// The local backend's HTTPS connections: one event thread accepts every connection, does its TLS
// handshake and reads its requests without blocking, and hands a worker only a request read whole.
// An idle or slow client therefore costs a descriptor, never a worker, and every request is bounded
// in its header bytes, its body bytes (however framed: Content-Length or chunked) and the time its
// client takes to send it.
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devbackend/core.h"

namespace tarnwick::devbackend {

struct WireLimits {
    std::size_t head_max = 64 * 1024;        // request line and headers together (else 431)
    std::size_t target_max = 8192;           // the request target (else 414)
    std::size_t body_max = 8 * 1024 * 1024;  // the body after de-chunking (else 413)
    // From a request's first byte (a new connection's first TLS byte) to its last; a client slower
    // than this is cut off (408 when a reply can still go out).
    std::chrono::milliseconds request_time{10000};
    std::chrono::milliseconds keep_alive{5000};  // an idle connection is closed after this
    std::chrono::milliseconds write_time{30000};  // for writing one reply
    std::size_t workers = 32;
};

// One request read whole.
struct WireRequest {
    std::string target;   // as sent, path and query
    HttpRequest request;  // method, decoded path, query by name, lower-case headers, body
    int fd = -1;          // the connection's socket: a fault may shut it down instead of answering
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
