/*
 * Passes card work from worker threads to the GUI pump through a bounded queue. put filters by
 * account and ledger, appends under the mutex and then wakes the pump; get takes from the front,
 * so messages leave in the order they were queued.
 */
#include "capture/gui_queue.h"

namespace tarnwick::capture {

const CardKey& card_key(const GuiMessage& message) {
    return std::visit([](const auto& m) -> const CardKey& { return m.key; }, message);
}

GuiQueue::GuiQueue(CaptureShared& shared, CardLedger& ledger,
                   std::function<bool(const backend::ContextPtr&)> is_current, std::size_t limit)
    : shared_(shared), ledger_(ledger), is_current_(std::move(is_current)), limit_(limit) {}

bool GuiQueue::put(GuiMessage message, backend::ContextPtr context) {
    if (context && !is_current_(context)) return false;
    // Only a spawn asks the ledger for room; fills and retitles go straight to the capacity check.
    if (std::holds_alternative<SpawnCard>(message) && !ledger_.requested(card_key(message))) {
        shared_.reject_input("POPUP_CAPACITY");
        return false;
    }
    bool queued = false;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (items_.size() < limit_) {
            // The message is moved only when there is room, so the failure path below can still
            // read its key.
            items_.push_back(GuiItem{std::move(context), std::move(message)});
            ready_.notify_one();
            queued = true;
            // Copied under the lock and called after it, so a waker may use the queue without
            // deadlock.
            wake = wake_;
        }
    }
    if (queued) {
        if (wake) wake();
        return true;
    }
    ledger_.mark_failed(card_key(message));
    shared_.reject_input("GUI_CAPACITY");
    return false;
}

std::optional<GuiItem> GuiQueue::get(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    // The pump's take without waiting must not sleep on the condition at all (a system call a pass).
    if (items_.empty() && timeout <= std::chrono::nanoseconds(0)) return std::nullopt;
    // The predicate guards against spurious wakeups and against another taker emptying the queue
    // first.
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    GuiItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void GuiQueue::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::size_t GuiQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace tarnwick::capture
