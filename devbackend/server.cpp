#include "devbackend/server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "devbackend/core.h"
#include "devbackend/files.h"
#include "devbackend/tls.h"
#include "foundation/digest.h"
#include "foundation/threads.h"

namespace fd = tarnwick::foundation;

namespace tarnwick::devbackend {

namespace {

// The request log keeps the newest entries within both bounds; a body above LOGGED_BODY_MAX is left
// out (only its size is kept).
constexpr std::size_t REQUEST_LOG_MAX = 20000;
constexpr std::size_t REQUEST_LOG_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::size_t LOGGED_BODY_MAX = 64 * 1024;
// What the services are handed in place of a body nested deeper than MAX_JSON_DEPTH: a text that
// does not parse, so each refuses it the way it refuses any malformed JSON (400).
constexpr const char* TOO_DEEP_BODY = "(nested too deep)";

// Names of headers, query parameters and body members whose values the log never shows.
bool secret_name(const std::string& name) {
    std::string n = lower_ascii(name);
    return n == "apikey" || n == "cookie" || n.find("password") != std::string::npos ||
           n.find("token") != std::string::npos || n.find("secret") != std::string::npos;
}

// How the log shows a key or token: a short fingerprint, enough to tell which one was sent.
std::string fingerprint(const std::string& secret) {
    return "[redacted:" + foundation::sha256_hex(secret).substr(0, 12) + "]";
}

std::string logged_header(const std::string& name, const std::string& value) {
    if (name == "authorization") {
        if (value.size() > 7 && lower_ascii(value.substr(0, 7)) == "bearer ")
            return value.substr(0, 7) + fingerprint(trim(value.substr(7)));
        return "[redacted]";
    }
    if (name == "apikey") return fingerprint(value);
    return secret_name(name) ? "[redacted]" : value;
}

std::string logged_query(const std::string& query) {
    std::string out;
    for (const std::string& part : split(query, '&')) {
        if (!out.empty()) out += '&';
        auto eq = part.find('=');
        if (eq != std::string::npos && secret_name(part.substr(0, eq))) out += part.substr(0, eq + 1) + "[redacted]";
        else out += part;
    }
    return out;
}

// Blanks every secret member; the depth is bounded by MAX_JSON_DEPTH, checked on arrival.
void redact(OJson& j) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (secret_name(it.key())) it.value() = "[redacted]";
            else redact(it.value());
        }
    } else if (j.is_array()) {
        for (auto& e : j) redact(e);
    }
}

std::string logged_body(const std::string& body) {
    if (body.empty() || body.size() > LOGGED_BODY_MAX) return {};
    auto j = OJson::parse(body, nullptr, false);
    if (j.is_discarded()) return "[not JSON]";
    redact(j);
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// One scripted reply of a fault rule.
struct Scripted {
    std::string action = "reply";  // reply | drop | reset | commit_then_drop | commit_then_reset | stall
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
    int delay_ms = 0;
};

struct FaultRule {
    std::string method;  // empty: any
    std::string path;    // exact, or a prefix when it ends with "*"
    std::deque<Scripted> replies;
    bool forever = false;  // the last reply repeats until the rules are cleared

    bool matches(const std::string& m, const std::string& p) const {
        if (!method.empty() && method != m) return false;
        if (!path.empty() && path.back() == '*') return p.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
        return p == path;
    }
};

// The socket a request came on: the one under its TLS session. The handler runs on the thread that
// serves this connection, so the descriptor stays this connection's until the handler returns.
int request_socket(const httplib::Request& req) { return req.ssl ? SSL_get_fd(req.ssl) : -1; }

// Resets the connection a request came on (RST instead of an orderly close): a TCP socket told to
// connect to AF_UNSPEC drops its connection at once.
void reset_connection(const httplib::Request& req) {
    int fd = request_socket(req);
    if (fd < 0) return;
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
    ::shutdown(fd, SHUT_RDWR);
}

// Ends the connection a request came on without a reply: an orderly close (FIN), or with `reset`
// a TCP reset (RST).
void drop_connection(const httplib::Request& req, bool reset = false) {
    if (reset) {
        reset_connection(req);
        return;
    }
    int fd = request_socket(req);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The connections being served, each known by its TLS session from the start of its handshake until
// the session is freed. cpp-httplib frees a session before it closes the socket, so a descriptor
// found here (under the mutex) is still that connection's and may be shut down from another thread.
class Connections {
    struct Conn;

public:
    explicit Connections(SSL_CTX* ctx) {
        SSL_CTX_set_ex_data(ctx, ctx_index(), this);
        SSL_CTX_set_info_callback(ctx, on_info);
        SSL_CTX_set_msg_callback(ctx, on_msg);
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Marks a request of the connection as being handled (the connection is not idle meanwhile).
    class Busy {
    public:
        explicit Busy(const SSL* ssl) : conn_(ssl ? find(ssl) : nullptr) {
            if (conn_) ++conn_->requests;
        }
        ~Busy() {
            if (!conn_) return;
            conn_->last_ns = now_ns();
            --conn_->requests;
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Conn* conn_;
    };

    // Shuts down the connection idle longest (no request in hand and no TLS record for at least
    // `min_idle`); false when none is.
    bool end_oldest_idle(std::chrono::milliseconds min_idle) {
        std::int64_t limit = now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(min_idle).count();
        std::lock_guard lock(mutex_);
        Conn* oldest = nullptr;
        for (Conn* c : conns_)
            if (!c->ended && c->requests == 0 && c->last_ns <= limit && (!oldest || c->last_ns < oldest->last_ns))
                oldest = c;
        if (!oldest) return false;
        oldest->ended = true;
        ::shutdown(oldest->fd, SHUT_RDWR);
        return true;
    }

private:
    struct Conn {
        Connections* owner;
        int fd;
        std::atomic<int> requests{0};
        std::atomic<std::int64_t> last_ns;
        bool ended = false;  // under the owner's mutex
    };

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int ctx_index() {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }
    static int ssl_index() {
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_free);
        return index;
    }
    static Conn* find(const SSL* ssl) { return static_cast<Conn*>(SSL_get_ex_data(ssl, ssl_index())); }

    // A handshake starts: the connection is registered with its socket.
    static void on_info(const SSL* ssl, int where, int) {
        if (!(where & SSL_CB_HANDSHAKE_START) || find(ssl)) return;
        auto* self = static_cast<Connections*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_index()));
        int fd = SSL_get_fd(ssl);
        if (!self || fd < 0) return;
        auto* conn = new Conn{self, fd, {0}, {now_ns()}};
        std::lock_guard lock(self->mutex_);
        SSL_set_ex_data(const_cast<SSL*>(ssl), ssl_index(), conn);
        self->conns_.insert(conn);
    }
    // Every TLS record read or written is activity.
    static void on_msg(int, int, int content_type, const void*, std::size_t, SSL* ssl, void*) {
        if (content_type != SSL3_RT_HEADER) return;
        if (Conn* conn = find(ssl)) conn->last_ns = now_ns();
    }
    // The session is freed (its socket is closed only after this).
    static void on_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        auto* conn = static_cast<Conn*>(ptr);
        if (!conn) return;
        {
            std::lock_guard lock(conn->owner->mutex_);
            conn->owner->conns_.erase(conn);
        }
        delete conn;
    }

    std::mutex mutex_;
    std::unordered_set<Conn*> conns_;
};

// The worker pool. cpp-httplib gives each connection one worker for its whole life, kept-alive
// waits included; when a new connection waits and every worker holds one, the connection idle
// longest is closed, so idle connections never lock new clients out.
class ConnectionPool : public httplib::TaskQueue {
public:
    // A connection this long without a request or a TLS record counts as idle.
    static constexpr std::chrono::milliseconds MIN_IDLE{250};

    ConnectionPool(std::size_t workers, Connections& connections) : connections_(connections) {
        for (std::size_t i = 0; i < workers; ++i) threads_.push_back(foundation::start_thread("devbackend-work", [this] { work(); }));
        watcher_ = foundation::start_thread("devbackend-idle", [this] { watch(); });
    }
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
        }
        work_cv_.notify_one();
        watch_cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        work_cv_.notify_all();
        watch_cv_.notify_all();
        for (auto& t : threads_) t.join();
        watcher_.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, and every accepted connection was served
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::size_t waiting = jobs_.size() > idle_ ? jobs_.size() - idle_ : 0;
            if (waiting == 0) {
                watch_cv_.wait(lock);
                continue;
            }
            lock.unlock();
            for (std::size_t i = 0; i < waiting && connections_.end_oldest_idle(MIN_IDLE); ++i) {
            }
            lock.lock();
            // Give the workers freed a moment to take the waiting connections before looking again.
            watch_cv_.wait_for(lock, std::chrono::milliseconds(30), [&] { return stopping_; });
        }
    }

    Connections& connections_;
    std::mutex mutex_;
    std::condition_variable work_cv_, watch_cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread watcher_;
};

// Random faults on every request under a path prefix, drawn from a seeded generator: the request
// is dropped before it is handled, handled and then dropped or reset (the reply is lost after the
// write committed), or delayed before its reply.
struct Chaos {
    bool on = false;
    std::string prefix;
    double drop = 0, commit_then_drop = 0, commit_then_reset = 0, delay = 0;
    int delay_ms_max = 0;
    // Refusals before anything runs: 429 (rate limit) and 503, both with Retry-After.
    double busy = 0, unavailable = 0;
    int retry_after_s = 1;
    std::mt19937_64 rng;
    OJson counts = OJson::object();
};

int default_contract_status(const std::string& code) {
    if (code == "app_update_required") return 426;
    if (code == "feature_disabled") return 403;
    if (code == "global_budget_exceeded") return 429;
    return 503;  // service_paused
}

std::string scope_path(const std::string& scope) {
    if (scope == "rest") return "/rest/v1/*";
    if (scope == "auth") return "/auth/v1/*";
    if (scope == "edge" || scope == "functions") return "/functions/v1/*";
    if (scope.rfind("functions/v1/", 0) == 0 || scope.rfind("rest/v1/", 0) == 0 || scope.rfind("auth/v1/", 0) == 0)
        return "/" + scope;
    if (scope.rfind("rpc/", 0) == 0) return "/rest/v1/" + scope;
    return scope;
}

}  // namespace

void cap_body_depth(HttpRequest& r) {
    if (!fd::json::depth_within(r.body, MAX_JSON_DEPTH)) r.body = TOO_DEEP_BODY;
}

HttpReply route_request(Core& core, const HttpRequest& r) {
    auto after = [&](const std::string& prefix) { return r.path.substr(prefix.size()); };
    if (r.path.rfind("/auth/v1/", 0) == 0) return handle_auth(core, r, after("/auth/v1/"));
    if (r.path.rfind("/rest/v1/rpc/", 0) == 0) return handle_rpc(core, r, after("/rest/v1/rpc/"));
    if (r.path.rfind("/rest/v1/", 0) == 0) return handle_table(core, r, after("/rest/v1/"));
    if (r.path.rfind("/functions/v1/", 0) == 0) return handle_function(core, r, after("/functions/v1/"));
    return json_reply(404, OJson{{"message", "no Route matched with those values"}});
}

struct Server::Impl {
    explicit Impl(Options o) : core(std::move(o)) {}

    Core core;
    TlsFiles tls;
    std::unique_ptr<Connections> connections;  // outlives the server's sessions
    std::unique_ptr<httplib::SSLServer> http;
    std::thread listener;
    int port = 0;

    std::mutex fault_mutex;
    std::condition_variable stall_cv;
    bool stopping = false;
    std::vector<FaultRule> rules;
    Chaos chaos;

    std::mutex log_mutex;
    std::deque<std::pair<OJson, std::size_t>> request_log;  // entry, its approximate size
    std::size_t request_log_bytes = 0;
    std::int64_t next_seq = 1;

    static HttpRequest decode(const httplib::Request& req) {
        HttpRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
        for (const auto& [k, v] : req.headers) r.headers[lower_ascii(k)] = v;
        r.body = req.body;
        return r;
    }

    static void write(const HttpReply& reply, httplib::Response& res) {
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (!reply.body.empty() || !reply.content_type.empty())
            res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type.c_str());
    }

    // Logs a request that carries the project's key, with its secrets redacted.
    void log_request(const httplib::Request& req, const HttpRequest& r) {
        if (core.check_apikey(r)) return;
        OJson headers = OJson::object();
        std::size_t bytes = 256 + r.path.size();
        for (const auto& [k, v] : r.headers) {
            headers[k] = logged_header(k, v);
            bytes += k.size() + v.size() + 8;
        }
        auto q = req.target.find('?');
        std::string query = q == std::string::npos ? "" : logged_query(req.target.substr(q + 1));
        std::string body = logged_body(r.body);
        bytes += query.size() + body.size();
        OJson entry = {{"seq", 0},
                       {"method", r.method},
                       {"path", r.path},
                       {"query", std::move(query)},
                       {"headers", std::move(headers)},
                       {"body", std::move(body)},
                       {"body_bytes", r.body.size()}};
        std::lock_guard lock(log_mutex);
        entry["seq"] = next_seq++;
        request_log.emplace_back(std::move(entry), bytes);
        request_log_bytes += bytes;
        while (request_log.size() > REQUEST_LOG_MAX || request_log_bytes > REQUEST_LOG_MAX_BYTES) {
            request_log_bytes -= request_log.front().second;
            request_log.pop_front();
        }
    }

    std::optional<Scripted> take_fault(const std::string& method, const std::string& path) {
        std::lock_guard lock(fault_mutex);
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (!it->matches(method, path) || it->replies.empty()) continue;
            Scripted s = it->replies.front();
            if (it->replies.size() > 1 || !it->forever) it->replies.pop_front();
            if (it->replies.empty()) rules.erase(it);
            return s;
        }
        return std::nullopt;
    }

    // Waits `ms` unless the server stops first; false when it stopped.
    bool pause(int ms) {
        std::unique_lock lock(fault_mutex);
        return !stall_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }

    HttpReply route(const HttpRequest& r) { return route_request(core, r); }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Connections::Busy busy(req.ssl);
        HttpRequest r = decode(req);
        cap_body_depth(r);
        if (r.path.rfind("/_dev/", 0) == 0) {
            write(control(r), res);
            return;
        }
        log_request(req, r);
        std::string chaos_action;
        int chaos_delay = 0;
        {
            std::lock_guard lock(fault_mutex);
            if (chaos.on && r.path.rfind(chaos.prefix, 0) == 0) {
                double x = std::uniform_real_distribution<double>(0, 1)(chaos.rng);
                if ((x -= chaos.drop) < 0) chaos_action = "drop";
                else if ((x -= chaos.commit_then_drop) < 0) chaos_action = "commit_then_drop";
                else if ((x -= chaos.commit_then_reset) < 0) chaos_action = "commit_then_reset";
                else if ((x -= chaos.delay) < 0) {
                    chaos_action = "delay";
                    chaos_delay = std::uniform_int_distribution<int>(0, std::max(0, chaos.delay_ms_max))(chaos.rng);
                } else if ((x -= chaos.busy) < 0) chaos_action = "busy";
                else if ((x -= chaos.unavailable) < 0) chaos_action = "unavailable";
                else chaos_action = "pass";
                chaos.counts[chaos_action] = chaos.counts.value(chaos_action, 0) + 1;
            }
        }
        if (chaos_action == "drop") {
            drop_connection(req);
            return;
        }
        if (chaos_action == "commit_then_drop" || chaos_action == "commit_then_reset") {
            route(r);
            if (chaos_action == "commit_then_drop") drop_connection(req);
            else reset_connection(req);
            return;
        }
        if (chaos_action == "busy" || chaos_action == "unavailable") {
            bool busy_reply = chaos_action == "busy";
            HttpReply reply = json_reply(busy_reply ? 429 : 503,
                                         OJson{{"message", busy_reply ? "API rate limit exceeded" : "Service Unavailable"}});
            int after;
            {
                std::lock_guard lock(fault_mutex);
                after = chaos.retry_after_s;
            }
            reply.headers.emplace_back("Retry-After", std::to_string(after));
            write(reply, res);
            return;
        }
        if (chaos_action == "delay" && !pause(chaos_delay)) {
            drop_connection(req);
            return;
        }
        if (auto fault = take_fault(r.method, r.path)) {
            if (fault->delay_ms > 0 && !pause(fault->delay_ms)) {
                drop_connection(req);
                return;
            }
            const std::string& action = fault->action;
            if (action == "drop" || action == "stall" || action == "reset") {
                drop_connection(req, action == "reset");
                return;
            }
            if (action == "commit_then_drop" || action == "commit_then_reset") {
                route(r);  // the write happens; the reply never leaves
                drop_connection(req, action == "commit_then_reset");
                return;
            }
            HttpReply reply;
            reply.status = fault->status;
            reply.headers = fault->headers;
            reply.body = fault->body;
            reply.content_type = fault->content_type;
            write(reply, res);
            return;
        }
        write(route(r), res);
    }

    // ---- control endpoint ----

    static Scripted scripted_of(const OJson& j) {
        Scripted s;
        s.action = j.value("action", "reply");
        s.status = j.value("status", 200);
        s.delay_ms = j.value("delay_ms", 0);
        if (j.contains("headers") && j["headers"].is_object())
            for (auto it = j["headers"].begin(); it != j["headers"].end(); ++it)
                s.headers.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
        if (j.contains("body_text") && j["body_text"].is_string()) {
            s.body = j["body_text"].get<std::string>();
            s.content_type = j.value("content_type", "text/html; charset=utf-8");
        } else if (j.contains("body")) {
            s.body = j["body"].dump();
        } else {
            s.content_type.clear();
        }
        return s;
    }

    HttpReply add_faults(const OJson& j) {
        if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || !j.contains("replies") ||
            !j["replies"].is_array() || j["replies"].empty())
            return json_reply(400, OJson{{"error", "path and replies required"}});
        FaultRule rule;
        rule.method = j.value("method", "");
        rule.path = j["path"].get<std::string>();
        rule.forever = j.value("repeat", false);
        for (const auto& rj : j["replies"]) {
            if (!rj.is_object()) return json_reply(400, OJson{{"error", "each reply is an object"}});
            std::string action = rj.value("action", "reply");
            static const std::set<std::string> actions = {"reply", "drop", "reset", "commit_then_drop",
                                                          "commit_then_reset", "stall"};
            if (!actions.count(action))
                return json_reply(400, OJson{{"error", "unknown action"}});
            rule.replies.push_back(scripted_of(rj));
        }
        std::lock_guard lock(fault_mutex);
        rules.push_back(std::move(rule));
        return json_reply(200, OJson{{"rules", rules.size()}});
    }

    HttpReply add_contract(const OJson& j) {
        if (!j.is_object() || !j.contains("code") || !j["code"].is_string())
            return json_reply(400, OJson{{"error", "code required"}});
        std::string code = j["code"].get<std::string>();
        std::string scope = j.value("scope", "rest");
        std::string path = scope_path(scope);
        int status = j.value("status", default_contract_status(code));
        OJson body;
        if (path.rfind("/functions/v1/", 0) == 0) {
            body = {{"error", code}, {"code", code}};
            if (j.contains("feature")) body["feature"] = j["feature"];
        } else if (path.rfind("/auth/v1/", 0) == 0) {
            body = {{"code", status}, {"error_code", code}, {"msg", code}};
        } else {
            std::string wrapper = j.value("wrapper", "");
            body = {{"code", wrapper.empty() ? code : wrapper},
                    {"details", j.contains("feature") ? j["feature"] : OJson(nullptr)},
                    {"hint", j.contains("notice") ? j["notice"] : OJson(nullptr)},
                    {"message", code}};
        }
        if (j.contains("notice") && !body.contains("hint")) body["notice"] = j["notice"];
        if (j.contains("retry_after_body")) body["retry_after"] = j["retry_after_body"];
        OJson reply = {{"status", status}, {"body", body}};
        if (j.contains("retry_after")) reply["headers"] = {{"Retry-After", j["retry_after"].is_string()
                                                                               ? j["retry_after"].get<std::string>()
                                                                               : j["retry_after"].dump()}};
        int times = j.value("times", 1);
        OJson rule = {{"path", path}, {"replies", OJson::array()}, {"repeat", times <= 0}};
        if (j.contains("method")) rule["method"] = j["method"];
        for (int i = 0; i < std::max(times, 1); ++i) rule["replies"].push_back(reply);
        return add_faults(rule);
    }

    HttpReply requests_since(const HttpRequest& r) {
        std::int64_t since = 0;
        if (auto s = r.param("since")) since = std::atoll(s->c_str());
        std::lock_guard lock(log_mutex);
        OJson list = OJson::array();
        for (const auto& [e, size] : request_log)
            if (e["seq"].get<std::int64_t>() > since) list.push_back(e);
        return json_reply(200, OJson{{"requests", list}, {"next", next_seq - 1}});
    }

    HttpReply control(const HttpRequest& r) {
        if (r.path == "/_dev/health") return json_reply(200, OJson{{"status", "ok"}});
        std::string token = r.header("x-control-token");
        if (token.size() != core.control_token.size() ||
            CRYPTO_memcmp(token.data(), core.control_token.data(), token.size()) != 0)
            return json_reply(401, OJson{{"error", "control token required"}});
        auto body = OJson::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
        if (body.is_discarded()) return json_reply(400, OJson{{"error", "bad json"}});
        const std::string& p = r.path;
        const std::string& m = r.method;
        if (p == "/_dev/faults" && m == "POST") return add_faults(body);
        if (p == "/_dev/contract" && m == "POST") return add_contract(body);
        if (p == "/_dev/faults" && m == "DELETE") {
            std::lock_guard lock(fault_mutex);
            rules.clear();
            return json_reply(200, OJson{{"rules", 0}});
        }
        if (p == "/_dev/chaos" && m == "POST") {
            std::lock_guard lock(fault_mutex);
            chaos = Chaos{};
            chaos.on = true;
            chaos.prefix = body.value("prefix", "/rest/v1/");
            chaos.drop = body.value("drop", 0.0);
            chaos.commit_then_drop = body.value("commit_then_drop", 0.0);
            chaos.commit_then_reset = body.value("commit_then_reset", 0.0);
            chaos.delay = body.value("delay", 0.0);
            chaos.delay_ms_max = body.value("delay_ms_max", 0);
            chaos.busy = body.value("busy", 0.0);
            chaos.unavailable = body.value("unavailable", 0.0);
            chaos.retry_after_s = body.value("retry_after_s", 1);
            chaos.rng.seed(body.value("seed", std::uint64_t{1}));
            return json_reply(200, OJson{{"on", true}});
        }
        if (p == "/_dev/chaos" && m == "DELETE") {
            std::lock_guard lock(fault_mutex);
            OJson counts = chaos.counts;
            chaos = Chaos{};
            return json_reply(200, OJson{{"on", false}, {"counts", counts}});
        }
        if (p == "/_dev/requests" && m == "GET") return requests_since(r);
        if (p == "/_dev/requests" && m == "DELETE") {
            std::lock_guard lock(log_mutex);
            request_log.clear();
            request_log_bytes = 0;
            return json_reply(200, OJson{{"next", next_seq - 1}});
        }
        if (p == "/_dev/clock" && m == "POST") {
            core.clock.advance(body.value("advance_s", 0.0));
            return json_reply(200, OJson{{"now", iso_utc(core.clock.now_s())}});
        }
        if (p == "/_dev/app_gate" && m == "PUT") {
            std::lock_guard lock(core.gate_mutex);
            core.app_gate = body.contains("reply") ? body["reply"] : OJson(nullptr);
            return json_reply(200, OJson{{"reply", core.app_gate}});
        }
        if (p == "/_dev/settings" && m == "POST") {
            if (body.contains("autoconfirm") && body["autoconfirm"].is_boolean())
                core.autoconfirm = body["autoconfirm"].get<bool>();
            return json_reply(200, OJson{{"autoconfirm", core.autoconfirm.load()}});
        }
        if (p == "/_dev/confirm" && m == "POST") {
            std::string email = lower_ascii(trim(body.value("email", "")));
            std::lock_guard lock(core.db_mutex);
            auto n = core.db->run("UPDATE users SET email_confirmed_at = ? WHERE email = ? AND email_confirmed_at IS NULL",
                                  {iso_utc(core.clock.now_s()), email});
            return json_reply(200, OJson{{"confirmed", n}});
        }
        if (p == "/_dev/outbox" && m == "GET") {
            std::lock_guard lock(core.db_mutex);
            SqlResult rows = core.db->query("SELECT seq, kind, email, sent_at FROM mail_outbox ORDER BY seq");
            OJson list = OJson::array();
            for (const auto& row : rows.rows)
                list.push_back(OJson{{"seq", as_int(row[0])}, {"kind", as_text(row[1])}, {"email", as_text(row[2])},
                                     {"sent_at", iso_utc(std::get<double>(row[3]))}});
            return json_reply(200, OJson{{"mails", list}});
        }
        if (p == "/_dev/feedback" && m == "GET") {
            std::lock_guard lock(core.db_mutex);
            SqlResult rows = core.db->query("SELECT user_id, text, app_version FROM feedback ORDER BY id");
            OJson list = OJson::array();
            for (const auto& row : rows.rows)
                list.push_back(OJson{{"user_id", as_text(row[0])}, {"text", as_text(row[1])}, {"app_version", as_text(row[2])}});
            return json_reply(200, OJson{{"feedback", list}});
        }
        return json_reply(404, OJson{{"error", "unknown control call"}});
    }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->tls = ensure_tls_files(impl_->core.options.data_dir, impl_->core.project_host);
}

Server::~Server() { stop(); }

int Server::start() {
    std::signal(SIGPIPE, SIG_IGN);  // a dropped connection must not end the process
    Impl& im = *impl_;
    im.http = std::make_unique<httplib::SSLServer>(im.tls.server_cert.c_str(), im.tls.server_key.c_str());
    if (!im.http->is_valid()) throw std::runtime_error("TLS server could not be set up");
    im.connections = std::make_unique<Connections>(im.http->ssl_context());
    auto threads = static_cast<std::size_t>(im.core.options.threads);
    im.http->new_task_queue = [threads, &im] { return new ConnectionPool(threads, *im.connections); };
    im.http->set_tcp_nodelay(true);  // small replies must not wait for delayed acknowledgements
    im.http->set_keep_alive_max_count(100000);
    im.http->set_keep_alive_timeout(5);
    im.http->set_read_timeout(30);
    im.http->set_write_timeout(30);
    im.http->set_payload_max_length(8 * 1024 * 1024);
    auto handler = [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res); };
    im.http->Get(".*", handler);
    im.http->Post(".*", handler);
    im.http->Put(".*", handler);
    im.http->Patch(".*", handler);
    im.http->Delete(".*", handler);
    im.http->Options(".*", handler);
    int port = im.core.options.port;
    if (port == 0) {
        port = im.http->bind_to_any_port("127.0.0.1");
    } else if (!im.http->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    im.port = port;
    im.listener = foundation::start_thread("devbackend-listen", [&im] { im.http->listen_after_bind(); });
    write_file_atomic(im.core.options.data_dir / "port", std::to_string(port) + "\n");
    return port;
}

void Server::stop() {
    Impl& im = *impl_;
    {
        std::lock_guard lock(im.fault_mutex);
        im.stopping = true;
    }
    im.stall_cv.notify_all();
    if (im.http) im.http->stop();
    if (im.listener.joinable()) im.listener.join();
}

int Server::port() const { return impl_->port; }
std::filesystem::path Server::ca_file() const { return impl_->tls.ca_cert; }
const std::string& Server::control_token() const { return impl_->core.control_token; }
const std::string& Server::anon_key() const { return impl_->core.anon_key; }

}  // namespace tarnwick::devbackend
