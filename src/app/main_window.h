#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture_supervisor.h"
#include "app/page_host.h"
#include "backend/reload_signal.h"
#include "capture/detect_signal.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/web_window.h"

// The management window: the assembled page in a web window, its placement, and its close in
// three stages (the window's own unfinished saves, the capture child, the session keeper). Only a
// completed close releases the event handles and the app lease.
namespace tarnwick::app::main_window {

using base::json::Json;

inline constexpr std::string_view TITLE = "TARNWICK";
inline constexpr int WIDTH = 1100, HEIGHT = 760, MIN_WIDTH = 720, MIN_HEIGHT = 480;
inline constexpr double SAVE_CLOSE_ROUND_S = 12.0;

namespace choice {
inline constexpr std::string_view WAIT = "Wait";
inline constexpr std::string_view CANCEL_CLOSE = "Cancel close";
inline constexpr std::string_view EXIT_WITH_WARNING = "Exit with warning";
inline constexpr std::string_view UNKNOWN = "UNKNOWN";
}  // namespace choice

namespace close_state {
inline constexpr std::string_view COMPLETED = "COMPLETED";
inline constexpr std::string_view UNRESOLVED = "UNRESOLVED";
inline constexpr std::string_view CANCELLED_CLOSE = "CANCELLED_CLOSE";
inline constexpr std::string_view EXIT_WITH_WARNING = "EXIT_WITH_WARNING";
}  // namespace close_state

// What the window shows over its page while a close waits, stage by stage.
namespace closing_text {
inline constexpr std::string_view WORK = "닫는 중이에요. 하던 작업을 마무리하고 있어요…";
inline constexpr std::string_view SAVES = "닫는 중이에요. 학습 기록 저장을 마무리하고 있어요…";
inline constexpr std::string_view CAPTURE = "닫는 중이에요. 단어 감지 프로그램을 끄고 있어요…";
inline constexpr std::string_view SESSION = "닫는 중이에요. 로그인 상태를 정리하고 있어요…";
}  // namespace closing_text

// What the window says over its page when the engine's process that ran the page ended.
namespace recovery_text {
inline constexpr std::string_view RELOADED = "화면을 그리던 프로세스가 갑자기 끝나서 페이지를 다시 불러왔어요. 저장된 내용은 그대로예요.";
inline constexpr std::string_view RELOADED_MEMORY =
    "화면을 그리던 프로세스가 메모리가 부족해 끝나서 페이지를 다시 불러왔어요. 저장된 내용은 그대로예요.";
inline constexpr std::string_view GAVE_UP =
    "화면을 그리던 프로세스가 짧은 시간에 여러 번 끝나서 페이지를 더 불러오지 않아요. 창을 닫고 TARNWICK를 다시 "
    "실행해 주세요.";
}  // namespace recovery_text

// How often the page is loaded again after its web process ended: RECOVERY_LIMIT times within
// RECOVERY_WINDOW; one more end within that time and the window gives up on its page.
inline constexpr int RECOVERY_LIMIT = 3;
inline constexpr std::chrono::seconds RECOVERY_WINDOW{120};

class PageRecovery {
public:
    explicit PageRecovery(platform::Clock& clock, int limit = RECOVERY_LIMIT,
                          std::chrono::seconds window = RECOVERY_WINDOW)
        : clock_(clock), limit_(limit), window_(window) {}
    // One end of the web process, now: true when the page is to be loaded again. Once it answered
    // false it stays false.
    bool may_reload();

private:
    platform::Clock& clock_;
    const int limit_;
    const std::chrono::seconds window_;
    std::vector<platform::MonoTime> ends_;  // the reloaded ends within the window
    bool gave_up_ = false;
};

// ---- Placement
struct StartGeometry {
    platform::Rect bounds;  // 1100 x 760, each lowered to the first screen's frame
    int min_width = MIN_WIDTH, min_height = MIN_HEIGHT;  // each lowered to the window size
    bool frame_known = true;
};
StartGeometry start_geometry(const std::optional<platform::Rect>& frame);

struct Fit {
    platform::Rect bounds;
    int min_width = 0, min_height = 0;
};
// The window clamped into the work area of its monitor; none (a failure) when the area is unknown
// or not positive.
std::optional<Fit> fit_work_area(const platform::Rect& window, int min_width, int min_height,
                                 const std::optional<platform::Rect>& area);

// ---- The close box
// The text of the close box for a save close result ({state, counts}) or a capture stop result.
std::string close_box_text(const Json& result);
// Shows the box and maps its button: Try again "Wait", Cancel "Cancel close", Continue "Exit with
// warning", anything else "UNKNOWN".
std::string choose_close(const Json& result, platform::WebToolkit& toolkit);

Json stop_result_json(const StopResult& r);

using ChildStop = std::function<StopResult(bool force)>;
using Choose = std::function<std::string(const Json& result)>;

// Stages two and three of the close.
class UILifecycleController {
public:
    UILifecycleController(ChildStop child_stop, std::function<bool()> keeper_stop, Choose choose,
                          std::function<void()> pause, std::function<void()> resume)
        : child_stop_(std::move(child_stop)), keeper_stop_(std::move(keeper_stop)), choose_(std::move(choose)),
          pause_(std::move(pause)), resume_(std::move(resume)) {}
    // True when the window may close.
    bool close();
    bool closed() const { return closed_; }
    // {state, child, keeper_stopped?} of the last close attempt; null before the first.
    const Json& last() const { return last_; }
    // Replaces the box for one close (stage one's "Exit with warning"); answers the previous one.
    Choose swap_choose(Choose choose) {
        std::swap(choose, choose_);
        return choose;
    }

private:
    ChildStop child_stop_;
    std::function<bool()> keeper_stop_;
    Choose choose_;
    std::function<void()> pause_, resume_;
    bool closed_ = false;
    Json last_;
};

// What stage one needs of the save registry and the session guard.
struct SaveSeams {
    // {state, counts, ...}: "COMPLETED", "CANCELLED_CLOSE", "EXIT_WITH_WARNING" or "UNRESOLVED".
    std::function<Json(double timeout_s, const std::optional<std::string>& choice)> save_close;
    std::function<bool()> guard_allows;
    std::function<void()> resume_saves;
};
// The process's save registry and session guard.
SaveSeams real_save_seams();

// The window's closing handler: stage one, then the controller. False keeps the window open.
bool close_ui_with_choices(UILifecycleController& lifecycle, const SaveSeams& saves, const Choose& choose);

// ---- The window
struct RunDeps {
    platform::WebToolkit* toolkit = nullptr;
    // The capture child's supervisor; none: there is no child to stop.
    CaptureSupervisor* supervisor = nullptr;
    std::shared_ptr<const platform::HostObject> host;
    std::string html;
    // The nonce the page's script element carries (page_assembly::load_page): the window runs no
    // other script of the page, and so no javascript: address.
    std::string script_nonce;
    // Ensures the webview folder; throws the path failures.
    std::function<void()> prepare_paths;
    // Stage three: stops the session keeper (which first settles the save registry).
    std::function<bool()> stop_keeper;
    SaveSeams saves;
    // After a completed close: the event handles and the app lease.
    std::function<void()> release;
    // A main-frame navigation away from the page: the address goes to the system's handler.
    std::function<void(const std::string& uri)> open_elsewhere;
    bool automation = false;
    // Called with the window once it exists.
    std::function<void(platform::WebWindow&)> created;
    // The window's page has loaded (once for the window's life): the drive's drop attachment.
    std::function<void(platform::WebWindow&)> loaded;
    // Before every close attempt uses the supervisor and the sessions: the page's background steps end.
    std::function<void()> before_close;
    // Right before the window is destroyed: nothing may reach it after this.
    std::function<void()> window_gone;
    // A right-click menu opens with these labels (empty: none opens).
    std::function<void(const std::vector<std::string>& labels)> context_menu;
    // The clock of the page's recovery after its web process ended; none: the system's.
    platform::Clock* clock = nullptr;
};

// What a completed close lets go, in this order: the capture events' handles, the reload event's
// handle, then the app lease (`close_lease`, may be empty).
void release_after_close(capture::DetectSignal& events, backend::reload_signal::ReloadSignal& reload,
                         const std::function<void()>& close_lease);

// The process's keeper stop: the session runtime's when one is installed, else the save close.
std::function<bool()> real_stop_keeper();

// Builds the window and runs the event loop until the window is gone. Throws the start-up failure
// codes (EDGECHROMIUM_REQUIRED for a missing GTK or WebKitGTK runtime, the path failures).
// Answers the lifecycle's last outcome. Each wait of a close (the background steps, the saves, the
// capture child, the keeper) runs off the GUI thread while the window goes on painting with the
// stage's closing text over the page; a close asked for while one runs is refused. When the page's
// web process ends, the page is loaded again in a fresh one (PageRecovery) with a notice saying so;
// it reads its state from the host again and what the page attaches is attached again.
Json run_ui(RunDeps deps);

}  // namespace tarnwick::app::main_window
