#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/threads.h"

namespace tarnwick::capture {

// Places of work in flight, counted from a put until the consumer's task_done, so that work taken
// out of a queue and still being handled keeps its place. One budget may be shared by several
// queues (the two title-vector queues share 16).
class PendingBudget {
public:
    explicit PendingBudget(std::size_t limit) : limit_(limit) {}
    // False when every place is taken; else takes one.
    bool acquire();
    // Gives one place back; CaptureError "PENDING_ACCOUNTING_UNDERFLOW" when none is taken.
    void release();
    std::size_t used() const;
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
};

// A first-in first-out queue whose put never blocks: a full budget or a full queue refuses the item
// (the caller reports its rejection code and drops it).
inline constexpr std::size_t PENDING_LIMIT = 64;

template <typename T>
class PendingQueue {
public:
    explicit PendingQueue(std::size_t limit = PENDING_LIMIT, std::shared_ptr<PendingBudget> budget = nullptr)
        : limit_(limit), budget_(budget ? std::move(budget) : std::make_shared<PendingBudget>(limit)) {}

    // True when the item was queued; false (item dropped) when the budget or the queue is full.
    [[nodiscard]] bool put(T item) {
        if (!budget_->acquire()) return false;
        struct Release {
            PendingBudget* budget;
            ~Release() {
                if (budget) budget->release();
            }
        } guard{budget_.get()};
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= limit_) return false;
            items_.push_back(std::move(item));
            ++unfinished_;
        }
        guard.budget = nullptr;
        ready_.notify_one();
        return true;
    }

    // The oldest item, waiting up to `timeout`; none when nothing came.
    std::optional<T> get(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The oldest item, waiting until one comes or `stop` is set (at most `timeout` when given); none
    // when stopped (items left are not taken) or timed out. A worker waits so without waking while
    // there is nothing to do, and still ends as soon as its stop flag is set.
    std::optional<T> get(const foundation::ThreadEvent& stop, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
        // Declared before the lock, so it ends after the lock is let go (its call takes that lock).
        auto listener = stop.listen([this] {
            { std::lock_guard lock(mutex_); }
            ready_.notify_all();
        });
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || stop.is_set(); };
        if (timeout) {
            if (!ready_.wait_for(lock, *timeout, ready)) return std::nullopt;
        } else {
            ready_.wait(lock, ready);
        }
        if (items_.empty() || stop.is_set()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Marks one taken item done and gives its place back. A task_done without a matching put
    // (of this queue) is a defect of the caller: CaptureError "PENDING_ACCOUNTING_UNDERFLOW".
    void task_done();

    bool full() const { return budget_->used() >= budget_->limit(); }
    // Puts minus task_done calls.
    std::size_t unfinished() const {
        std::lock_guard lock(mutex_);
        return unfinished_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    const std::shared_ptr<PendingBudget>& budget() const { return budget_; }

private:
    const std::size_t limit_;
    std::shared_ptr<PendingBudget> budget_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::size_t unfinished_ = 0;
};

// Shared by every queue type: the one place that raises the underflow code.
[[noreturn]] void throw_pending_underflow();

template <typename T>
void PendingQueue<T>::task_done() {
    {
        std::lock_guard lock(mutex_);
        if (unfinished_ == 0) throw_pending_underflow();
        --unfinished_;
    }
    budget_->release();
}

}  // namespace tarnwick::capture
