#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture_state.h"
#include "foundation/threads.h"
#include "platform/env.h"
#include "platform/named_objects.h"

namespace tarnwick::capture {

// The named events through which the management window and the capture process share detection
// state. The management window writes the wanted state and a command; the capture process's
// control thread consumes the command and publishes, every tick, whether detection is on and
// whether it is watching. An event's value outlives the process that set it while any handle is
// open, so readers never trust an event alone.
namespace event_name {
inline constexpr std::string_view WATCH_DESIRED = "Local\\quon_mvp2_watch_desired";    // manual
inline constexpr std::string_view WATCH_CMD = "Local\\quon_mvp2_watch_cmd";            // automatic
inline constexpr std::string_view DETECT_ENABLED = "Local\\quon_mvp2_detect_enabled";  // manual
inline constexpr std::string_view WATCH_STATE = "Local\\quon_mvp2_watch_state";        // manual
inline constexpr std::string_view WATCH_READY = "Local\\quon_mvp2_watch_ready";        // manual
}  // namespace event_name

// The control thread's period.
inline constexpr std::chrono::milliseconds TICK_MS{300};
inline constexpr std::string_view CONTROL_THREAD = "capture-control";

// Set by the launcher when it restarts the child with its earlier state.
inline constexpr std::string_view TARNWICK_OPTIONAL_CONFIG_TOKEN = "TARNWICK_OPTIONAL_CONFIG_TOKEN";
inline constexpr std::string_view TARNWICK_OPTIONAL_RESUME_WATCHING = "TARNWICK_OPTIONAL_RESUME_WATCHING";

// One handle per event name per process, made on first use by create-or-open with the event's
// reset kind. A name whose creation failed has no handle until close_handles. Event failures never
// raise into callers: readers answer false, writers log (`caught`) and answer false or nothing.
class DetectSignal {
public:
    explicit DetectSignal(platform::NamedObjects& objects) : objects_(objects) {}

    // Management window.
    // Sets (on) or resets (off) the desired state, then sets the command; true only when both
    // handles exist and both calls succeeded.
    bool send_watch(bool on);
    bool read_enabled();
    bool read_state();
    bool read_ready();
    void reset_desired();
    void reset_ready();

    // Capture process.
    void publish_ready(bool ready);

    // Both: closes every cached handle and empties the cache (clean exit, completed close).
    void close_handles();

    // The cached handle of a known event name, made on first use; null when it cannot be had.
    std::shared_ptr<platform::NamedEvent> handle(std::string_view name);

private:
    bool read(std::string_view name);
    void reset(std::string_view name, std::string_view where);

    platform::NamedObjects& objects_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<platform::NamedEvent>, std::less<>> cache_;
};

// The process's events on the real named objects. Process-wide, never destroyed.
DetectSignal& detect_signal();

// One pass of the control thread without its wait: consume a command, publish the two state events.
class ControlLoop {
public:
    // CaptureError "CONTROL_EVENTS_UNKNOWN" when one of the four events cannot be had.
    ControlLoop(DetectSignal& signal, CaptureState& state);
    // A consumed command sets requested, enabled and watching to the desired state; then detection
    // (enabled, healthy and admitting) and watching are published. CaptureError
    // "CONTROL_PUBLISH_UNKNOWN" when publishing fails.
    void tick();

private:
    CaptureState& state_;
    std::shared_ptr<platform::NamedEvent> cmd_, desired_, detect_enabled_, watch_state_;
};

// Before the control thread starts: a cooperative restart (a non-empty optional-config token)
// resumes watching from TARNWICK_OPTIONAL_RESUME_WATCHING "0" or "1" (watching = enabled and the
// value is "1"); any other value leaves watching alone.
void apply_resume_watching(CaptureState& state, const platform::Env& env);

// Applies the resume rule, then starts "capture-control": every `period` a tick, then `on_tick`
// (the health publishing), until `stop` is set. Any failure makes the process unhealthy and not
// admitting, logs "control_worker_died" and calls `on_fatal`; the thread ends and the events keep
// their last values.
std::thread start_watch_worker(CaptureState& state, const foundation::ThreadEvent& stop,
                               std::function<void()> on_tick, std::function<void(FatalCode)> on_fatal,
                               DetectSignal& signal = detect_signal(),
                               const platform::Env& env = platform::process_env(),
                               std::chrono::nanoseconds period = TICK_MS);

}  // namespace tarnwick::capture
