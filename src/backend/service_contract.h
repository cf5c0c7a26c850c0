#pragma once
#include <string>
#include <string_view>

#include "platform/http.h"

// What every caller relies on of the hosted backend: its addresses, its headers and the members of
// its failure replies. Requests and replies themselves are given by the modules that send them.
namespace tarnwick::backend::contract {

using Headers = platform::HttpHeaders;

// Path prefixes under the profile's project address.
inline constexpr std::string_view AUTH_PATH = "/auth/v1";
inline constexpr std::string_view REST_PATH = "/rest/v1";
inline constexpr std::string_view RPC_SEGMENT = "/rpc/";
inline constexpr std::string_view FUNCTIONS_PATH = "/functions/v1";

// Headers.
inline constexpr std::string_view HEADER_APIKEY = "apikey";
inline constexpr std::string_view HEADER_AUTHORIZATION = "Authorization";
inline constexpr std::string_view HEADER_CLIENT_INFO = "X-Client-Info";
inline constexpr std::string_view HEADER_REGION = "x-region";
inline constexpr std::string_view HEADER_RETRY_AFTER = "Retry-After";
inline constexpr std::string_view BEARER_PREFIX = "Bearer ";

// Members of failure replies. `message` is read only for a contract code; no caller shows it.
inline constexpr std::string_view FIELD_CODE = "code";
inline constexpr std::string_view FIELD_ERROR = "error";
inline constexpr std::string_view FIELD_ERROR_CODE = "error_code";
inline constexpr std::string_view FIELD_MESSAGE = "message";
inline constexpr std::string_view FIELD_DETAILS = "details";
inline constexpr std::string_view FIELD_HINT = "hint";
inline constexpr std::string_view FIELD_RETRY_AFTER = "retry_after";

// Edge Functions.
inline constexpr std::string_view FN_EMBED_TITLE = "embed-title";
inline constexpr std::string_view FN_TRANSLATE_SENTENCE = "translate-sentence";
inline constexpr std::string_view FN_GENERATE_SENSE = "generate-sense";
inline constexpr std::string_view FN_SEND_FEEDBACK = "send-feedback";
inline constexpr std::string_view FN_DELETE_ACCOUNT = "delete-account";
inline constexpr std::string_view FN_ASK_DOCUMENT = "ask-document";

// The project address without trailing "/".
std::string base_url(std::string_view supabase_url);
// base + "/auth/v1" + path (path starts with "/").
std::string auth_url(std::string_view supabase_url, std::string_view path);
// base + "/rest/v1".
std::string rest_url(std::string_view supabase_url);
// base + "/rest/v1/rpc/" + name.
std::string rpc_url(std::string_view supabase_url, std::string_view name);
// base + "/functions/v1/" + name.
std::string function_url(std::string_view supabase_url, std::string_view name);

}  // namespace tarnwick::backend::contract
