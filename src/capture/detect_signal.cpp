/*
 * Carries the wanted detection state between processes through named events. The sender sets a
 * desired level and then a command; the worker thread polls the command, copies the level into
 * CaptureState and publishes detection and watching from it. DetectSignal hands out handles from a
 * cache guarded by a mutex, and ControlLoop keeps shared copies of the four it needs for its whole
 * life.
 */
#include "capture/detect_signal.h"

#include <array>

#include "capture/capture_error.h"
#include "foundation/log.h"
#include "foundation/log_record.h"

namespace tarnwick::capture {
namespace {

using platform::EventReset;

struct EventKind {
    std::string_view name;
    EventReset reset;
};
// handle() refuses names outside this table. The command resets itself when a wait takes it, so
// one signal is consumed once; the others are levels that many polls may read without clearing.
constexpr std::array<EventKind, 5> EVENTS = {{
    {event_name::WATCH_DESIRED, EventReset::manual},
    {event_name::WATCH_CMD, EventReset::automatic},
    {event_name::DETECT_ENABLED, EventReset::manual},
    {event_name::WATCH_STATE, EventReset::manual},
    {event_name::WATCH_READY, EventReset::manual},
}};

const EventKind* find_kind(std::string_view name) {
    for (const auto& k : EVENTS)
        if (k.name == name) return &k;
    return nullptr;
}

void set_to(platform::NamedEvent& event, bool on) {
    if (on) event.set();
    else event.reset();
}

}  // namespace

std::shared_ptr<platform::NamedEvent> DetectSignal::handle(std::string_view name) {
    const EventKind* kind = find_kind(name);
    if (kind == nullptr) return nullptr;
    // The lock covers lookup and creation together, so two threads asking for the same new name
    // cannot both create it.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    std::shared_ptr<platform::NamedEvent> made;
    try {
        made = objects_.create_event(name, kind->reset);
    } catch (const std::exception& e) {
        foundation::log::caught("detect_signal.open", e);
    }
    // A failed creation is cached as null too: later calls stop at the lookup, without another
    // attempt or log entry.
    cache_.emplace(std::string(name), made);
    return made;
}

bool DetectSignal::send_watch(bool on) {
    try {
        auto desired = handle(event_name::WATCH_DESIRED);
        auto cmd = handle(event_name::WATCH_CMD);
        if (!desired || !cmd) return false;
        // The level goes first because tick() takes the command before reading it. In the other
        // order a tick could take the command, apply the old level and leave the new one waiting
        // for another command.
        set_to(*desired, on);
        cmd->set();
        return true;
    } catch (const std::exception& e) {
        foundation::log::caught("detect_signal.send_watch", e);
        return false;
    }
}

bool DetectSignal::read(std::string_view name) {
    try {
        auto event = handle(name);
        // A zero timeout polls without blocking. False also covers a missing handle and a throwing
        // wait, so callers cannot tell "off" from "unknown".
        return event && event->wait(std::chrono::milliseconds(0));
    } catch (...) {
        return false;
    }
}

bool DetectSignal::read_enabled() { return read(event_name::DETECT_ENABLED); }
bool DetectSignal::read_state() { return read(event_name::WATCH_STATE); }
bool DetectSignal::read_ready() { return read(event_name::WATCH_READY); }

void DetectSignal::reset(std::string_view name, std::string_view where) {
    try {
        if (auto event = handle(name)) event->reset();
    } catch (const std::exception& e) {
        foundation::log::caught(where, e);
    }
}

void DetectSignal::reset_desired() { reset(event_name::WATCH_DESIRED, "detect_signal.reset_desired"); }
void DetectSignal::reset_ready() { reset(event_name::WATCH_READY, "detect_signal.reset_ready"); }

void DetectSignal::publish_ready(bool ready) {
    try {
        if (auto event = handle(event_name::WATCH_READY)) set_to(*event, ready);
    } catch (const std::exception& e) {
        foundation::log::caught("detect_signal.publish_ready", e);
    }
}

void DetectSignal::close_handles() {
    std::map<std::string, std::shared_ptr<platform::NamedEvent>, std::less<>> closing;
    {
        std::lock_guard lock(mutex_);
        // The handles are released when closing goes out of scope, after the mutex is free. Copies
        // held elsewhere, as by a ControlLoop, stay alive until their holders let go.
        closing.swap(cache_);
    }
}

DetectSignal& detect_signal() {
    static auto* signal = new DetectSignal(platform::linux_named_objects());
    return *signal;
}

ControlLoop::ControlLoop(DetectSignal& signal, CaptureState& state)
    : state_(state),
      cmd_(signal.handle(event_name::WATCH_CMD)),
      desired_(signal.handle(event_name::WATCH_DESIRED)),
      detect_enabled_(signal.handle(event_name::DETECT_ENABLED)),
      watch_state_(signal.handle(event_name::WATCH_STATE)) {
    if (!cmd_ || !desired_ || !detect_enabled_ || !watch_state_)
        throw CaptureError(capture_code::CONTROL_EVENTS_UNKNOWN);
}

void ControlLoop::tick() {
    // The desired state is read only when a command is consumed: a desired state written without
    // a command is never applied, and of two commands before a tick only the latest state counts.
    if (cmd_->wait(std::chrono::milliseconds(0))) {
        const bool desired = desired_->wait(std::chrono::milliseconds(0));
        state_.requested = desired;
        state_.enabled = desired;
        state_.watching = desired;
    }
    // Health and admission mask the published values without changing the stored ones. With
    // enabled and watching true but healthy false, both events are reset; once healthy is true
    // again, the next tick sets them without a new command.
    const bool enabled = state_.enabled && state_.healthy && state_.admission;
    const bool watching = enabled && state_.watching;
    try {
        set_to(*detect_enabled_, enabled);
        set_to(*watch_state_, watching);
    } catch (const platform::NamedObjectError&) {
        throw CaptureError(capture_code::CONTROL_PUBLISH_UNKNOWN);
    }
}

void apply_resume_watching(CaptureState& state, const platform::Env& env) {
    auto token = env.get(TARNWICK_OPTIONAL_CONFIG_TOKEN);
    if (!token || token->empty()) return;
    auto resume = env.get(TARNWICK_OPTIONAL_RESUME_WATCHING);
    if (!resume || (*resume != "0" && *resume != "1")) return;
    // Watching cannot resume while detection is off: enabled false with "1" still gives false.
    state.watching = state.enabled.load() && *resume == "1";
}

// The thread keeps references to state, stop and signal, so these must outlive it; env is used
// only before the thread starts.
std::thread start_watch_worker(CaptureState& state, const foundation::ThreadEvent& stop,
                               std::function<void()> on_tick, std::function<void(FatalCode)> on_fatal,
                               DetectSignal& signal, const platform::Env& env, std::chrono::nanoseconds period) {
    apply_resume_watching(state, env);
    return foundation::start_thread(
        std::string(CONTROL_THREAD), [&state, &stop, &signal, period, on_tick = std::move(on_tick),
                                      on_fatal = std::move(on_fatal)] {
            try {
                // Built inside the try, so events that cannot be had are reported through on_fatal
                // like a failing tick.
                ControlLoop loop(signal, state);
                while (!stop.is_set()) {
                    loop.tick();
                    if (on_tick) on_tick();
                    // The pause starts after on_tick returns, so a slow callback lengthens the
                    // time between ticks.
                    stop.wait_for(period);
                }
            } catch (const std::exception& e) {
                // The flags drop before on_fatal runs, so the callback already finds the state
                // unhealthy and not admitting.
                state.healthy = false;
                state.admission = false;
                foundation::log::event("control_worker_died", {{"exc", foundation::log::exception_class_name(e)}});
                if (on_fatal) on_fatal(FatalCode::control_worker_died);
            } catch (...) {
                state.healthy = false;
                state.admission = false;
                foundation::log::event("control_worker_died", {{"exc", "Exception"}});
                if (on_fatal) on_fatal(FatalCode::control_worker_died);
            }
        });
}

}  // namespace tarnwick::capture
