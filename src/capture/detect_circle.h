#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/capture_state.h"
#include "capture/popup_countdown.h"
#include "capture/popup_layout.h"
#include "platform/popup_toolkit.h"

// The two pills of the capture process: the status pill (detection on: capturing, paused, starting
// or in trouble) and the AI pill (the AI talk can be used), docked below it. They keep their own
// colours whatever the theme.
namespace tarnwick::capture::detect_circle {

inline constexpr int WIDTH = 132;  // smallest pill width
inline constexpr int SIZE = 36;    // smallest pill height
inline constexpr std::string_view ON_BG = "#20452b";
inline constexpr std::string_view OFF_BG = "#2c2c2e";
inline constexpr std::string_view PAUSE_BG = "#2c2c2e";
inline constexpr std::string_view TRANSPARENT_KEY = "magenta";
inline constexpr std::string_view OPAQUE_FALLBACK_BG = "#f0f0f0";  // when no colour can be transparent
inline constexpr int DRAG_SLOP = 3;
inline constexpr int AI_GAP = 6;
inline constexpr int SYNC_MS = 300;
inline constexpr std::string_view MENU_OPEN_MAIN = "메인 창 열기";
inline constexpr std::string_view MENU_STOP = "감지 끄기";
inline constexpr std::string_view MENU_PAUSE = "일시 정지";
inline constexpr std::string_view MENU_RESUME = "감지 재개";
inline constexpr std::string_view AI_TEXT = "✦ AI 톡";
inline constexpr std::string_view TEXT_WATCHING = "● 감지 중";
inline constexpr std::string_view TEXT_PAUSED = "Ⅱ 일시 정지";
inline constexpr std::string_view TEXT_STARTING = "시작 중…";
inline constexpr std::string_view TEXT_TROUBLE = "! 확인 필요";
inline constexpr std::string_view TEXT_UNSYNCED = "준비 중";
inline constexpr std::string_view STATE_TEXTS[] = {TEXT_WATCHING, TEXT_PAUSED, TEXT_STARTING, TEXT_TROUBLE};

struct PillLook {
    std::string_view text, background;
    bool operator==(const PillLook&) const = default;
};
// Before the first synchronisation.
inline constexpr PillLook UNSYNCED_LOOK{TEXT_UNSYNCED, OFF_BG};
// First match: not healthy, not ready, watching, else paused.
PillLook status_look(const CaptureFlags& flags);
// The status pill shows exactly while detection is enabled.
inline bool status_should_show(const CaptureFlags& flags) { return flags.enabled; }

// The pill's size from its widest text and the font's line height.
popup_layout::Size pill_size(int widest_text, int line_height);
// Where the status pill starts: 2% of the screen width, 5% of its height (rounded down).
popup_layout::Point status_start(popup_layout::Size screen);

// The status pill as the AI pill docks to it: its current place while shown, else its remembered one.
struct DockAnchor {
    bool shown = false;
    popup_layout::Point place;
    int height = 0;
};
// The AI pill's place: its own once dragged; else below the shown status pill (AI_GAP), or at the
// hidden one's place; or below the status pill's start when it cannot be read.
popup_layout::Point ai_pill_place(const std::optional<popup_layout::Point>& own, const std::optional<DockAnchor>& anchor,
                                  popup_layout::Size screen, int height);

// Inverts watching (source "circle" or "circle_menu") and writes `watch_toggle`; refused (none)
// while the capture is not ready or detection is off.
std::optional<bool> toggle_watching(CaptureState& state, std::string_view source);

struct MenuItem {
    std::string_view label;  // empty: a separator
    bool enabled = true;
    std::string_view action;  // "open_main", "stop_detection", "pause", "resume"
    bool operator==(const MenuItem&) const = default;
};
// The status pill's menu, in order.
std::vector<MenuItem> status_menu(const CaptureFlags& flags, bool has_open_main);
// The AI pill's menu.
std::vector<MenuItem> ai_menu(bool has_open_main);

// Actions the capture process gives the pills; each optional.
struct StatusActions {
    std::function<void()> open_main;
    std::function<bool()> stop_detection;  // true when the capture process will now exit
    std::function<void()> on_close;
};
struct AiActions {
    std::function<bool()> ai_ready;
    std::function<void()> open_main;
    std::function<void()> on_close;
};

}  // namespace tarnwick::capture::detect_circle

namespace tarnwick::capture {

// The status pill: shown while detection is enabled; a click pauses or resumes, a right click opens
// its menu. Synchronised at once and every 300 ms. GUI thread only.
//
// The capture process builds both pills hidden on the GUI thread right after the card manager:
//   DetectCircle circle(toolkit, state, {open_main, stop_detection, on_close});
//   AiPill ai(toolkit, &circle, {ai_ready, open_main, on_close});
// `ai_ready` runs every 300 ms on the GUI thread: it must only read values other threads prepared.
// `stop_detection` answers whether the process will now exit. `on_close` is called when a pill's
// window is asked to close (without it the pill hides). At close: circle._hide_now(), ai.hide_now().
// The pills' timers stop by themselves when the objects are destroyed.
class DetectCircle {
public:
    DetectCircle(platform::PopupToolkit& toolkit, CaptureState& state, detect_circle::StatusActions actions);
    ~DetectCircle();
    void sync_once();
    void _hide_now();
    // Where the AI pill docks.
    detect_circle::DockAnchor dock_anchor() const;
    popup_layout::Size size() const { return size_; }
    bool shown() const;
    std::string_view text() const { return look_.text; }
    std::uint64_t native_id() const { return window_->native_id(); }

private:
    void pressed(int button, int x, int y);
    void moved(int x, int y);
    void released(int button, int x, int y);
    void menu_chosen(std::string_view action);
    void close_requested();

    platform::PopupToolkit& toolkit_;
    CaptureState& state_;
    detect_circle::StatusActions actions_;
    popup_layout::Size size_;
    popup_layout::Point place_;
    detect_circle::PillLook look_ = detect_circle::UNSYNCED_LOOK;
    DragGesture left_{detect_circle::DRAG_SLOP};
    std::optional<popup_layout::Point> right_press_;
    std::unique_ptr<platform::PillWindow> window_;
    std::shared_ptr<bool> alive_;
};

// The AI pill: shown exactly while the AI talk can be used, docked below the status pill (or at its
// place while it is hidden) until the user drags it somewhere of its own.
class AiPill {
public:
    AiPill(platform::PopupToolkit& toolkit, const DetectCircle* anchor, detect_circle::AiActions actions,
           int poll_ms = detect_circle::SYNC_MS);
    ~AiPill();
    bool ready();
    // Synchronises once; true when the pill shows.
    bool sync_once();
    void hide_now();
    popup_layout::Point place() const;
    bool docked() const { return !own_.has_value(); }
    bool shown() const;
    std::uint64_t native_id() const { return window_->native_id(); }

private:
    platform::PopupToolkit& toolkit_;
    const DetectCircle* anchor_;
    detect_circle::AiActions actions_;
    popup_layout::Size size_;
    popup_layout::Point at_;
    std::optional<popup_layout::Point> own_;
    DragGesture left_{detect_circle::DRAG_SLOP};
    std::optional<popup_layout::Point> right_press_;
    std::unique_ptr<platform::PillWindow> window_;
    std::shared_ptr<bool> alive_;
};

}  // namespace tarnwick::capture
