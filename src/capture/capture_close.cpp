#include "capture/capture_close.h"

#include <algorithm>
#include <thread>

#include "foundation/log.h"

namespace tarnwick::capture {

std::string_view close_state_name(CloseState state) {
    switch (state) {
        case CloseState::COMPLETED: return "COMPLETED";
        case CloseState::EXIT_WITH_WARNING: return "EXIT_WITH_WARNING";
        case CloseState::CANCELLED_CLOSE: return "CANCELLED_CLOSE";
        case CloseState::UNRESOLVED: return "UNRESOLVED";
    }
    return "UNRESOLVED";
}

LifecycleController::LifecycleController(std::function<void()> stop_admission, Drain drain,
                                         std::function<void()> resume, std::function<void()> acknowledge)
    : stop_admission_(std::move(stop_admission)), drain_(std::move(drain)), resume_(std::move(resume)),
      acknowledge_(std::move(acknowledge)) {}

CloseResult LifecycleController::close(const Chooser& choose) {
    stop_admission_();
    for (;;) {
        DrainRecord drain = drain_();
        if (drain.complete && drain.pending + drain.commit_unknown + drain.unresolved == 0) {
            last = CloseResult{CloseState::COMPLETED, drain};
            return *last;
        }
        std::string answer;
        try {
            answer = choose ? choose(drain) : std::string(close_choice::UNKNOWN);
        } catch (const std::exception& e) {
            foundation::log::caught("capture.close.choose", e);
            answer = close_choice::UNKNOWN;
        }
        // Asked once: an unknown commit no longer holds a later round or close.
        acknowledge_();
        if (answer == close_choice::WAIT) continue;
        CloseState state = CloseState::UNRESOLVED;
        if (answer == close_choice::CANCEL_CLOSE) {
            resume_();
            state = CloseState::CANCELLED_CLOSE;
        } else if (answer == close_choice::EXIT_WITH_WARNING) {
            state = CloseState::EXIT_WITH_WARNING;
        }
        last = CloseResult{state, drain};
        return *last;
    }
}

DrainRecord drain_round(const std::function<long long()>& work, const std::function<SaveCounts()>& accounting,
                        platform::Clock& clock, const std::function<void(std::chrono::milliseconds)>& sleep,
                        std::chrono::nanoseconds round) {
    const auto until = clock.monotonic() + round;
    long long left = work();
    while (left > 0 && clock.monotonic() < until) {
        sleep(CLOSE_DRAIN_POLL);
        left = work();
    }
    SaveCounts a = accounting();
    DrainRecord r;
    r.work = left;
    r.pending = a.pending;
    r.commit_unknown = a.commit_unknown;
    r.unresolved = a.unresolved;
    r.complete = left == 0 && a.pending == 0 && a.commit_unknown == 0 && a.unresolved == 0;
    return r;
}

std::string_view close_box_answer(platform::CloseBoxButton button) {
    switch (button) {
        case platform::CloseBoxButton::try_again: return close_choice::WAIT;
        case platform::CloseBoxButton::cancel: return close_choice::CANCEL_CLOSE;
        case platform::CloseBoxButton::proceed: return close_choice::EXIT_WITH_WARNING;
        case platform::CloseBoxButton::none: break;
    }
    return close_choice::UNKNOWN;
}

Chooser close_box_chooser(platform::CloseBox* box) {
    return [box](const DrainRecord&) {
        if (!box) return std::string(close_choice::UNKNOWN);
        auto button = box->ask(std::string(CLOSE_BOX_TITLE), std::string(CLOSE_BOX_TEXT), platform::CloseBoxLabels{});
        return std::string(close_box_answer(button));
    };
}

std::string silent_chooser(const DrainRecord&) { return std::string(close_choice::UNKNOWN); }

void request_exit(CaptureShared& shared, std::string_view reason) {
    shared.hold_admission();
    shared.stops.request_exit(std::string(reason));
}

void stop_input_and_workers(CaptureShared& shared, const std::function<void()>& stop_hook,
                            const std::function<void()>& stop_input_workers) {
    shared.stops.workers_stop.set();
    shared.stops.control_stop.set();
    if (stop_hook) {
        try {
            stop_hook();
        } catch (const std::exception&) {
            foundation::log::event("listener_stop_unknown");
        }
    }
    if (stop_input_workers) stop_input_workers();
}

CaptureClose::CaptureClose(CaptureShared& shared, CloseSeam seam)
    : shared_(shared),
      seam_(std::move(seam)),
      controller_(
          [this] {
              shared_.state.admission = false;
              if (seam_.freeze) seam_.freeze();
          },
          [this] { return drain(); }, [this] { resume(); },
          [this] {
              if (seam_.acknowledge_unknown) seam_.acknowledge_unknown();
          }) {
    if (!seam_.clock) seam_.clock = &platform::system_clock();
    if (!seam_.sleep) seam_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

DrainRecord CaptureClose::drain() {
    auto work = seam_.pending_work ? seam_.pending_work : std::function<long long()>([] { return 0LL; });
    auto accounting = seam_.accounting ? seam_.accounting : std::function<SaveCounts()>([] { return SaveCounts{}; });
    return drain_round(work, accounting, *seam_.clock, seam_.sleep);
}

void CaptureClose::resume() {
    if (seam_.reopen) seam_.reopen(true);
    bool allowed = false;
    try {
        allowed = seam_.guard_allows && seam_.guard_allows();
    } catch (...) {
    }
    const bool admit = shared_.state.healthy.load() && allowed;
    if (admit && seam_.resume_registry) seam_.resume_registry();
    shared_.state.admission = admit;
}

bool CaptureClose::finished() const {
    return controller_.last &&
           (controller_.last->state == CloseState::COMPLETED || controller_.last->state == CloseState::EXIT_WITH_WARNING);
}

bool CaptureClose::close_on_gui(const Chooser& choose, const std::function<void()>& hide_for_close) {
    if (closing_.exchange(true)) return false;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{closing_};
    try {
        if (hide_for_close) hide_for_close();
    } catch (const std::exception& e) {
        foundation::log::caught("capture.hide_for_close", e);
    }
    CloseResult result = controller_.close(choose);
    switch (result.state) {
        case CloseState::COMPLETED:
        case CloseState::EXIT_WITH_WARNING: return true;
        case CloseState::CANCELLED_CLOSE: return false;  // resume renewed the heartbeat and cleared the flag
        case CloseState::UNRESOLVED:
            // Admission stays closed and the registry frozen until a later request closes again.
            if (seam_.reopen) seam_.reopen(false);
            return false;
    }
    return false;
}

}  // namespace tarnwick::capture
