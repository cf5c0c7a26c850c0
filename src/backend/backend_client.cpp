/*
 * Builds HTTP requests for an authentication service and for tables and procedures, sends them
 * through one shared client and turns the replies into JSON or a BackendError. The sign-in,
 * sign-up, refresh, resend and sign-out calls go through auth_call, and rpc goes through execute;
 * both paths end in checked_json. Table requests use the stored access token as bearer, while
 * authentication requests use the key or a token passed in by the caller. The mutex guards the
 * stored token, the one member that changes after construction, and is not held while a request is
 * sent.
 */
#include "backend/backend_client.h"

#include <charconv>

#include "foundation/digest.h"
#include "foundation/text.h"

namespace tarnwick::backend {
namespace {

platform::HttpTimeouts all(double s) { return {s, s, s, s}; }

std::optional<long long> content_range_total(const contract::Headers& headers) {
    auto value = platform::header_value(headers, "Content-Range");
    if (!value) return std::nullopt;
    auto slash = value->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string_view total = std::string_view(*value).substr(slash + 1);
    long long n = 0;
    auto [p, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
    // The end pointer must reach the end of the text; otherwise "57x" would pass as 57.
    if (ec != std::errc() || p != total.data() + total.size()) return std::nullopt;
    return n;
}

}  // namespace

Json checked_json(const platform::HttpResponse& response, BackendError::Service service) {
    // Parsed before the status is looked at, so that an error reply can hand its JSON to the
    // BackendError. If an error body is not JSON, the status is still what gets reported, with
    // null as the reply. A blank body counts as null, so a success without content is no failure.
    std::optional<Json> parsed =
        foundation::text::is_blank(response.body) ? Json(nullptr) : base::json::parse_bytes(response.body);
    if (response.status < 200 || response.status > 299)
        throw BackendError(backend_code::BACKEND_HTTP_STATUS, service, response.status, parsed.value_or(nullptr),
                           response.headers);
    if (!parsed)
        throw BackendError(backend_code::BACKEND_RESPONSE_INVALID, service, response.status, nullptr,
                           response.headers);
    return std::move(*parsed);
}

BackendClient::BackendClient(std::string supabase_url, std::string public_key, std::shared_ptr<HttpClient> http,
                             std::string client_info, double timeout_s)
    : url_(contract::base_url(supabase_url)),
      key_(std::move(public_key)),
      http_(std::move(http)),
      client_info_(std::move(client_info)),
      timeout_s_(timeout_s) {}

std::string BackendClient::rest_base() const { return contract::rest_url(url_); }

// Takes effect for headers built afterwards; a request that already has its headers keeps the
// earlier token.
void BackendClient::set_access_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    access_token_ = std::move(token);
}

std::optional<std::string> BackendClient::access_token() const {
    std::lock_guard lock(mutex_);
    return access_token_;
}

contract::Headers BackendClient::rest_headers() const {
    std::lock_guard lock(mutex_);
    // Without a token the key doubles as bearer. edge_auth_headers relies on this: a bearer equal
    // to the key tells it that nobody is signed in.
    return {{std::string(contract::HEADER_APIKEY), key_},
            {std::string(contract::HEADER_AUTHORIZATION),
             std::string(contract::BEARER_PREFIX) + access_token_.value_or(key_)},
            {std::string(contract::HEADER_CLIENT_INFO), client_info_}};
}

// Ignores the stored access token on purpose of its signature: the bearer is the argument, or the
// key when none is given. A null body sends no request body at all, which sign_out_local uses.
Json BackendClient::auth_call(std::string_view method, std::string_view path, const Json& body,
                              std::optional<std::string_view> bearer) {
    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = contract::auth_url(url_, path);
    request.headers = {{std::string(contract::HEADER_APIKEY), key_},
                       {std::string(contract::HEADER_AUTHORIZATION),
                        std::string(contract::BEARER_PREFIX) + std::string(bearer.value_or(key_))},
                       {std::string(contract::HEADER_CLIENT_INFO), client_info_},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    if (!body.is_null()) request.body = base::json::canonical_utf8(body);
    request.timeouts = all(timeout_s_);
    request.max_response_bytes = AUTH_REPLY_LIMIT;
    return checked_json(http_->send(std::move(request)), BackendError::Service::auth);
}

namespace {
// Overwrites the secret member (a password, a refresh token) of a request record once the
// request is done.
struct WipeMember {
    // Holds a reference, so it must be declared after the record it wipes: locals are destroyed in
    // reverse order, and the record has to be alive when the destructor runs. That also happens
    // when auth_call throws.
    Json& body;
    const char* member;
    ~WipeMember() {
        if (auto it = body.find(member); it != body.end() && it->is_string())
            foundation::wipe(it->get_ref<std::string&>());
    }
};
}  // namespace

Json BackendClient::sign_in_password(std::string_view email, std::string_view password) {
    Json body{{"email", std::string(email)}, {"password", std::string(password)}};
    WipeMember wipe{body, "password"};
    return auth_call("POST", "/token?grant_type=password", body);
}

Json BackendClient::sign_up(std::string_view email, std::string_view password, const Json& user_metadata) {
    Json body{{"email", std::string(email)},
              {"password", std::string(password)},
              {"data", user_metadata.is_null() ? Json::object() : user_metadata}};
    WipeMember wipe{body, "password"};
    return auth_call("POST", "/signup", body);
}

Json BackendClient::refresh_session(std::string_view refresh_token) {
    Json body{{"refresh_token", std::string(refresh_token)}};
    WipeMember wipe{body, "refresh_token"};
    return auth_call("POST", "/token?grant_type=refresh_token", body);
}

void BackendClient::resend_signup(std::string_view email) {
    // The reply is dropped, but a status outside 200 to 299 or a body that is not JSON still
    // throws.
    auth_call("POST", "/resend", Json{{"type", "signup"}, {"email", std::string(email)}});
}

void BackendClient::sign_out_local(std::string_view access_token) {
    auth_call("POST", "/logout?scope=local", nullptr, access_token);
}

TableResult BackendClient::execute(const postgrest::Request& table_request, postgrest::ReplyBound bound) {
    platform::HttpRequest request;
    request.method = table_request.method;
    request.url = rest_base() + table_request.path;
    request.headers = rest_headers();
    request.headers.emplace_back("Accept", "application/json");
    // The request's own headers are added after the standard ones; nothing here removes a name
    // that occurs twice.
    for (const auto& h : table_request.headers) request.headers.push_back(h);
    request.body = table_request.body;
    request.max_response_bytes = bound.bytes();
    request.timeouts = all(timeout_s_);
    platform::HttpResponse response = http_->send(std::move(request));
    TableResult result;
    // Throws on a failed reply, so a TableResult is returned for a success alone. The count is
    // read before the headers are moved out in the last step; the other order would lose it.
    result.data = checked_json(response, BackendError::Service::rest);
    result.status = response.status;
    result.count = content_range_total(response.headers);
    result.headers = std::move(response.headers);
    return result;
}

Json BackendClient::rpc(std::string_view name, const Json& params, postgrest::ReplyBound bound) {
    return execute(postgrest::rpc(name, params), bound).data;
}

}  // namespace tarnwick::backend
