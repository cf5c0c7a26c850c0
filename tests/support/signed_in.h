#pragma once
#include <memory>
#include <string>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/supa.h"

// A current account context whose client sends a user's bearer over the shared HTTP client, for
// tests whose transports are fakes.
namespace tarnwick::testing {

inline backend::ContextPtr signed_in_context(const std::string& url = "https://client-test.invalid",
                                             const std::string& user = "user-1") {
    auto client = std::make_shared<backend::BackendClient>(url, "anon-key", backend::supa::shared_http_client(),
                                                           "tarnwick-win/0.2.0");
    client->set_access_token("user-token");
    backend::auth_runtime().invalidate();
    return backend::auth_runtime().establish(user, client, "capture");
}

}  // namespace tarnwick::testing
