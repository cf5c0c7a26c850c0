#include "platform/page_calls.h"

#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::platform {

struct PageCallRunner::State {
    State(ThreadStarter s, Clock& c, PageCallLimits l) : starter(std::move(s)), clock(c), limits(l) {}
    ThreadStarter starter;
    Clock& clock;
    const PageCallLimits limits;
    mutable std::mutex mutex;
    int calls = 0;
    std::size_t bytes = 0;
    unsigned long long started = 0;

    void release(std::size_t of) {
        std::lock_guard lock(mutex);
        --calls;
        bytes -= of;
    }
};

PageCallRunner::PageCallRunner(ThreadStarter starter, Clock& clock, PageCallLimits limits)
    : state_(std::make_shared<State>(std::move(starter), clock, limits)) {}

bool PageCallRunner::start(std::size_t bytes, std::optional<std::chrono::milliseconds> patience,
                           std::function<void()> job) {
    State& s = *state_;
    std::optional<MonoTime> deadline;
    if (patience) deadline = s.clock.monotonic() + *patience;
    unsigned long long number = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.calls >= s.limits.calls || bytes > s.limits.bytes - s.bytes) return false;
        ++s.calls;
        s.bytes += bytes;
        number = ++s.started;
    }
    // The slot is the call's until its thread ends, whatever the job does.
    auto body = [state = state_, bytes, deadline, job = std::move(job)] {
        struct Slot {
            State& state;
            std::size_t bytes;
            ~Slot() { state.release(bytes); }
        } slot{*state, bytes};
        if (deadline && state->clock.monotonic() >= *deadline) return;  // the page gave up on it
        job();
    };
    std::thread thread;
    try {
        thread = s.starter(fmt::format("ui-page-call-{}", number), std::move(body));
    } catch (...) {
        s.release(bytes);  // no thread: the body never runs
        return false;
    }
    if (thread.joinable()) thread.detach();
    return true;
}

int PageCallRunner::in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

bool PageCallIds::admit(std::string_view id) {
    // At most 15 digits: far beyond any session, and no overflow.
    if (id.empty() || id.size() > 15 || id.front() == '0') return false;
    unsigned long long value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value <= last_) return false;
    last_ = value;
    return true;
}

}  // namespace tarnwick::platform
