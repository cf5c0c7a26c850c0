#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/named_objects.h"

// The reload event: the management window and its backend client tell the capture process that
// custom popups or the library's sources changed. One auto-reset named event without payload; a lost
// signal is harmless (the capture process sees the change at its next start). It lives here, below
// the capture process, because the backend client's source invalidation sets it.
namespace tarnwick::backend::reload_signal {

inline constexpr std::string_view EVENT_NAME = "Local\\quon_customs_reload";

// One process's handle on the event, created or opened on first use; a failed creation is tried
// again at the next use.
class ReloadSignal {
public:
    explicit ReloadSignal(platform::NamedObjects& objects);

    // Sets the event. Never raises: a failure is logged; false when nothing was set.
    bool signal();
    // True when the event was signalled within `timeout` (the signal is consumed). With no handle or
    // on any failure it sleeps the whole time-out and answers false, so a loop never spins.
    bool wait(std::chrono::milliseconds timeout);
    // Closes and forgets the handle (the next use opens it again).
    void close_handle();

private:
    platform::NamedEvent* handle_locked();

    platform::NamedObjects& objects_;
    std::mutex mutex_;
    std::unique_ptr<platform::NamedEvent> handle_;
};

// The process's signal on the default named objects: created on first use, never destroyed.
ReloadSignal& process_signal();

void signal_reload();
bool wait_reload(int timeout_ms);
void close_handle();

}  // namespace tarnwick::backend::reload_signal
