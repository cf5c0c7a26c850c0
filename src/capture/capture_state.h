#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth_context.h"
#include "capture/input_classification.h"
#include "capture/pending_queue.h"
#include "capture/rejections.h"
#include "foundation/threads.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace tarnwick::capture {

// The capture process's shared records: the flat capture state, the stop flags, the newest capture
// id, the card counter, the frozen copied selection and the word-tap gate. Several threads read and
// write them; every state field is one atomic value.

// Variables the launcher sets on the capture process.
inline constexpr std::string_view QZ_WATCH_ON = "QZ_WATCH_ON";
inline constexpr std::string_view QZ_SPAWNED_BY_UI = "QZ_SPAWNED_BY_UI";

// Capacities of the queues between the workers (the key queue's is the key intake's).
inline constexpr std::size_t CAPTURE_QUEUE_LIMIT = 64;
inline constexpr std::size_t LOOKUP_QUEUE_LIMIT = 64;
inline constexpr std::size_t SAVE_QUEUE_LIMIT = 64;
inline constexpr std::size_t GUI_QUEUE_LIMIT = 64;
// Shared by the title cache's queue and the title-vector upload queue together.
inline constexpr std::size_t TITLE_BUDGET_LIMIT = 16;

// Why a worker made the process unhealthy; only the GUI heartbeat failure lifts again.
enum class FatalCode : int {
    snapshot_worker_died,
    save_worker_died,
    key_worker_died,
    key_hook_lost,
    control_worker_died,
    gui_heartbeat_stale,
};
inline constexpr std::array<std::string_view, 6> FATAL_CODES = {
    "snapshot_worker_died", "save_worker_died",    "key_worker_died",
    "key_hook_lost",        "control_worker_died", "gui_heartbeat_stale"};
std::string_view fatal_code_name(FatalCode code);

// A copy of the six booleans, as published.
struct CaptureFlags {
    bool requested = false, enabled = false, watching = false, ready = false, healthy = false, admission = false;
    bool operator==(const CaptureFlags&) const = default;
};

// The capture state: one flat record of atomic values, no lock.
struct CaptureState {
    std::atomic<bool> requested{false};  // the detection state last requested by the management window
    std::atomic<bool> enabled{false};    // detection (on only by the management window's command)
    std::atomic<bool> watching{false};   // paused and resumed by the status pill
    std::atomic<bool> ready{false};      // the boot finished
    std::atomic<bool> healthy{true};     // no worker failure stands
    std::atomic<bool> admission{true};   // new work is admitted
    std::atomic<int> fatal_code{-1};     // FatalCode, or -1 for none

    // The initial values from the launcher's variables: watching and requested follow QZ_WATCH_ON
    // being "1"; detection too when the management window started the process (QZ_SPAWNED_BY_UI
    // "1"), else detection is on (a capture process started by hand).
    explicit CaptureState(const platform::Env& env);
    CaptureFlags flags() const;
    std::optional<FatalCode> fatal() const;
};

// Events the threads wait on, and why the process is asked to exit.
struct StopFlags {
    foundation::ThreadEvent exit_requested;  // acted on by the GUI pump; cleared when a close is cancelled
    foundation::ThreadEvent workers_stop;    // set once at cleanup; ends every worker loop
    foundation::ThreadEvent control_stop;    // set once at cleanup; ends the control thread and reload worker

    // Sets exit_requested, then wakes the GUI pump (set_waker) so it acts at once.
    void request_exit(std::string reason);
    // The latest exit request's reason, "mainloop_end" when none was made.
    std::string exit_reason() const;
    void set_waker(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
    std::function<void()> wake_;
};

// The newest capture id (32 lower-case hex digits, or none): the newest word tap wins.
class CaptureIds {
public:
    // Makes a new id the newest and calls `under_lock` with it before the lock is given up (the
    // word tap queues its capture event there, so that no newer tap can come between).
    std::string make_newest(const std::function<void(const std::string& id)>& under_lock = {});
    // An AI talk cancels any pending word tap.
    void clear_newest();
    bool is_newest(std::string_view id) const;
    std::optional<std::string> newest() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> newest_;
};

// Cards are keyed by (counter, custom-popup name); notices by (counter, NOTICE_NAME) and the save
// failure card by SAVE_ERROR_KEY.
struct CardKey {
    long long counter = 0;
    std::string name;
    bool operator==(const CardKey&) const = default;
    auto operator<=>(const CardKey&) const = default;
};
inline constexpr std::string_view NOTICE_NAME = "알림";
CardKey save_error_key();  // (-1, "save-error")

// Increased by one for each lookup that shows cards and each notice card, from several workers.
class CardCounter {
public:
    long long next() { return ++value_; }
    long long current() const { return value_.load(); }

private:
    std::atomic<long long> value_{0};
};

// One copied selection, frozen by the snapshot worker.
struct CaptureSnapshot {
    std::string capture_id;
    std::uint64_t sequence = 0;        // clipboard sequence number right after the copy was read
    platform::MonoTime captured_at{};  // when the word tap was handled
    std::uint64_t hwnd = 0;            // foreground window at the tap
    std::string raw_title;             // its title at the tap
    std::string text;                  // the copied text without surrounding white space
    // Characters of that text, also of what the read's cap cut off (0: the text's own length).
    std::size_t copied_chars = 0;
    Decision classification;
    long long account_generation = 0;
    backend::ContextPtr auth_context;
    std::optional<platform::MonoTime> ready_at;  // when it entered the lookup queue

    CaptureSnapshot with_ready_at(platform::MonoTime t) const;
};

// The gate of the current session: the account context is current and no re-authentication marker
// exists (the backend's auth_guard_allows_current). Tests give their own.
using GuardCheck = std::function<bool()>;

// The process-wide records and the small operations on them.
// The save accounting the save registry's hooks keep (counts of its works): read by the health
// tick and the close.
struct SaveCounts {
    long long commit_unknown = 0, pending = 0, unresolved = 0, retry = 0;
    bool operator==(const SaveCounts&) const = default;
};

class CaptureShared {
public:
    CaptureShared(const platform::Env& env, GuardCheck guard);

    CaptureState state;
    StopFlags stops;
    CaptureIds ids;
    CardCounter cards;
    RejectionCounts rejections;
    // The budget the two title-vector queues share.
    std::shared_ptr<PendingBudget> title_budget = std::make_shared<PendingBudget>(TITLE_BUDGET_LIMIT);

    // The only gate of the word tap and its notices: detection on, watching, healthy, admitting,
    // and the account guard allows the current session.
    bool capturing() const;
    // Counts a listed reason (others are logged as "UNKNOWN" and counted nowhere), then logs
    // "capture_rejected" (detail and ms reach only the log) and writes a console note.
    void reject_input(std::string_view reason, std::optional<std::string_view> detail = std::nullopt,
                      std::optional<double> ms = std::nullopt);
    // Unhealthy and not admitting; logs the code's event only when another code stood before.
    // Safe from any thread.
    void worker_fatal(FatalCode code);
    // Lifts `code` only when it is the standing one; admission follows the account guard, and stays
    // shut while a close holds it.
    void worker_recovered(FatalCode code);
    // The close holds admission shut from the exit request until it completes or is cancelled (an
    // unresolved close keeps the hold): no recovery reopens admission over an unfinished close.
    // `hold_admission` sets admission false; `release_admission` only lifts the hold (the close's
    // resume decides admission). Safe from any thread.
    void hold_admission();
    void release_admission();
    bool admission_held() const { return admission_held_.load(); }
    // Tests only: runs inside worker_fatal between clearing the flags and standing the code, the
    // moment at which a recovery must not slip in.
    std::function<void()> between_fatal_writes;

private:
    GuardCheck guard_;
    // worker_fatal and worker_recovered each write the flags and the code together, so a standing
    // fatal code always means unhealthy. Readers still read the single atomic fields without it.
    std::mutex health_mutex_;
    std::atomic<bool> admission_held_{false};
};

// The capture process's records: created on first use from the process environment, never destroyed.
CaptureShared& capture_shared();

}  // namespace tarnwick::capture
