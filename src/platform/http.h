#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace tarnwick::platform {

// Header lists keep the order and spelling the peer used; names are looked up without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// Seconds; none means no limit for that phase. `read` and `write` are measured between bytes, so a
// reply that keeps trickling never times out on `read`: the request's `total_s` covers that.
struct HttpTimeouts {
    std::optional<double> connect, read, write, pool;
};

// One exchange: no redirects are followed here (the client above decides).
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;  // sent for every method but GET and HEAD when non-empty, or for POST always
    HttpTimeouts timeouts;
    std::optional<std::size_t> max_response_bytes;  // body bytes above this end the exchange
    // Seconds the whole exchange may take, connection to last reply byte; past it the exchange ends
    // with the time-out of the phase it was in. None: no overall limit.
    std::optional<double> total_s;
    // Monotonic end until which a re-sending layer may send a POST once more; the transport ignores it.
    std::optional<MonoTime> resend_until;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;
};

// Why an exchange failed. The connection-class kinds are the ones a read-only request may be re-sent
// after; a time-out is never one of them.
enum class HttpErrorKind {
    connect,          // could not connect (refused, name resolution, TLS handshake)
    read,             // the connection failed while reading (reset)
    write,            // the connection failed while writing
    close,            // the connection failed while closing
    remote_protocol,  // the server broke the protocol (closed without a reply, malformed reply)
    local_protocol,   // this side broke the protocol
    connect_timeout,
    read_timeout,
    write_timeout,
    pool_timeout,
    too_large,  // the reply passed max_response_bytes
    other,
};

// The message is a fixed lower-case name of the kind, never peer text.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(HttpErrorKind kind);
    HttpErrorKind kind() const noexcept { return kind_; }
    bool is_timeout() const noexcept;
    bool is_connection_class() const noexcept;

private:
    HttpErrorKind kind_;
};
std::string_view http_error_name(HttpErrorKind kind);

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends one request and returns the reply of any status; throws HttpError.
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// How one pooled client connects. Defaults: no proxy and no certificate settings from the environment.
struct HttpTransportOptions {
    std::size_t max_idle_connections = 5;
    double keepalive_s = 300;
    bool proxy_from_env = false;         // honour http_proxy / https_proxy / no_proxy
    std::optional<std::string> ca_file;  // certificate authorities besides the system's default
    std::optional<std::string> ca_dir;
    // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" mappings (developer runs against the local backend).
    std::vector<std::string> connect_to;
};

// libcurl with OpenSSL, HTTP/1.1, connection reuse across threads (src/platform/linux/http_curl.cpp).
// Process-wide objects of libcurl are initialised once and never torn down.
std::unique_ptr<HttpTransport> make_curl_transport(const HttpTransportOptions& options);

// Absolute http(s) addresses, parsed and resolved through libcurl's URL parser.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case
    int port = 0;        // the scheme's default when none is written
    std::string path;    // "/" when empty
    std::string query;   // without "?"
};
std::optional<UrlParts> parse_url(std::string_view url);
// `reference` (absolute or relative) resolved against `base`; none when either is unusable.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// A transport that answers from a test's handler and records every request.
class FakeHttpTransport : public HttpTransport {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    explicit FakeHttpTransport(Handler handler = {});
    HttpResponse send(const HttpRequest& request) override;
    void set_handler(Handler handler);
    std::vector<HttpRequest> requests() const;
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<HttpRequest> requests_;
};

}  // namespace tarnwick::platform
