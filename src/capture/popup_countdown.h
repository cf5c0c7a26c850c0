#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "capture/popup_layout.h"
#include "platform/clock.h"

namespace tarnwick::capture {

inline constexpr std::string_view CARD_LOADING_LINE = "조회 준비 중";
inline constexpr std::string_view CARD_LOADING_BODY = "조회 준비 중…";
inline constexpr std::string_view CARD_SENTENCE_HEADER = "문장";
inline constexpr std::string_view CARD_PLACEHOLDER_BODY = "Content unavailable — no validated result was provided.";
inline constexpr std::string_view CARD_PAUSED = "⏸";
inline constexpr std::string_view CARD_RUNNING = "▶";
inline constexpr std::string_view CARD_CLOSE = "×";

// A card's time: loading until filled (closing after MAX_LOADING), then counting down from the full
// display time, paused under the pointer or during a drag. The countdown starts at the fill.
class CardCountdown {
public:
    CardCountdown(double total_seconds, platform::MonoTime now);
    // The content arrived: loading ends, the full time remains, the measurement restarts.
    void fill();
    // One timer period: true when the card is to close now.
    bool tick(platform::MonoTime now, bool paused);
    // "조회 준비 중" while loading, else "⏸ 2.9s" / "▶ 2.9s".
    std::string line(bool paused) const;
    bool loading() const { return loading_; }
    double remaining() const { return remaining_; }

private:
    double total_, remaining_;
    bool loading_ = true;
    platform::MonoTime loading_start_;
    std::optional<platform::MonoTime> last_tick_;
};

// Pointer gestures with a slop: a press that moves no more than `slop` in x and in y is a click.
// slop 0 is the card's rule: the first motion is a drag.
class DragGesture {
public:
    explicit DragGesture(int slop) : slop_(slop) {}
    void press(popup_layout::Point pointer, popup_layout::Point window);
    // The window's new place while a press is held; none without a press.
    std::optional<popup_layout::Point> motion(popup_layout::Point pointer);
    // Ends the press: true when it was a drag.
    bool release(popup_layout::Point pointer);
    bool pressed() const { return pressed_; }
    bool dragging() const { return dragging_; }

private:
    void note(popup_layout::Point pointer);
    int slop_;
    bool pressed_ = false, dragging_ = false;
    popup_layout::Point press_pointer_, press_window_;
};

}  // namespace tarnwick::capture
