/*
 * Keeps a card's remaining time and tells a click from a drag, both without timers or windows: the
 * caller passes in the clock and the pointer.
 */
#include "capture/popup_countdown.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace tarnwick::capture {

CardCountdown::CardCountdown(double total_seconds, platform::MonoTime now)
    : total_(total_seconds), remaining_(total_seconds), loading_start_(now) {}

void CardCountdown::fill() {
    loading_ = false;
    remaining_ = total_;
    // Forgets the ticks made while loading, so the first tick after the fill takes nothing off the
    // full time.
    last_tick_.reset();
}

bool CardCountdown::tick(platform::MonoTime now, bool paused) {
    const double elapsed = last_tick_ ? platform::seconds_between(*last_tick_, now) : 0.0;
    // Moved on even while paused. With ticks at 10.0, 10.1 (paused) and 10.2 s, the last one takes
    // off 0.1 s, not 0.2.
    last_tick_ = now;
    if (loading_) return platform::seconds_between(loading_start_, now) > popup_layout::MAX_LOADING;
    if (paused) return false;
    remaining_ -= elapsed;
    return remaining_ <= 0.0;
}

std::string CardCountdown::line(bool paused) const {
    if (loading_) return std::string(CARD_LOADING_LINE);
    return fmt::format("{} {:.1f}s", paused ? CARD_PAUSED : CARD_RUNNING, std::max(0.0, remaining_));
}

void DragGesture::press(popup_layout::Point pointer, popup_layout::Point window) {
    pressed_ = true;
    dragging_ = false;
    press_pointer_ = pointer;
    press_window_ = window;
}

// Once set, the drag stays set, even if the pointer returns to where it was pressed.
void DragGesture::note(popup_layout::Point pointer) {
    if (std::abs(pointer.x - press_pointer_.x) > slop_ || std::abs(pointer.y - press_pointer_.y) > slop_)
        dragging_ = true;
}

std::optional<popup_layout::Point> DragGesture::motion(popup_layout::Point pointer) {
    if (!pressed_) return std::nullopt;
    // With no slop any motion event makes it a drag, even one that ends on the same point.
    if (slop_ == 0) dragging_ = true;
    else note(pointer);
    return popup_layout::Point{press_window_.x + pointer.x - press_pointer_.x,
                               press_window_.y + pointer.y - press_pointer_.y};
}

bool DragGesture::release(popup_layout::Point pointer) {
    if (!pressed_) return false;
    if (slop_ > 0) note(pointer);
    pressed_ = false;
    const bool was_drag = dragging_;
    dragging_ = false;
    return was_drag;
}

}  // namespace tarnwick::capture
