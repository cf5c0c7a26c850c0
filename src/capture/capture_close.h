#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/save_execution.h"
#include "capture/capture_state.h"
#include "platform/clock.h"
#include "platform/close_box.h"

// The capture process's close. Accepted saves live only in memory, so the process never just
// stops: an exit request closes admission at once, and the GUI thread then freezes the save
// registry and drains in rounds of 12 s, asking the user with the close box while work remains.
namespace tarnwick::capture {

inline constexpr std::chrono::seconds CLOSE_DRAIN_ROUND{12};
inline constexpr std::chrono::milliseconds CLOSE_DRAIN_POLL{50};

inline constexpr std::string_view CLOSE_BOX_TITLE = "TARNWICK — 미완료 작업";
inline constexpr std::string_view CLOSE_BOX_TEXT =
    "처리 중이거나 완료 여부를 확인하지 못한 작업이 있습니다. ‘다시 시도’는 12초 더 기다리기, ‘취소’는 닫기를 "
    "취소하고 작업 재개, ‘계속’은 경고를 확인하고 종료하기입니다. 종료하면 메모리에 남은 작업이 사라질 수 "
    "있습니다.";

// What a chooser answers after a round that left work: the save close's three choices, or this.
namespace close_choice {
using backend::close_choice::CANCEL_CLOSE;
using backend::close_choice::EXIT_WITH_WARNING;
using backend::close_choice::WAIT;
inline constexpr std::string_view UNKNOWN = "UNKNOWN";
}  // namespace close_choice

// Why the process was asked to exit.
namespace exit_reason {
inline constexpr std::string_view SIGNAL = "signal";
inline constexpr std::string_view WM_CLOSE = "wm_close";
inline constexpr std::string_view CIRCLE_STOP = "circle_stop";
inline constexpr std::string_view LOGGED_OUT = "logged_out";
inline constexpr std::string_view BOOT_FAILED = "boot_failed";
inline constexpr std::string_view AUTH_ADMISSION_CLOSED = "auth_admission_closed";
}  // namespace exit_reason

enum class CloseState { COMPLETED, EXIT_WITH_WARNING, CANCELLED_CLOSE, UNRESOLVED };
std::string_view close_state_name(CloseState state);

// What one drain round found.
struct DrainRecord {
    bool complete = true;  // no pending work and every save accounting count 0
    long long pending = 0, commit_unknown = 0, unresolved = 0;
    long long work = 0;  // the pending work at the end of the round
};

struct CloseResult {
    CloseState state = CloseState::UNRESOLVED;
    DrainRecord drain;
};

using Chooser = std::function<std::string(const DrainRecord&)>;

// The close's steps over four operations.
class LifecycleController {
public:
    using Drain = std::function<DrainRecord()>;
    LifecycleController(std::function<void()> stop_admission, Drain drain, std::function<void()> resume,
                        std::function<void()> acknowledge);
    // Stop admission; drain; complete: COMPLETED. Otherwise ask, acknowledge the unknown commits
    // and act on the answer: "Wait" drains again, "Cancel close" resumes (CANCELLED_CLOSE), "Exit
    // with warning" ends (EXIT_WITH_WARNING), anything else is UNRESOLVED.
    CloseResult close(const Chooser& choose);
    std::optional<CloseResult> last;

private:
    std::function<void()> stop_admission_;
    Drain drain_;
    std::function<void()> resume_, acknowledge_;
};

// Looks every 50 ms until the pending work is 0 or the round is over.
DrainRecord drain_round(const std::function<long long()>& work, const std::function<SaveCounts()>& accounting,
                        platform::Clock& clock, const std::function<void(std::chrono::milliseconds)>& sleep,
                        std::chrono::nanoseconds round = CLOSE_DRAIN_ROUND);

// The box's button as the chooser's answer: Try Again "Wait", Cancel "Cancel close", Continue
// "Exit with warning", no box "UNKNOWN".
std::string_view close_box_answer(platform::CloseBoxButton button);
// The close box as chooser (none: "UNKNOWN", nobody to ask).
Chooser close_box_chooser(platform::CloseBox* box);
// The cleanup's silent round.
std::string silent_chooser(const DrainRecord&);

// Records the reason, shuts admission and holds it shut (until the close completes or is
// cancelled), and sets the exit-requested flag. Any thread; never touches the GUI.
void request_exit(CaptureShared& shared, std::string_view reason);

// The cleanup's stop of the input and the workers: the workers' and the control's stop flags are set
// first, so that a control tick between the two never takes the hook's stop for a lost hook
// ("key_hook_lost"); then the hook (a failure logs "listener_stop_unknown"), then the input's own
// workers. Either callback may be empty (no input side).
void stop_input_and_workers(CaptureShared& shared, const std::function<void()>& stop_hook,
                            const std::function<void()>& stop_input_workers);

// What the capture's close reads and drives besides the shared state.
struct CloseSeam {
    std::function<long long()> pending_work;     // the formula over the live queues
    std::function<SaveCounts()> accounting;  // the save accounting
    std::function<void()> freeze;                // the save registry's freeze
    std::function<void()> resume_registry;       // its resume
    // The registry's acknowledge_unknown; the accounting's commit_unknown becomes 0 with it.
    std::function<void()> acknowledge_unknown;
    std::function<bool()> guard_allows;          // auth_guard_allows_current
    // After a close that was cancelled (true) or ended unresolved (false), before anything else:
    // renews the GUI heartbeat, then clears the exit flag; a cancelled close also lifts the
    // admission hold (CaptureControl::reopen_after_close in the process).
    std::function<void(bool cancelled)> reopen;
    platform::Clock* clock = nullptr;            // default: the system clock
    std::function<void(std::chrono::milliseconds)> sleep;  // default: the thread sleeps
};

// The capture's one controller and its close on the GUI thread.
class CaptureClose {
public:
    CaptureClose(CaptureShared& shared, CloseSeam seam);

    // Runs when exit is requested: hide for close, close with `choose`, remember the result. True
    // when the GUI loop must quit (COMPLETED, EXIT_WITH_WARNING). After CANCELLED_CLOSE or
    // UNRESOLVED the seam's reopen runs first (heartbeat renewed before the exit flag is cleared),
    // so the control tick never sees the drain's pause as a stalled GUI. While it runs (the box's nested loop) a second
    // call returns false at once.
    bool close_on_gui(const Chooser& choose, const std::function<void()>& hide_for_close);
    // True while close_on_gui runs.
    bool closing() const { return closing_.load(); }
    // A close completed or was exited with the warning.
    bool finished() const;
    std::optional<CloseResult> last() const { return controller_.last; }
    LifecycleController& controller() { return controller_; }

private:
    void resume();
    DrainRecord drain();

    CaptureShared& shared_;
    CloseSeam seam_;
    LifecycleController controller_;
    std::atomic<bool> closing_{false};
};

}  // namespace tarnwick::capture
