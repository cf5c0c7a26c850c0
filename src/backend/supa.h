#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/backend_client.h"
#include "backend/http_client.h"
#include "base/json.h"

// The backend client of every process: the shared HTTP client that all authentication, table and
// procedure traffic goes through, the client factory, bounded procedure calls and the app gate.
namespace tarnwick::backend::supa {

using base::json::Json;

inline constexpr double SERVER_TIMEOUT_S = 5;
inline constexpr bool HTTP2 = false;
inline constexpr double KEEPALIVE_S = 300;
inline constexpr std::size_t IDLE_CONNECTIONS = 5;
inline constexpr double APP_GATE_TIMEOUT_S = 3;
// The process's shared HTTP client: 5 s for every phase, HTTP/1.1, redirects followed (without the
// credentials to another origin), the re-sending transport and the rejection contract's response
// hook. It has no reply bound of its own: each request brings the bound of what its reply can hold
// (postgrest::ReplyBound, at most postgrest::REPLY_MAX), and one without is refused unsent. Made on
// first use, never destroyed.
std::shared_ptr<HttpClient> shared_http_client();
// Replaces the transport under the re-sending layer (tests: a fake, or one reaching the local backend).
void set_shared_transport(std::shared_ptr<platform::HttpTransport> transport);

// The response hook: remembers rejection replies (400, 403, 426, 429, 503 up to 64 KiB).
void observe_response(const platform::HttpRequest& request, const platform::HttpResponse& response);

// A new backend client for the profile's project and key; the first one logs "http_config".
std::shared_ptr<BackendClient> new_client();
// {"X-Client-Info": client identification}.
contract::Headers client_headers();

// Posts a procedure with a time-out and a reply bound of its own; `idempotent` (the caller's promise
// that it only reads) allows one re-send after a connection-class failure within the same budget. Returns the
// reply's JSON (null for 204 or a blank body). Throws std::runtime_error "로그인 전" without a
// client, BackendError for a non-2xx reply or a body that is not JSON, platform::HttpError.
Json rpc_bounded(std::string_view fn, const Json& params, double timeout_s, postgrest::ReplyBound bound,
                 bool idempotent = false);

// The one app gate read of the process, once it is due (a context is current and no read began):
// the read itself, for the caller to run on a thread that it waits for before the process ends
// (a read still running while the process's libraries go down crashes it). Empty when none is due.
std::function<void()> claim_app_gate_read();
// For the management window's status poll: the notice the app gate and rejection replies left.
std::optional<Json> server_notice();

}  // namespace tarnwick::backend::supa
