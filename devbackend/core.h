#pragma once
// Shared state and helpers of the local backend's services (authentication, tables, procedures,
// functions, control). Internal to devbackend/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devbackend/memory.h"
#include "devbackend/options.h"
#include "base/json.h"
#include "devbackend/sqlite_db.h"

namespace tarnwick::devbackend {

using OJson = nlohmann::ordered_json;

// One HTTP request as the services see it (decoded path, query parameters in order, lower-case
// header names).
struct HttpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::optional<std::string> param(const std::string& name) const {
        for (const auto& [k, v] : query)
            if (k == name) return v;
        return std::nullopt;
    }
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
};

HttpReply json_reply(int status, const OJson& body);
HttpReply empty_reply(int status);
// A refusal of the server itself (its connections, its memory), worded as the hosted service's
// gateway words its own: 400, 408, 413, 414, 431, 501, 503 and else 500 "An unexpected error occurred".
HttpReply gateway_reply(int status);
// The table service's error body {code, details, hint, message}.
HttpReply pg_error(int status, const std::string& code, const std::string& message, const OJson& details = nullptr,
                   const OJson& hint = nullptr);
// The authentication service's error body {code, error_code, msg}.
HttpReply auth_error(int status, const std::string& error_code, const std::string& msg);

// Who is calling, from the bearer token: nobody (no or bad token), the public key, or a user.
struct Caller {
    enum class Role { none, anon, user } role = Role::none;
    std::string sub;
    std::string email;
    std::string session_id;
    std::string failure;  // why a bearer was refused: "expired", "invalid", "missing"
    bool is_user() const { return role == Role::user; }
};

// The server clock: the system's UTC clock plus an offset that the control endpoint can move.
class ServerClock {
public:
    double now_s() const;  // UTC seconds with fraction
    void advance(double seconds);

private:
    std::atomic<std::int64_t> offset_us_{0};
};

// ISO 8601 UTC with microseconds and "+00:00" (the stamp form of the table service).
std::string iso_utc(double seconds);
// Parses an ISO 8601 date-time with an optional offset ("Z", "+hh:mm", "+hhmm", "+hh"); none if it
// is not one. A date-time without an offset counts as UTC.
std::optional<double> parse_iso(const std::string& text);
std::size_t code_points(const std::string& utf8);
std::string trim(const std::string& s);
std::string lower_ascii(std::string s);
// Every piece between separators (an empty text gives one empty piece).
std::vector<std::string> split(const std::string& s, char sep);

// Deepest nesting of arrays and objects that a request body may have: the client's own bound for
// outside JSON. Every walk of request JSON (reading, copying, writing it out) recurses once per
// level, so the cap bounds them all.
inline constexpr int MAX_JSON_DEPTH = tarnwick::base::json::MAX_DEPTH;

// The largest reply the server sends: above the largest the client takes (12 MiB), so the client's
// own bound is what it meets first. The table service reads no more than this of stored rows for one
// reply (`Db::ReadBound`).
inline constexpr std::size_t REPLY_MAX = 16 * 1024 * 1024;

struct Core {
    explicit Core(Options options);

    Options options;
    ServerClock clock;
    std::string jwt_secret;
    std::string anon_key;
    std::string control_token;
    std::string project_host;  // "<project_id>.invalid"

    std::mutex db_mutex;  // one writer/reader at a time
    std::unique_ptr<Db> db;

    // JSON Web Tokens (HS256) signed with the data folder's secret.
    std::string sign_jwt(const OJson& claims) const;
    std::optional<OJson> verify_jwt(const std::string& token) const;  // signature only
    Caller identify(const HttpRequest& req) const;
    // The gateway's check of the "apikey" header; a reply when it refuses.
    std::optional<HttpReply> check_apikey(const HttpRequest& req) const;

    // App gate reply of `app_gate_v1` (null: the procedure is absent).
    std::mutex gate_mutex;
    OJson app_gate = OJson{{"min_supported", {{"win", "0.0.0"}}}, {"notice", nullptr}, {"flags", OJson::object()}};
    std::atomic<bool> autoconfirm{true};

private:
    std::optional<OJson> check_jwt(const std::string& token) const;
    static constexpr std::size_t VERIFIED_MAX = 1024;
    mutable std::mutex verified_mutex_;
    mutable std::unordered_map<std::string, OJson> verified_;  // token -> its claims
};

// The services. Each takes the decoded request and answers; none throws.
HttpReply handle_auth(Core& core, const HttpRequest& req, const std::string& sub_path);
HttpReply handle_table(Core& core, const HttpRequest& req, const std::string& table);
HttpReply handle_rpc(Core& core, const HttpRequest& req, const std::string& name);
HttpReply handle_function(Core& core, const HttpRequest& req, const std::string& name);
// A function's refusal {"error": code} with its status.
HttpReply fn_error(int status, const std::string& code);
// A text member of a function's body; none when absent or not text.
std::optional<std::string> text_member(const OJson& body, const char* name);

// Whether the first character of `body` after JSON white space opens an object. The services that
// read only an object (authentication, procedures, functions, a table's update) refuse any other
// body by this, without reading it.
bool object_shaped(std::string_view body);
// A JSON value the database holds, read back: bounded like outside input (it may come from an older
// version or another tool), what reading it builds taken for the request first. None when it does
// not read within the bounds or there is no room for it.
std::optional<OJson> read_stored_json(const std::string& text);

// A body nested deeper than MAX_JSON_DEPTH is replaced by a text no service reads as JSON, before
// anything walks it.
void cap_body_depth(HttpRequest& r);
// The service that answers a decoded request (authentication, procedures, tables, functions) and
// its answer; a 404 for any other path.
HttpReply route_request(Core& core, const HttpRequest& r);

// Schema of the database (tables, indexes) and the seed data of the providers.
void create_schema(Db& db);
void load_seed_data(Db& db, const std::filesystem::path& data_dir);

// Deterministic 768-number embedding of a text (the local provider of "embed-title").
std::vector<double> embed_text(const std::string& text);
inline constexpr int EMBED_DIM = 768;
inline constexpr const char* EMBED_MODEL = "gemini-embedding-001";

// Deletes a user with every row they own (account deletion).
void delete_user(Core& core, const std::string& user_id);
// Password check of a user (account deletion asks again), in two steps so that the slow hash runs
// with the database unlocked: the stored hash (none for an unknown user; the database locked), then
// the check.
std::optional<std::string> password_hash_of(Core& core, const std::string& user_id);
bool password_matches(const std::string& password, const std::string& stored_hash);

}  // namespace tarnwick::devbackend
