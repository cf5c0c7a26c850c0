#pragma once
// A signed-in account of the product's own backend client on the local backend, made the process's
// current account context for the test's lifetime:
//
//   tarnwick::testing::DevBackend backend;
//   tarnwick::testing::BackendAccount me(backend, "me@example.com");
//   auto tree = backend::supa::load_tree();   // runs as me, over HTTPS
//
// The client reaches the stand-in the way a development run does: its host mapped onto the loopback
// port, its CA trusted.
#include <memory>
#include <string>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "platform/http.h"
#include "support/devbackend_fixture.h"

namespace tarnwick::testing {

// A transport of the product's HTTP client that reaches the local backend (for the Edge client too).
std::shared_ptr<platform::HttpTransport> product_transport(const DevBackend& server);
// The product's backend client for the local backend, bearing `access_token` when one is given.
std::shared_ptr<backend::BackendClient> product_client(const DevBackend& server, const std::string& access_token = {});

class BackendAccount {
public:
    BackendAccount(DevBackend& server, const std::string& email, const std::string& password = "correct-horse-1");
    ~BackendAccount();  // the context stops being current
    BackendAccount(const BackendAccount&) = delete;
    BackendAccount& operator=(const BackendAccount&) = delete;

    const std::string& user_id() const { return user_id_; }
    const std::string& access_token() const { return access_token_; }
    const std::string& refresh_token() const { return refresh_token_; }
    const std::string& password() const { return password_; }
    backend::BackendClient& client() { return *client_; }
    const backend::ContextPtr& context() const { return ctx_; }
    // Makes this account current again (after another account took over).
    void activate();

private:
    std::string user_id_, access_token_, refresh_token_, password_;
    std::shared_ptr<backend::BackendClient> client_;
    backend::ContextPtr ctx_;
};

}  // namespace tarnwick::testing
