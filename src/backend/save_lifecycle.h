#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/auth_context.h"
#include "foundation/errors.h"
#include "base/json.h"
#include "platform/clock.h"

// Accepted saves owned in memory until proven written, proven refused or given up. The registry alone
// decides when a write is attempted; a caller that stops waiting only observes. Nothing here touches
// the network, a file or the screen: the write is a sender given by the caller.
namespace tarnwick::backend {

using base::json::Json;

namespace save_code {
inline constexpr std::string_view SAVE_INVALID_IDENTITY = "SAVE_INVALID_IDENTITY";
inline constexpr std::string_view OPERATION_CONFLICT = "OPERATION_CONFLICT";
inline constexpr std::string_view SAVE_ADMISSION_CLOSED = "SAVE_ADMISSION_CLOSED";
inline constexpr std::string_view SAVE_CAPACITY = "SAVE_CAPACITY";
inline constexpr std::string_view STALE_SOURCE = "STALE_SOURCE";
inline constexpr std::string_view SAVE_INVALID_PAYLOAD = "SAVE_INVALID_PAYLOAD";
inline constexpr std::string_view SAVE_STALE_ADMISSION = "SAVE_STALE_ADMISSION";
inline constexpr std::string_view SAVE_STALE_COMPLETION = "SAVE_STALE_COMPLETION";
inline constexpr std::string_view SAVE_NOT_CONFIRMED = "SAVE_NOT_CONFIRMED";
inline constexpr std::string_view SAVE_OPERATION_UNAVAILABLE = "SAVE_OPERATION_UNAVAILABLE";
}  // namespace save_code

// Row states. The first three are final; "commit_unknown" is not.
namespace save_state {
inline constexpr std::string_view CONFIRMED = "confirmed";
inline constexpr std::string_view FAILED_TERMINAL = "failed_terminal";
inline constexpr std::string_view CANCELLED_NOT_SENT = "cancelled_not_sent";
inline constexpr std::string_view ACCEPTED = "accepted";
inline constexpr std::string_view RESOLVING = "resolving";
inline constexpr std::string_view READY = "ready";
inline constexpr std::string_view IN_FLIGHT = "in_flight";
inline constexpr std::string_view RETRY_SCHEDULED = "retry_scheduled";
inline constexpr std::string_view COMMIT_UNKNOWN = "commit_unknown";
}  // namespace save_state
bool is_final_save_state(std::string_view state);

inline constexpr std::size_t SAVE_CAPACITY = 64;
inline constexpr int SAVE_MAX_ATTEMPTS = 3;
inline constexpr double SAVE_RETRY_DELAY_S = 3.0;
inline constexpr double SAVE_RETRY_AFTER_MAX_S = 30.0;
inline constexpr int SAVE_TRANSPORT_THREADS = 4;

// A failure whose message is one fixed code; `outcome` holds facts (a save result row, or empty).
class SaveError : public foundation::CodedError {
public:
    explicit SaveError(std::string_view code, Json outcome = Json::object())
        : CodedError(code, "SaveError", foundation::ErrorFamily::runtime), outcome_(std::move(outcome)) {}
    const Json& outcome() const noexcept { return outcome_; }

private:
    Json outcome_;
};

// The result of one write attempt: state "confirmed", "retry", "terminal", "unknown" or "auth".
struct Outcome {
    std::string state;
    std::string code;  // fixed lower snake case; empty for confirmed
    Json evidence;     // the reply or row that proves the commit
    std::optional<double> retry_after;

    static Outcome confirmed(Json evidence) { return {"confirmed", "", std::move(evidence), std::nullopt}; }
    static Outcome retry(std::string code, std::optional<double> after = std::nullopt) {
        return {"retry", std::move(code), nullptr, after};
    }
    static Outcome terminal(std::string code) { return {"terminal", std::move(code), nullptr, std::nullopt}; }
    static Outcome unknown(std::string code, std::optional<double> after = std::nullopt) {
        return {"unknown", std::move(code), nullptr, after};
    }
    static Outcome auth(std::string code) { return {"auth", std::move(code), nullptr, std::nullopt}; }
};

// One accepted save, frozen. Equality leaves out the context; no printed form shows the payload.
class SaveWork {
public:
    // Throws SaveError "SAVE_INVALID_IDENTITY" (kind, context, operation id) or "SAVE_INVALID_PAYLOAD"
    // (a payload with NaN or an infinity). A missing operation id gets a new random one.
    static SaveWork create(std::string_view kind, const ContextPtr& ctx, const Json& payload,
                           std::optional<std::string> capture_id = std::nullopt,
                           std::optional<std::string> source_id = std::nullopt,
                           std::optional<std::string> operation_id = std::nullopt);

    const std::string& operation_id() const noexcept { return operation_id_; }
    const std::string& kind() const noexcept { return kind_; }
    const std::string& user_id() const noexcept { return user_id_; }
    long long account_generation() const noexcept { return account_generation_; }
    const ContextPtr& auth_context_ref() const noexcept { return ctx_; }
    const std::string& frozen_payload() const noexcept { return frozen_payload_; }
    const std::optional<std::string>& capture_id() const noexcept { return capture_id_; }
    const std::optional<std::string>& source_id() const noexcept { return source_id_; }
    // A fresh parse of the frozen payload.
    Json payload() const;
    SaveWork with_source(std::string source_id) const;

    friend bool operator==(const SaveWork& a, const SaveWork& b);

private:
    SaveWork() = default;
    std::string operation_id_, kind_, user_id_;
    long long account_generation_ = 0;
    ContextPtr ctx_;
    std::string frozen_payload_;
    std::optional<std::string> capture_id_, source_id_;
};

// What the page, the close boxes and the capture's health accounting read of one save.
struct SaveResult {
    std::string operation_id, kind, state;
    int attempt_count = 0;
    bool transport_active = false;
    std::optional<std::string> error_code;
    std::optional<Json> commit_evidence;  // only when confirmed
    Json to_json() const;
};

struct SaveStats {
    long long accepted = 0, confirmed = 0, failed_terminal = 0, cancelled_not_sent = 0;
    std::map<std::string, long long> states;  // live rows in each unfinished state
    long long unresolved = 0, pending = 0, commit_unknown = 0, transport_active = 0, acknowledged_unknown = 0;
    bool settling = false, complete = true, admission = true, stopped = false;
    Json to_json() const;
};

using SaveSender = std::function<Outcome(const SaveWork&)>;
using ContextTest = std::function<bool(const ContextPtr&)>;

class SaveRegistry {
public:
    explicit SaveRegistry(platform::Clock& clock = platform::system_clock(), std::size_t capacity = SAVE_CAPACITY,
                          int max_attempts = SAVE_MAX_ATTEMPTS, double retry_delay_s = SAVE_RETRY_DELAY_S);
    // Stops and joins the pool (the process's registry is never destroyed).
    ~SaveRegistry();
    SaveRegistry(const SaveRegistry&) = delete;
    SaveRegistry& operator=(const SaveRegistry&) = delete;

    // Throws SaveError "OPERATION_CONFLICT", "SAVE_ADMISSION_CLOSED", "SAVE_CAPACITY".
    SaveWork accept(const SaveWork& work, bool upstream_accepted = false);
    // Throws SaveError "STALE_SOURCE", "OPERATION_CONFLICT".
    SaveWork pin_source(const std::string& operation_id, const std::string& source_id);
    void resolving(const std::string& operation_id);
    void reject_unsent(const std::string& operation_id, const std::string& code);
    // True when a driver was started; a failed hand-over ends the row and rethrows.
    bool step(const std::string& operation_id, SaveSender sender, ContextTest current, ContextTest recover = {});
    // Waits for the work's driver at most `timeout_s`; a write still running then leaves the row
    // "commit_unknown" with "caller_deadline" (the write goes on).
    SaveResult wait(const std::string& operation_id, double timeout_s);
    SaveResult result(const std::string& operation_id);
    // The row under the lock when `accept_row` holds for its work; none otherwise (or unknown id).
    std::optional<SaveResult> result_if(const std::string& operation_id,
                                        const std::function<bool(const SaveWork&)>& accept_row);
    SaveStats stats();
    std::vector<SaveWork> due();
    void cancel(const std::string& operation_id);
    int acknowledge_unknown();
    void freeze();
    void resume();
    SaveStats stop();

    // Run under the registry lock on the changing thread: must return quickly and never wait for
    // another thread that uses the registry. Their failures are ignored.
    void set_on_change(std::function<void(const SaveStats&)> fn);
    void set_on_terminal(std::function<void(const SaveWork&, const SaveResult&)> fn);

    platform::Clock& clock() noexcept { return clock_; }

private:
    struct Row;
    struct Grant {
        SaveWork work;
        int attempt;
    };
    Row& row(const std::string& operation_id);
    SaveResult result_of(const Row& r) const;
    SaveStats stats_locked() const;
    void changed();
    void end_row(Row& r, std::string_view state, const std::string& code, const Json& evidence = nullptr);
    void end_unproven(Row& r, const std::string& code);
    std::optional<Grant> begin(const std::string& operation_id, const ContextTest& current);
    void finish(const std::string& operation_id, int attempt, const Outcome& outcome);
    Outcome invoke(const std::string& operation_id, const Grant& grant, const SaveSender& sender,
                   const ContextTest& current, const ContextTest& recover);
    void drive(const std::string& operation_id, const SaveSender& sender, const ContextTest& current,
               const ContextTest& recover);
    // Waits on the condition until `pred` or the registry clock reaches `until`; true when pred held.
    template <typename Pred>
    bool wait_until(std::unique_lock<std::recursive_mutex>& lock, platform::MonoTime until, Pred pred);
    void ensure_pool();
    void pool_loop();

    platform::Clock& clock_;
    bool real_clock_;
    std::size_t capacity_;
    int max_attempts_;
    double retry_delay_s_;

    std::recursive_mutex mutex_;
    std::condition_variable_any cv_;
    std::map<std::string, std::unique_ptr<Row>> rows_;
    // The rows not yet final: rows are kept for the whole process, so every scan walks only these.
    std::map<std::string, Row*> unfinished_;
    bool admission_ = true;
    bool stopped_ = false;
    long long total_accepted_ = 0, total_confirmed_ = 0, total_failed_ = 0, total_cancelled_ = 0;
    std::function<void(const SaveStats&)> on_change_;
    std::function<void(const SaveWork&, const SaveResult&)> on_terminal_;

    std::mutex pool_mutex_;
    std::condition_variable pool_cv_;
    std::deque<std::function<void()>> jobs_;  // an empty job is a thread's end marker
    std::vector<std::thread> pool_;
};

// The classification of a write failure by code and status only (never a message).
Outcome classify_error(const std::exception& failure);
Outcome classify_error(std::exception_ptr failure);

// Whether a reply of the word-save procedure proves the payload's commit.
bool word_evidence(const Json& reply, const Json& payload);

// The save a lookup result turns into (no source yet), or none. Throws SaveError
// "SAVE_INVALID_PAYLOAD" for a kind other than word or sentence.
struct LookupSaveInput {
    ContextPtr ctx;
    std::string kind;
    std::string captured_text;
    Json result;
    bool save_enabled = true;
    std::optional<std::string> capture_id;
    Json hwnd;  // the window handle as the capture saw it
    std::string raw_title;
    ContextTest is_current;
    std::function<bool()> route_current;
    platform::MonoTime deadline;
};
std::optional<SaveWork> work_from_lookup(const LookupSaveInput& input, platform::Clock& clock);

}  // namespace tarnwick::backend
