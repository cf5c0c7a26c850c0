#include "support/https_client.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

namespace tarnwick::testing {

nlohmann::json HttpResult::json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

std::string HttpResult::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        (*headers)[name] = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    }
    return size * n;
}

}  // namespace

struct HttpsClient::Impl {
    CURL* curl = nullptr;
    std::string host;
    int port = 0;
    std::string ca_file;
    curl_slist* connect_to = nullptr;
};

HttpsClient::HttpsClient(std::string host, int port, std::string ca_file) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw std::runtime_error("curl_easy_init failed");
    impl_->host = std::move(host);
    impl_->port = port;
    impl_->ca_file = std::move(ca_file);
    std::string mapping = impl_->host + ":443:127.0.0.1:" + std::to_string(port);
    impl_->connect_to = curl_slist_append(nullptr, mapping.c_str());
}

HttpsClient::~HttpsClient() {
    curl_slist_free_all(impl_->connect_to);
    curl_easy_cleanup(impl_->curl);
}

HttpResult HttpsClient::request(const std::string& method, const std::string& target, const std::string& body,
                                const std::vector<std::string>& headers, long timeout_ms) {
    CURL* c = impl_->curl;
    curl_easy_reset(c);
    HttpResult result;
    std::string url = "https://" + impl_->host + target;
    curl_slist* list = nullptr;
    bool has_type = false;
    for (const auto& h : headers) {
        list = curl_slist_append(list, h.c_str());
        if (h.rfind("Content-Type:", 0) == 0 || h.rfind("content-type:", 0) == 0) has_type = true;
    }
    if (!body.empty() && !has_type) list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, impl_->connect_to);
    curl_easy_setopt(c, CURLOPT_CAINFO, impl_->ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &result.headers);
    CURLcode rc = curl_easy_perform(c);
    result.transport = static_cast<int>(rc);
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    return result;
}

std::string url_encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tarnwick::testing
