/*
 * Counts places in flight under a mutex and refuses when full, so taking a place never waits for
 * one to come free.
 */
#include "capture/pending_queue.h"

#include "capture/capture_error.h"

namespace tarnwick::capture {

bool PendingBudget::acquire() {
    std::lock_guard lock(mutex_);
    if (used_ >= limit_) return false;
    ++used_;
    return true;
}

void PendingBudget::release() {
    std::lock_guard lock(mutex_);
    // used_ is unsigned, so decrementing zero would wrap to a huge count and refuse every later
    // acquire.
    if (used_ == 0) throw_pending_underflow();
    --used_;
}

std::size_t PendingBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

void throw_pending_underflow() { throw CaptureError(capture_code::PENDING_ACCOUNTING_UNDERFLOW); }

}  // namespace tarnwick::capture
