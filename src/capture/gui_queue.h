#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/auth_context.h"
#include "capture/capture_state.h"
#include "lookup/content_registry.h"

namespace tarnwick::capture {

// Work the workers hand to the GUI pump: open a card, fill it, retitle it.
struct SpawnCard {
    CardKey key;
    std::string headword;
    std::string popup_name;
    std::optional<lookup::PopupOptions> options;
};
struct FillCard {
    CardKey key;
    std::vector<lookup::Section> sections;
};
struct RetitleCard {
    CardKey key;
    std::string lemma;
    std::string captured;  // the word as captured
};
using GuiMessage = std::variant<SpawnCard, FillCard, RetitleCard>;
const CardKey& card_key(const GuiMessage& message);

// The card rows the popup ledger keeps: whether a new card may be opened (a bounded number of live
// cards and rows), and marking a row failed when its message could not be delivered.
class CardLedger {
public:
    virtual ~CardLedger() = default;
    virtual bool requested(const CardKey& key) = 0;
    virtual void mark_failed(const CardKey& key) = 0;
};

// One queued message with the account it belongs to (none: any account).
struct GuiItem {
    backend::ContextPtr context;
    GuiMessage message;
};

// The bounded queue from any worker to the GUI pump. A put never blocks.
class GuiQueue {
public:
    // `is_current` tells whether an account context is still current (completion_is_current).
    GuiQueue(CaptureShared& shared, CardLedger& ledger,
             std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current,
             std::size_t limit = GUI_QUEUE_LIMIT);

    // True when queued. A message of an account no longer current is dropped silently; a spawn the
    // ledger refuses is rejected with "POPUP_CAPACITY"; a full queue fails the card's row and
    // rejects with "GUI_CAPACITY".
    bool put(GuiMessage message, backend::ContextPtr context = nullptr);
    // The oldest message, waiting up to `timeout`.
    std::optional<GuiItem> get(std::chrono::nanoseconds timeout);
    std::size_t size() const;
    // Called after each message queued (outside the lock): wakes the GUI pump. Any thread.
    void set_waker(std::function<void()> wake);

private:
    CaptureShared& shared_;
    CardLedger& ledger_;
    std::function<bool(const backend::ContextPtr&)> is_current_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<GuiItem> items_;
    std::function<void()> wake_;
};

}  // namespace tarnwick::capture
