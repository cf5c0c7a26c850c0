#include "support/backend_session.h"

#include <fstream>
#include <sstream>

#include "backend/http_client.h"
#include "foundation/digest.h"
#include "base/json.h"
#include "platform/http.h"

namespace tarnwick::testing {

using base::json::Json;

backend::ClientFactory backend_client_factory(const BackendAddress& address, double timeout_s) {
    platform::HttpTransportOptions options;
    options.ca_file = address.ca_file;
    options.connect_to = {address.host + ":443:127.0.0.1:" + std::to_string(address.port)};
    std::shared_ptr<platform::HttpTransport> transport = platform::make_curl_transport(options);
    backend::HttpClientSettings settings;
    settings.timeouts = {timeout_s, timeout_s, timeout_s, timeout_s};
    auto http = std::make_shared<backend::HttpClient>(transport, settings);
    std::string url = "https://" + address.host;
    std::string key = address.anon_key;
    return [http, url, key, timeout_s] {
        return std::make_shared<backend::BackendClient>(url, key, http, "tarnwick-win/test", timeout_s);
    };
}

FileCredentialStore::FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

namespace {
Json load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = base::json::parse(ss.str());
    return j && j->is_object() ? *j : Json::object();
}
void store(const std::filesystem::path& file, const Json& j) {
    auto tmp = file;
    tmp += "." + foundation::random_hex(8) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << j.dump();
    }
    std::filesystem::rename(tmp, file);
}
std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "/" + std::string(account);
}
}  // namespace

std::optional<std::string> FileCredentialStore::read(std::string_view service, std::string_view account) {
    Json j = load(file_);
    auto it = j.find(key(service, account));
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void FileCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    Json j = load(file_);
    j[key(service, account)] = std::string(secret);
    store(file_, j);
}

void FileCredentialStore::remove(std::string_view service, std::string_view account) {
    Json j = load(file_);
    j.erase(key(service, account));
    store(file_, j);
}

backend::SessionSettings session_settings(const BackendAddress& address, const std::filesystem::path& state_dir,
                                          std::shared_ptr<platform::CredentialStore> store, double timeout_s) {
    backend::SessionSettings s;
    s.client_factory = backend_client_factory(address, timeout_s);
    s.store_factory = [store] { return store; };
    s.state_store = std::make_shared<backend::AuthStateStore>(state_dir);
    s.project_id = address.project_id;
    s.profile_sha256 = std::string(64, 'a');
    return s;
}

}  // namespace tarnwick::testing
