/*
 * Starts named threads that report an escaping exception to a hook, and implements a flag that
 * threads can wait on. ThreadEvent wakes waiters in two ways: through its condition variable for
 * wait_for, and through registered calls for threads asleep on something else.
 */
#include "foundation/threads.h"

#include <atomic>

#include "platform/process_info.h"

namespace tarnwick::foundation {
namespace {
// Atomic because it may be replaced while threads run; with no hook set, an escaped exception is
// dropped.
std::atomic<ThreadFatalHook> g_hook{nullptr};
thread_local std::string t_name = "main";

void run_body(const std::string& name, const std::function<void()>& body) noexcept {
    t_name = name;
    platform::set_os_thread_name(name);
    try {
        body();
    } catch (...) {
        if (auto hook = g_hook.load()) {
            // A throwing hook is silenced too, since an exception leaving this noexcept function
            // would end the process.
            try {
                hook(name, std::current_exception());
            } catch (...) {
            }
        }
    }
}
}  // namespace

void set_thread_fatal_hook(ThreadFatalHook hook) { g_hook.store(hook); }

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] { run_body(name, body); });
}

void start_detached(std::string name, std::function<void()> body) {
    start_thread(std::move(name), std::move(body)).detach();
}

std::string current_thread_name() { return t_name; }

void ThreadEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
    // mutex_ is free again here, so a wake call may test is_set() without deadlock.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, wake] : listeners_) wake();
}

ThreadEvent::Listener ThreadEvent::listen(std::function<void()> wake) const {
    std::lock_guard lock(listeners_mutex_);
    const std::uint64_t id = next_listener_++;
    listeners_.emplace_back(id, std::move(wake));
    return Listener(this, id);
}

// Waits for a set() that is running the calls, so afterwards the wake call cannot run again. Never
// end a Listener while holding a lock its own call takes: each side would wait for the other.
void ThreadEvent::forget(std::uint64_t id) const {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

// The source is left without an event, so only one Listener removes the entry.
ThreadEvent::Listener::Listener(Listener&& other) noexcept
    : event_(std::exchange(other.event_, nullptr)), id_(other.id_) {}

ThreadEvent::Listener& ThreadEvent::Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (event_) event_->forget(id_);
        event_ = std::exchange(other.event_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

ThreadEvent::Listener::~Listener() {
    if (event_) event_->forget(id_);
}

void ThreadEvent::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool ThreadEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool ThreadEvent::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return set_; });
}

}  // namespace tarnwick::foundation
