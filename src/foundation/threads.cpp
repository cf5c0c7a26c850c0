#include "foundation/threads.h"

#include <atomic>

#include "platform/process_info.h"

namespace tarnwick::foundation {
namespace {
std::atomic<ThreadFatalHook> g_hook{nullptr};
thread_local std::string t_name = "main";

void run_body(const std::string& name, const std::function<void()>& body) noexcept {
    t_name = name;
    platform::set_os_thread_name(name);
    try {
        body();
    } catch (...) {
        if (auto hook = g_hook.load()) {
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
