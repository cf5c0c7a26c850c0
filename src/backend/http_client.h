#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http.h"

// The two pooled HTTP clients of a process and the rules every request through them follows.
namespace tarnwick::backend {

using ResponseHook = std::function<void(const platform::HttpRequest&, const platform::HttpResponse&)>;

struct HttpClientSettings {
    platform::HttpTimeouts timeouts;  // used for every phase a request leaves unset
    // The reply size bound of every request that sets none of its own; without one, every request
    // must bring its own.
    std::optional<std::size_t> max_response_bytes;
    bool follow_redirects = false;
    int max_redirects = 20;
    ResponseHook hook;  // sees every reply, before the caller; its failures are the hook's own business
};

// The overall limit of a request that sets none: each phase may take its whole time-out (connect,
// send the body, wait for and read the reply), so the sum of the three; none when one is unlimited.
std::optional<double> overall_limit(const platform::HttpTimeouts& timeouts);

// A client over one transport. Every request carries a reply size bound and an overall limit (the
// request's own, else the client's bound and `overall_limit`); one with no bound at all is refused
// unsent (HttpErrorKind::local_protocol). Redirects, when followed, never carry "apikey" or "Authorization"
// to another origin (scheme, host and port); a hop that would carry a body to another origin, or
// that leads from https to http, fails with HttpErrorKind::remote_protocol instead of being followed.
class HttpClient {
public:
    HttpClient(std::shared_ptr<platform::HttpTransport> transport, HttpClientSettings settings);
    // Throws platform::HttpError.
    platform::HttpResponse send(platform::HttpRequest request);

private:
    std::shared_ptr<platform::HttpTransport> transport_;
    HttpClientSettings settings_;
};

// Re-sends a request once after a connection-class failure: GET and HEAD always, a POST only while
// its resend_until marker lies in the future, with every time-out cut to the time left. A time-out
// is never re-sent, so a procedure that writes goes out at most once.
class RetryReadTransport : public platform::HttpTransport {
public:
    explicit RetryReadTransport(std::shared_ptr<platform::HttpTransport> inner,
                                platform::Clock& clock = platform::system_clock());
    platform::HttpResponse send(const platform::HttpRequest& request) override;

private:
    std::shared_ptr<platform::HttpTransport> inner_;
    platform::Clock& clock_;
};

// Developer variables that reach the local backend outside the packaged program (with
// QZ_DEVELOPER_MODE "1"): a curl-style connect-to mapping and the stand-in's CA file.
inline constexpr std::string_view DEV_CONNECT_TO = "QZ_DEV_BACKEND_CONNECT_TO";
inline constexpr std::string_view DEV_CA_FILE = "QZ_DEV_BACKEND_CA_FILE";

// Transport options of the two clients. The shared client honours proxy and certificate settings
// of the environment; the Edge client takes none. Both take the developer mapping when allowed.
platform::HttpTransportOptions shared_transport_options(const platform::Env& env, bool packaged);
platform::HttpTransportOptions edge_transport_options(const platform::Env& env, bool packaged);

// One process-wide client: made on first use under its own lock from the process's environment,
// replaceable by tests, never destroyed (detached call threads use it).
class ClientSlot {
public:
    using Make = std::shared_ptr<HttpClient> (*)(std::shared_ptr<platform::HttpTransport>);
    using Options = platform::HttpTransportOptions (*)(const platform::Env&, bool packaged);
    ClientSlot(Make make, Options options) : make_(make), options_(options) {}
    std::shared_ptr<HttpClient> get();
    void set_transport(std::shared_ptr<platform::HttpTransport> transport);

private:
    Make make_;
    Options options_;
    std::mutex mutex_;
    std::shared_ptr<HttpClient> client_;
};

// Makes the transports of the process-wide clients (tests replace it before the first use).
using TransportFactory = std::function<std::shared_ptr<platform::HttpTransport>(const platform::HttpTransportOptions&)>;
void set_transport_factory(TransportFactory factory);
std::shared_ptr<platform::HttpTransport> make_transport(const platform::HttpTransportOptions& options);

}  // namespace tarnwick::backend
