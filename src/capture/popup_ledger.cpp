/*
 * Tracks each requested card as a row moving through fixed states, with one mutex guarding the
 * rows and the heartbeat. A request adds the row, transitions advance it, and age alone can fail
 * it until it is shown. Expiry runs inside requests, counts and ticks, against the monotonic
 * clock, so wall clock changes do not matter.
 */
#include "capture/popup_ledger.h"

#include <algorithm>
#include <array>

namespace tarnwick::capture {
namespace {

bool is_final(PopupRowState s) { return s == PopupRowState::failed || s == PopupRowState::dismissed; }

// Rows only move forward. Repeating the current state is refused too, so a second identical move
// does not renew the row's time.
bool allowed(PopupRowState from, PopupRowState to) {
    using S = PopupRowState;
    switch (from) {
        case S::requested: return to == S::created || to == S::failed;
        case S::created: return to == S::shown_ack || to == S::failed || to == S::dismissed;
        case S::shown_ack: return to == S::dismissed || to == S::failed;
        case S::failed:
        case S::dismissed: return false;
    }
    return false;
}

}  // namespace

std::string_view popup_row_state_name(PopupRowState state) {
    // Indexed by the enum's value, so the order must match PopupRowState.
    static constexpr std::array<std::string_view, 5> names{"requested", "created", "shown_ack", "failed", "dismissed"};
    return names[static_cast<std::size_t>(state)];
}

PopupLedger::PopupLedger(platform::Clock& clock) : clock_(clock) {}

PopupLedger::Row* PopupLedger::find(const CardKey& key) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; });
    return it == rows_.end() ? nullptr : &*it;
}

bool PopupLedger::requested(const CardKey& key) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    // Expiry comes first so that stuck rows give up their live slots before the count below.
    expire_locked(now);
    // A final row still blocks its key until it is erased to make room.
    if (find(key) != nullptr) return false;
    const auto live = std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return !is_final(r.state); });
    if (static_cast<std::size_t>(live) >= POPUP_LIVE_ROWS) return false;
    while (rows_.size() >= POPUP_LEDGER_ROWS) {
        // At most four rows are live here, so a full ledger has final rows to drop. Rows stand in
        // request order: the one found was requested earliest, not necessarily finished earliest.
        auto oldest_final = std::find_if(rows_.begin(), rows_.end(), [](const Row& r) { return is_final(r.state); });
        if (oldest_final == rows_.end()) return false;
        rows_.erase(oldest_final);
    }
    rows_.push_back(Row{key, PopupRowState::requested, now});
    return true;
}

bool PopupLedger::transition(const CardKey& key, PopupRowState state) {
    std::lock_guard lock(mutex_);
    Row* row = find(key);
    if (row == nullptr || !allowed(row->state, state)) return false;
    row->state = state;
    row->changed = clock_.monotonic();
    return true;
}

void PopupLedger::tick() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    heartbeat_ = now;
    expire_locked(now);
}

void PopupLedger::expire() {
    std::lock_guard lock(mutex_);
    expire_locked(clock_.monotonic());
}

void PopupLedger::expire_locked(platform::MonoTime now) {
    for (auto& r : rows_) {
        // A shown_ack row has no age limit. Moving to created renews the time, so each of the two
        // waiting states gets its own 3 s.
        if ((r.state == PopupRowState::requested || r.state == PopupRowState::created) &&
            now - r.changed > POPUP_LEDGER_TIMEOUT) {
            r.state = PopupRowState::failed;
            r.changed = now;
        }
    }
}

PopupCounts PopupLedger::counts() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    expire_locked(now);
    PopupCounts c;
    for (const auto& r : rows_) {
        if (r.state == PopupRowState::requested) ++c.popup_requested;
        if (r.state == PopupRowState::shown_ack) ++c.popup_visible;
    }
    // Without a fresh heartbeat, shown rows no longer prove that a card is visible. The rows stay
    // untouched, so the next tick brings the count back.
    if (!heartbeat_ || now - *heartbeat_ > POPUP_LEDGER_TIMEOUT) c.popup_visible = 0;
    return c;
}

std::optional<PopupRowState> PopupLedger::state(const CardKey& key) {
    std::lock_guard lock(mutex_);
    const Row* row = find(key);
    return row ? std::optional(row->state) : std::nullopt;
}

std::size_t PopupLedger::size() {
    std::lock_guard lock(mutex_);
    return rows_.size();
}

}  // namespace tarnwick::capture
