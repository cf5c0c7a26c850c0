/*
 * Tracks each save from acceptance to a proven, failed, cancelled or unknown end, and decides from
 * errors and replies which of these applies. step() queues a job for a small thread pool; the job
 * loops through begin, invoke and finish, sleeping between retries, while wait() watches for the
 * driver to end. One recursive mutex guards rows, totals and flags, and is released while the
 * sender runs. The central rule is that a save which may have been committed is never reported as
 * failed or unsent, only as COMMIT_UNKNOWN until a proof arrives.
 */
#include "backend/save_lifecycle.h"

#include <algorithm>
#include <cmath>

#include "backend/backend_error.h"
#include "backend/server_gate.h"
#include "foundation/digest.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace tarnwick::backend {
namespace {

constexpr std::array<std::string_view, 3> KINDS{"word", "sentence", "review"};
constexpr std::array<std::string_view, 5> OUTCOME_STATES{"confirmed", "retry", "terminal", "unknown", "auth"};
constexpr std::array<std::string_view, 6> LIVE_STATES{save_state::ACCEPTED, save_state::RESOLVING,
                                                      save_state::READY,    save_state::IN_FLIGHT,
                                                      save_state::RETRY_SCHEDULED, save_state::COMMIT_UNKNOWN};

template <typename C>
bool contains(const C& c, std::string_view v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

// JSON has no spelling for NaN or infinity, so a payload holding one at any depth is refused
// before it is frozen to text.
bool all_finite(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_array() || v.is_object()) {
        for (const auto& item : v)
            if (!all_finite(item)) return false;
    }
    return true;
}

std::chrono::steady_clock::duration secs(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// How long a real wait may last before the registry clock is read again (a test's clock moves
// without waking anybody).
constexpr auto FAKE_CLOCK_POLL = std::chrono::milliseconds(10);

}  // namespace

// COMMIT_UNKNOWN is deliberately not final: a request still running can later prove the commit and
// move the row to CONFIRMED.
bool is_final_save_state(std::string_view state) {
    return state == save_state::CONFIRMED || state == save_state::FAILED_TERMINAL ||
           state == save_state::CANCELLED_NOT_SENT;
}

// ---- SaveWork

SaveWork SaveWork::create(std::string_view kind, const ContextPtr& ctx, const Json& payload,
                          std::optional<std::string> capture_id, std::optional<std::string> source_id,
                          std::optional<std::string> operation_id) {
    if (!contains(KINDS, kind) || !ctx) throw SaveError(save_code::SAVE_INVALID_IDENTITY);
    SaveWork w;
    if (operation_id) {
        // The canonical spelling becomes the registry key, so two spellings of one UUID cannot
        // become two rows.
        auto canonical = foundation::canonical_uuid(*operation_id);
        if (!canonical) throw SaveError(save_code::SAVE_INVALID_IDENTITY);
        w.operation_id_ = *canonical;
    } else {
        w.operation_id_ = foundation::uuid4();
    }
    if (!all_finite(payload)) throw SaveError(save_code::SAVE_INVALID_PAYLOAD);
    w.kind_ = std::string(kind);
    w.user_id_ = ctx->user_id;
    w.account_generation_ = ctx->generation;
    w.ctx_ = ctx;
    // Kept as text, so later changes to the caller's Json cannot reach the work, every attempt
    // sends the same content, and works compare as strings.
    w.frozen_payload_ = base::json::canonical_utf8(payload);
    w.capture_id_ = std::move(capture_id);
    w.source_id_ = std::move(source_id);
    return w;
}

// Parses a fresh copy on each call; text that does not parse yields null.
Json SaveWork::payload() const { return base::json::parse(frozen_payload_).value_or(Json(nullptr)); }

// Returns a copy under the same operation id, so the registry still sees the same save.
SaveWork SaveWork::with_source(std::string source_id) const {
    SaveWork w = *this;
    w.source_id_ = std::move(source_id);
    return w;
}

// The context pointer is left out here; accept() compares it separately.
bool operator==(const SaveWork& a, const SaveWork& b) {
    return a.operation_id_ == b.operation_id_ && a.kind_ == b.kind_ && a.user_id_ == b.user_id_ &&
           a.account_generation_ == b.account_generation_ && a.frozen_payload_ == b.frozen_payload_ &&
           a.capture_id_ == b.capture_id_ && a.source_id_ == b.source_id_;
}

// ---- records

Json SaveResult::to_json() const {
    return Json{{"operation_id", operation_id},
                {"kind", kind},
                {"state", state},
                {"attempt_count", attempt_count},
                {"transport_active", transport_active},
                {"error_code", error_code ? Json(*error_code) : Json(nullptr)},
                {"commit_evidence", commit_evidence ? *commit_evidence : Json(nullptr)}};
}

Json SaveStats::to_json() const {
    Json st = Json::object();
    for (const auto& [k, v] : states) st[k] = v;
    return Json{{"accepted", accepted},
                {"confirmed", confirmed},
                {"failed_terminal", failed_terminal},
                {"cancelled_not_sent", cancelled_not_sent},
                {"states", st},
                {"unresolved", unresolved},
                {"pending", pending},
                {"commit_unknown", commit_unknown},
                {"transport_active", transport_active},
                {"acknowledged_unknown", acknowledged_unknown},
                {"settling", settling},
                {"complete", complete},
                {"admission", admission},
                {"stopped", stopped}};
}

// ---- SaveRegistry

struct SaveRegistry::Row {
    explicit Row(SaveWork w) : work(std::move(w)) {}
    SaveWork work;
    std::string state{save_state::ACCEPTED};
    // Also identifies the attempt: finish() ignores a result whose number is not the current
    // count.
    int attempt_count = 0;
    std::optional<platform::MonoTime> next_retry_at;
    std::optional<std::string> last_error_code;
    std::optional<Json> commit_evidence;
    // True from a grant in begin() until its finish(). It can stay true in COMMIT_UNKNOWN, after
    // wait() has given up on a request that is still running.
    bool transport_active = false;
    // Never reset, so the source cannot change once an attempt has been granted.
    bool ever_dispatched = false;
    // Some attempt may have committed without proof. It survives later attempts, and only a
    // confirmed outcome clears it.
    bool ambiguous = false;
    // Counted per work, not per attempt, so one save gets a single session refresh across all its
    // retries.
    int auth_recovery_count = 0;
    // Set from step() until drive() ends, so it also covers time in the queue and the sleep before
    // a retry.
    bool driver_active = false;
    // The unknown outcome has been accepted. The row stays in unfinished_ but no longer counts as
    // unresolved.
    bool acknowledged = false;
    bool cancelled = false;  // never sent again; only a proof can still end it
};

SaveRegistry::SaveRegistry(platform::Clock& clock, std::size_t capacity, int max_attempts, double retry_delay_s)
    : clock_(clock),
      real_clock_(&clock == &platform::system_clock()),
      capacity_(capacity),
      max_attempts_(max_attempts),
      retry_delay_s_(retry_delay_s) {}

SaveRegistry::~SaveRegistry() {
    // stop() wakes sleeping drivers and queues the end markers the joins depend on. A sender in
    // the middle of a request still has to return before its thread can be joined.
    stop();
    for (auto& t : pool_)
        if (t.joinable()) t.join();
}

template <typename Pred>
bool SaveRegistry::wait_until(std::unique_lock<std::recursive_mutex>& lock, platform::MonoTime until, Pred pred) {
    // The condition is tested before the time, so one that holds at the deadline still counts as
    // met. The wait releases a single level of the recursive mutex, so a caller must hold it
    // exactly once or no other thread could change the state.
    for (;;) {
        if (pred()) return true;
        platform::MonoTime now = clock_.monotonic();
        if (now >= until) return false;
        auto left = until - now;
        if (!real_clock_) left = std::min<std::chrono::steady_clock::duration>(left, FAKE_CLOCK_POLL);
        cv_.wait_for(lock, left);
    }
}

SaveRegistry::Row& SaveRegistry::row(const std::string& operation_id) {
    auto it = rows_.find(operation_id);
    // Unknown ids throw. Rows are heap objects owned through rows_, so the reference stays valid
    // when later inserts rearrange the map, which wait() needs while it sleeps.
    if (it == rows_.end()) throw std::out_of_range("unknown save operation");
    return *it->second;
}

SaveResult SaveRegistry::result_of(const Row& r) const {
    SaveResult out;
    out.operation_id = r.work.operation_id();
    out.kind = r.work.kind();
    out.state = r.state;
    out.attempt_count = r.attempt_count;
    out.transport_active = r.transport_active;
    out.error_code = r.last_error_code;
    if (r.state == save_state::CONFIRMED) out.commit_evidence = r.commit_evidence;
    return out;
}

SaveStats SaveRegistry::stats_locked() const {
    SaveStats s;
    s.accepted = total_accepted_;
    s.confirmed = total_confirmed_;
    s.failed_terminal = total_failed_;
    s.cancelled_not_sent = total_cancelled_;
    // Live states start at zero so that each appears in the result even when no row is in it.
    for (auto st : LIVE_STATES) s.states[std::string(st)] = 0;
    long long acknowledged = 0;
    for (const auto& [id, rp] : unfinished_) {
        const Row& r = *rp;
        if (r.transport_active) ++s.transport_active;
        // Skipped before the state is counted, so an acknowledged row adds neither to
        // commit_unknown nor to settling.
        if (r.acknowledged) {
            ++acknowledged;
            continue;
        }
        if (is_final_save_state(r.state)) continue;
        ++s.states[r.state];
        // An unknown row whose request is still running can yet be proven, so it counts as
        // settling; without a request it is at rest.
        bool settled_unknown = r.state == save_state::COMMIT_UNKNOWN && !r.transport_active;
        if (!settled_unknown) s.settling = true;
    }
    s.acknowledged_unknown = acknowledged;
    // With 5 accepted, 2 confirmed, 1 failed, 1 acknowledged and 1 in flight, unresolved is 5 - 3
    // - 1 = 1, commit_unknown is 0 and pending is 1, so complete is false.
    s.unresolved = total_accepted_ - (total_confirmed_ + total_failed_ + total_cancelled_) - acknowledged;
    s.commit_unknown = s.states[std::string(save_state::COMMIT_UNKNOWN)];
    s.pending = s.unresolved - s.commit_unknown;
    s.complete = s.unresolved == 0;
    s.admission = admission_;
    s.stopped = stopped_;
    return s;
}

// Callers hold the mutex, so the observer runs under it and sees a consistent snapshot. It may
// call back in on the same thread because the mutex is recursive, but a slow observer holds up
// every save. Its exceptions are swallowed so they cannot break off a state change halfway.
void SaveRegistry::changed() {
    cv_.notify_all();
    if (!on_change_) return;
    try {
        on_change_(stats_locked());
    } catch (...) {
    }
}

void SaveRegistry::end_row(Row& r, std::string_view state, const std::string& code, const Json& evidence) {
    // The first final state wins, which keeps each save from being counted twice in the totals. A
    // row in COMMIT_UNKNOWN passes this test and can still end.
    if (is_final_save_state(r.state)) return;
    r.state = std::string(state);
    r.last_error_code = code.empty() ? std::nullopt : std::optional<std::string>(code);
    r.commit_evidence = state == save_state::CONFIRMED ? std::optional<Json>(evidence) : std::nullopt;
    r.next_retry_at.reset();
    // This erases from unfinished_, so end_row must not be called from a loop over that map.
    // COMMIT_UNKNOWN rows stay in it and go on using capacity.
    if (is_final_save_state(state)) unfinished_.erase(r.work.operation_id());
    if (state == save_state::CONFIRMED) ++total_confirmed_;
    if (state == save_state::FAILED_TERMINAL) ++total_failed_;
    if (state == save_state::CANCELLED_NOT_SENT) ++total_cancelled_;
    changed();
    if (is_final_save_state(state) && on_terminal_) {
        try {
            on_terminal_(r.work, result_of(r));
        } catch (...) {
        }
    }
}

void SaveRegistry::end_unproven(Row& r, const std::string& code) {
    // One doubtful attempt outweighs a later clear refusal. If attempt 1 timed out and attempt 2
    // got a 403, the first may have been committed, so the row ends as COMMIT_UNKNOWN and not
    // FAILED_TERMINAL.
    end_row(r, r.ambiguous ? save_state::COMMIT_UNKNOWN : save_state::FAILED_TERMINAL, code);
}

SaveWork SaveRegistry::accept(const SaveWork& work, bool upstream_accepted) {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(work.operation_id());
    if (it != rows_.end()) {
        const Row& r = *it->second;
        // Offering the same work again is harmless and is answered before admission is looked at,
        // so it succeeds even when frozen or stopped. The source id is part of the comparison:
        // after pin_source() the pinned work must be offered, and the earlier copy conflicts.
        if (r.work == work && r.work.auth_context_ref() == work.auth_context_ref()) return r.work;
        throw SaveError(save_code::OPERATION_CONFLICT);
    }
    // Upstream acceptance gets past a freeze but not past a stop.
    if (stopped_ || (!admission_ && !upstream_accepted)) throw SaveError(save_code::SAVE_ADMISSION_CLOSED);
    // Unknown rows count here too, even acknowledged ones, because they remain in unfinished_.
    if (unfinished_.size() >= capacity_) throw SaveError(save_code::SAVE_CAPACITY);
    auto r = std::make_unique<Row>(work);
    // The plain pointer is taken before ownership moves into rows_; moving the unique_ptr does not
    // move the Row.
    unfinished_.emplace(work.operation_id(), r.get());
    rows_.emplace(work.operation_id(), std::move(r));
    ++total_accepted_;
    changed();
    return work;
}

SaveWork SaveRegistry::pin_source(const std::string& operation_id, const std::string& source_id) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    if (source_id.empty()) throw SaveError(save_code::STALE_SOURCE);
    // A source is fixed once: the same id may be given again, a different one is a conflict.
    if (r.work.source_id() && *r.work.source_id() != source_id) throw SaveError(save_code::OPERATION_CONFLICT);
    // After the first grant the stored work is returned unchanged, so retries send what the first
    // attempt sent.
    if (r.ever_dispatched || is_final_save_state(r.state)) return r.work;
    r.work = r.work.with_source(source_id);
    // This is the way out of RESOLVING, which begin() and step() do not accept.
    r.state = std::string(save_state::READY);
    changed();
    return r.work;
}

void SaveRegistry::resolving(const std::string& operation_id) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    if (r.state != save_state::ACCEPTED) return;
    r.state = std::string(save_state::RESOLVING);
    changed();
}

void SaveRegistry::reject_unsent(const std::string& operation_id, const std::string& code) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    // A running request cannot be rejected as unsent; its own finish() decides the row.
    if (r.transport_active) return;
    end_unproven(r, code);
}

std::optional<SaveRegistry::Grant> SaveRegistry::begin(const std::string& operation_id, const ContextTest& current) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    if (stopped_ || r.transport_active) return std::nullopt;
    if (r.state != save_state::ACCEPTED && r.state != save_state::READY && r.state != save_state::RETRY_SCHEDULED)
        return std::nullopt;
    bool is_current = false;
    try {
        is_current = current && current(r.work.auth_context_ref());
    } catch (...) {
    }
    // An empty test or one that throws counts as not current. The row is ended rather than left
    // waiting, because its account context no longer applies.
    if (!is_current) {
        end_unproven(r, "stale_account");
        return std::nullopt;
    }
    // Words and sentences need a source first. The row is left as it is, so it can be started
    // again after pin_source().
    if (r.work.kind() != "review" && !r.work.source_id()) return std::nullopt;
    if (r.next_retry_at && clock_.monotonic() < *r.next_retry_at) return std::nullopt;
    if (r.attempt_count >= max_attempts_) return std::nullopt;
    r.state = std::string(save_state::IN_FLIGHT);
    // The flag and the new attempt number are set under the same lock as the checks above, so two
    // callers cannot both receive a grant for one row.
    r.transport_active = true;
    r.ever_dispatched = true;
    ++r.attempt_count;
    r.next_retry_at.reset();
    changed();
    // The grant carries its own copy of the work, which lets the sender read it without the mutex.
    return Grant{r.work, r.attempt_count};
}

void SaveRegistry::finish(const std::string& operation_id, int attempt, const Outcome& outcome) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    // Drops a second result for the same grant and a late one from an earlier attempt.
    if (!r.transport_active || attempt != r.attempt_count) return;
    r.transport_active = false;
    // A proof comes before everything else: it confirms the row even after a stop, a cancel or a
    // wait() that had already marked it unknown.
    if (outcome.state == "confirmed") {
        r.ambiguous = false;
        end_row(r, save_state::CONFIRMED, "", outcome.evidence);
        return;
    }
    if (outcome.state == "unknown") r.ambiguous = true;
    r.last_error_code = outcome.code;
    // With 3 attempts allowed, a third "retry" ends the row: FAILED_TERMINAL if no attempt was
    // doubtful, COMMIT_UNKNOWN if one was.
    if (outcome.state == "terminal" || stopped_ || r.cancelled || r.attempt_count >= max_attempts_) {
        end_unproven(r, outcome.code);
        return;
    }
    if (is_final_save_state(r.state)) return;
    double wait = retry_delay_s_;
    // A server hint can lengthen the pause up to the cap but not shorten it: with a delay of 3 s,
    // a hint of 1 s still waits 3 s.
    if (outcome.retry_after && *outcome.retry_after > 0)
        wait = std::max(retry_delay_s_, std::min(*outcome.retry_after, SAVE_RETRY_AFTER_MAX_S));
    // A row that wait() marked COMMIT_UNKNOWN returns to the retry cycle here, with ambiguous
    // still set.
    r.state = std::string(save_state::RETRY_SCHEDULED);
    r.next_retry_at = clock_.monotonic() + secs(wait);
    changed();
}

Outcome SaveRegistry::invoke(const std::string& operation_id, const Grant& grant, const SaveSender& sender,
                             const ContextTest& current, const ContextTest& recover) {
    try {
        const ContextPtr& ctx = grant.work.auth_context_ref();
        // begin() released the mutex after its own test, so the account is tested again right
        // before sending.
        if (!current(ctx)) return Outcome::terminal("stale_account");
        Outcome outcome;
        try {
            outcome = sender(grant.work);
            // The sender has already run, so an unusable state may hide a commit and becomes
            // unknown.
            if (!contains(OUTCOME_STATES, outcome.state)) outcome = Outcome::unknown("malformed_adapter_result");
        } catch (...) {
            outcome = classify_error(std::current_exception());
        }
        if (outcome.state != "auth") return outcome;
        bool allowed = false;
        {
            // The lock covers only the counter. The recovery below runs outside it so that a slow
            // refresh does not block the other saves.
            std::lock_guard lock(mutex_);
            Row& r = row(operation_id);
            if (recover && r.auth_recovery_count == 0) {
                ++r.auth_recovery_count;
                allowed = true;
            }
        }
        bool recovered = false;
        if (allowed && current(ctx)) {
            try {
                recovered = recover(ctx);
            } catch (...) {
                recovered = false;
            }
        }
        // A successful refresh does not resend here. It becomes an ordinary retry, which waits out
        // the delay and uses up one of the allowed attempts.
        return recovered ? Outcome::retry("authentication_unavailable")
                         : Outcome::terminal("authentication_unavailable");
    } catch (...) {
        return Outcome::unknown("adapter_unknown");
    }
}

void SaveRegistry::drive(const std::string& operation_id, const SaveSender& sender, const ContextTest& current,
                         const ContextTest& recover) {
    try {
        auto grant = begin(operation_id, current);
        while (grant) {
            {
                // Catches a stop that came between the grant and the send. The grant must still go
                // through finish(), or transport_active would stay set; the recursive mutex allows
                // that nested call.
                std::lock_guard lock(mutex_);
                if (stopped_) {
                    finish(operation_id, grant->attempt, Outcome::terminal("transport_not_started"));
                    break;
                }
            }
            // The sender runs without the mutex; begin() and finish() take it on either side.
            finish(operation_id, grant->attempt, invoke(operation_id, *grant, sender, current, recover));
            {
                std::unique_lock lock(mutex_);
                Row& r = row(operation_id);
                // Every other state means the row has ended, or was cancelled while the request
                // ran.
                if (r.state != save_state::RETRY_SCHEDULED || !r.next_retry_at) break;
                platform::MonoTime at = *r.next_retry_at;
                // The pause is spent on the pool thread, which serves no other save meanwhile.
                // stop() cuts it short.
                wait_until(lock, at, [this] { return stopped_; });
                if (stopped_) break;
            }
            grant = begin(operation_id, current);
        }
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    auto it = rows_.find(operation_id);
    // Reached after exceptions too. wait() watches this flag, so leaving it set would keep callers
    // waiting for their whole budget and make step() refuse the row.
    if (it != rows_.end()) it->second->driver_active = false;
    changed();
}

void SaveRegistry::ensure_pool() {
    // step() gets here holding mutex_, so the lock order is mutex_ and then pool_mutex_. Nothing
    // may take them the other way round.
    std::lock_guard pl(pool_mutex_);
    if (!pool_.empty()) return;
    for (int i = 0; i < SAVE_TRANSPORT_THREADS; ++i)
        pool_.push_back(foundation::start_thread("save-transport-" + std::to_string(i), [this] { pool_loop(); }));
}

void SaveRegistry::pool_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock pl(pool_mutex_);
            pool_cv_.wait(pl, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job is taken out and pool_mutex_ released before it runs, since drive() locks
        // mutex_. The queue is first in, first out, so jobs queued before a stop still run ahead
        // of the markers, and begin() then refuses them.
        if (!job) return;  // end marker
        job();
    }
}

bool SaveRegistry::step(const std::string& operation_id, SaveSender sender, ContextTest current,
                        ContextTest recover) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    if (r.driver_active || r.transport_active || stopped_) return false;
    if (r.state != save_state::ACCEPTED && r.state != save_state::READY && r.state != save_state::RETRY_SCHEDULED)
        return false;
    // Set before queueing so a second step() cannot queue the same row. The job cannot get past
    // begin() until this call releases mutex_.
    r.driver_active = true;
    try {
        ensure_pool();
        std::lock_guard pl(pool_mutex_);
        jobs_.push_back([this, operation_id, sender = std::move(sender), current = std::move(current),
                         recover = std::move(recover)] { drive(operation_id, sender, current, recover); });
        pool_cv_.notify_one();
    } catch (...) {
        // If no thread or queue entry could be made, no driver would ever clear the flag or move
        // the row, so both are settled here before the exception goes on.
        r.driver_active = false;
        end_row(r, save_state::FAILED_TERMINAL, "transport_not_started");
        throw;
    }
    changed();
    return true;
}

SaveResult SaveRegistry::wait(const std::string& operation_id, double timeout_s) {
    std::unique_lock lock(mutex_);
    Row& r = row(operation_id);
    platform::MonoTime until = clock_.monotonic() + secs(std::max(0.0, timeout_s));
    // Waits for the driver to end, not for a state, so pauses between retries count against the
    // timeout. A timeout of zero or less tests once and returns.
    bool ended = wait_until(lock, until, [&r] { return !r.driver_active; });
    // Only a request still out makes the result doubtful. A row pausing before a retry keeps its
    // state. In both cases the driver carries on, and a late proof can still confirm the row.
    if (!ended && r.transport_active && !is_final_save_state(r.state)) {
        r.ambiguous = true;
        r.state = std::string(save_state::COMMIT_UNKNOWN);
        r.last_error_code = "caller_deadline";
        r.next_retry_at.reset();
        changed();
    }
    return result_of(r);
}

SaveResult SaveRegistry::result(const std::string& operation_id) {
    std::lock_guard lock(mutex_);
    return result_of(row(operation_id));
}

std::optional<SaveResult> SaveRegistry::result_if(const std::string& operation_id,
                                                  const std::function<bool(const SaveWork&)>& accept_row) {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(operation_id);
    // The filter runs under the mutex, and a refused row looks the same as a missing one.
    if (it == rows_.end() || !accept_row(it->second->work)) return std::nullopt;
    return result_of(*it->second);
}

SaveStats SaveRegistry::stats() {
    std::lock_guard lock(mutex_);
    return stats_locked();
}

std::vector<SaveWork> SaveRegistry::due() {
    std::lock_guard lock(mutex_);
    std::vector<SaveWork> out;
    if (stopped_) return out;
    platform::MonoTime now = clock_.monotonic();
    for (const auto& [id, rp] : unfinished_) {
        const Row& r = *rp;
        if (r.transport_active || r.driver_active) continue;
        // Lists rows that could be started now but have no driver. ACCEPTED is left out because
        // such a row has not been made ready; a retry time equal to now counts as due.
        if (r.state == save_state::READY ||
            (r.state == save_state::RETRY_SCHEDULED && (!r.next_retry_at || *r.next_retry_at <= now)))
            out.push_back(r.work);
    }
    return out;
}

void SaveRegistry::cancel(const std::string& operation_id) {
    std::lock_guard lock(mutex_);
    Row& r = row(operation_id);
    if (is_final_save_state(r.state)) return;
    // A request that is out or was doubtful cannot be called back. The cancelled flag makes
    // finish() end the row instead of retrying, while a proof can still confirm it; the last error
    // is kept.
    if (r.transport_active || r.ambiguous) {
        r.ambiguous = true;
        r.cancelled = true;
        end_row(r, save_state::COMMIT_UNKNOWN, r.last_error_code.value_or(""));
        return;
    }
    // Also reached after attempts that clearly did not commit, such as a rate limit. A driver
    // sleeping before the retry then finds the row ended when it calls begin().
    end_row(r, save_state::CANCELLED_NOT_SENT, "cancelled_not_sent");
}

int SaveRegistry::acknowledge_unknown() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [id, rp] : unfinished_) {
        Row& r = *rp;
        // A row whose request is still running is passed over, since its result may yet arrive.
        if (r.state == save_state::COMMIT_UNKNOWN && !r.transport_active && !r.acknowledged) {
            r.acknowledged = true;
            ++n;
        }
    }
    if (n > 0) changed();
    return n;
}

void SaveRegistry::freeze() {
    std::lock_guard lock(mutex_);
    admission_ = false;
    changed();
}

void SaveRegistry::resume() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    admission_ = true;
    changed();
}

SaveStats SaveRegistry::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return stats_locked();
    admission_ = false;
    stopped_ = true;
    // Drivers pausing before a retry wake here, but need the mutex and so see the finished stop.
    cv_.notify_all();
    std::vector<std::string> ids;
    // The ids are copied first because cancel() can erase from unfinished_ and would invalidate
    // the iteration.
    for (const auto& [id, rp] : unfinished_) ids.push_back(id);
    for (const auto& id : ids) cancel(id);
    {
        std::lock_guard pl(pool_mutex_);
        // One empty job per thread, as each thread consumes one and exits. No thread can be added
        // afterwards because step() refuses once stopped_ is set.
        for (std::size_t i = 0; i < pool_.size(); ++i) jobs_.push_back(nullptr);
        pool_cv_.notify_all();
    }
    changed();
    return stats_locked();
}

void SaveRegistry::set_on_change(std::function<void(const SaveStats&)> fn) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(fn);
}

void SaveRegistry::set_on_terminal(std::function<void(const SaveWork&, const SaveResult&)> fn) {
    std::lock_guard lock(mutex_);
    on_terminal_ = std::move(fn);
}

// ---- classification

Outcome classify_error(const std::exception& failure) {
    // The checks below run in order and the first match wins. "retry" and "terminal" are for
    // failures that show the write did not happen; whatever proves nothing must end as "unknown".
    std::string code;
    std::optional<int> status;
    if (const auto* be = dynamic_cast<const BackendError*>(&failure)) {
        code = foundation::text::to_upper(be->server_code());
        status = be->status();
    } else if (const auto* ce = dynamic_cast<const foundation::CodedError*>(&failure)) {
        code = ce->code();
    }
    std::optional<double> hint;
    try {
        server_gate::Verdict v = server_gate::memory().classify_exception(failure);
        // The gate's verdict comes before the code table, so a busy or switched-off server is
        // retried and a required update is terminal, whatever the status says.
        if (v.code && v.kind == server_gate::kind::UPDATE_REQUIRED) return Outcome::terminal("app_update_required");
        if (v.code && (v.kind == server_gate::kind::BUSY || v.kind == server_gate::kind::FEATURE_OFF))
            return Outcome::retry("server_busy", v.retry_after);
        // Without a gate code only a waiting hint is kept: the error's own if it has one, else
        // what the gate remembers for "rest". The table below still decides the outcome.
        if (!v.code) {
            if (v.retry_after) {
                hint = v.retry_after;
            } else {
                double rest = server_gate::memory().retry_hint("rest");
                if (rest > 0) hint = rest;
            }
        }
    } catch (...) {
    }
    auto is = [&code](std::initializer_list<std::string_view> codes) { return contains(codes, code); };
    if (is({"STALE_AUTH_CONTEXT", "AUTH_ADMISSION_CLOSED", "SAVE_STALE_ADMISSION"}))
        return Outcome::terminal("stale_account");
    if (is({"OPERATION_CONFLICT", "23505"})) return Outcome::terminal("operation_conflict");
    // An absent status compares unequal to 401, so errors without a status are judged by their
    // code alone.
    if (status == 401 || is({"401", "PGRST301", "PGRST303", "JWT_EXPIRED", "BAD_JWT"})) return Outcome::auth("request_authentication");
    if (is({"PGRST202"})) return Outcome::terminal("server_contract_unavailable");
    // PostgreSQL's serialization failure and deadlock codes. The transaction was rolled back, so a
    // retry adds no doubt about a commit.
    if (is({"40001", "40P01"})) return Outcome::retry("transaction_rolled_back");
    if (status == 400 || status == 403 || status == 404 ||
        is({"400", "403", "42501", "23503", "23514", "22P02", "22023", "P0001", "STALE_SOURCE",
            "SAVE_INVALID_PAYLOAD"}))
        return Outcome::terminal(is({"23503", "STALE_SOURCE"}) ? "stale_source" : "contract_or_permission_rejected");
    if (status == 429 || is({"429"})) return Outcome::retry("rate_limited", hint);
    // Timeouts, dropped connections and unlisted server errors land here: the write may have been
    // committed before the failure.
    return Outcome::unknown("transport_or_response_unknown", hint);
}

Outcome classify_error(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return classify_error(e);
    } catch (...) {
    }
    // Reached for a null pointer or for something thrown that is not a std::exception.
    return Outcome::unknown("transport_or_response_unknown");
}

bool word_evidence(const Json& reply, const Json& payload) {
    if (!reply.is_object()) return false;
    auto text = [&reply](const char* k) -> std::optional<std::string> {
        auto it = reply.find(k);
        if (it == reply.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A missing or non-string member gives an empty optional, which never equals "ok".
    if (text("status") != "ok") return false;
    auto word_id = text("word_id");
    if (!word_id || !foundation::canonical_uuid(*word_id)) return false;
    for (const char* k : {"created", "resurrected"}) {
        auto it = reply.find(k);
        if (it == reply.end() || !it->is_boolean()) return false;
    }
    auto sc = reply.find("sense_count");
    if (sc == reply.end() || !base::json::is_integer(*sc)) return false;
    long long sense_count = sc->get<long long>();
    if (sense_count < 0) return false;
    auto state = text("snapshot_state");
    if (!state || (*state != "inserted" && *state != "preserved" && *state != "empty")) return false;
    // Counts the payload's senses with a non-blank definition, which is what the server's
    // sense_count is held against.
    long long v = 0;
    if (payload.is_object() && payload.contains("senses") && payload["senses"].is_array()) {
        for (const auto& s : payload["senses"]) {
            if (!s.is_object()) continue;
            auto d = s.find("definition");
            if (d != s.end() && d->is_string() && !foundation::text::is_blank(d->get<std::string>())) ++v;
        }
    }
    // With two senses of which one is blank, v is 1: "inserted" needs sense_count 1, and 2 would
    // be no proof. "preserved" keeps senses stored before, so any positive count passes, while
    // "empty" needs both counts to be 0.
    if (*state == "empty") return sense_count == 0 && v == 0;
    if (*state == "inserted") return sense_count == v && sense_count > 0;
    return sense_count > 0;
}

std::optional<SaveWork> work_from_lookup(const LookupSaveInput& in, platform::Clock& clock) {
    // Only a wrong kind throws. Each later check returns nothing, meaning there is simply nothing
    // to save.
    if (in.kind != "word" && in.kind != "sentence") throw SaveError(save_code::SAVE_INVALID_PAYLOAD);
    if (!in.save_enabled) return std::nullopt;
    if (!in.is_current || !in.is_current(in.ctx)) return std::nullopt;
    if (!in.route_current || !in.route_current()) return std::nullopt;
    // The deadline itself is already too late.
    if (clock.monotonic() >= in.deadline) return std::nullopt;
    const Json& r = in.result;
    if (!r.is_object() || !r.contains("status") || r["status"] != "ok") return std::nullopt;
    Json payload;
    if (in.kind == "word") {
        auto senses = r.find("senses");
        if (senses == r.end() || !senses->is_array() || senses->empty()) return std::nullopt;
        Json kept = Json::array();
        // Only the first two senses are looked at, and one bad entry among them rejects the whole
        // save. A third is neither checked nor kept.
        for (std::size_t i = 0; i < std::min<std::size_t>(2, senses->size()); ++i) {
            const Json& s = (*senses)[i];
            if (!s.is_object()) return std::nullopt;
            auto d = s.find("definition");
            if (d == s.end() || !d->is_string()) return std::nullopt;
            // Trimmed for this test alone; the payload keeps the definition as it came.
            std::string def = foundation::text::trim(d->get<std::string>());
            if (def.empty() || def == "-") return std::nullopt;
            Json one = Json::object();
            for (const char* k : {"korean", "definition", "example", "pos"}) one[k] = s.contains(k) ? s[k] : Json(nullptr);
            kept.push_back(std::move(one));
        }
        // A missing, non-string or empty lemma falls back to the captured text.
        Json lemma = r.contains("lemma") && r["lemma"].is_string() && !r["lemma"].get<std::string>().empty()
                         ? r["lemma"]
                         : Json(in.captured_text);
        payload = Json{{"lemma", lemma},
                       {"phonetic", r.contains("phonetic") ? r["phonetic"] : Json(nullptr)},
                       {"korean", r.contains("korean") ? r["korean"] : Json(nullptr)},
                       {"senses", kept}};
    } else {
        auto k = r.find("korean");
        if (k == r.end() || !k->is_string() || foundation::text::is_blank(k->get<std::string>())) return std::nullopt;
        payload = Json{{"original", in.captured_text}, {"korean", *k}};
    }
    // execute_save_work sends none of this, but it is part of the frozen payload and so counts
    // when works are compared.
    payload["capture"] = Json{{"hwnd", in.hwnd}, {"raw_title", in.raw_title}};
    // No operation id is passed, so each call makes a new save even for the same lookup. No source
    // is set either, so pin_source() has to follow before begin() grants an attempt.
    return SaveWork::create(in.kind, in.ctx, payload, in.capture_id);
}

}  // namespace tarnwick::backend
