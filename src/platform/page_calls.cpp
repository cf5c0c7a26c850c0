/*
 * Bounds the page calls in flight by count and bytes, runs each admitted one on its own thread and
 * lets its job ask whether the deadline has passed. start fixes the deadline, takes a Slot from
 * admit and hands it to run, whose thread enters run_page_call. The totals sit in one
 * mutex-guarded State shared by runner, slots and threads; a Slot's destructor gives back what it
 * took. The deadline travels in a thread-local instead, and PageCallIds keeps its own separate
 * state.
 */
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
};

PageCallRunner::PageCallRunner(ThreadStarter starter, Clock& clock, PageCallLimits limits)
    : state_(std::make_shared<State>(std::move(starter), clock, limits)) {}

// Moving empties the source's state_, so its destructor returns early and the place is given back
// only once.
PageCallRunner::Slot::Slot(Slot&& other) noexcept : state_(std::move(other.state_)), bytes_(other.bytes_) {}

PageCallRunner::Slot::~Slot() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->calls;
    state_->bytes -= bytes_;
}

bool PageCallRunner::Slot::grow(std::size_t bytes) {
    std::lock_guard lock(state_->mutex);
    if (bytes <= bytes_) return true;
    const std::size_t more = bytes - bytes_;
    // Compared by subtraction because the total never passes the limit, while adding a huge
    // `bytes` could wrap. With a limit of 100 and 90 held, 10 more fits and 11 does not.
    if (more > state_->limits.bytes - state_->bytes) return false;
    state_->bytes += more;
    bytes_ = bytes;
    return true;
}

std::optional<PageCallRunner::Slot> PageCallRunner::admit(std::size_t bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.calls >= s.limits.calls || bytes > s.limits.bytes - s.bytes) return std::nullopt;
    ++s.calls;
    s.bytes += bytes;
    return Slot(state_, bytes);
}

bool PageCallRunner::run(Slot slot, std::function<void(Slot&)> job) {
    State& s = *state_;
    unsigned long long number = 0;
    {
        std::lock_guard lock(s.mutex);
        number = ++s.started;
    }
    // The place is the call's until its thread ends, whatever the job does.
    auto held = std::make_shared<Slot>(std::move(slot));
    auto body = [held, job = std::move(job)]() mutable {
        // Taken out of the closure so that the place is not tied to the closure's lifetime; run's
        // own reference lasts until run returns.
        std::shared_ptr<Slot> mine = std::move(held);
        job(*mine);
    };
    std::thread thread;
    try {
        thread = s.starter(fmt::format("ui-page-call-{}", number), std::move(body));
    } catch (...) {
        return false;  // no thread: the body never runs, and the place goes with it
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    if (thread.joinable()) thread.detach();
    return true;
}

bool PageCallRunner::start(std::size_t bytes, std::optional<std::chrono::milliseconds> patience,
                           std::function<void()> job) {
    std::optional<MonoTime> deadline;
    // Fixed before the thread exists, so a slow thread start uses up the patience too.
    if (patience) deadline = state_->clock.monotonic() + *patience;
    auto slot = admit(bytes);
    if (!slot) return false;
    return run(std::move(*slot), [state = state_, deadline, job = std::move(job)](Slot&) {
        run_page_call(state->clock, deadline, job);
    });
}

int PageCallRunner::in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

namespace {
struct CallDeadline {
    Clock* clock = nullptr;
    std::optional<MonoTime> at;
};
thread_local CallDeadline current_call;
}  // namespace

bool run_page_call(Clock& clock, std::optional<MonoTime> deadline, const std::function<void()>& job) {
    if (deadline && clock.monotonic() >= *deadline) return false;  // the page gave up on it
    struct Scope {
        CallDeadline saved;
        // Runs on a throw from job as well, and gives a nested call's outer deadline back.
        ~Scope() { current_call = saved; }
    } scope{current_call};
    current_call = {&clock, deadline};
    job();
    return true;
}

bool page_call_expired() {
    const CallDeadline& c = current_call;
    return c.clock != nullptr && c.at && c.clock->monotonic() >= *c.at;
}

bool PageCallIds::admit(std::string_view id) {
    // At most 15 digits: far beyond any session, and no overflow.
    if (id.empty() || id.size() > 15 || id.front() == '0') return false;
    unsigned long long value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The first test keeps the subtraction from wrapping. After 10, the numbers 11 to 74 pass,
    // while 10 and 75 are refused.
    if (value <= last_ || value - last_ > MAX_STEP) return false;
    last_ = value;
    return true;
}

}  // namespace tarnwick::platform
