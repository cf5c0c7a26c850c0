#include "support/backend_account.h"

#include "backend/http_client.h"
#include "platform/http.h"

namespace tarnwick::testing {

std::shared_ptr<platform::HttpTransport> product_transport(const DevBackend& server) {
    platform::HttpTransportOptions options;
    options.ca_file = server.ca_file().string();
    options.connect_to = {server.host() + ":443:127.0.0.1:" + std::to_string(server.port())};
    return std::shared_ptr<platform::HttpTransport>(platform::make_curl_transport(options));
}

std::shared_ptr<backend::BackendClient> product_client(const DevBackend& server, const std::string& access_token) {
    auto transport = product_transport(server);
    auto http = std::make_shared<backend::HttpClient>(transport, backend::HttpClientSettings{});
    auto client = std::make_shared<backend::BackendClient>(server.base_url(), server.anon_key(), http,
                                                           "tarnwick-win/0.2.0", 15.0);
    if (!access_token.empty()) client->set_access_token(access_token);
    return client;
}

BackendAccount::BackendAccount(DevBackend& server, const std::string& email, const std::string& password)
    : password_(password) {
    nlohmann::json session = server.sign_up_and_in(email, password);
    access_token_ = session["access_token"].get<std::string>();
    refresh_token_ = session["refresh_token"].get<std::string>();
    user_id_ = session["user"]["id"].get<std::string>();
    client_ = product_client(server, access_token_);
    activate();
}

void BackendAccount::activate() { ctx_ = backend::auth_runtime().establish(user_id_, client_, "ui"); }

BackendAccount::~BackendAccount() {
    if (backend::auth_runtime().current() == ctx_) backend::auth_runtime().invalidate();
}

}  // namespace tarnwick::testing
