/*
 * Coordinates the capture process's threads through atomic flags, a recorded exit request, one
 * newest capture id and a health gate. Readers load the flags without a lock, while failure,
 * recovery and the close's hold change health and admission under one mutex so that their writes
 * cannot interleave. A failure shuts the gate and leaves its code standing; only a recovery naming
 * that same code lifts it. capturing() joins the flags with the account guard each time it is
 * asked.
 */
#include "capture/capture_state.h"

#include <iostream>

#include "foundation/digest.h"
#include "foundation/log.h"

namespace tarnwick::capture {
namespace {

bool is_one(const platform::Env& env, std::string_view name) {
    auto v = env.get(name);
    return v && *v == "1";
}

}  // namespace

// The code's value is the index, so FATAL_CODES must keep the enum's order: key_hook_lost is 3 and
// picks the fourth name.
std::string_view fatal_code_name(FatalCode code) { return FATAL_CODES[static_cast<std::size_t>(code)]; }

CaptureState::CaptureState(const platform::Env& env) {
    const bool watch_on = is_one(env, QZ_WATCH_ON);
    requested = watch_on;
    // With both variables unset, enabled starts true but watching false, so capturing() still
    // answers false until watching is turned on.
    enabled = is_one(env, QZ_SPAWNED_BY_UI) ? watch_on : true;
    watching = watch_on;
}

// The six loads are separate, so a change made meanwhile can appear in part.
CaptureFlags CaptureState::flags() const {
    return CaptureFlags{requested.load(), enabled.load(), watching.load(),
                        ready.load(),     healthy.load(), admission.load()};
}

std::optional<FatalCode> CaptureState::fatal() const {
    int v = fatal_code.load();
    if (v < 0) return std::nullopt;
    return static_cast<FatalCode>(v);
}

void StopFlags::request_exit(std::string reason) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        reason_ = std::move(reason);
        // Copied here and called after the lock is released, so the waker may itself call
        // exit_reason() without deadlocking. The reason is stored before the event is set, so a
        // thread woken by it finds this reason or a later one.
        wake = wake_;
    }
    exit_requested.set();
    if (wake) wake();
}

void StopFlags::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::string StopFlags::exit_reason() const {
    std::lock_guard lock(mutex_);
    return reason_.value_or("mainloop_end");
}

std::string CaptureIds::make_newest(const std::function<void(const std::string&)>& under_lock) {
    std::lock_guard lock(mutex_);
    newest_ = foundation::random_hex(16);
    // The callback must not call back into this object, as the mutex is not recursive.
    if (under_lock) under_lock(*newest_);
    return *newest_;
}

void CaptureIds::clear_newest() {
    std::lock_guard lock(mutex_);
    newest_.reset();
}

bool CaptureIds::is_newest(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return newest_ && *newest_ == id;
}

std::optional<std::string> CaptureIds::newest() const {
    std::lock_guard lock(mutex_);
    return newest_;
}

CardKey save_error_key() { return CardKey{-1, "save-error"}; }

CaptureSnapshot CaptureSnapshot::with_ready_at(platform::MonoTime t) const {
    CaptureSnapshot copy = *this;
    copy.ready_at = t;
    return copy;
}

CaptureShared::CaptureShared(const platform::Env& env, GuardCheck guard) : state(env), guard_(std::move(guard)) {}

bool CaptureShared::capturing() const {
    if (!(state.enabled && state.watching && state.healthy && state.admission)) return false;
    try {
        // A guard that throws counts as a refusal, as does an empty one.
        return guard_ && guard_();
    } catch (...) {
        return false;
    }
}

void CaptureShared::reject_input(std::string_view reason, std::optional<std::string_view> detail,
                                 std::optional<double> ms) {
    const bool known = rejections.record(reason);
    const std::string_view logged = known ? reason : std::string_view("UNKNOWN");
    base::json::Json fields = {{"reason", std::string(logged)}};
    if (detail) fields["detail"] = std::string(*detail);
    if (ms) fields["ms"] = *ms;
    foundation::log::event("capture_rejected", fields);
    // The note names the fixed code only; the detail may come from the moment's circumstances.
    std::cerr << "capture rejected: " << logged << '\n';
}

void CaptureShared::worker_fatal(FatalCode code) {
    int previous = -1;
    {
        std::lock_guard lock(health_mutex_);
        state.healthy = false;
        state.admission = false;
        if (between_fatal_writes) between_fatal_writes();
        previous = state.fatal_code.exchange(static_cast<int>(code));
    }
    // A repeated code logs nothing, but A, B, A logs three times.
    if (previous != static_cast<int>(code)) {
        const std::string name(fatal_code_name(code));
        foundation::log::event(name, {{"error_code", name}});
    }
}

void CaptureShared::worker_recovered(FatalCode code) {
    if (state.fatal_code.load() != static_cast<int>(code)) return;
    // The guard may read the marker files: asked before the lock, so worker_fatal never waits on it.
    bool allowed = false;
    try {
        allowed = guard_ && guard_();
    } catch (...) {
    }
    {
        std::lock_guard lock(health_mutex_);
        // Checked again because another failure may have replaced the code while the guard ran: if
        // 5 was standing and 3 arrived, 3 stays and the process remains unhealthy.
        if (state.fatal_code.load() != static_cast<int>(code)) return;
        state.fatal_code = -1;
        state.healthy = true;
        state.admission = allowed && !admission_held_.load();
    }
    foundation::log::event("capture_health_recovered", {{"status", "ok"}});
}

void CaptureShared::hold_admission() {
    // A recovery either finishes first and has its admission overwritten, or comes later and sees
    // the hold.
    std::lock_guard lock(health_mutex_);
    admission_held_ = true;
    state.admission = false;
}

void CaptureShared::release_admission() {
    std::lock_guard lock(health_mutex_);
    admission_held_ = false;
}

CaptureShared& capture_shared() {
    // Never deleted, so threads still running during static destruction can keep using it.
    static auto* shared = new CaptureShared(platform::process_env(), [] { return backend::auth_guard_allows_current(); });
    return *shared;
}

}  // namespace tarnwick::capture
