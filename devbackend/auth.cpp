// The authentication service (/auth/v1/): sign-up, password sign-in, rotating refresh tokens,
// sign-out, resend of the sign-up confirmation, the current user.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cmath>

#include "devbackend/core.h"
#include "foundation/digest.h"
#include "foundation/json.h"

namespace tarnwick::devbackend {

namespace fd = tarnwick::foundation;

namespace {

constexpr int MIN_PASSWORD = 6;

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof out, out) != 1)
        throw std::runtime_error("pbkdf2 failed");
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// "pbkdf2-sha256$<iterations>$<salt b64>$<hash b64>"
std::string hash_password(const std::string& password, int iterations) {
    std::string salt = fd::random_bytes(16);
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + fd::base64_encode(salt) + "$" +
           fd::base64_encode(pbkdf2(password, salt, iterations));
}

bool verify_password(const std::string& password, const std::string& stored) {
    std::vector<std::string> parts = split(stored, '$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    int iterations = 0;
    try {
        iterations = std::stoi(parts[1]);
    } catch (...) {
        return false;
    }
    auto salt = fd::base64_decode(parts[2]);
    auto want = fd::base64_decode(parts[3]);
    if (!salt || !want || iterations <= 0) return false;
    std::string got = pbkdf2(password, *salt, iterations);
    return got.size() == want->size() && CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

bool valid_email(const std::string& e) {
    if (e.empty() || e.size() > 254) return false;
    auto at = e.find('@');
    if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
    std::string domain = e.substr(at + 1);
    auto dot = domain.find('.');
    if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
    for (unsigned char c : e)
        if (c <= ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' ||
            c == '[' || c == ']' || c == '\\' || c >= 0x7f)
            return false;
    return true;
}

struct UserRow {
    std::string id, email, password_hash;
    OJson metadata;
    SqlValue confirmed_at, confirmation_sent_at, last_sign_in_at;
    std::string created_at, updated_at;
};

std::optional<UserRow> load_user(Db& db, const std::string& where_col, const std::string& value) {
    auto r = db.one("SELECT id, email, password_hash, user_metadata, email_confirmed_at, confirmation_sent_at, "
                    "last_sign_in_at, created_at, updated_at FROM users WHERE " +
                        where_col + " = ?",
                    {value});
    if (!r) return std::nullopt;
    UserRow u;
    u.id = as_text((*r)[0]);
    u.email = as_text((*r)[1]);
    u.password_hash = as_text((*r)[2]);
    auto md = fd::json::parse(as_text((*r)[3]));
    u.metadata = md && md->is_object() ? OJson::parse(md->dump()) : OJson::object();
    u.confirmed_at = (*r)[4];
    u.confirmation_sent_at = (*r)[5];
    u.last_sign_in_at = (*r)[6];
    u.created_at = as_text((*r)[7]);
    u.updated_at = as_text((*r)[8]);
    return u;
}

OJson nullable(const SqlValue& v) { return is_null(v) ? OJson(nullptr) : OJson(as_text(v)); }

OJson user_json(const UserRow& u) {
    bool confirmed = !is_null(u.confirmed_at);
    OJson md = u.metadata;
    md["email"] = u.email;
    md["email_verified"] = confirmed;
    md["phone_verified"] = false;
    md["sub"] = u.id;
    OJson identity = {{"identity_id", fd::uuid4()},
                      {"id", u.id},
                      {"user_id", u.id},
                      {"identity_data",
                       {{"email", u.email}, {"email_verified", confirmed}, {"phone_verified", false}, {"sub", u.id}}},
                      {"provider", "email"},
                      {"last_sign_in_at", nullable(u.last_sign_in_at)},
                      {"created_at", u.created_at},
                      {"updated_at", u.updated_at},
                      {"email", u.email}};
    // The identity id is derived so that every reply names the same identity.
    identity["identity_id"] = fd::sha256_hex("identity:" + u.id).substr(0, 32);
    OJson j = {{"id", u.id},
               {"aud", "authenticated"},
               {"role", "authenticated"},
               {"email", u.email},
               {"email_confirmed_at", nullable(u.confirmed_at)},
               {"phone", ""},
               {"confirmation_sent_at", nullable(u.confirmation_sent_at)},
               {"confirmed_at", nullable(u.confirmed_at)},
               {"last_sign_in_at", nullable(u.last_sign_in_at)},
               {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
               {"user_metadata", md},
               {"identities", OJson::array({identity})},
               {"created_at", u.created_at},
               {"updated_at", u.updated_at},
               {"is_anonymous", false}};
    return j;
}

// What the service answers for a sign-up of an address that already has a confirmed account while
// confirmation mails are on: a user that looks new, with no identities, and no session.
OJson obfuscated_user(const std::string& email, const std::string& now) {
    return OJson{{"id", fd::uuid4()},
                 {"aud", "authenticated"},
                 {"role", "authenticated"},
                 {"email", email},
                 {"phone", ""},
                 {"confirmation_sent_at", now},
                 {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                 {"user_metadata", OJson::object()},
                 {"identities", OJson::array()},
                 {"created_at", now},
                 {"updated_at", now},
                 {"is_anonymous", false}};
}

// Refresh token strings are derived from their id with the folder's secret, so only a digest of
// each token is stored and a rotated token's successor can still be named within the allowance.
std::string token_string(const Core& core, const std::string& id) {
    return fd::base64url_encode(fd::hmac_sha256(core.jwt_secret, "refresh:" + id)).substr(0, 32);
}
std::string token_hash(const std::string& token) { return fd::sha256_hex("rt:" + token); }

std::string new_refresh_token(Core& core, const std::string& session_id, const SqlValue& parent) {
    std::string id = fd::uuid4();
    std::string token = token_string(core, id);
    core.db->run("INSERT INTO refresh_tokens(id, token_hash, session_id, parent_id, created_at) VALUES (?,?,?,?,?)",
                 {id, token_hash(token), session_id, parent, core.clock.now_s()});
    return token;
}

OJson session_reply(Core& core, const UserRow& u, const std::string& session_id, const std::string& refresh) {
    double now = core.clock.now_s();
    auto iat = static_cast<std::int64_t>(now);
    std::int64_t exp = iat + core.options.access_token_ttl_s;
    OJson md = u.metadata;
    md["email"] = u.email;
    md["email_verified"] = !is_null(u.confirmed_at);
    md["sub"] = u.id;
    OJson claims = {{"iss", "https://" + core.project_host + "/auth/v1"},
                    {"sub", u.id},
                    {"aud", "authenticated"},
                    {"exp", exp},
                    {"iat", iat},
                    {"email", u.email},
                    {"phone", ""},
                    {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                    {"user_metadata", md},
                    {"role", "authenticated"},
                    {"aal", "aal1"},
                    {"amr", OJson::array({OJson{{"method", "password"}, {"timestamp", iat}}})},
                    {"session_id", session_id},
                    {"is_anonymous", false}};
    return OJson{{"access_token", core.sign_jwt(claims)},
                 {"token_type", "bearer"},
                 {"expires_in", core.options.access_token_ttl_s},
                 {"expires_at", exp},
                 {"refresh_token", refresh},
                 {"user", user_json(u)}};
}

OJson start_session(Core& core, UserRow& u) {
    std::string now = iso_utc(core.clock.now_s());
    core.db->run("UPDATE users SET last_sign_in_at = ?, updated_at = ? WHERE id = ?", {now, now, u.id});
    u.last_sign_in_at = now;
    u.updated_at = now;
    std::string session_id = fd::uuid4();
    core.db->run("INSERT INTO auth_sessions(id, user_id, created_at) VALUES (?,?,?)", {session_id, u.id, now});
    std::string refresh = new_refresh_token(core, session_id, nullptr);
    return session_reply(core, u, session_id, refresh);
}

// One confirmation mail, at most one per address within the interval; a reply when refused.
std::optional<HttpReply> send_mail(Core& core, const std::string& kind, const std::string& email) {
    double now = core.clock.now_s();
    auto last = core.db->one("SELECT MAX(sent_at) FROM mail_outbox WHERE email = ?", {email});
    if (last && !is_null((*last)[0])) {
        double since = now - std::get<double>((*last)[0]);
        if (since < core.options.email_interval_s) {
            auto wait = static_cast<long>(std::ceil(core.options.email_interval_s - since));
            return auth_error(429, "over_email_send_rate_limit",
                              "For security purposes, you can only request this after " + std::to_string(wait) +
                                  " seconds.");
        }
    }
    core.db->run("INSERT INTO mail_outbox(kind, email, sent_at) VALUES (?,?,?)", {kind, email, now});
    core.db->run("UPDATE users SET confirmation_sent_at = ? WHERE email = ?", {iso_utc(now), email});
    return std::nullopt;
}

std::optional<fd::json::Json> body_object(const HttpRequest& req) {
    auto j = fd::json::parse(req.body);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

std::string str_member(const fd::json::Json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpReply bad_json() { return auth_error(400, "bad_json", "Could not parse request body as JSON"); }

HttpReply signup(Core& core, const HttpRequest& req) {
    auto body = body_object(req);
    if (!body) return bad_json();
    std::string email = lower_ascii(trim(str_member(*body, "email")));
    std::string password = str_member(*body, "password");
    if (email.empty()) return auth_error(422, "validation_failed", "To signup, please provide your email");
    if (!valid_email(email))
        return auth_error(400, "email_address_invalid", "Unable to validate email address: invalid format");
    if (password.empty()) return auth_error(422, "validation_failed", "Signup requires a valid password");
    if (code_points(password) < MIN_PASSWORD) {
        HttpReply r = auth_error(422, "weak_password", "Password should be at least 6 characters.");
        auto j = OJson::parse(r.body);
        j["weak_password"] = {{"reasons", {"length"}}};
        return json_reply(422, j);
    }
    OJson metadata = OJson::object();
    auto data = body->find("data");
    if (data != body->end() && data->is_object()) metadata = OJson::parse(data->dump());

    // The hash is the slow part: made before the database is locked, so others are not held up.
    std::string password_hash = hash_password(password, core.options.pbkdf2_iterations);
    std::lock_guard lock(core.db_mutex);
    std::string now = iso_utc(core.clock.now_s());
    bool autoconfirm = core.autoconfirm.load();
    if (auto existing = load_user(*core.db, "email", email)) {
        if (autoconfirm) return auth_error(422, "user_already_exists", "User already registered");
        if (!is_null(existing->confirmed_at)) return json_reply(200, obfuscated_user(email, now));
        // Not yet confirmed: the service sends the mail again and answers with the user.
        if (auto refused = send_mail(core, "signup", email)) return *refused;
        auto again = load_user(*core.db, "id", existing->id);
        return json_reply(200, user_json(*again));
    }
    std::string id = fd::uuid4();
    core.db->run("INSERT INTO users(id, email, password_hash, user_metadata, email_confirmed_at, created_at, "
                 "updated_at) VALUES (?,?,?,?,?,?,?)",
                 {id, email, password_hash, metadata.dump(),
                  autoconfirm ? SqlValue(now) : SqlValue(nullptr), now, now});
    if (!autoconfirm) {
        if (auto refused = send_mail(core, "signup", email)) {
            core.db->run("DELETE FROM users WHERE id = ?", {id});
            return *refused;
        }
        return json_reply(200, user_json(*load_user(*core.db, "id", id)));
    }
    auto user = load_user(*core.db, "id", id);
    return json_reply(200, start_session(core, *user));
}

HttpReply password_grant(Core& core, const HttpRequest& req) {
    auto body = body_object(req);
    if (!body) return bad_json();
    std::string email = lower_ascii(trim(str_member(*body, "email")));
    std::string password = str_member(*body, "password");
    if (email.empty() || password.empty())
        return auth_error(400, "validation_failed", "missing email or phone");
    std::optional<UserRow> user;
    {
        std::lock_guard lock(core.db_mutex);
        user = load_user(*core.db, "email", email);
    }
    // The password is checked with the database unlocked (the hash is the slow part); the session
    // starts only if the account still has that password.
    if (!user || !verify_password(password, user->password_hash))
        return auth_error(400, "invalid_credentials", "Invalid login credentials");
    std::lock_guard lock(core.db_mutex);
    auto now_user = load_user(*core.db, "id", user->id);
    if (!now_user || now_user->password_hash != user->password_hash)
        return auth_error(400, "invalid_credentials", "Invalid login credentials");
    if (is_null(now_user->confirmed_at)) return auth_error(400, "email_not_confirmed", "Email not confirmed");
    return json_reply(200, start_session(core, *now_user));
}

HttpReply refresh_grant(Core& core, const HttpRequest& req) {
    auto body = body_object(req);
    if (!body) return bad_json();
    std::string token = str_member(*body, "refresh_token");
    if (token.empty()) return auth_error(400, "validation_failed", "Refresh Token is required");
    std::lock_guard lock(core.db_mutex);
    Db& db = *core.db;
    auto row = db.one("SELECT t.id, t.session_id, t.revoked_at, s.user_id FROM refresh_tokens t "
                      "JOIN auth_sessions s ON s.id = t.session_id WHERE t.token_hash = ?",
                      {token_hash(token)});
    if (!row) return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    std::string id = as_text((*row)[0]);
    std::string session_id = as_text((*row)[1]);
    auto user = load_user(db, "id", as_text((*row)[3]));
    if (!user) return auth_error(400, "user_not_found", "User not found");
    double now = core.clock.now_s();
    Db::Tx tx(db);
    std::string next;
    if (is_null((*row)[2])) {
        db.run("UPDATE refresh_tokens SET revoked_at = ? WHERE id = ?", {now, id});
        next = new_refresh_token(core, session_id, id);
    } else {
        // A rotated token: within the allowance it names its live successor again; after it, the
        // reuse ends the whole session.
        double revoked_at = std::get<double>((*row)[2]);
        auto child = db.one("SELECT id FROM refresh_tokens WHERE parent_id = ? AND revoked_at IS NULL", {id});
        if (now - revoked_at <= core.options.refresh_reuse_s && child) {
            next = token_string(core, as_text((*child)[0]));
        } else {
            db.run("DELETE FROM auth_sessions WHERE id = ?", {session_id});
            tx.commit();
            return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
    }
    OJson reply = session_reply(core, *user, session_id, next);
    tx.commit();
    return json_reply(200, reply);
}

HttpReply logout(Core& core, const HttpRequest& req) {
    Caller c = core.identify(req);
    if (!c.is_user()) return auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    std::string scope = req.param("scope").value_or("global");
    std::lock_guard lock(core.db_mutex);
    if (scope == "local") {
        core.db->run("DELETE FROM auth_sessions WHERE id = ? AND user_id = ?", {c.session_id, c.sub});
    } else if (scope == "others") {
        core.db->run("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?", {c.sub, c.session_id});
    } else if (scope == "global") {
        core.db->run("DELETE FROM auth_sessions WHERE user_id = ?", {c.sub});
    } else {
        return auth_error(400, "validation_failed", "Unsupported logout scope");
    }
    return empty_reply(204);
}

HttpReply resend(Core& core, const HttpRequest& req) {
    auto body = body_object(req);
    if (!body) return bad_json();
    std::string type = str_member(*body, "type");
    std::string email = lower_ascii(trim(str_member(*body, "email")));
    if (type != "signup" && type != "email_change")
        return auth_error(400, "validation_failed", "Missing one of these types: signup, email_change");
    if (email.empty()) return auth_error(422, "validation_failed", "Missing email");
    if (!valid_email(email))
        return auth_error(400, "email_address_invalid", "Unable to validate email address: invalid format");
    std::lock_guard lock(core.db_mutex);
    auto user = load_user(*core.db, "email", email);
    // Unknown and confirmed addresses get the same success and no mail.
    if (user && is_null(user->confirmed_at))
        if (auto refused = send_mail(core, "signup", email)) return *refused;
    return json_reply(200, OJson::object());
}

HttpReply current_user(Core& core, const HttpRequest& req) {
    Caller c = core.identify(req);
    if (!c.is_user()) return auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    std::lock_guard lock(core.db_mutex);
    auto user = load_user(*core.db, "id", c.sub);
    if (!user) return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
    if (!core.db->one("SELECT 1 FROM auth_sessions WHERE id = ?", {c.session_id}))
        return auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    return json_reply(200, user_json(*user));
}

}  // namespace

std::optional<std::string> password_hash_of(Core& core, const std::string& user_id) {
    auto user = load_user(*core.db, "id", user_id);
    if (!user) return std::nullopt;
    return user->password_hash;
}

bool password_matches(const std::string& password, const std::string& stored_hash) {
    return verify_password(password, stored_hash);
}

HttpReply handle_auth(Core& core, const HttpRequest& req, const std::string& sub) {
    if (auto refused = core.check_apikey(req)) return *refused;
    try {
        if (sub == "signup" && req.method == "POST") return signup(core, req);
        if (sub == "token" && req.method == "POST") {
            std::string grant = req.param("grant_type").value_or("");
            if (grant == "password") return password_grant(core, req);
            if (grant == "refresh_token") return refresh_grant(core, req);
            return auth_error(400, "unsupported_grant_type", "unsupported_grant_type");
        }
        if (sub == "logout" && req.method == "POST") return logout(core, req);
        if (sub == "resend" && req.method == "POST") return resend(core, req);
        if (sub == "user" && req.method == "GET") return current_user(core, req);
        if (sub == "health" && req.method == "GET")
            return json_reply(200, OJson{{"name", "auth"}, {"description", "local authentication service"}});
        return auth_error(404, "not_found", "Not Found");
    } catch (const std::exception&) {
        return auth_error(500, "unexpected_failure", "Unexpected failure");
    }
}

}  // namespace tarnwick::devbackend
