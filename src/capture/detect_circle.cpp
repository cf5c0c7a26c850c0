#include "capture/detect_circle.h"

#include <algorithm>

#include "foundation/log.h"

namespace tarnwick::capture::detect_circle {

PillLook status_look(const CaptureFlags& flags) {
    if (!flags.healthy) return {TEXT_TROUBLE, PAUSE_BG};
    if (!flags.ready) return {TEXT_STARTING, OFF_BG};
    if (flags.watching) return {TEXT_WATCHING, ON_BG};
    return {TEXT_PAUSED, PAUSE_BG};
}

popup_layout::Size pill_size(int widest_text, int line_height) {
    return {std::max(WIDTH, widest_text + 28), std::max(SIZE, line_height + 14)};
}

popup_layout::Point status_start(popup_layout::Size screen) {
    return {screen.width * 2 / 100, screen.height * 5 / 100};
}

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

std::optional<bool> toggle_watching(CaptureState& state, std::string_view source) {
    if (!state.ready.load() || !state.enabled.load()) return std::nullopt;
    const bool on = !state.watching.load();
    state.watching.store(on);
    foundation::log::event("watch_toggle", {{"on", on}, {"src", source}, {"layer", "watching"}});
    return on;
}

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
