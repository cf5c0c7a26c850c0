/*
 * Routes the process's backend traffic through one HTTP client and builds on it the backend
 * clients, single procedure calls and the app gate read. Replies with certain statuses pass
 * through observe_response into the server_gate memory, which the gate read also reports to and
 * server_notice reads. claim_app_gate_read does no request itself: it hands back a function whose
 * run goes through rpc_bounded, which in turn needs a client from get_client.
 */
#include "backend/supa.h"

#include <charconv>
#include <mutex>
#include <stdexcept>

#include "backend/auth_context.h"
#include "backend/embed_client.h"
#include "backend/server_gate.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::backend::supa {
namespace {

std::shared_ptr<HttpClient> make_shared_client(std::shared_ptr<platform::HttpTransport> transport) {
    HttpClientSettings settings;
    settings.timeouts = {SERVER_TIMEOUT_S, SERVER_TIMEOUT_S, SERVER_TIMEOUT_S, SERVER_TIMEOUT_S};
    settings.follow_redirects = true;
    settings.hook = &observe_response;
    return std::make_shared<HttpClient>(std::make_shared<RetryReadTransport>(std::move(transport)), settings);
}

ClientSlot& shared_slot() {
    static auto* slot = new ClientSlot(&make_shared_client, &shared_transport_options);  // never destroyed
    return *slot;
}

// A missing header counts as 0, so observe_response still looks at a reply that does not announce
// its length. Text that is not wholly a number gives none: "12x" stops at the x, and a value too
// large for size_t fails the conversion.
std::optional<std::size_t> content_length(const platform::HttpHeaders& headers) {
    auto v = platform::header_value(headers, "Content-Length");
    if (!v) return 0;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

}  // namespace

std::shared_ptr<HttpClient> shared_http_client() { return shared_slot().get(); }

void set_shared_transport(std::shared_ptr<platform::HttpTransport> transport) {
    shared_slot().set_transport(std::move(transport));
}

void observe_response(const platform::HttpRequest& request, const platform::HttpResponse& response) {
    int s = response.status;
    if (s != 400 && s != 403 && s != 426 && s != 429 && s != 503) return;
    auto length = content_length(response.headers);
    if (!length || *length > server_gate::HOOK_BODY_LIMIT) return;
    try {
        // A body that is not JSON is passed on as null, so the memory still gets the status, URL
        // and headers.
        auto body = base::json::parse_bytes(response.body);
        server_gate::memory().observe_response(request.url, s, body.value_or(nullptr), response.headers);
    } catch (...) {
        // classification problems never reach the request
    }
}

// Returns one header even when reading the version throws; the identification is then built with
// an empty version. new_client takes the first entry, so the list must not become empty.
contract::Headers client_headers() {
    std::string value;
    try {
        value = client_info(app_version());
    } catch (...) {
        value = client_info("");
    }
    return {{std::string(contract::HEADER_CLIENT_INFO), value}};
}

std::shared_ptr<BackendClient> new_client() {
    const foundation::LocalConfig& config = foundation::local_config();
    auto client = std::make_shared<BackendClient>(config.SUPABASE_URL, config.SUPABASE_ANON_KEY, shared_http_client(),
                                                  client_headers().front().second, SERVER_TIMEOUT_S);
    static std::once_flag logged;
    std::call_once(logged, [] {
        foundation::log::event("http_config", Json{{"keepalive_expiry_s", static_cast<int>(KEEPALIVE_S)},
                                                   {"http2", HTTP2},
                                                   {"timeout_s", static_cast<int>(SERVER_TIMEOUT_S)},
                                                   {"max_keepalive_connections", IDLE_CONNECTIONS},
                                                   {"shared_with_auth", true}});
    });
    return client;
}

Json rpc_bounded(std::string_view fn, const Json& params, double timeout_s, postgrest::ReplyBound bound,
                 bool idempotent) {
    std::shared_ptr<BackendClient> client = get_client();
    if (!client) throw std::runtime_error("로그인 전");
    platform::HttpRequest request;
    request.method = "POST";
    request.url = client->rest_base() + std::string(contract::RPC_SEGMENT) + std::string(fn);
    request.headers = client->rest_headers();  // read now: a token refreshed meanwhile is used
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    // Null parameters are sent as {}, since the body names the procedure's arguments in a JSON
    // object.
    request.body = base::json::canonical_utf8(params.is_null() ? Json::object() : params);
    request.timeouts = {timeout_s, timeout_s, timeout_s, timeout_s};
    request.max_response_bytes = bound.bytes();
    // The deadline is fixed before the first send, so time lost on a failed attempt counts against
    // it: with timeout_s = 3 and the clock at 100 s, it is 103 s. The cast is needed because
    // fractional seconds do not convert to clock ticks implicitly.
    if (idempotent)
        request.resend_until = platform::system_clock().monotonic() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(timeout_s));
    // 204 has no body, and a blank body is null as well.
    return checked_json(client->http().send(std::move(request)), BackendError::Service::rest);
}

// begin_app_gate_read comes last because it takes the claim: neither an early return nor a throw
// from app_version may use it up. Two callers can both pass the first check, so the result of
// begin_app_gate_read decides who gets the read.
std::function<void()> claim_app_gate_read() {
    server_gate::RejectionMemory& gate = server_gate::memory();
    if (gate.app_gate_started()) return {};
    ContextPtr ctx = auth_context();
    if (!completion_is_current(ctx)) return {};  // the first poll after a sign-in claims it
    std::string version = app_version();
    if (!gate.begin_app_gate_read()) return {};
    // The context and version are captured by value because the function runs after this one has
    // returned. run_in_context then makes the call under the captured context, not under whatever
    // the running thread has.
    return [ctx, version] {
        server_gate::memory().read_app_gate(
            [&] {
                return run_in_context(ctx, [] {
                    return rpc_bounded(server_gate::GATE_RPC, Json::object(), APP_GATE_TIMEOUT_S, postgrest::SMALL_REPLY,
                                       /*idempotent=*/true);
                });
            },
            version);
    };
}

std::optional<Json> server_notice() { return server_gate::memory().ui_notice(); }

}  // namespace tarnwick::backend::supa
