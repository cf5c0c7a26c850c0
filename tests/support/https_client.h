#pragma once
// A small HTTPS client for tests (libcurl): one kept-alive connection, a trusted CA file, and the
// profile's host mapped onto the loopback port (the way the product reaches the local backend).
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct HttpResult {
    long status = 0;      // 0 when no reply arrived
    int transport = 0;    // libcurl's result code (0 = a reply arrived)
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    nlohmann::json json() const;  // the body as JSON (null when it is not JSON)
    std::string header(const std::string& lower_name) const;
};

class HttpsClient {
public:
    // `host` is the name in the address (the certificate's name), `port` the loopback port.
    HttpsClient(std::string host, int port, std::string ca_file);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // `target` is the path with its query ("/rest/v1/words?select=*"). Headers as "Name: value".
    HttpResult request(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::vector<std::string>& headers = {}, long timeout_ms = 15000);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes a query value.
std::string url_encode(const std::string& value);

}  // namespace tarnwick::testing
