#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace tarnwick::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init() {
    // libcurl's global state is made once and never torn down: detached call threads may still run
    // exchanges while the process exits.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim_ascii(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw HttpError(HttpErrorKind::local_protocol);
    (void)list.release();
    list.reset(next);
}

// One easy handle in its own multi handle. The multi handle owns the connection cache, so a slot
// taken again from the pool reuses its kept-alive connection.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_socket_t kept = CURL_SOCKET_BAD;  // the kept-alive connection's socket after a finished exchange
    Slot() {
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            throw HttpError(HttpErrorKind::other);
        }
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    // An idle HTTP/1.1 connection has nothing to read: anything there (the server's TLS close alert,
    // its end of stream, a reset) means the server has ended it, and a request sent on it would fail
    // without a reply. libcurl takes a pending TLS alert for a live connection, so it is asked here.
    bool ended_by_peer() const {
        if (kept == CURL_SOCKET_BAD) return false;
        pollfd p{kept, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    ~Slot() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// What the callbacks of one exchange share with its loop.
struct Exchange {
    const HttpRequest* request = nullptr;
    std::size_t sent = 0;
    HttpResponse response;
    bool over_cap = false;
    bool connected = false;     // a connection is ready and the request is about to go out
    int prereq_calls = 0;
    bool resend_refused = false;  // libcurl wanted to send the request a second time
    bool request_sent = false;  // every byte of the request was handed over (read phase)
    SteadyClock::time_point last_activity{};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    const auto& cap = ex->request->max_response_bytes;
    if (cap && ex->response.body.size() + n > *cap) {
        ex->over_cap = true;
        return 0;  // ends the exchange with CURLE_WRITE_ERROR
    }
    ex->response.body.append(data, n);
    ex->last_activity = SteadyClock::now();
    ex->request_sent = true;
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    ex->last_activity = SteadyClock::now();
    ex->request_sent = true;
    if (line.substr(0, 5) == "HTTP/") {
        ex->response.headers.clear();  // a new status line (after "100 Continue" or similar)
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    ex->response.headers.emplace_back(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
    return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string& body = ex->request->body;
    std::size_t n = std::min(size * count, body.size() - ex->sent);
    std::memcpy(buffer, body.data() + ex->sent, n);
    ex->sent += n;
    ex->last_activity = SteadyClock::now();
    if (ex->sent == body.size()) ex->request_sent = true;
    return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* ex = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > ex->request->body.size())
        return CURL_SEEKFUNC_CANTSEEK;
    ex->sent = static_cast<std::size_t>(offset);
    ex->request_sent = false;
    return CURL_SEEKFUNC_OK;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(user);
    // libcurl re-sends a request on its own when a reused connection dies before any reply byte.
    // Whether a request may go out twice is the caller's rule (a write must not), so the second
    // attempt is refused here and reported as the connection failure it is.
    if (++ex->prereq_calls > 1) {
        ex->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ex->connected = true;
    ex->sent = 0;
    ex->request_sent = ex->request->body.empty();
    ex->last_activity = SteadyClock::now();
    return CURL_PREREQFUNC_OK;
}

long millis(std::optional<double> seconds, long fallback) {
    if (!seconds) return fallback;
    return std::max(1L, static_cast<long>(std::ceil(*seconds * 1000.0)));
}

// The time-out of the phase the exchange is in.
HttpErrorKind timeout_kind(const Exchange& ex) {
    if (!ex.connected) return HttpErrorKind::connect_timeout;
    return ex.request_sent ? HttpErrorKind::read_timeout : HttpErrorKind::write_timeout;
}

HttpErrorKind map_result(CURLcode code, const Exchange& ex) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return timeout_kind(ex);
        case CURLE_SEND_ERROR:
            return HttpErrorKind::write;
        case CURLE_RECV_ERROR:
            return HttpErrorKind::read;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return HttpErrorKind::remote_protocol;
        case CURLE_WRITE_ERROR:
            return ex.over_cap ? HttpErrorKind::too_large : HttpErrorKind::other;
        case CURLE_ABORTED_BY_CALLBACK:
            return ex.resend_refused ? HttpErrorKind::read : HttpErrorKind::other;
        default:
            return HttpErrorKind::other;
    }
}

class CurlTransport final : public HttpTransport {
public:
    explicit CurlTransport(HttpTransportOptions options) : options_(std::move(options)) { global_init(); }

    ~CurlTransport() override {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }

    HttpResponse send(const HttpRequest& request) override {
        std::unique_ptr<Slot> slot = acquire();
        try {
            HttpResponse response = exchange(*slot, request);
            release(std::move(slot));
            return response;
        } catch (...) {
            release(std::move(slot));
            throw;
        }
    }

private:
    // An idle slot whose connection is still open, else a new one; a slot whose connection the
    // server ended is dropped with it (its multi handle closes the socket).
    std::unique_ptr<Slot> acquire() {
        for (;;) {
            std::unique_ptr<Slot> slot;
            {
                std::lock_guard lock(mutex_);
                if (idle_.empty()) break;
                slot = std::move(idle_.back());
                idle_.pop_back();
            }
            if (!slot->ended_by_peer()) return slot;
        }
        return std::make_unique<Slot>();
    }

    void release(std::unique_ptr<Slot> slot) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < options_.max_idle_connections) idle_.push_back(std::move(slot));
    }

    HttpResponse exchange(Slot& slot, const HttpRequest& request) {
        CURL* e = slot.easy;
        slot.kept = CURL_SOCKET_BAD;
        curl_easy_reset(e);
        Exchange ex;
        ex.request = &request;

        Slist headers;
        bool has_expect = false;
        for (const auto& [name, value] : request.headers) {
            if (iequals(name, "Expect")) has_expect = true;
            slist_add(headers, value.empty() ? name + ";" : name + ": " + value);
        }
        if (!has_expect) slist_add(headers, "Expect:");
        Slist connect_to;
        for (const auto& entry : options_.connect_to) slist_add(connect_to, entry);

        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.keepalive_s));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(request.timeouts.connect, 300'000L));
        if (!options_.proxy_from_env) curl_easy_setopt(e, CURLOPT_PROXY, "");
        if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
        if (options_.ca_dir) curl_easy_setopt(e, CURLOPT_CAPATH, options_.ca_dir->c_str());
        if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);

        const std::string& method = request.method;
        bool with_body = method == "POST" || (!request.body.empty() && method != "GET" && method != "HEAD");
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (with_body) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, &ex);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        const auto started = SteadyClock::now();
        std::optional<SteadyClock::time_point> overall;
        if (request.total_s)
            overall = started + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*request.total_s));

        if (curl_multi_add_handle(slot.multi, e) != CURLM_OK) throw HttpError(HttpErrorKind::other);
        std::optional<HttpErrorKind> stalled;
        std::optional<CURLcode> result;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
                stalled = HttpErrorKind::other;
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
            }
            if (result) break;
            // The read and write time-outs count from the last byte that moved, so they are ours to
            // watch; libcurl's own connect time-out covers the connection and the TLS handshake.
            auto now = SteadyClock::now();
            std::optional<SteadyClock::time_point> limit;
            if (ex.connected) {
                auto phase = ex.request_sent ? request.timeouts.read : request.timeouts.write;
                if (phase)
                    limit = ex.last_activity + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(*phase));
            }
            if (limit && now >= *limit) {
                stalled = timeout_kind(ex);
                break;
            }
            // The overall limit: a peer that trickles a byte now and then never trips the phase
            // time-outs, so the whole exchange has an end of its own.
            if (overall && now >= *overall) {
                stalled = timeout_kind(ex);
                break;
            }
            if (overall && (!limit || *overall < *limit)) limit = overall;
            int wait_ms = 1000;
            if (limit) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now).count() + 1;
                wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
            }
            curl_multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
        }
        // Read while the handle is still in its multi handle, whose cache holds the kept connection.
        if (!stalled && *result == CURLE_OK) curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &slot.kept);
        // Removing a handle in the middle of a transfer closes that connection; a finished one keeps it.
        curl_multi_remove_handle(slot.multi, e);
        if (stalled) throw HttpError(*stalled);
        if (*result != CURLE_OK) throw HttpError(map_result(*result, ex));
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        ex.response.status = static_cast<int>(status);
        return std::move(ex.response);
    }

    HttpTransportOptions options_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> idle_;
};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

Url parse_http(std::string_view url) {
    global_init();
    Url u(curl_url());
    if (!u) return nullptr;
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) return nullptr;
    return u;
}

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport(const HttpTransportOptions& options) {
    return std::make_unique<CurlTransport>(options);
}

std::optional<UrlParts> parse_url(std::string_view url) {
    Url u = parse_http(url);
    if (!u) return std::nullopt;
    UrlParts parts;
    parts.scheme = lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    parts.host = lower(*host);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return std::nullopt;
    try {
        parts.port = std::stoi(*port);
    } catch (...) {
        return std::nullopt;
    }
    auto path = url_part(u.get(), CURLUPART_PATH);
    parts.path = (path && !path->empty()) ? std::move(*path) : std::string(1, '/');
    parts.query = url_part(u.get(), CURLUPART_QUERY).value_or("");
    return parts;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    Url u = parse_http(base);
    if (!u) return std::nullopt;
    std::string ref(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) return std::nullopt;
    return url_part(u.get(), CURLUPART_URL);
}

}  // namespace tarnwick::platform
