#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth_context.h"
#include "backend/http_client.h"
#include "backend/service_contract.h"
#include "base/json.h"
#include "platform/clock.h"

// The bounded transport that carries the slow calls a user or background job waits on, and how an
// Edge Function request is sent. Results are records, never exceptions: a wire record (the server
// answered) or a failure record (a fixed reason). Loading this module opens no connection.
namespace tarnwick::backend {

using base::json::Json;

namespace reason {
inline constexpr std::string_view NO_SESSION = "no_session";
inline constexpr std::string_view CALLER_TIMEOUT = "caller_timeout";
inline constexpr std::string_view CAPACITY_BUSY = "capacity_busy";
inline constexpr std::string_view TRANSPORT_UNAVAILABLE = "transport_unavailable";
inline constexpr std::string_view STALE_GENERATION = "stale_generation";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "response_too_large";
inline constexpr std::string_view MALFORMED_RESPONSE = "malformed_response";
inline constexpr std::string_view PHASE_TIMEOUT = "phase_timeout";
inline constexpr std::string_view NETWORK_UNAVAILABLE = "network_unavailable";
inline constexpr std::string_view INVALID_TEXT = "invalid_text";
inline constexpr std::string_view EMBEDDING_UNAVAILABLE = "embedding_unavailable";
inline constexpr std::string_view EMBEDDING_HTTP_UNAVAILABLE = "embedding_http_unavailable";
inline constexpr std::string_view EMBEDDING_CONTRACT_MISMATCH = "embedding_contract_mismatch";
inline constexpr std::string_view EMBEDDING_VECTOR_INVALID = "embedding_vector_invalid";
}  // namespace reason

inline constexpr std::string_view EMBED_MODEL = "gemini-embedding-001";
inline constexpr std::size_t EMBED_DIM = 768;
inline constexpr std::string_view PROVIDER_REVISION = "embed-title-v1";
inline constexpr double EMBED_TIMEOUT_S = 15;
inline constexpr double EMBED_CONNECT_TIMEOUT_S = 5;
inline constexpr std::size_t EDGE_RESPONSE_LIMIT = 131072;  // bytes of one Edge reply
inline constexpr double EDGE_CONNECT_LIMIT_S = 5;
inline constexpr std::string_view TRANSPORT_THREAD = "c30-transport";

// {status, reason, detail}; status "error", or "no_db" when no signed-in session applies.
Json failure(std::string_view reason, std::string_view status = "error");
// {status "wire", http_status, data}.
Json wire(int http_status, Json data);
bool is_failure(const Json& record);
bool is_wire(const Json& record);

// Validation of server and model texts: 1..maximum code points, not blank, no markup opening
// ("<" then optional white space then a letter, "!", "/" or "?"), no control character but
// newline, carriage return and tab. With `nullable`, null and "" also pass.
bool text_field(const Json& value, bool nullable = false, std::size_t maximum = 16000);
// Exactly 768 finite numbers (booleans refused) as doubles.
std::optional<std::vector<double>> finite_vector(const Json& value);

// APP_VERSION, + "+" + the build label of prototype-build.json in the packaged program.
std::string app_version();
// The same from given facts: the label is used only when packaged and of the form YYYYMMDD.NN.
std::string app_version_for(bool packaged, const std::optional<std::string>& build_file_bytes);
// "tarnwick-win/" + version when it is 1..40 of letters, digits, ".", "+", "-"; else ".../unknown".
std::string client_info(std::string_view version);

// An end time on a caller's clock.
class Deadline {
public:
    Deadline(platform::MonoTime end, platform::Clock& clock) : end_(end), clock_(&clock) {}
    static Deadline after(double seconds, platform::Clock& clock = platform::system_clock());
    // Seconds left, never below 0.
    double remaining() const;
    // The earlier of this end and now + limit, on the same clock.
    Deadline phase(double limit) const;
    platform::MonoTime end() const noexcept { return end_; }
    platform::Clock& clock() const noexcept { return *clock_; }

private:
    platform::MonoTime end_;
    platform::Clock* clock_;
};

// (user id, account generation, family) of a context.
struct AccountIdentity {
    std::string user_id;
    long long generation = 0;
    std::string family;
    friend auto operator<=>(const AccountIdentity&, const AccountIdentity&) = default;
};
// Of ctx, else of the current context; none when there is none.
std::optional<AccountIdentity> identity(const ContextPtr& ctx = nullptr);

// At most `capacity` calls at once; a call with the key of a running one joins it; a caller never
// waits past its deadline, and a run keeps its slot until its thread has really returned.
class BoundedCalls {
    struct Run;

public:
    // What submit gives: a handle on a run, or (failure set) a failure record at once.
    struct Submission {
        std::shared_ptr<Run> run;
        ContextPtr ctx;
        std::optional<Deadline> deadline;
        platform::MonoTime real_end{};
        std::optional<Json> failure;
    };

    explicit BoundedCalls(std::size_t capacity = 8, platform::Clock& clock = platform::system_clock(),
                          std::string thread_name = std::string(TRANSPORT_THREAD));
    // Waits for running calls (a set made by a test); the process-wide set is never destroyed.
    ~BoundedCalls();
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // `key`: a JSON list whose first element labels the kind of work; none never joins.
    Submission submit(std::function<Json()> fn, const ContextPtr& ctx, const Deadline& deadline, double wait_budget,
                      const std::optional<Json>& key = std::nullopt);
    Json wait(const Submission& handle);
    Json call(std::function<Json()> fn, const ContextPtr& ctx, const Deadline& deadline, double wait_budget,
              const std::optional<Json>& key = std::nullopt);
    // {inflight, capacity, started, singleflight_joined}.
    Json stats();
    // Running calls whose key's first element is one of `kinds`.
    std::size_t count(std::initializer_list<std::string_view> kinds);

private:
    struct RunKey {
        std::optional<AccountIdentity> account;
        Json caller;                 // null when the call has no key
        std::uint64_t unique = 0;    // non-zero for a call without key
        bool operator<(const RunKey& other) const;
    };
    struct Run {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        Json result;
        Json caller_key;
    };

    std::size_t capacity_;
    platform::Clock& clock_;
    std::string thread_name_;
    std::mutex mutex_;
    std::condition_variable idle_cv_;
    std::map<RunKey, std::shared_ptr<Run>> running_;
    std::uint64_t started_ = 0, joined_ = 0, next_unique_ = 0;
};

// The process-wide set of capacity 8: exists from the module's loading, never destroyed.
extern BoundedCalls& CALLS;

// One JSON request through CALLS. POST carries `body` as JSON; other methods carry none.
struct JsonRequest {
    std::string url;
    Json body = Json::object();
    ContextPtr ctx;  // none: the current context
    Deadline deadline = Deadline::after(0);
    double phase_timeout = 0;
    std::optional<Json> key;
    std::string method = "POST";
    bool authenticated = true;
    std::function<Json(const Json&)> map_response;  // runs inside the run; joined callers share it
};
Json request_json(const JsonRequest& request);

// The signed-in headers of ctx for an Edge Function (exactly "apikey" and "Authorization"), or none
// when ctx is not current or its bearer is the public key itself.
std::optional<contract::Headers> edge_auth_headers(const ContextPtr& ctx);

// {configured, authenticated, provider_revision}; any error gives both false.
Json capability();
bool available();
// The title vector of a text: {status "ok", vector, model, dim} or a failure record.
Json embed_result(std::string_view text, const ContextPtr& ctx = nullptr,
                  std::optional<Deadline> deadline = std::nullopt);

// The process's Edge HTTP client: no redirects, no proxy or CA from the environment, 8 idle
// connections for 300 s. Made on first use under its own lock and never destroyed.
std::shared_ptr<HttpClient> edge_http_client();
// Replaces its transport (tests: a fake, or a transport reaching the local backend).
void set_edge_transport(std::shared_ptr<platform::HttpTransport> transport);

}  // namespace tarnwick::backend
