/*
 * Shows two small pill windows from shared capture flags and turns mouse events into flag changes
 * or calls of the owner's actions. Free functions choose the look, size, place and menu rows; the
 * two classes keep the window, the drag gesture and the remembered place. Each constructor wires
 * the window events, makes the window, synchronises once and starts a repeating timer that
 * synchronises again, so a changed flag reaches the screen at a later tick. The AI pill reads the
 * status pill's dock_anchor() as it synchronises, so a status pill given to it must outlive it.
 */
#include "capture/detect_circle.h"

#include <algorithm>
#include <cstdlib>

#include "capture/alive_guard.h"
#include "foundation/log.h"

namespace tarnwick::capture::detect_circle {

// Trouble wins over everything: an unhealthy capture that is still watching shows TEXT_TROUBLE.
// OFF_BG and PAUSE_BG hold the same colour, so only the text tells the three looks other than
// watching apart.
PillLook status_look(const CaptureFlags& flags) {
    if (!flags.healthy) return {TEXT_TROUBLE, PAUSE_BG};
    if (!flags.ready) return {TEXT_STARTING, OFF_BG};
    if (flags.watching) return {TEXT_WATCHING, ON_BG};
    return {TEXT_PAUSED, PAUSE_BG};
}

// The text gets 28 pixels of spare width and 14 of height, with WIDTH and SIZE as floors: a widest
// text of 120 and a line height of 20 give 148 by 36, since 34 is below SIZE.
popup_layout::Size pill_size(int widest_text, int line_height) {
    return {std::max(WIDTH, widest_text + 28), std::max(SIZE, line_height + 14)};
}

// Multiplies before dividing, because 2 / 100 alone is 0 in integers. A 1920 by 1080 screen gives
// (38, 54).
popup_layout::Point status_start(popup_layout::Size screen) {
    return {screen.width * 2 / 100, screen.height * 5 / 100};
}

// `height` and `screen` matter only without an anchor. With a shown anchor at (38, 54) of height
// 36 the result is (38, 96); with the same anchor hidden it is (38, 54), the free spot itself.
popup_layout::Point ai_pill_place(const std::optional<popup_layout::Point>& own, const std::optional<DockAnchor>& anchor,
                                  popup_layout::Size screen, int height) {
    if (own) return *own;
    if (!anchor) {
        const auto start = status_start(screen);
        return {start.x, start.y + height + AI_GAP};
    }
    if (anchor->shown) return {anchor->place.x, anchor->place.y + anchor->height + AI_GAP};
    return anchor->place;
}

// The result is the new state, so false means "now paused" while an empty one means nothing
// changed. Health is not asked: an unhealthy capture can still be toggled.
std::optional<bool> toggle_watching(CaptureState& state, std::string_view source) {
    if (!state.ready.load() || !state.enabled.load()) return std::nullopt;
    const bool on = !state.watching.load();
    state.watching.store(on);
    foundation::log::event("watch_toggle", {{"on", on}, {"src", source}, {"layer", "watching"}});
    return on;
}

// The chosen row is looked up by its index in this list, so the separator keeps its own entry and
// pause or resume sits at index 3.
std::vector<MenuItem> status_menu(const CaptureFlags& flags, bool has_open_main) {
    const bool can_toggle = flags.ready && flags.enabled;
    return {
        {MENU_OPEN_MAIN, has_open_main, "open_main"},
        {MENU_STOP, true, "stop_detection"},
        {"", false, ""},
        flags.watching ? MenuItem{MENU_PAUSE, can_toggle, "pause"} : MenuItem{MENU_RESUME, can_toggle, "resume"},
    };
}

std::vector<MenuItem> ai_menu(bool has_open_main) { return {{MENU_OPEN_MAIN, has_open_main, "open_main"}}; }

}  // namespace tarnwick::capture::detect_circle

namespace tarnwick::capture {
namespace {

using popup_layout::Point;

// Each axis is compared alone and the limit counts as inside: with a slop of 3, a shift of (3, 3)
// is still a click and (4, 0) is not.
bool within_slop(Point a, Point b) {
    return std::abs(a.x - b.x) <= detect_circle::DRAG_SLOP && std::abs(a.y - b.y) <= detect_circle::DRAG_SLOP;
}

// Runs an action of the capture process; a failure is logged at `where` and goes no further.
void run_action(const std::function<void()>& action, std::string_view where) {
    try {
        // An empty action is skipped, since calling an empty std::function throws.
        if (action) action();
    } catch (const std::exception& e) {
        foundation::log::caught(where, e);
    }
}

// A pill's window was asked to close: the `on_close` action, or hiding the pill without one.
void close_pill(const std::function<void()>& on_close, const std::function<void()>& hide, std::string_view where) {
    // With an action set the pill is not hidden here, even when that action fails.
    if (on_close) run_action(on_close, where);
    else hide();
}

// Keeps order and count, so an index from the toolkit's menu also fits `items`.
std::vector<platform::PillWindow::MenuEntry> entries(const std::vector<detect_circle::MenuItem>& items) {
    std::vector<platform::PillWindow::MenuEntry> out;
    for (const auto& i : items) out.push_back({std::string(i.label), i.enabled});
    return out;
}

}  // namespace

DetectCircle::DetectCircle(platform::PopupToolkit& toolkit, CaptureState& state, detect_circle::StatusActions actions)
    : toolkit_(toolkit), state_(state), actions_(std::move(actions)), alive_(std::make_shared<bool>(true)) {
    // Measures all the state texts at once, so the pill keeps one size whichever of them it shows.
    std::vector<std::string> texts;
    for (auto t : detect_circle::STATE_TEXTS) texts.emplace_back(t);
    const auto m = toolkit_.pill_metrics(texts);
    size_ = detect_circle::pill_size(m.widest_text, m.line_height);
    place_ = detect_circle::status_start({toolkit_.screen_width(), toolkit_.screen_height()});
    platform::WindowEvents events;
    events.press = while_alive(alive_, [this](int b, int x, int y) { pressed(b, x, y); });
    events.motion = while_alive(alive_, [this](int x, int y) { moved(x, y); });
    events.release = while_alive(alive_, [this](int b, int x, int y) { released(b, x, y); });
    events.close = while_alive(alive_, [this] { close_requested(); });
    window_ = toolkit_.make_pill(std::move(events), size_.width, size_.height);
    // sync_once() sets a look only on a shown window, so a pill that starts hidden needs this
    // first one.
    window_->set_look(std::string(look_.text), std::string(look_.background));
    window_->move(place_.x, place_.y);
    sync_once();
    // The timer holds the flag weakly and checks it before touching `this`; returning false ends
    // the timer once the pill is gone.
    toolkit_.every(std::chrono::milliseconds(detect_circle::SYNC_MS), [this, weak = std::weak_ptr<bool>(alive_)] {
        auto p = weak.lock();
        if (!p || !*p) return false;
        sync_once();
        return true;
    });
}

// Cleared before the members go, so a callback that still holds the flag sees the pill as dead.
DetectCircle::~DetectCircle() { *alive_ = false; }

bool DetectCircle::shown() const { return window_->shown(); }

detect_circle::DockAnchor DetectCircle::dock_anchor() const { return {window_->shown(), place_, size_.height}; }

void DetectCircle::sync_once() {
    // A failure is logged here and does not reach the timer, which tries again at its next tick.
    try {
        const auto flags = state_.flags();
        const bool should = detect_circle::status_should_show(flags);
        if (should && !window_->shown()) {
            // Moved before it is shown, so it appears at its remembered place.
            window_->move(place_.x, place_.y);
            window_->show();
        } else if (!should && window_->shown()) {
            window_->hide();  // its place is kept in place_
        }
        // Asked again after the show or hide above, so a pill that has just appeared gets its
        // current look in the same pass.
        if (window_->shown()) {
            look_ = detect_circle::status_look(flags);
            window_->set_look(std::string(look_.text), std::string(look_.background));
        }
    } catch (const std::exception& e) {
        foundation::log::caught("capture.circle_sync", e);
    }
}

// Holds only until the next synchronisation: while detection is enabled, sync_once() shows the
// pill again.
void DetectCircle::_hide_now() { window_->hide(); }  // its place is kept in place_

void DetectCircle::close_requested() { close_pill(actions_.on_close, [this] { _hide_now(); }, "detect_circle.on_close"); }

void DetectCircle::pressed(int button, int x, int y) {
    if (button == 1) left_.press({x, y}, place_);
    if (button == 3) right_press_ = Point{x, y};
}

void DetectCircle::moved(int x, int y) {
    if (auto to = left_.motion({x, y})) {
        place_ = *to;
        window_->move(place_.x, place_.y);
    }
}

void DetectCircle::released(int button, int x, int y) {
    // A release without a left press is ignored. A false answer from release() means a click,
    // which toggles; a drag has already moved the window in moved().
    if (button == 1 && left_.pressed()) {
        if (!left_.release({x, y})) {
            detect_circle::toggle_watching(state_, "circle");
            sync_once();
        }
    }
    if (button == 3 && right_press_) {
        const bool click = within_slop(*right_press_, {x, y});
        // Cleared before the slop test, so a right drag leaves no old press behind for a later
        // release.
        right_press_.reset();
        if (!click) return;
        const auto items = detect_circle::status_menu(state_.flags(), static_cast<bool>(actions_.open_main));
        // The callback keeps its own copy of the rows, so the index maps to the action that was on
        // screen even if the flags change while the menu is open.
        window_->popup_menu(entries(items), while_alive(alive_, [this, items](std::size_t i) {
                                if (i < items.size()) menu_chosen(items[i].action);
                            }));
    }
}

void DetectCircle::menu_chosen(std::string_view action) {
    if (action == "open_main") {
        foundation::log::event("circle_menu", {{"action", "open_main"}});
        run_action(actions_.open_main, "detect_circle.open_main");
    } else if (action == "stop_detection") {
        foundation::log::event("circle_menu", {{"action", "stop_detection"}});
        _hide_now();
        if (actions_.stop_detection) {
            try {
                actions_.stop_detection();
            } catch (const std::exception& e) {
                foundation::log::caught("detect_circle.stop_detection", e);  // counts as not exiting
            }
        } else {
            // Without an action the flags are cleared here; `enabled` being false is what keeps
            // the pill hidden at the next tick.
            state_.enabled = false;
            state_.watching = false;
        }
    } else if (action == "pause" || action == "resume") {
        foundation::log::event("circle_menu", {{"action", action}});
        detect_circle::toggle_watching(state_, "circle_menu");
        sync_once();
    }
}

AiPill::AiPill(platform::PopupToolkit& toolkit, const DetectCircle* anchor, detect_circle::AiActions actions,
               int poll_ms)
    : toolkit_(toolkit), anchor_(anchor), actions_(std::move(actions)), alive_(std::make_shared<bool>(true)) {
    if (anchor_ != nullptr) {
        // Takes the status pill's size so the two docked pills match; only without an anchor is
        // its own text measured.
        size_ = anchor_->size();
    } else {
        const auto m = toolkit_.pill_metrics({std::string(detect_circle::AI_TEXT)});
        size_ = detect_circle::pill_size(m.widest_text, m.line_height);
    }
    platform::WindowEvents events;
    events.press = while_alive(alive_, [this](int b, int x, int y) {
        if (b == 1) left_.press({x, y}, at_);
        if (b == 3) right_press_ = Point{x, y};
    });
    events.motion = while_alive(alive_, [this](int x, int y) {
        // Moves only once the gesture counts as a drag, so a slightly shaky click leaves the pill
        // docked in place.
        if (auto to = left_.motion({x, y}); to && left_.dragging()) {
            at_ = *to;
            window_->move(at_.x, at_.y);
        }
    });
    events.release = while_alive(alive_, [this](int b, int x, int y) {
        if (b == 1 && left_.pressed() && left_.release({x, y})) own_ = at_;  // dragged: its own place for good
        if (b == 3 && right_press_) {
            const bool click = within_slop(*right_press_, {x, y});
            right_press_.reset();
            if (!click) return;
            window_->popup_menu(entries(detect_circle::ai_menu(static_cast<bool>(actions_.open_main))),
                                while_alive(alive_, [this](std::size_t) {
                                    foundation::log::event("circle_menu", {{"action", "open_main"}});
                                    run_action(actions_.open_main, "ai_pill.open_main");
                                }));
        }
    });
    events.close = while_alive(alive_, [this] { close_pill(actions_.on_close, [this] { hide_now(); }, "ai_pill.on_close"); });
    window_ = toolkit_.make_pill(std::move(events), size_.width, size_.height);
    window_->set_look(std::string(detect_circle::AI_TEXT), std::string(detect_circle::ON_BG));
    sync_once();
    toolkit_.every(std::chrono::milliseconds(poll_ms), [this, weak = std::weak_ptr<bool>(alive_)] {
        auto p = weak.lock();
        if (!p || !*p) return false;
        sync_once();
        return true;
    });
}

AiPill::~AiPill() { *alive_ = false; }

bool AiPill::ready() {
    // Without an `ai_ready` action the pill never shows; a failing one counts as not ready, which
    // hides it.
    if (!actions_.ai_ready) return false;
    try {
        return actions_.ai_ready();
    } catch (const std::exception& e) {
        foundation::log::caught("ai_pill.ready", e);
        return false;
    }
}

popup_layout::Point AiPill::place() const {
    std::optional<detect_circle::DockAnchor> anchor;
    if (anchor_ != nullptr) anchor = anchor_->dock_anchor();
    // The screen's size costs a round trip to the X server each: asked only for the place that needs it.
    popup_layout::Size screen{};
    // When neither applies the screen stays zero, which ai_pill_place() does not read in those
    // cases.
    if (!own_ && !anchor) screen = {toolkit_.screen_width(), toolkit_.screen_height()};
    return detect_circle::ai_pill_place(own_, anchor, screen, size_.height);
}

bool AiPill::shown() const { return window_->shown(); }

bool AiPill::sync_once() {
    const bool show = ready();
    if (show && !window_->shown()) {
        // Worked out afresh at each showing, because the status pill may have moved or been hidden
        // meanwhile.
        at_ = place();
        window_->move(at_.x, at_.y);
        window_->show();
    } else if (!show && window_->shown()) {
        window_->hide();
    } else if (show && !own_ && !left_.dragging()) {
        // Follows the status pill; a move to where it already is would still be a request to the
        // X server every synchronisation.
        if (const auto to = place(); to != at_) {
            at_ = to;
            window_->move(at_.x, at_.y);
        }
    }
    return show;
}

void AiPill::hide_now() { window_->hide(); }  // its own place, if any, is kept in own_

}  // namespace tarnwick::capture
