#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/capture_state.h"
#include "capture/gui_queue.h"
#include "platform/clock.h"

namespace tarnwick::capture {

// The request ledger of the word cards: which cards the workers asked for and which are visible.
// Thread-safe (workers request, the GUI pump ticks and moves rows, the control thread counts).
enum class PopupRowState { requested, created, shown_ack, failed, dismissed };
std::string_view popup_row_state_name(PopupRowState state);

inline constexpr std::size_t POPUP_LEDGER_ROWS = 256;
inline constexpr std::size_t POPUP_LIVE_ROWS = 5;
inline constexpr std::chrono::seconds POPUP_LEDGER_TIMEOUT{3};

struct PopupCounts {
    std::int64_t popup_requested = 0, popup_visible = 0;
    bool operator==(const PopupCounts&) const = default;
};

class PopupLedger : public CardLedger {
public:
    explicit PopupLedger(platform::Clock& clock);

    // True when a new row was added in state requested; false when the key has a row already, five
    // rows are live, or 256 rows exist and none is final (the oldest final rows go first).
    bool requested(const CardKey& key) override;
    // True when the row exists and the move is allowed; sets the state and its time.
    bool transition(const CardKey& key, PopupRowState state);
    void mark_failed(const CardKey& key) override { transition(key, PopupRowState::failed); }
    // Heartbeat now, then expire.
    void tick();
    // Fails rows stuck in requested or created for more than 3 s.
    void expire();
    // Rows requested, and rows shown_ack (0 when the heartbeat is more than 3 s old or never beat).
    PopupCounts counts();
    std::optional<PopupRowState> state(const CardKey& key);
    std::size_t size();

private:
    struct Row {
        CardKey key;
        PopupRowState state;
        platform::MonoTime changed;
    };
    void expire_locked(platform::MonoTime now);
    Row* find(const CardKey& key);

    platform::Clock& clock_;
    std::recursive_mutex mutex_;
    std::vector<Row> rows_;  // in request order
    std::optional<platform::MonoTime> heartbeat_;
};

}  // namespace tarnwick::capture
