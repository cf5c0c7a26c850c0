/*
 * Puts policy around a plain HTTP transport: default limits, redirect handling and one repeat
 * after a connection failure. The client completes a request from its settings, hands it to the
 * transport and follows redirects itself, changing the request from hop to hop. The repeat is a
 * transport that wraps another one, so it works below the redirect loop and sees each hop as a
 * separate request. Clients are built on first use from options read from the environment, and an
 * installed factory takes precedence over curl.
 */
#include "backend/http_client.h"

#include <algorithm>
#include <mutex>

#include "backend/service_contract.h"
#include "foundation/build_info.h"
#include "foundation/digest.h"
#include "foundation/log.h"

namespace tarnwick::backend {
namespace {

using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResponse;

// A change of scheme or port alone already makes another origin, even on the same host.
bool same_origin(const platform::UrlParts& a, const platform::UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

void fill(std::optional<double>& slot, const std::optional<double>& fallback) {
    if (!slot) slot = fallback;
}

// Removes every header of that name, whatever its letter case, so a duplicate cannot stay behind.
void erase_header(platform::HttpHeaders& headers, std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return platform::iequals(h.first, name); }),
                  headers.end());
}

// Allocated once and never freed, so the mutex stays usable while other static objects are being
// destroyed at exit; the factory slot below works the same way.
std::mutex& factory_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
TransportFactory& factory_slot() {
    static auto* f = new TransportFactory;
    return *f;
}

// Has no effect in a packaged program or without developer mode. A developer CA file replaces both
// a CA file and a CA directory set earlier, so this must run after the other CA settings.
void add_developer_mapping(platform::HttpTransportOptions& options, const platform::Env& env, bool packaged) {
    if (packaged || env.get("QZ_DEVELOPER_MODE").value_or("") != "1") return;
    if (auto connect_to = env.get(DEV_CONNECT_TO); connect_to && !connect_to->empty())
        options.connect_to.push_back(*connect_to);
    if (auto ca = env.get(DEV_CA_FILE); ca && !ca->empty()) {
        options.ca_file = *ca;
        options.ca_dir.reset();
    }
}

}  // namespace

// The sum of the three phases, without the wait for a pooled connection: connect 5, write 10 and
// read 15 give 30 s. One missing phase means no overall limit.
std::optional<double> overall_limit(const platform::HttpTimeouts& timeouts) {
    if (!timeouts.connect || !timeouts.write || !timeouts.read) return std::nullopt;
    return *timeouts.connect + *timeouts.write + *timeouts.read;
}

HttpClient::HttpClient(std::shared_ptr<platform::HttpTransport> transport, HttpClientSettings settings)
    : transport_(std::move(transport)), settings_(std::move(settings)) {}

// Takes the request by value because the redirect loop rewrites its URL, method, headers and body.
// Values set by the caller win over the settings.
HttpResponse HttpClient::send(HttpRequest request) {
    // Bodies may carry a password or a token: overwritten before their memory is given back.
    struct WipeBody {
        std::string& body;
        ~WipeBody() { foundation::wipe(body); }
    } wipe_body{request.body};
    fill(request.timeouts.connect, settings_.timeouts.connect);
    fill(request.timeouts.read, settings_.timeouts.read);
    fill(request.timeouts.write, settings_.timeouts.write);
    fill(request.timeouts.pool, settings_.timeouts.pool);
    if (!request.max_response_bytes) request.max_response_bytes = settings_.max_response_bytes;
    // A request without a size limit from either source is refused before anything is sent.
    if (!request.max_response_bytes) throw HttpError(HttpErrorKind::local_protocol);
    if (!request.total_s) request.total_s = overall_limit(request.timeouts);
    // With max_redirects 2, the hops numbered 0 and 1 are followed and a third redirect throws,
    // after three requests in all. The limits in the request are not reduced between hops, so
    // total_s applies to each hop, not to the chain.
    for (int hops = 0;; ++hops) {
        HttpResponse response = transport_->send(request);
        // The hook sees each response, including redirects that are then followed or refused.
        if (settings_.hook) settings_.hook(request, response);
        int s = response.status;
        bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        auto location = platform::header_value(response.headers, "Location");
        if (!settings_.follow_redirects || !redirect || !location) return response;
        if (hops >= settings_.max_redirects) throw HttpError(HttpErrorKind::other);
        auto next = platform::resolve_url(request.url, *location);
        auto from = platform::parse_url(request.url);
        auto to = next ? platform::parse_url(*next) : std::nullopt;
        if (!next || !from || !to) throw HttpError(HttpErrorKind::remote_protocol);
        // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. 307
        // and 308 keep method and body, which is why the body test below matters for them.
        bool to_get = (s == 303 && request.method != "HEAD") || ((s == 301 || s == 302) && request.method == "POST");
        bool cross_origin = !same_origin(*from, *to);
        // A body may hold a password or a refresh token: it never follows a hop to another origin, and
        // nothing follows a hop from https down to http. Refused like a reply the client cannot use,
        // above the re-sending layer, so it is never sent again.
        if ((cross_origin && !to_get && !request.body.empty()) || (from->scheme == "https" && to->scheme != "https"))
            throw HttpError(HttpErrorKind::remote_protocol);
        // The key and the bearer token belong to the first origin. Once erased they stay gone,
        // even if a later hop leads back there.
        if (cross_origin) {
            erase_header(request.headers, contract::HEADER_APIKEY);
            erase_header(request.headers, contract::HEADER_AUTHORIZATION);
        }
        // The headers describing the body must go with it. The resend marker is dropped too, as
        // the request is no longer a POST.
        if (to_get) {
            request.method = "GET";
            foundation::wipe(request.body);
            erase_header(request.headers, "Content-Type");
            erase_header(request.headers, "Content-Length");
            request.resend_until.reset();
        }
        request.url = *next;
    }
}

RetryReadTransport::RetryReadTransport(std::shared_ptr<platform::HttpTransport> inner, platform::Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

// Repeats at most once, and only after a connection-class error. GET and HEAD qualify by method, a
// POST only if its caller set resend_until; an error of the second attempt goes to the caller.
HttpResponse RetryReadTransport::send(const HttpRequest& request) {
    try {
        return inner_->send(request);
    } catch (const HttpError& first) {
        bool read_method = request.method == "GET" || request.method == "HEAD";
        std::optional<platform::MonoTime> marker;
        if (request.method == "POST") marker = request.resend_until;
        if ((!read_method && !marker) || !first.is_connection_class()) throw;
        HttpRequest again = request;
        if (marker) {
            double left = platform::seconds_between(clock_.monotonic(), *marker);
            if (left <= 0) throw;
            // Each limit is cut to the time left before the marker, and an unset one gets that
            // value. With 4 s left, connect 5 becomes 4, read 3 stays 3 and a missing total
            // becomes 4.
            for (auto* t : {&again.timeouts.connect, &again.timeouts.read, &again.timeouts.write, &again.timeouts.pool,
                            &again.total_s})
                *t = t->has_value() ? std::min(**t, left) : left;
        }
        foundation::log::caught("supa.http.read_retry", first);
        return inner_->send(again);
    }
}

platform::HttpTransportOptions shared_transport_options(const platform::Env& env, bool packaged) {
    platform::HttpTransportOptions options;
    options.max_idle_connections = 5;
    options.keepalive_s = 300;
    options.proxy_from_env = true;
    if (auto f = env.get("SSL_CERT_FILE"); f && !f->empty()) options.ca_file = *f;
    if (auto d = env.get("SSL_CERT_DIR"); d && !d->empty()) options.ca_dir = *d;
    add_developer_mapping(options, env, packaged);
    return options;
}

platform::HttpTransportOptions edge_transport_options(const platform::Env& env, bool packaged) {
    platform::HttpTransportOptions options;
    options.max_idle_connections = 8;
    options.keepalive_s = 300;
    options.proxy_from_env = false;
    add_developer_mapping(options, env, packaged);
    return options;
}

// The lock is held during construction, so simultaneous first callers get the same client.
// Environment and factory are read only then; later changes do not reach an existing client.
std::shared_ptr<HttpClient> ClientSlot::get() {
    std::lock_guard lock(mutex_);
    if (!client_) {
        bool packaged = false;
        try {
            packaged = foundation::is_packaged();
        } catch (...) {
        }
        client_ = make_(make_transport(options_(platform::process_env(), packaged)));
    }
    return client_;
}

// Builds a whole new client; callers still holding the former one keep using its transport.
void ClientSlot::set_transport(std::shared_ptr<platform::HttpTransport> transport) {
    std::lock_guard lock(mutex_);
    client_ = make_(std::move(transport));
}

void set_transport_factory(TransportFactory factory) {
    std::lock_guard lock(factory_mutex());
    factory_slot() = std::move(factory);
}

std::shared_ptr<platform::HttpTransport> make_transport(const platform::HttpTransportOptions& options) {
    // The factory is copied under the lock but called outside it, so it may itself call
    // set_transport_factory without deadlock.
    TransportFactory factory;
    {
        std::lock_guard lock(factory_mutex());
        factory = factory_slot();
    }
    if (factory) return factory(options);
    return std::shared_ptr<platform::HttpTransport>(platform::make_curl_transport(options));
}

}  // namespace tarnwick::backend
