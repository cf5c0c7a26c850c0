/*
 * Runs a cpp-httplib server on a thread of its own, with one lambda serving five HTTP methods on
 * every path. Each request is copied into a LoopbackRequest, recorded, then passed to the test's
 * handler, whose reply is copied back. The record is shared by the server's threads and the test,
 * so both sides take mutex_.
 */
#include "support/loopback_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "devbackend/tls.h"
#include "foundation/threads.h"
#include "platform/http.h"

namespace tarnwick::testing {

struct LoopbackServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

std::string LoopbackRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (platform::iequals(k, name)) return v;
    return {};
}

LoopbackServer::LoopbackServer(bool tls, Handler handler)
    : tls_(tls), handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
    if (tls) {
        auto files = devbackend::ensure_tls_files(dir_.path(), "localhost");
        impl_->server = std::make_unique<httplib::SSLServer>(files.server_cert.c_str(), files.server_key.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        LoopbackRequest r;
        r.method = req.method;
        r.target = req.target;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = req.body;
        {
            // The lock covers only the recording: the handler runs without it, so it may call
            // received() and finds its own request there.
            std::lock_guard lock(mutex_);
            received_.push_back(r);
        }
        LoopbackReply reply = handler_(r);
        res.status = reply.status;
        std::string type = "application/json";  // unless the reply names its own
        for (const auto& [k, v] : reply.headers) {
            if (platform::iequals(k, "Content-Type"))
                type = v;
            else
                res.set_header(k, v);
        }
        res.set_content(reply.body, type);
    };
    impl_->server->Get(".*", serve);
    impl_->server->Post(".*", serve);
    impl_->server->Put(".*", serve);
    impl_->server->Patch(".*", serve);
    impl_->server->Delete(".*", serve);
    // Binding before the thread starts fixes the port that url() reports.
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: no port");
    // The wait that follows keeps a short test's stop() from coming before the listen loop has
    // begun.
    impl_->thread = foundation::start_thread("loopback-listen", [this] { impl_->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackServer::~LoopbackServer() {
    impl_->server->stop();
    // The thread uses this object, so it must have ended before the members are destroyed.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackServer::url(const std::string& target) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + target;
}

std::filesystem::path LoopbackServer::ca_file() const { return dir_.path() / "ca.pem"; }

std::vector<LoopbackRequest> LoopbackServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

}  // namespace tarnwick::testing
