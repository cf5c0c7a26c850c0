#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_close.h"
#include "capture/capture_state.h"
#include "capture/capture_workers.h"
#include "capture/health_file.h"
#include "capture/popup_ledger.h"
#include "base/json.h"
#include "platform/clock.h"

// The capture process's control side: the tick the control thread runs every 300 ms (keys worker
// and hook liveness, the GUI heartbeat, the health file), the account guard check the GUI pump
// runs, the AI gates, the exit request with its admission hold, and the pending work the close
// drains.
//
// For the boot and the close:
// - `make_capture_control(deps)` once (never destroyed). Hand `[&c] { c.control_tick(); }` to
//   start_watch_worker as its tick and `[&c](FatalCode f) { c.worker_fatal(f); }` as its failure.
// - Start the keys worker through `keys_worker().track(body)`; add each started hook listener with
//   `add_hook_listener([&hook] { return hook.is_running(); })`.
// - After the boot's login: `set_health_generation(generation of the account context)`.
// - GUI pump, every pass: `gui_tick()` in place of the ledger's own tick (it is the GUI heartbeat
//   the health tick reads); once ready, `guard_closed()` and, when true,
//   `request_exit("auth_admission_closed")`; then `guard_stats()`.
// - Every exit request goes through `request_exit(reason)` (admission shut and held).
// - After a close that CANCELLED_CLOSE or ended UNRESOLVED: `reopen_after_close(cancelled)` before
//   anything else; it ticks the GUI heartbeat, then clears the exit flag (a cancelled close also
//   lifts the admission hold; the resume then decides admission and the registry). An unresolved
//   close keeps the hold: no heartbeat recovery reopens admission until a later close ends it.
// - `pending_work()` is what the close's drain waits for; `save_accounting()` the counts it reports.
// - `ai_ready()` is the AI talk's gate, `ai_pill_ready()` the AI pill's (GUI thread).
namespace tarnwick::capture {

inline constexpr std::chrono::seconds GUI_HEARTBEAT_LIMIT{3};
inline constexpr double HEALTH_WRITE_S = 1.0;
inline constexpr int HEALTH_WRITE_FATAL_AFTER = 10;
inline constexpr double GUARD_CHECK_S = 0.25;
inline constexpr int GUARD_UNKNOWN_EXIT = 5;
inline constexpr double GUARD_STATS_S = 600.0;
inline constexpr std::string_view EXIT_AUTH_ADMISSION_CLOSED = "auth_admission_closed";

// The account guard's verdicts (auth_guard_state).
namespace guard_verdict {
inline constexpr std::string_view ALLOWED = "allowed";
inline constexpr std::string_view CLOSED = "closed";
inline constexpr std::string_view UNKNOWN = "unknown";
}  // namespace guard_verdict

// What the close's drain waits for: capture + lookup unfinished, the larger of the save queue's
// unfinished items and the save accounting's pending, and the running calls of both call sets less
// the running title-vector calls, that term never below 0 (title work is not the user's data and
// never cancels other work).
struct PendingWorkInputs {
    std::int64_t capture = 0, lookup = 0, save_queue = 0, save_pending = 0, transport_calls = 0, title_calls = 0;
};
std::int64_t pending_work(const PendingWorkInputs& in);

// Whether a started thread's body still runs: `track` wraps the body before it is started.
class ThreadAlive {
public:
    std::function<void()> track(std::function<void()> body);
    bool started() const { return state_->load() != 0; }
    bool running() const { return state_->load() == 1; }

private:
    std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(0);  // 0 none, 1 running, 2 ended
};

// The health file writer's publish (HealthFile::publish in the process).
using HealthPublish = std::function<void(long long generation, const CaptureFlags& state, const HealthCounts& counts,
                                         double heartbeat,
                                         const std::optional<base::json::OrderedJson>& rejections)>;
HealthPublish publish_to(HealthFile& file);

struct ControlDeps {
    CaptureShared& shared;
    PopupLedger& ledger;
    CaptureQueues& queues;
    SaveAccounting& accounting;
    HealthPublish publish;
    platform::Clock& clock = platform::system_clock();
    // The account guard: a fresh verdict, the fresh yes/no, and (memory only) whether the current
    // context is still current. The backend's by default.
    std::function<std::string()> guard_state = {};
    std::function<bool()> guard_allows = {};
    std::function<bool()> context_current = {};
    // The process statistics' periodic line (proc_stats maybe_emit by default).
    std::function<void(platform::MonoTime)> emit_stats = {};
    // The AI runtime: present (false while the drive is disabled) and the drive's AI talk setting.
    std::function<bool()> ai_runtime = {};
    std::function<bool()> ai_detect_on = {};
    // Running calls of both call sets, and of the title-vector work (lookup's by default).
    std::function<std::int64_t()> transport_calls = {};
    std::function<std::int64_t()> title_calls = {};
};

class CaptureControl {
public:
    explicit CaptureControl(ControlDeps deps);

    // Control thread.
    void control_tick();
    // The health part: ledger expiry, the GUI heartbeat rule, the record written when it changed
    // or a second passed. The tenth failed write in a row passes the failure on.
    void health_tick();
    void set_health_generation(long long generation) { generation_ = generation; }

    ThreadAlive& keys_worker() { return keys_worker_; }
    void add_hook_listener(std::function<bool()> is_running);

    // GUI thread.
    void gui_tick();
    bool guard_closed();
    void guard_stats() noexcept;
    bool ai_pill_ready();

    // Any thread.
    bool ai_ready();
    void worker_fatal(FatalCode code) { d_.shared.worker_fatal(code); }
    void worker_recovered(FatalCode code) { d_.shared.worker_recovered(code); }
    void request_exit(std::string reason);
    void reopen_after_close(bool cancelled);
    std::int64_t pending_work();

    // Latest verdict the GUI pump saw (none before its first check), and failed writes in a row.
    std::optional<std::string> guard_seen() const { return verdict_; }
    int health_failures() const { return failures_.load(); }

private:
    struct Signature {
        long long generation = 0;
        CaptureFlags flags;
        HealthCounts counts;
        RejectionSnapshot rejections;
        bool operator==(const Signature&) const = default;
    };
    bool guard_seen_allows();
    // AI runtime present, healthy, admitting, the guard (fresh or as the pump saw it), AI talk on.
    bool ai_gate(const std::function<bool()>& guard);
    void count_read(platform::MonoTime t0);

    ControlDeps d_;
    std::atomic<long long> generation_{0};
    ThreadAlive keys_worker_;
    std::mutex hooks_mutex_;
    std::vector<std::function<bool()>> hooks_;
    std::atomic<platform::MonoTime::rep> gui_beat_{0};
    std::atomic<bool> gui_beaten_{false};

    // Health publishing record (control thread).
    std::optional<Signature> last_signature_;
    platform::MonoTime last_write_{};
    std::atomic<int> failures_{0};

    // Guard watch record (GUI thread).
    std::optional<platform::MonoTime> next_;
    int unknown_ = 0;
    std::optional<std::string> verdict_;
    long long reads_ = 0;
    double read_ms_ = 0;
    std::optional<platform::MonoTime> period_start_;
};

CaptureControl& make_capture_control(ControlDeps deps);

}  // namespace tarnwick::capture
