/*
 * Turns the capture process's live state into fatal codes, health records and exit decisions. On
 * the control thread, a tick checks the keys worker and the hooks, then judges the GUI heartbeat
 * and publishes the health record, so a fault found in a tick is raised before that tick's record
 * is built. On the GUI thread, the pump stamps the heartbeat and polls the account guard, and the
 * pill's gate reuses the polled verdict. The heartbeat crosses threads in atomics, while the guard
 * fields have no lock and belong to the GUI thread alone.
 */
#include "capture/capture_control.h"

#include <algorithm>
#include <cmath>

#include "backend/auth_context.h"
#include "capture/ai_gate.h"
#include "foundation/log.h"
#include "foundation/proc_stats.h"
#include "lookup/quon_lookup.h"
#include "lookup/title_vec.h"

namespace tarnwick::capture {
namespace {

namespace log = foundation::log;
using base::json::Json;

// Lets the limits kept as doubles be compared with clock differences; 0.25 becomes 250 ms in the
// clock's own ticks.
Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

double ms_between(platform::MonoTime a, platform::MonoTime b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A missing set, a value that is not an object or a count that is not an integer reads as 0.
std::int64_t inflight_of(const Json& stats, const char* set) {
    auto it = stats.find(set);
    if (it == stats.end() || !it->is_object()) return 0;
    auto n = it->find("inflight");
    return n != it->end() && n->is_number_integer() ? n->get<std::int64_t>() : 0;
}

}  // namespace

std::int64_t pending_work(const PendingWorkInputs& in) {
    // The title term alone is kept from going below 0: a title count read ahead of the transport
    // count must never hide queued or unsaved work from the drain.
    const std::int64_t transport = std::max<std::int64_t>(0, in.transport_calls - in.title_calls);
    // The larger save figure is taken rather than the sum, as one save can show in both. With
    // capture 1, save queue 2, save pending 3, transport 1 and title 2, the result is 1 + 3 + 0 =
    // 4.
    return std::max<std::int64_t>(0, in.capture + in.lookup + std::max(in.save_queue, in.save_pending) + transport);
}

// The state becomes running here, before any thread exists, so a tick that comes before the
// thread's first instruction does not take it for dead. The wrapper shares ownership of the state
// and can outlive this object.
std::function<void()> ThreadAlive::track(std::function<void()> body) {
    state_->store(1);
    return [state = state_, body = std::move(body)] {
        struct End {
            std::atomic<int>* s;
            // Being a destructor, it marks the end on a normal return and also when an exception
            // unwinds through the body.
            ~End() { s->store(2); }
        } end{state.get()};
        body();
    };
}

// Only a reference is captured, so the file must outlive the returned function.
HealthPublish publish_to(HealthFile& file) {
    return [&file](long long generation, const CaptureFlags& state, const HealthCounts& counts, double heartbeat,
                   const std::optional<base::json::OrderedJson>& rejections) {
        file.publish(generation, state, counts, heartbeat, rejections);
    };
}

// Fills each empty callback, so the methods call them without checking. Without an AI runtime both
// AI gates stay shut.
CaptureControl::CaptureControl(ControlDeps deps) : d_(std::move(deps)) {
    if (!d_.guard_state) d_.guard_state = backend::auth_guard_state;
    if (!d_.guard_allows) d_.guard_allows = backend::auth_guard_allows_current;
    if (!d_.context_current) d_.context_current = [] { return backend::completion_is_current(backend::auth_context()); };
    if (!d_.emit_stats) d_.emit_stats = [](platform::MonoTime now) { foundation::proc_stats::maybe_emit(now); };
    if (!d_.ai_runtime) d_.ai_runtime = [] { return false; };
    if (!d_.ai_detect_on) d_.ai_detect_on = [] { return false; };
    if (!d_.transport_calls)
        d_.transport_calls = [] {
            // Both counts come from one snapshot, so they belong to the same moment.
            const Json stats = lookup::inflight_stats();
            return inflight_of(stats, "lookup") + inflight_of(stats, "transport");
        };
    if (!d_.title_calls) d_.title_calls = [] { return static_cast<std::int64_t>(lookup::inflight()); };
}

void CaptureControl::add_hook_listener(std::function<bool()> is_running) {
    std::lock_guard lock(hooks_mutex_);
    hooks_.push_back(std::move(is_running));
}

void CaptureControl::control_tick() {
    // Once the stop flag is set, an ended keys worker or hook is expected and is not reported.
    const bool stopping = d_.shared.stops.workers_stop.is_set();
    if (keys_worker_.started() && !keys_worker_.running() && !stopping) worker_fatal(FatalCode::key_worker_died);
    if (!stopping) {
        std::vector<std::function<bool()>> hooks;
        {
            std::lock_guard lock(hooks_mutex_);
            // The callbacks run on a copy, outside the lock, so a slow one does not hold up
            // add_hook_listener.
            hooks = hooks_;
        }
        for (const auto& running : hooks) {
            if (!running()) {
                worker_fatal(FatalCode::key_hook_lost);
                break;
            }
        }
    }
    health_tick();
}

void CaptureControl::health_tick() {
    d_.ledger.expire();
    CaptureState& state = d_.shared.state;
    // Before ready, and while an exit is requested, the heartbeat is neither failed nor recovered,
    // because the close's drain holds the GUI thread. Otherwise a GUI that has never beaten counts
    // as stale, and a beat exactly 3 s old is still good.
    if (state.ready && !d_.shared.stops.exit_requested.is_set()) {
        const auto now = d_.clock.monotonic();
        const bool stale = !gui_beaten_.load() ||
                           now - platform::MonoTime(platform::MonoTime::duration(gui_beat_.load())) > GUI_HEARTBEAT_LIMIT;
        if (stale)
            worker_fatal(FatalCode::gui_heartbeat_stale);
        else
            worker_recovered(FatalCode::gui_heartbeat_stale);
    }

    const SaveCounts saves = d_.accounting.read();
    const PopupCounts popups = d_.ledger.counts();
    HealthCounts counts;
    counts.capture = static_cast<std::int64_t>(d_.queues.capture.unfinished());
    counts.lookup = static_cast<std::int64_t>(d_.queues.lookup.unfinished());
    counts.save = saves.pending + saves.commit_unknown;
    counts.retry = saves.retry;
    counts.title = static_cast<std::int64_t>(d_.shared.title_budget->used());
    counts.popup_requested = popups.popup_requested;
    counts.popup_visible = popups.popup_visible;
    // The flags are read after the heartbeat rule, so its outcome is in this record. The write
    // time is left out, as it would make every signature differ.
    Signature signature{generation_.load(), state.flags(), counts, d_.shared.rejections.snapshot()};

    const auto now = d_.clock.monotonic();
    // A changed record is written at once, an unchanged one after a second: with 300 ms ticks, on
    // the fourth tick (1.2 s). After a failure every tick tries again.
    if (last_signature_ && *last_signature_ == signature && failures_ == 0 &&
        now - last_write_ < seconds(HEALTH_WRITE_S))
        return;
    try {
        d_.publish(signature.generation, signature.flags, signature.counts,
                   epoch_seconds(d_.clock.utc_now()), signature.rejections.to_json());
        failures_ = 0;
        last_write_ = now;
        last_signature_ = signature;
    } catch (const std::exception& e) {
        // Only the first failure of a row is logged. The count returns to 0 on a successful write,
        // so ten failures must follow each other, about 2.7 s from first to tenth, before the
        // exception leaves the tick.
        const int failed = ++failures_;
        if (failed == 1) log::caught("capture.health_publish", e);
        if (failed >= HEALTH_WRITE_FATAL_AFTER) throw;
    }
}

void CaptureControl::gui_tick() {
    d_.ledger.tick();
    // The time is stored before the flag, so a health tick that sees the flag also finds a real
    // time.
    gui_beat_ = d_.clock.monotonic().time_since_epoch().count();
    gui_beaten_ = true;
}

void CaptureControl::count_read(platform::MonoTime t0) {
    ++reads_;
    read_ms_ += ms_between(t0, d_.clock.monotonic());
}

// True asks the caller to exit. Between checks the answer is false whatever the last verdict was,
// so the caller must act on true when it gets it.
bool CaptureControl::guard_closed() {
    if (!d_.shared.state.ready) return false;
    const auto now = d_.clock.monotonic();
    if (next_ && now < *next_) return false;
    // Set before the read, so a slow or throwing guard is not asked again on the next pass.
    next_ = now + seconds(GUARD_CHECK_S);
    std::string verdict;
    try {
        verdict = d_.guard_state();
    } catch (...) {
        verdict = std::string(guard_verdict::UNKNOWN);
    }
    count_read(now);
    if (verdict != guard_verdict::ALLOWED && verdict != guard_verdict::CLOSED) verdict = guard_verdict::UNKNOWN;
    verdict_ = verdict;
    if (verdict == guard_verdict::ALLOWED) {
        unknown_ = 0;
        return false;
    }
    if (verdict == guard_verdict::CLOSED) return true;
    // A single unknown is tolerated; the fifth without an allowed verdict between them, about 1 s
    // after the first at 0.25 s spacing, counts as closed.
    return ++unknown_ >= GUARD_UNKNOWN_EXIT;
}

void CaptureControl::guard_stats() noexcept {
    try {
        const auto now = d_.clock.monotonic();
        try {
            d_.emit_stats(now);
        } catch (...) {
        }
        // The first call only opens the period; later ones log the reads and their total
        // milliseconds, then start again from 0.
        if (!period_start_) {
            period_start_ = now;
            return;
        }
        if (now - *period_start_ < seconds(GUARD_STATS_S)) return;
        log::event("tk_guard_stats", {{"count", reads_}, {"ms", std::round(read_ms_ * 10.0) / 10.0}});
        reads_ = 0;
        read_ms_ = 0;
        period_start_ = now;
    } catch (...) {
    }
}

// Before the pump's first check this asks the guard afresh. After it, the stored verdict must be
// allowed and the context still current, which catches an account change since that check. A throw
// means no.
bool CaptureControl::guard_seen_allows() {
    if (!verdict_) {
        const auto t0 = d_.clock.monotonic();
        bool allowed = false;
        try {
            allowed = d_.guard_allows();
        } catch (...) {
        }
        count_read(t0);
        return allowed;
    }
    if (*verdict_ != guard_verdict::ALLOWED) return false;
    try {
        return d_.context_current();
    } catch (...) {
        return false;
    }
}

bool CaptureControl::ai_gate(const std::function<bool()>& guard) {
    try {
        if (!d_.ai_runtime()) return false;
    } catch (...) {
        return false;
    }
    // The qualifier picks the free function; the bare name would find this member.
    return capture::ai_gate(&d_.shared.state, guard, d_.ai_detect_on);
}

// Asks the guard afresh and leaves the pump's stored verdict alone, which is what lets other
// threads call it.
bool CaptureControl::ai_ready() { return ai_gate(d_.guard_allows); }

bool CaptureControl::ai_pill_ready() {
    return ai_gate([this] { return guard_seen_allows(); });
}

void CaptureControl::request_exit(std::string reason) { capture::request_exit(d_.shared, reason); }

void CaptureControl::reopen_after_close(bool cancelled) {
    // The drain blocked the GUI thread: without a fresh heartbeat the next health tick would find
    // it stale the moment the exit flag is gone.
    gui_tick();
    if (cancelled) d_.shared.release_admission();
    d_.shared.stops.exit_requested.clear();
}

std::int64_t CaptureControl::pending_work() {
    const SaveCounts saves = d_.accounting.read();
    PendingWorkInputs in;
    in.capture = static_cast<std::int64_t>(d_.queues.capture.unfinished());
    in.lookup = static_cast<std::int64_t>(d_.queues.lookup.unfinished());
    in.save_queue = static_cast<std::int64_t>(d_.queues.save.unfinished());
    // Commits of unknown outcome are not in this sum, though the health record's save count
    // includes them.
    in.save_pending = saves.pending;
    try {
        // Transport is read first. If the title read throws, title stays 0 and the sum errs
        // towards waiting; if this one throws, queued and unsaved work still counts.
        in.transport_calls = d_.transport_calls();
        in.title_calls = d_.title_calls();
    } catch (...) {
    }
    return capture::pending_work(in);
}

CaptureControl& make_capture_control(ControlDeps deps) { return *new CaptureControl(std::move(deps)); }

}  // namespace tarnwick::capture
