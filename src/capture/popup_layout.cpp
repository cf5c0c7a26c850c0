/*
 * Computes card and column geometry from plain numbers and keeps no state. The work area yields
 * the limits, the limits bound a card's fit, and the fitted sizes go into the stacking, so the
 * results build on each other in that order. Measuring the content is left to the caller's
 * callback.
 */
#include "capture/popup_layout.h"

#include <algorithm>

namespace tarnwick::capture::popup_layout {

Rect popup_workarea(const std::optional<Rect>& queried, Size screen) {
    if (queried && queried->width() > 0 && queried->height() > 0) return *queried;
    return Rect{0, 0, screen.width, screen.height};
}

// The max calls keep the usable sizes and divisors at 1 or more even for a tiny area. An area of
// 1920 by 1040 gives margin 20, usable 1880 by 1000, 1892 / 432 = 4 columns, (5 + 3) / 4 = 2 rows
// and a height limit of (1000 - 12) / 2 = 494.
LayoutLimits popup_layout_limits(const Rect& area) {
    LayoutLimits l;
    const int w = area.width(), h = area.height();
    l.margin = std::max(0, std::min(MARGIN, std::min(w, h) / 10));
    l.usable_width = std::max(1, w - 2 * l.margin);
    l.usable_height = std::max(1, h - 2 * l.margin);
    l.column_width = std::min(MAX_COLUMN, l.usable_width);
    l.columns = std::max(1, (l.usable_width + GAP) / (l.column_width + GAP));
    l.rows = (MAX_POPUPS + l.columns - 1) / l.columns;
    l.height_limit = std::max(1, (l.usable_height - (l.rows - 1) * GAP) / l.rows);
    return l;
}

int card_width(std::string_view width_step) {
    if (width_step == "narrow") return NARROW_PX;
    if (width_step == "normal") return NORMAL_PX;
    if (width_step == "wide") return WIDE_PX;
    return W;
}

CardFit fit_card(const LayoutLimits& limits, int width, int footer, int scroll_bar_width,
                 const std::function<int(int content_width)>& natural_height) {
    CardFit f;
    f.width = std::min(width, limits.usable_width);
    f.content_width = f.width;
    if (natural_height(f.width) + footer > limits.height_limit) {
        f.scroll_bar = true;
        f.content_width = std::max(1, f.width - scroll_bar_width);
    }
    // Measured again because the scroll bar narrows the content, and text wrapped narrower can
    // grow taller.
    f.natural = natural_height(f.content_width);
    f.height = std::min(f.natural + footer, limits.height_limit);
    f.visible_content = std::max(0, f.height - footer);
    f.close_x = std::max(0, f.width - CLOSE_RIGHT);
    return f;
}

Point clamp_into(const Rect& area, int margin, Point at, Size size) {
    // When the card is larger than the room, the left/top edge wins.
    const int max_x = area.right - margin - size.width, max_y = area.bottom - margin - size.height;
    return Point{std::max(area.left + margin, std::min(at.x, max_x)),
                 std::max(area.top + margin, std::min(at.y, max_y))};
}

std::vector<Point> stack_positions(const Rect& area, int margin, const std::vector<Size>& cards) {
    int column_width = 0;
    for (const auto& c : cards) column_width = std::max(column_width, c.width);
    if (cards.empty()) column_width = W;
    std::vector<Point> out;
    out.reserve(cards.size());
    const int top = area.top + margin, bottom = area.bottom - margin;
    int right = area.right - margin, y = top;
    for (const auto& c : cards) {
        const bool first_in_column = y == top;
        // A card taller than the column stays at its top instead of opening another one. With top
        // 20, bottom 1020 and 300 px wide cards of heights 400, 300 and 350, y runs 20, 432, 744;
        // the third would end at 1094, so it goes to y 20, 312 px further left.
        if (y + c.height > bottom && !first_in_column) {
            right -= column_width + GAP;
            y = top;
        }
        out.push_back(Point{right - c.width, y});
        y += c.height + GAP;
    }
    return out;
}

int spawn_y(const std::optional<Rect>& last_stacked) {
    return last_stacked ? last_stacked->bottom + GAP : MARGIN;
}

}  // namespace tarnwick::capture::popup_layout
