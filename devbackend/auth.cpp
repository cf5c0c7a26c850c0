// The authentication service (/auth/v1/): sign-up, password sign-in, rotating refresh tokens,
// sign-out, resend of the sign-up confirmation, the current user.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <variant>

#include "devbackend/core.h"
#include "foundation/digest.h"
#include "base/json.h"

namespace tarnwick::devbackend {

namespace fd = tarnwick::foundation;

namespace {

constexpr std::size_t MIN_PASSWORD = 6;
constexpr std::size_t MAX_PASSWORD_BYTES = 72;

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

// The service's address check (a "local@host" pattern: the local part of letters, digits and
// !#$%&'*+/=?^_`{|}~.-, the host of dot-separated labels of letters, digits and inner hyphens, at
// most 63 characters each), at most 255 bytes; the address is then used in lower case, untrimmed.
bool label_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool valid_host(const std::string& host) {
    if (host.empty()) return false;
    for (const std::string& label : split(host, '.')) {
        if (label.empty() || label.size() > 63 || !label_char(label.front()) || !label_char(label.back()))
            return false;
        for (char c : label)
            if (!label_char(c) && c != '-') return false;
    }
    return true;
}

bool valid_email_format(const std::string& e) {
    auto at = e.find('@');
    if (at == std::string::npos || at == 0) return false;
    static const std::string local_extra = "!#$%&'*+/=?^_`{|}~.-";
    for (std::size_t i = 0; i < at; ++i)
        if (!label_char(e[i]) && local_extra.find(e[i]) == std::string::npos) return false;
    return valid_host(e.substr(at + 1));
}

// An address the service's validation refuses: a reply, else the address as used.
std::variant<std::string, HttpReply> checked_email(const std::string& email) {
    if (email.empty()) return auth_error(400, "validation_failed", "An email address is required");
    if (email.size() > 255) return auth_error(400, "validation_failed", "An email address is too long");
    if (!valid_email_format(email))
        return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
    return lower_ascii(email);
}

// The mail sender refuses well-formed addresses that can never receive mail: the reserved names of
// RFC 2606 and a few addresses people type often (only its static checks; no DNS lookup).
bool mail_sender_refuses(const std::string& email) {
    static const char* const refused_addresses[] = {"test@gmail.com", "example@gmail.com", "someone@gmail.com",
                                                    "test@email.com"};
    static const char* const reserved[] = {"test", "example", "invalid", "local", "localhost"};
    for (const char* a : refused_addresses)
        if (email == a) return true;
    auto at = email.rfind('@');
    std::string host = email.substr(at + 1);
    for (const char* r : reserved) {
        std::string suffix = std::string(".") + r;
        if (host == r || (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
            return true;
    }
    return host == "gmail.com" && at < 6;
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
    // The metadata is read, written out and read again in member order: twice what one reading builds.
    const std::string stored = as_text((*r)[3]);
    auto md = take_for_request(2 * json_cost(stored)) ? tarnwick::base::json::parse(stored) : std::nullopt;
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
// confirmation mails are on: a user that looks new (the request's metadata), with no identities,
// and no session.
OJson obfuscated_user(const std::string& email, const OJson& metadata, const std::string& now) {
    return OJson{{"id", fd::uuid4()},
                 {"aud", "authenticated"},
                 {"role", "authenticated"},
                 {"email", email},
                 {"phone", ""},
                 {"confirmation_sent_at", now},
                 {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                 {"user_metadata", metadata},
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
    if (mail_sender_refuses(email))
        return auth_error(400, "email_address_invalid", "Email address " + OJson(email).dump() + " is invalid");
    core.db->run("INSERT INTO mail_outbox(kind, email, sent_at) VALUES (?,?,?)", {kind, email, now});
    core.db->run("UPDATE users SET confirmation_sent_at = ? WHERE email = ?", {iso_utc(now), email});
    return std::nullopt;
}

// The request body as the service decodes it into its parameters: a JSON object (or null) whose
// named text members, when present and not null, are text; anything else is refused as bad JSON.
std::optional<tarnwick::base::json::Json> body_params(const HttpRequest& req, std::initializer_list<const char*> texts) {
    // Anything but an object (or null) is refused without being read.
    if (!object_shaped(req.body)) {
        const std::string_view ws = " \t\r\n";
        const std::string_view body = req.body;
        const auto first = body.find_first_not_of(ws);
        if (first == std::string_view::npos || body.substr(first, body.find_last_not_of(ws) + 1 - first) != "null")
            return std::nullopt;
        return tarnwick::base::json::Json::object();
    }
    auto j = tarnwick::base::json::parse(req.body);
    if (!j) return std::nullopt;
    if (j->is_null()) return tarnwick::base::json::Json::object();
    if (!j->is_object()) return std::nullopt;
    for (const char* name : texts) {
        auto it = j->find(name);
        if (it != j->end() && !it->is_null() && !it->is_string()) return std::nullopt;
    }
    return j;
}

std::string str_member(const tarnwick::base::json::Json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpReply bad_json() { return auth_error(400, "bad_json", "Could not parse request body as JSON"); }

// Password strength as the service measures it: in bytes, at most 72 (the hash's limit).
std::optional<HttpReply> weak_password(const std::string& password) {
    if (password.size() > MAX_PASSWORD_BYTES)
        return auth_error(400, "validation_failed", "Password cannot be longer than 72 characters");
    if (password.size() >= MIN_PASSWORD) return std::nullopt;
    auto j = OJson::parse(auth_error(422, "weak_password", "Password should be at least 6 characters.").body);
    j["weak_password"] = {{"reasons", {"length"}}};
    return json_reply(422, j);
}

HttpReply signup(Core& core, const HttpRequest& req) {
    auto body = body_params(req, {"email", "password", "phone"});
    if (!body) return bad_json();
    auto data = body->find("data");  // the user metadata: an object, or null
    if (data != body->end() && !data->is_null() && !data->is_object()) return bad_json();
    // Without an address (or a telephone number) the request is an anonymous sign-up, which this
    // project does not allow; then the password, its strength, and only then the address.
    if (str_member(*body, "email").empty() && str_member(*body, "phone").empty())
        return auth_error(422, "anonymous_provider_disabled", "Anonymous sign-ins are disabled");
    std::string password = str_member(*body, "password");
    if (password.empty()) return auth_error(400, "validation_failed", "Signup requires a valid password");
    if (auto weak = weak_password(password)) return *weak;
    if (!str_member(*body, "email").empty() && !str_member(*body, "phone").empty())
        return auth_error(400, "validation_failed", "Only an email address or phone number should be provided on signup.");
    if (str_member(*body, "email").empty()) return auth_error(400, "phone_provider_disabled", "Phone signups are disabled");
    auto checked = checked_email(str_member(*body, "email"));
    if (auto* refused = std::get_if<HttpReply>(&checked)) return *refused;
    std::string email = std::get<std::string>(checked);
    OJson metadata = OJson::object();
    if (data != body->end() && data->is_object()) metadata = OJson::parse(data->dump());

    // The hash is the slow part: made before the database is locked, so others are not held up.
    std::string password_hash = hash_password(password, core.options.pbkdf2_iterations);
    std::lock_guard lock(core.db_mutex);
    std::string now = iso_utc(core.clock.now_s());
    bool autoconfirm = core.autoconfirm.load();
    if (auto existing = load_user(*core.db, "email", email)) {
        if (autoconfirm) return auth_error(422, "user_already_exists", "User already registered");
        if (!is_null(existing->confirmed_at)) return json_reply(200, obfuscated_user(email, metadata, now));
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
    auto body = body_params(req, {"email", "password", "phone"});
    if (!body) return bad_json();
    // The address is looked up in lower case as sent; an empty password is simply a wrong one.
    std::string email = lower_ascii(str_member(*body, "email"));
    std::string password = str_member(*body, "password");
    std::string phone = str_member(*body, "phone");
    if (!email.empty() && !phone.empty())
        return auth_error(400, "validation_failed", "Only an email address or phone number should be provided on login.");
    if (!phone.empty()) return auth_error(422, "phone_provider_disabled", "Phone logins are disabled");
    if (email.empty()) return auth_error(400, "validation_failed", "missing email or phone");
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
    auto body = body_params(req, {"refresh_token"});
    if (!body) return bad_json();
    std::string token = str_member(*body, "refresh_token");
    // The one OAuth-shaped refusal of the service: no error code.
    if (token.empty())
        return json_reply(400, OJson{{"error", "invalid_request"}, {"error_description", "refresh_token required"}});
    std::lock_guard lock(core.db_mutex);
    Db& db = *core.db;
    auto row = db.one("SELECT t.id, t.session_id, t.revoked_at, s.user_id FROM refresh_tokens t "
                      "JOIN auth_sessions s ON s.id = t.session_id WHERE t.token_hash = ?",
                      {token_hash(token)});
    // Unknown, malformed, signed out, or of a session that ended.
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
        // A rotated token. The parent of the session's active token is answered with the active
        // token at any time (its client did not keep the last reply); an older one only while the
        // session was refreshed less than the allowance ago (concurrent refreshes). Any other reuse
        // ends the whole session.
        auto active = db.one("SELECT id, parent_id, created_at FROM refresh_tokens WHERE session_id = ? AND "
                             "revoked_at IS NULL ORDER BY created_at DESC LIMIT 1",
                             {session_id});
        bool parent = active && !is_null((*active)[1]) && as_text((*active)[1]) == id;
        bool concurrent = active && now - std::get<double>((*active)[2]) < core.options.refresh_reuse_s;
        if (!parent && !concurrent) {
            db.run("DELETE FROM auth_sessions WHERE id = ?", {session_id});
            tx.commit();
            return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
        next = token_string(core, as_text((*active)[0]));
    }
    OJson reply = session_reply(core, *user, session_id, next);
    tx.commit();
    return json_reply(200, reply);
}

bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    }
    return true;
}

// The signed-in caller of /user and /logout, as the service authenticates it: exactly
// "Bearer <token>" (or "bearer"), a token signed by this project that has not expired, naming an
// existing user and, when it names one, an existing session. Call with the database lock held.
struct Authenticated {
    std::string user_id;
    std::string session_id;  // empty: the token names no session
};

std::variant<Authenticated, HttpReply> authenticate(Core& core, const HttpRequest& req) {
    std::string header = req.header("authorization");
    std::string token = header.size() > 7 ? header.substr(7) : std::string();
    bool shaped = (header.rfind("Bearer ", 0) == 0 || header.rfind("bearer ", 0) == 0) && !token.empty() &&
                  std::none_of(token.begin(), token.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (!shaped) return auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    const std::string unverified = "invalid JWT: unable to parse or verify signature, ";
    auto claims = core.verify_jwt(token);
    if (!claims) return auth_error(403, "bad_jwt", unverified + "token signature is invalid");
    const OJson& cl = *claims;
    if (auto exp = cl.find("exp"); exp != cl.end() && (!exp->is_number() || exp->get<double>() <= core.clock.now_s()))
        return auth_error(403, "bad_jwt", unverified + "token has invalid claims: token is expired");
    std::string sub = cl.contains("sub") && cl["sub"].is_string() ? cl["sub"].get<std::string>() : "";
    if (sub.empty()) return auth_error(403, "bad_jwt", "invalid claim: missing sub claim");
    if (!is_uuid(sub)) return auth_error(400, "bad_jwt", "invalid claim: sub claim must be a UUID");
    if (!core.db->one("SELECT 1 FROM users WHERE id = ?", {sub}))
        return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
    Authenticated a{sub, {}};
    std::string sid = cl.contains("session_id") && cl["session_id"].is_string() ? cl["session_id"].get<std::string>() : "";
    if (sid.empty() || sid == "00000000-0000-0000-0000-000000000000") return a;
    if (!is_uuid(sid)) return auth_error(403, "bad_jwt", "invalid claim: session_id claim must be a UUID");
    if (!core.db->one("SELECT 1 FROM auth_sessions WHERE id = ?", {sid}))
        return auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    a.session_id = sid;
    return a;
}

HttpReply logout(Core& core, const HttpRequest& req) {
    std::lock_guard lock(core.db_mutex);
    auto authenticated = authenticate(core, req);
    if (auto* refused = std::get_if<HttpReply>(&authenticated)) return *refused;
    const Authenticated& a = std::get<Authenticated>(authenticated);
    std::string scope = req.param("scope").value_or("global");
    if (scope.empty()) scope = "global";
    if (scope != "local" && scope != "others" && scope != "global")
        return auth_error(400, "validation_failed", "Unsupported logout scope " + OJson(scope).dump());
    if (a.session_id.empty() || scope == "global") {
        core.db->run("DELETE FROM auth_sessions WHERE user_id = ?", {a.user_id});
    } else if (scope == "local") {
        core.db->run("DELETE FROM auth_sessions WHERE id = ?", {a.session_id});
    } else {
        core.db->run("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?", {a.user_id, a.session_id});
    }
    return empty_reply(204);
}

HttpReply resend(Core& core, const HttpRequest& req) {
    auto body = body_params(req, {"type", "email", "phone"});
    if (!body) return bad_json();
    std::string type = str_member(*body, "type");
    if (type != "signup" && type != "email_change" && type != "sms" && type != "phone_change")
        return auth_error(400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
    std::string raw = str_member(*body, "email");
    std::string phone = str_member(*body, "phone");
    if (raw.empty() && type == "signup")
        return auth_error(400, "validation_failed", "Type provided requires an email address");
    if (phone.empty() && type == "sms") return auth_error(400, "validation_failed", "Type provided requires a phone number");
    if (!raw.empty() && !phone.empty())
        return auth_error(400, "validation_failed", "Only an email address or phone number should be provided.");
    if (raw.empty()) {
        if (!phone.empty()) return auth_error(400, "phone_provider_disabled", "Phone logins are disabled");
        return auth_error(400, "validation_failed", "Missing email address or phone number");
    }
    auto checked = checked_email(raw);
    if (auto* refused = std::get_if<HttpReply>(&checked)) return *refused;
    std::string email = std::get<std::string>(checked);
    std::lock_guard lock(core.db_mutex);
    auto user = load_user(*core.db, "email", email);
    // Unknown and confirmed addresses get the same success and no mail; this project has no
    // pending address changes, so an email_change resend sends nothing either.
    if (type == "signup" && user && is_null(user->confirmed_at))
        if (auto refused = send_mail(core, "signup", email)) return *refused;
    return json_reply(200, OJson::object());
}

HttpReply current_user(Core& core, const HttpRequest& req) {
    std::lock_guard lock(core.db_mutex);
    auto authenticated = authenticate(core, req);
    if (auto* refused = std::get_if<HttpReply>(&authenticated)) return *refused;
    return json_reply(200, user_json(*load_user(*core.db, "id", std::get<Authenticated>(authenticated).user_id)));
}

// API version 2024-01-01 and later (request header X-Supabase-Api-Version, a date): error bodies
// {code, message} and the version echoed; an unparsable date counts as the initial version.
bool newer_api_version(const std::string& value) {
    int y = 0, m = 0, d = 0;
    if (value.size() != 10 || value[4] != '-' || value[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (std::isdigit(static_cast<unsigned char>(value[i])) == 0) return false;
    y = std::stoi(value.substr(0, 4));
    m = std::stoi(value.substr(5, 2));
    d = std::stoi(value.substr(8, 2));
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || d > days[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    return y >= 2024;
}

// Every error of the service names its code in the "x-sb-error-code" header, except the weak
// password refusal in the newer body; the newer API version answers {code, message}.
HttpReply versioned(const HttpRequest& req, HttpReply reply) {
    bool newer = newer_api_version(req.header("x-supabase-api-version"));
    if (reply.status < 400) return reply;
    if (newer) reply.headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
    auto body = tarnwick::base::json::parse(reply.body);
    if (!body || !body->is_object() || !body->contains("error_code") || !(*body)["error_code"].is_string()) return reply;
    std::string code = (*body)["error_code"].get<std::string>();
    if (!newer) {
        reply.headers.emplace_back("x-sb-error-code", code);
        return reply;
    }
    OJson out = {{"code", code}, {"message", str_member(*body, "msg")}};
    if (body->contains("weak_password")) {
        out["weak_password"] = OJson::parse((*body)["weak_password"].dump());
    } else {
        reply.headers.emplace_back("x-sb-error-code", code);
    }
    reply.body = out.dump();
    return reply;
}

HttpReply route(Core& core, const HttpRequest& req, const std::string& sub) {
    if (sub == "signup" && req.method == "POST") return signup(core, req);
    if (sub == "token" && req.method == "POST") {
        std::string grant = req.param("grant_type").value_or("");
        if (grant == "password") return password_grant(core, req);
        if (grant == "refresh_token") return refresh_grant(core, req);
        return auth_error(400, "invalid_credentials", "unsupported_grant_type");
    }
    if (sub == "logout" && req.method == "POST") return logout(core, req);
    if (sub == "resend" && req.method == "POST") return resend(core, req);
    if (sub == "user" && req.method == "GET") return current_user(core, req);
    if (sub == "health" && req.method == "GET")
        return json_reply(200, OJson{{"name", "auth"}, {"description", "local authentication service"}});
    return auth_error(404, "not_found", "Not Found");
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
        return versioned(req, route(core, req, sub));
    } catch (const std::exception&) {
        return versioned(req, auth_error(500, "unexpected_failure", "Unexpected failure"));
    }
}

}  // namespace tarnwick::devbackend
