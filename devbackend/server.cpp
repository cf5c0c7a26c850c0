#include "devbackend/server.h"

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
#include "devbackend/memory.h"
#include "devbackend/tls.h"
#include "devbackend/wire.h"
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

// Resets a connection (RST instead of an orderly close): a TCP socket told to connect to AF_UNSPEC
// drops its connection at once.
void reset_connection(int fd) {
    if (fd < 0) return;
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
    ::shutdown(fd, SHUT_RDWR);
}

// Ends the connection a request came on without a reply: an orderly close (FIN), or with `reset`
// a TCP reset (RST). The handler runs while the connection layer holds the connection, so the
// descriptor is still this connection's.
void drop_connection(int fd, bool reset = false) {
    if (reset) {
        reset_connection(fd);
        return;
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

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

// Whether the service that answers `r` reads its body only when it is a JSON object (and refuses
// any other without reading it, object_shaped).
bool reads_objects_only(const HttpRequest& r) {
    const std::string& p = r.path;
    return p.rfind("/auth/v1/", 0) == 0 || p.rfind("/rest/v1/rpc/", 0) == 0 || p.rfind("/functions/v1/", 0) == 0 ||
           (r.method == "PATCH" && p.rfind("/rest/v1/", 0) == 0);
}

// What handling `r` may build from its body: its parse and one copy of what that built (a service
// may convert or copy part of it once), when the request log (bodies up to LOGGED_BODY_MAX) or the
// service reads it as JSON; nothing else when neither does.
std::size_t body_cost(const HttpRequest& r) {
    if (r.body.empty()) return 0;
    if (r.body.size() > LOGGED_BODY_MAX && reads_objects_only(r) && !object_shaped(r.body)) return 0;
    return 2 * json_cost(r.body);
}

}  // namespace

void cap_body_depth(HttpRequest& r) {
    if (!tarnwick::base::json::depth_within(r.body, MAX_JSON_DEPTH)) r.body = TOO_DEEP_BODY;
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
    std::unique_ptr<WireServer> wire;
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

    // Logs a request that carries the project's key, with its secrets redacted.
    void log_request(const std::string& target, const HttpRequest& r) {
        if (core.check_apikey(r)) return;
        OJson headers = OJson::object();
        std::size_t bytes = 256 + r.path.size();
        for (const auto& [k, v] : r.headers) {
            headers[k] = logged_header(k, v);
            bytes += k.size() + v.size() + 8;
        }
        auto q = target.find('?');
        std::string query = q == std::string::npos ? "" : logged_query(target.substr(q + 1));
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

    // The reply to one request, or none when a fault ended its connection instead.
    std::optional<HttpReply> handle(WireRequest& in) {
        const int fd = in.fd;
        HttpRequest r = std::move(in.request);
        cap_body_depth(r);
        // What reading the body builds is taken before anything reads it: a body that could never
        // be read within the budget is refused as too large, one that cannot be read now as busy.
        if (WorkShare* share = current_share()) {
            const std::size_t cost = body_cost(r);
            if (!share->could_ever(cost)) return gateway_reply(413);
            if (!share->grow(cost)) return gateway_reply(503);
        }
        if (r.path.rfind("/_dev/", 0) == 0) return control(r);
        log_request(in.target, r);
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
            drop_connection(fd);
            return std::nullopt;
        }
        if (chaos_action == "commit_then_drop" || chaos_action == "commit_then_reset") {
            route(r);
            if (chaos_action == "commit_then_drop") drop_connection(fd);
            else reset_connection(fd);
            return std::nullopt;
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
            return reply;
        }
        if (chaos_action == "delay" && !pause(chaos_delay)) {
            drop_connection(fd);
            return std::nullopt;
        }
        if (auto fault = take_fault(r.method, r.path)) {
            if (fault->delay_ms > 0 && !pause(fault->delay_ms)) {
                drop_connection(fd);
                return std::nullopt;
            }
            const std::string& action = fault->action;
            if (action == "drop" || action == "stall" || action == "reset") {
                drop_connection(fd, action == "reset");
                return std::nullopt;
            }
            if (action == "commit_then_drop" || action == "commit_then_reset") {
                route(r);  // the write happens; the reply never leaves
                drop_connection(fd, action == "commit_then_reset");
                return std::nullopt;
            }
            HttpReply reply;
            reply.status = fault->status;
            reply.headers = fault->headers;
            reply.body = fault->body;
            reply.content_type = fault->content_type;
            return reply;
        }
        return route(r);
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
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("TLS server could not be set up");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_num_tickets(ctx, 0);  // no session resumption: nothing is written to an idle connection
    if (SSL_CTX_use_certificate_chain_file(ctx, im.tls.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, im.tls.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS server could not be set up");
    }
    WireLimits limits;
    limits.workers = static_cast<std::size_t>(std::max(1, im.core.options.threads));
    limits.request_time = std::chrono::milliseconds(im.core.options.request_time_ms);
    limits.write_time = std::chrono::milliseconds(im.core.options.write_time_ms);
    limits.memory_max = static_cast<std::size_t>(im.core.options.budget_mib) << 20;
    im.wire = std::make_unique<WireServer>(ctx, limits, [&im](WireRequest& in) { return im.handle(in); });
    int port = im.wire->bind(im.core.options.port);
    im.port = port;
    im.wire->start();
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
    if (im.wire) im.wire->stop();
}

int Server::port() const { return impl_->port; }
std::filesystem::path Server::ca_file() const { return impl_->tls.ca_cert; }
const std::string& Server::control_token() const { return impl_->core.control_token; }
const std::string& Server::anon_key() const { return impl_->core.anon_key; }

}  // namespace tarnwick::devbackend
