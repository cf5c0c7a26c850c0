#include "platform/std_streams.h"

namespace tarnwick::platform {

bool FakeStdStreamTap::redirect() {
    std::lock_guard lock(mutex_);
    if (refuse_redirect || redirected_) return false;
    redirected_ = true;
    return true;
}

bool FakeStdStreamTap::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
    return !closed_;
}

std::optional<std::string> FakeStdStreamTap::take() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    std::string out = std::move(waiting_.front());
    waiting_.pop_front();
    return out;
}

void FakeStdStreamTap::write_saved_stderr(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    saved_stderr_.append(bytes);
}

void FakeStdStreamTap::push(std::string bytes) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(bytes));
    changed_.notify_all();
}

void FakeStdStreamTap::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool FakeStdStreamTap::redirected() const {
    std::lock_guard lock(mutex_);
    return redirected_;
}

std::string FakeStdStreamTap::saved_stderr() const {
    std::lock_guard lock(mutex_);
    return saved_stderr_;
}

}  // namespace tarnwick::platform
