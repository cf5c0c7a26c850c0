#pragma once
#include <array>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/service_contract.h"
#include "base/json.h"
#include "platform/clock.h"

// The server's rejection contract: contract codes, Retry-After and the app gate turned into verdicts,
// remembered in process memory only, replayed to paused Edge Function calls, and shown as at most one
// fixed notice. Free of any HTTP client; never keeps or logs server text.
namespace tarnwick::backend::server_gate {

using base::json::Json;
using contract::Headers;

inline constexpr std::string_view GATE_PLATFORM = "win";
inline constexpr std::string_view GATE_RPC = "app_gate_v1";

namespace kind {
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view UPDATE_REQUIRED = "update_required";
inline constexpr std::string_view FEATURE_OFF = "feature_off";
inline constexpr std::string_view BUSY = "busy";
inline constexpr std::string_view AUTH_RATE_LIMITED = "auth_rate_limited";
inline constexpr std::string_view OTHER = "other";
}  // namespace kind

// Contract code → kind.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> CODES{{
    {"app_update_required", kind::UPDATE_REQUIRED},
    {"feature_disabled", kind::FEATURE_OFF},
    {"service_paused", kind::BUSY},
    {"global_budget_exceeded", kind::BUSY},
}};
// Codes under which the contract code stands in `message`.
inline constexpr std::array<std::string_view, 5> WRAPPER_CODES{"P0001", "PT403", "PT426", "PT429", "PT503"};
inline constexpr std::array<std::string_view, 1> AUTH_RATE_CODES{"over_request_rate_limit"};
inline constexpr std::array<std::string_view, 9> FEATURES{"generate", "translate",    "embed", "ask", "feedback",
                                                          "account",  "prefetch", "title_upload", "rest"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> EDGE_FEATURES{{
    {"generate-sense", "generate"},
    {"translate-sentence", "translate"},
    {"embed-title", "embed"},
    {"ask-document", "ask"},
    {"send-feedback", "feedback"},
    {"delete-account", "account"},
}};
inline constexpr std::array<std::string_view, 4> NOTICE_KEYS{"update_required", "update_recommended", "maintenance",
                                                             "service_paused"};
inline constexpr double RETRY_AFTER_MIN_S = 1;
inline constexpr double RETRY_AFTER_MAX_S = 1800;
inline constexpr double DEFAULT_WAIT_BUSY_S = 60;
inline constexpr double DEFAULT_WAIT_FEATURE_OFF_S = 300;
// Rejection bodies above this Content-Length are not read by the response hook.
inline constexpr std::size_t HOOK_BODY_LIMIT = 65536;
inline constexpr std::string_view CLIENT_INFO_HEADER = "X-Client-Info";
inline constexpr std::string_view CLIENT_PLATFORM = "tarnwick-win";

// The only texts the management window shows for server state.
std::optional<std::string_view> notice_text(std::string_view key);

struct Verdict {
    std::string kind{server_gate::kind::OK};
    std::optional<std::string> code;
    std::optional<std::string> feature;
    std::optional<double> retry_after;  // seconds, 1..1800
    std::optional<std::string> notice;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// What a failed table, procedure or HTTP call exposes to classification. The backend's error types
// implement it; `message` is present only when it is a contract code.
struct FailureFacts {
    std::optional<int> status;
    std::optional<Json> reply_json;
    Headers headers;
    Json fields = Json::object();  // code, message, details, hint as the table service reports them
};
class ClassifiableFailure {
public:
    virtual ~ClassifiableFailure() = default;
    virtual FailureFacts failure_facts() const = 0;
};

// Seconds (1..1800) of a Retry-After number, digit text or HTTP date; none otherwise.
std::optional<double> parse_retry_after(const Json& value, std::optional<platform::UtcTime> now = std::nullopt);
// X.Y.Z[+YYYYMMDD.NN] compared as numbers; an unrecognised value is never below.
bool version_below(std::string_view version, std::string_view minimum);

// The scope ("edge", "auth", "rest") and feature of a backend address; none for other addresses.
struct Endpoint {
    std::string scope;
    std::optional<std::string> feature;
};
std::optional<Endpoint> endpoint(std::string_view url);

Verdict classify(int status, const Json& body, const Headers& headers, std::string_view scope = "rest",
                 const std::optional<std::string>& feature = std::nullopt,
                 std::optional<platform::UtcTime> now = std::nullopt);
// "app_update_required", "server_busy" or none for an Edge wire record.
std::optional<std::string> edge_reason(const Json& status, const Json& data);

// The rejection memory of one process (tests make their own with a fake clock).
class RejectionMemory {
public:
    explicit RejectionMemory(platform::Clock& clock = platform::system_clock());

    Verdict classify_exception(const std::exception& error, std::string_view scope = "rest",
                               const std::optional<std::string>& feature = std::nullopt);
    Verdict classify_exception(std::exception_ptr error, std::string_view scope = "rest",
                               const std::optional<std::string>& feature = std::nullopt);
    std::optional<std::string> exception_reason(const std::exception& error);

    Verdict observe(const Verdict& verdict, const std::optional<std::string>& feature = std::nullopt,
                    std::optional<int> status = std::nullopt, const Json& body = nullptr,
                    std::string_view source = "response");
    std::optional<Verdict> observe_response(std::string_view url, int status, const Json& body,
                                            const Headers& headers);
    // The remembered rejection of a paused Edge feature as a wire record.
    std::optional<Json> edge_replay(std::string_view url);
    bool background_allowed(std::initializer_list<std::string_view> features = {});
    double retry_hint(std::string_view feature);
    bool update_required();
    std::optional<double> auth_retry_after();
    // {key, text, update_required} or none.
    std::optional<Json> ui_notice();

    bool app_gate_started();
    bool begin_app_gate_read();  // true once per memory: not_started → pending
    int apply_app_gate(const Json& data, std::string_view app_version);
    // Runs `call` (the procedure's reply, or it throws) and applies it: "ok", "not_found" or "error".
    std::string read_app_gate(const std::function<Json()>& call, std::string_view app_version);
    std::string gate_state();
    // A window process's tests in one process: the next poll reads the gate again.
    void reset_app_gate_for_tests();

private:
    struct Pause {
        platform::MonoTime until;
        std::string kind;
        std::optional<Json> replay;
    };
    bool live_pause_locked(const std::string& feature, platform::MonoTime now);

    platform::Clock& clock_;
    std::recursive_mutex mutex_;
    bool update_required_ = false;
    std::optional<std::string> notice_;
    std::map<std::string, Pause> blocked_;
    std::map<std::string, platform::MonoTime> hints_;
    std::optional<platform::MonoTime> auth_until_;
    std::string gate_ = "not_started";
};

// The process's memory: created on first use, never destroyed.
RejectionMemory& memory();

}  // namespace tarnwick::backend::server_gate
