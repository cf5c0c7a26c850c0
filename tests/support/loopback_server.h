#pragma once
// A scripted HTTP or HTTPS server on 127.0.0.1 for tests of the client's own rules (redirects, for
// instance), in this process. The HTTPS one serves a certificate for "localhost" and 127.0.0.1
// signed by `ca_file()`.
//
//   LoopbackServer server(true, [](const LoopbackRequest& r) { return LoopbackReply{200, {}, "{}"}; });
//   transport options: ca_file = server.ca_file(); url: server.url("/rest/v1/x")
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::testing {

struct LoopbackRequest {
    std::string method;
    std::string target;  // path with its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent; names without regard to case
};

struct LoopbackReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class LoopbackServer {
public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;
    LoopbackServer(bool tls, Handler handler);  // throws std::runtime_error when it cannot listen
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // "http(s)://127.0.0.1:PORT" followed by `target`.
    std::string url(const std::string& target = "/") const;
    std::filesystem::path ca_file() const;  // only for a TLS server
    std::vector<LoopbackRequest> received() const;

private:
    struct Impl;
    TempDir dir_;
    bool tls_;
    int port_ = 0;
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<LoopbackRequest> received_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
