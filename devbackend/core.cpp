#include "devbackend/core.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "devbackend/files.h"
#include "devbackend/memory.h"
#include "foundation/digest.h"
#include "base/json.h"
#include "foundation/time_text.h"

namespace tarnwick::devbackend {

namespace fd = tarnwick::foundation;

std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

HttpReply json_reply(int status, const OJson& body) {
    HttpReply r;
    r.status = status;
    r.body = dump(body);
    return r;
}

HttpReply empty_reply(int status) {
    HttpReply r;
    r.status = status;
    r.content_type.clear();
    return r;
}

HttpReply gateway_reply(int status) {
    std::string_view message;
    switch (status) {
        case 400: message = "Bad request"; break;
        case 408: message = "Request timeout"; break;
        case 413: message = "Payload too large"; break;
        case 414: message = "URI too long"; break;
        case 431: message = "Request header fields too large"; break;
        case 501: message = "Not implemented"; break;
        case 503: message = "The upstream server is currently unavailable"; break;
        default: message = "An unexpected error occurred"; break;
    }
    return json_reply(status, OJson{{"message", std::string(message)}});
}

bool object_shaped(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && body[first] == '{';
}

std::optional<OJson> read_stored_json(const std::string& text) {
    if (!take_for_request(json_cost(text))) return std::nullopt;
    return tarnwick::base::json::parse_ordered(text, MAX_JSON_DEPTH);
}

HttpReply pg_error(int status, const std::string& code, const std::string& message, const OJson& details,
                   const OJson& hint) {
    return json_reply(status, OJson{{"code", code}, {"details", details}, {"hint", hint}, {"message", message}});
}

HttpReply auth_error(int status, const std::string& error_code, const std::string& msg) {
    return json_reply(status, OJson{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

double ServerClock::now_s() const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<double>(us + offset_us_.load()) / 1e6;
}

void ServerClock::advance(double seconds) { offset_us_ += static_cast<std::int64_t>(seconds * 1e6); }

std::string iso_utc(double seconds) {
    auto whole = static_cast<std::time_t>(std::floor(seconds));
    auto micros = static_cast<long>(std::llround((seconds - static_cast<double>(whole)) * 1e6));
    if (micros >= 1000000) {
        ++whole;
        micros -= 1000000;
    }
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return buf;
}

std::optional<double> parse_iso(const std::string& t) { return foundation::parse_iso_seconds(t); }

std::size_t code_points(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

namespace {

std::string load_or_make_secret(const std::filesystem::path& p, std::size_t bytes) {
    if (auto existing = read_file(p); existing && !existing->empty()) return trim(*existing);
    std::string value = fd::random_hex(bytes);
    write_private_file(p, value + "\n");
    return value;
}

bool valid_project_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Core::Core(Options opts) : options(std::move(opts)) {
    if (!valid_project_id(options.project_id)) throw std::runtime_error("invalid project id");
    autoconfirm = options.autoconfirm;
    project_host = options.project_id + ".invalid";
    std::filesystem::create_directories(options.data_dir);
    jwt_secret = load_or_make_secret(options.data_dir / "jwt_secret", 32);
    control_token = load_or_make_secret(options.data_dir / "control_token", 24);

    double now = clock.now_s();
    auto iat = static_cast<std::int64_t>(now);
    // The public key: a token of role "anon" whose "ref" names this project, valid for ten years.
    std::string key_file = (options.data_dir / "anon_key").string();
    if (auto existing = read_file(key_file); existing && verify_jwt(trim(*existing))) {
        anon_key = trim(*existing);
    } else {
        anon_key = sign_jwt(OJson{{"iss", "supabase"}, {"ref", options.project_id}, {"role", "anon"},
                                  {"iat", iat}, {"exp", iat + 10LL * 365 * 24 * 3600}});
        write_file_atomic(key_file, anon_key + "\n");
    }
    OJson profile = {{"schema_version", 1},
                     {"profile_id", "dev-" + options.project_id.substr(0, 60)},
                     {"project_id", options.project_id},
                     {"supabase_url", "https://" + project_host},
                     {"public_key_kind", "anon"},
                     {"public_key", anon_key},
                     {"embedding_enabled", true},
                     {"dictionary_route", "rpc_only"},
                     {"deployment_kind", "synthetic"}};
    write_file_atomic(options.data_dir / "public_profile.json", profile.dump(2) + "\n");

    db = std::make_unique<Db>(options.in_memory ? ":memory:" : (options.data_dir / "backend.sqlite").string());
    create_schema(*db);
    load_seed_data(*db, TARNWICK_DEVBACKEND_DATA_DIR);
}

std::string Core::sign_jwt(const OJson& claims) const {
    std::string head = fd::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = fd::base64url_encode(claims.dump());
    std::string input = head + "." + body;
    return input + "." + fd::base64url_encode(fd::hmac_sha256(jwt_secret, input));
}

std::optional<OJson> Core::verify_jwt(const std::string& token) const {
    // Tokens this server signed are checked once: every signed-in request repeats its bearer, and the
    // check (signature, two decodes, two parses) is a good part of a small request's cost. Only
    // tokens that passed are kept, so forged ones cannot fill the table.
    {
        std::lock_guard lock(verified_mutex_);
        if (auto it = verified_.find(token); it != verified_.end()) return it->second;
    }
    auto claims = check_jwt(token);
    if (claims) {
        std::lock_guard lock(verified_mutex_);
        if (verified_.size() >= VERIFIED_MAX) verified_.clear();
        verified_.emplace(token, *claims);
    }
    return claims;
}

std::optional<OJson> Core::check_jwt(const std::string& token) const {
    auto d1 = token.find('.');
    if (d1 == std::string::npos) return std::nullopt;
    auto d2 = token.find('.', d1 + 1);
    if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return std::nullopt;
    std::string input = token.substr(0, d2);
    auto sig = fd::base64url_decode(token.substr(d2 + 1));
    std::string expected = fd::hmac_sha256(jwt_secret, input);
    if (!sig || sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    auto head = fd::base64url_decode(token.substr(0, d1));
    auto body = fd::base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
    if (!head || !body) return std::nullopt;
    auto h = tarnwick::base::json::parse(*head);
    if (!h || !h->is_object() || h->value("alg", "") != "HS256") return std::nullopt;
    auto claims = tarnwick::base::json::parse(*body);
    if (!claims || !claims->is_object()) return std::nullopt;
    return OJson::parse(claims->dump());
}

Caller Core::identify(const HttpRequest& req) const {
    Caller c;
    std::string auth = req.header("authorization");
    if (auth.size() < 7 || lower_ascii(auth.substr(0, 7)) != "bearer ") {
        c.failure = "missing";
        return c;
    }
    auto claims = verify_jwt(trim(auth.substr(7)));
    if (!claims) {
        c.failure = "invalid";
        return c;
    }
    const OJson& cl = *claims;
    if (cl.contains("exp") && cl["exp"].is_number() && cl["exp"].get<double>() <= clock.now_s()) {
        c.failure = "expired";
        return c;
    }
    std::string role = cl.value("role", "");
    if (role == "anon") {
        c.role = Caller::Role::anon;
    } else if (role == "authenticated" && cl.contains("sub") && cl["sub"].is_string()) {
        c.role = Caller::Role::user;
        c.sub = cl["sub"].get<std::string>();
        c.email = cl.value("email", "");
        c.session_id = cl.value("session_id", "");
    } else {
        c.failure = "invalid";
    }
    return c;
}

std::optional<HttpReply> Core::check_apikey(const HttpRequest& req) const {
    std::string key = req.header("apikey");
    if (key.empty()) {
        if (auto q = req.param("apikey")) key = *q;
    }
    if (key.empty())
        return json_reply(401, OJson{{"message", "No API key found in request"},
                                     {"hint", "No `apikey` request header or url param was found."}});
    if (key.size() != anon_key.size() || CRYPTO_memcmp(key.data(), anon_key.data(), key.size()) != 0)
        return json_reply(401, OJson{{"message", "Invalid API key"},
                                     {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    return std::nullopt;
}

}  // namespace tarnwick::devbackend
