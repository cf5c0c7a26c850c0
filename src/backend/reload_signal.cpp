/*
 * Wraps one named event that one process sets and another waits on. mutex_ guards opening and
 * closing the handle, and failures in signal and wait are turned into a false answer. The free
 * functions at the end all work on the single process_signal object.
 */
#include "backend/reload_signal.h"

#include <thread>

#include "foundation/log.h"

namespace tarnwick::backend::reload_signal {

ReloadSignal::ReloadSignal(platform::NamedObjects& objects) : objects_(objects) {}

// The caller must hold mutex_, and the pointer is valid only until close_handle resets handle_.
platform::NamedEvent* ReloadSignal::handle_locked() {
    if (!handle_) handle_ = objects_.create_event(EVENT_NAME, platform::EventReset::automatic, false);
    return handle_.get();
}

bool ReloadSignal::signal() {
    try {
        std::lock_guard lock(mutex_);
        handle_locked()->set();
        return true;
    } catch (const std::exception& e) {
        foundation::log::caught("reload_signal.signal_reload", e);
        return false;
    }
}

bool ReloadSignal::wait(std::chrono::milliseconds timeout) {
    platform::NamedEvent* event = nullptr;
    try {
        std::lock_guard lock(mutex_);
        event = handle_locked();
    } catch (...) {
        event = nullptr;
    }
    if (event) {
        // The wait itself runs without the lock: only the capture process's reload worker waits, and
        // close_handle is called after that worker has ended.
        try {
            return event->wait(timeout);
        } catch (...) {
        }
    }
    // Also reached when event->wait threw partway, so the call can then take longer than timeout.
    std::this_thread::sleep_for(timeout);
    return false;
}

void ReloadSignal::close_handle() {
    std::lock_guard lock(mutex_);
    handle_.reset();
}

ReloadSignal& process_signal() {
    // Left undeleted so that threads still using it during exit keep a valid object.
    static auto* signal = new ReloadSignal(platform::linux_named_objects());
    return *signal;
}

void signal_reload() { process_signal().signal(); }
bool wait_reload(int timeout_ms) { return process_signal().wait(std::chrono::milliseconds(timeout_ms)); }
void close_handle() { process_signal().close_handle(); }

}  // namespace tarnwick::backend::reload_signal
