#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_close.h"
#include "capture/capture_state.h"
#include "capture/loaded_popups.h"
#include "base/json.h"
#include "platform/clock.h"

// The capture process's boot: restore its own stored session, read the profile and the custom
// popups, start the workers and the keyboard hook, publish ready. It runs on its own thread
// ("capture-boot") while the GUI loop runs on the main thread; every failure logs
// "capture_boot_failed" with its stage and asks the process to exit.
namespace tarnwick::capture {

inline constexpr int BOOT_READ_RETRIES = 2;  // so at most 3 tries of a boot read or of the restore
inline constexpr double BOOT_READ_BACKOFF_S = 0.3;
inline constexpr double AUTH_RATE_LIMIT_FIRST_WAIT_MIN_S = 5.0;
inline constexpr double AUTH_RATE_LIMIT_FIRST_WAIT_MAX_S = 30.0;
inline constexpr int AUTH_RATE_LIMIT_TRIES = 5;

// The only user the session restore may yield (set by the management window).
inline constexpr std::string_view TARNWICK_AUTH_EXPECTED_USER = "TARNWICK_AUTH_EXPECTED_USER";
inline constexpr std::string_view BOOT_THREAD = "capture-boot";

namespace boot_stage {
inline constexpr std::string_view OFFLINE = "offline";
inline constexpr std::string_view AUTH_RATE_LIMITED = "auth_rate_limited";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view PROFILE_READ = "profile_read";
inline constexpr std::string_view PROFILE = "profile";
inline constexpr std::string_view ASSISTANTS = "assistants";
inline constexpr std::string_view UNEXPECTED = "unexpected";
}  // namespace boot_stage

// ---------------------------------------------------------------------------------------------
// The workers' seam. The lookup, save and reload workers and the control tick and guard check are
// made elsewhere (capture_workers*, capture_control*); the boot, the GUI pump, the control thread
// and the close reach them only through this record (filled by capture_main's make_worker_slot).
// Every member may be empty: an empty slot starts nothing, counts nothing as pending, never closes
// for the guard, and the registry is then frozen, resumed and stopped directly.
struct WorkerSlot {
    // Starts "capture-lookup", "capture-save" and "capture-reload" (after the snapshot worker).
    std::function<void()> start;
    // The save accounting the registry hooks keep: commit_unknown, pending, unresolved, retry.
    std::function<SaveCounts()> accounting;
    // What the close's drain waits for (the pending-work formula over the live queues and calls).
    std::function<long long()> pending_work;
    // After a cancelled (true) or unresolved close: the heartbeat, then the exit flag cleared.
    std::function<void(bool cancelled)> reopen;
    // The control thread's tick after it published the two state events: worker and hook
    // liveness, then the health tick (GUI heartbeat, counts, health file).
    std::function<void()> control_tick;
    // The GUI pump's heartbeat, every pass (the ledger's tick and the beat the health tick reads).
    std::function<void()> gui_tick;
    // Each started keyboard hook's liveness, read by the control tick.
    std::function<void(std::function<bool()> is_running)> add_hook_listener;
    // The generation of the account context the health file is published under.
    std::function<void(long long)> set_health_generation;
    // The GUI pump's guard check once ready (true: exit "auth_admission_closed") and its statistics.
    std::function<bool()> guard_closed;
    std::function<void()> guard_stats;
    // The AI pill's gate: the AI talk's gate with the guard verdict the GUI pump saw last (GUI thread).
    std::function<bool()> ai_pill_ready;
    // The save registry's freeze, resume, acknowledge_unknown and stop; stop returns its statistics
    // for "save_shutdown_accounting" (accepted, confirmed, failed_terminal, cancelled_not_sent,
    // commit_unknown, pending, transport_active).
    std::function<void()> freeze, resume, acknowledge_unknown;
    std::function<base::json::Json()> stop_registry;
    // The title-vector state invalidated and the title cache's worker shut down; false when it did
    // not stop. And the figures of "title_embed_stats" (none when they cannot be read).
    std::function<bool()> stop_title_work;
    std::function<std::optional<base::json::Json>()> title_stats;
};

// ---------------------------------------------------------------------------------------------
// What the boot calls. capture_main wires the real pieces; tests script them.
struct BootSeam {
    // Login: restore_from_store("capture", TARNWICK_AUTH_EXPECTED_USER); none without a session.
    std::function<std::optional<std::string>()> restore;
    std::function<std::string()> auth_state;           // the runtime's last state
    std::function<double()> backoff_remaining;         // auth_backoff_remaining, seconds
    std::function<void()> install_logged_out_handler;  // before the keeper starts
    std::function<void()> start_keeper;                // family "capture"
    bool spawned_by_ui = false;                        // QZ_SPAWNED_BY_UI "1"
    std::function<void()> open_main_window;            // throws when it cannot start it
    // Reads.
    std::function<bool()> has_profile;  // whether the account's profile row exists
    std::function<long long()> count_assistants;
    std::function<void()> seed_default_assistants;
    std::function<base::json::Json()> get_assistants;  // enabled rows {name, contents, save, options}
    std::function<void(std::vector<LoadedPopup>)> store_popups;
    // Workers, hook, ready.
    std::function<void()> start_snapshot_worker;
    std::function<void()> start_workers;       // WorkerSlot::start
    std::function<void()> start_keys_and_hook;
    std::function<long long()> context_generation;  // of the current account context
    std::function<void(long long)> set_health_generation;
    std::function<void(bool)> publish_ready;
    std::function<void()> start_prefetch;      // drive page copies; empty while the drive is disabled
    // Time: the restore and boot-read sleeps, the wait on the exit flag (true when exit was
    // requested), the random first wait after a rate limit, the clock of ms_boot.
    std::function<void(double seconds)> sleep;
    std::function<bool(double seconds)> wait_exit;
    std::function<double()> first_rate_limit_wait;
    platform::Clock* clock = nullptr;
    // Whether a read's failure is a network failure worth another try.
    std::function<bool(std::exception_ptr)> is_network_failure;
    std::function<void(std::string_view)> console;  // one line
};

struct BootOutcome {
    bool ready = false;
    std::optional<std::string> failed_stage;
    bool opened_main = false;
    int restore_tries = 0;
};

// The boot, on the calling thread. `boot_start` is the start-up's note of when the boot began.
BootOutcome run_boot(CaptureShared& shared, const BootSeam& seam, platform::MonoTime boot_start);

// The capture family's session keeper between the boot that starts it and the cleanup that stops
// it, over the session runtime's own start and stop (`start`, `stop`: its answer, true when no
// keeper runs now): once stopped it is never started again, so a boot still restoring its session
// when the cleanup ran leaves no keeper behind. A start under way when the stop comes finishes
// first, and the stop then ends what it started.
class CaptureKeeper {
public:
    CaptureKeeper(std::function<void()> start, std::function<bool()> stop)
        : start_(std::move(start)), stop_(std::move(stop)) {}
    CaptureKeeper(const CaptureKeeper&) = delete;
    CaptureKeeper& operator=(const CaptureKeeper&) = delete;
    // The boot's step that starts the keeper (`seam.start_keeper`): nothing once stopped.
    void wire(BootSeam& seam);
    // The cleanup's: shuts the gate for good, then stops the runtime's keeper; its answer.
    bool stop();

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::function<void()> start_;
    std::function<bool()> stop_;
};

// A random time between the two bounds: the first wait after the authentication service's rate limit.
double random_first_rate_limit_wait();

// The operating system's connection and time-out errors and the backend client's transport failures.
bool is_network_failure(std::exception_ptr error);

}  // namespace tarnwick::capture
