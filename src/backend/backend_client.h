#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_error.h"
#include "backend/http_client.h"
#include "backend/postgrest.h"
#include "base/json.h"

// Our own request layer for the backend's authentication service, tables and procedures, over the
// shared HTTP client. Every failure is a BackendError (or the HTTP client's platform::HttpError).
namespace tarnwick::backend {

using base::json::Json;

// What a table request answered.
struct TableResult {
    int status = 0;
    Json data;                        // the parsed body; null for an empty body
    contract::Headers headers;
    std::optional<long long> count;   // the total of Content-Range with count=exact
};

// The JSON of a reply with a status from 200 to 299 (null for a blank body); otherwise BackendError
// "BACKEND_HTTP_STATUS" with the reply, or "BACKEND_RESPONSE_INVALID" for a success that is not JSON.
Json checked_json(const platform::HttpResponse& response, BackendError::Service service);

// What an authentication reply holds: a session (two tokens) with its user record, or a short
// status.
inline constexpr std::size_t AUTH_REPLY_LIMIT = 256 * 1024;

class BackendClient {
public:
    // `timeout_s` is the table service's time-out for every phase of its requests.
    BackendClient(std::string supabase_url, std::string public_key, std::shared_ptr<HttpClient> http,
                  std::string client_info, double timeout_s = 5.0);

    const std::string& supabase_url() const noexcept { return url_; }
    std::string rest_base() const;

    // The session's access token used as bearer of table and procedure requests (none: the key).
    void set_access_token(std::optional<std::string> token);
    std::optional<std::string> access_token() const;
    // The table service's current headers: apikey, Authorization (bearer), X-Client-Info.
    contract::Headers rest_headers() const;

    // ---- Authentication service. Each returns the reply's JSON object; throws BackendError.
    Json sign_in_password(std::string_view email, std::string_view password);
    Json sign_up(std::string_view email, std::string_view password, const Json& user_metadata);
    Json refresh_session(std::string_view refresh_token);
    void resend_signup(std::string_view email);
    // Revokes only this session (scope local).
    void sign_out_local(std::string_view access_token);

    // ---- Tables and procedures, each with the bound of what its reply can hold.
    TableResult execute(const postgrest::Request& request, postgrest::ReplyBound bound);
    // The library's own procedure call, with the table service's time-out.
    Json rpc(std::string_view name, const Json& params, postgrest::ReplyBound bound);

    HttpClient& http() { return *http_; }

private:
    Json auth_call(std::string_view method, std::string_view path, const Json& body,
                   std::optional<std::string_view> bearer = std::nullopt);

    std::string url_;
    std::string key_;
    std::shared_ptr<HttpClient> http_;
    std::string client_info_;
    double timeout_s_;
    mutable std::mutex mutex_;
    std::optional<std::string> access_token_;
};

}  // namespace tarnwick::backend
