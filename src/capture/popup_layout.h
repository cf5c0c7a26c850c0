#pragma once
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// Where the word cards go and how big they may be: pure functions of sizes, callable from any thread
// (the AI answer window docks beside the card column from a worker).
namespace tarnwick::capture::popup_layout {

inline constexpr double TOTAL = 3.0;        // seconds a filled card shows when its options give none
inline constexpr int TICK_MS = 80;          // period of a card's timer
inline constexpr double MAX_LOADING = 12.0; // seconds a card may stay loading
inline constexpr int W = 340;               // card width of an unknown width step
inline constexpr int GAP = 12;              // between cards, columns, and the column and the AI window
inline constexpr int MARGIN = 20;           // largest distance kept from the work area's edges
inline constexpr int MAX_POPUPS = 5;        // cards open at once
inline constexpr std::string_view BG = "#181818";
inline constexpr int NARROW_PX = 200, NORMAL_PX = 300, WIDE_PX = 420;
inline constexpr int MAX_COLUMN = WIDE_PX;  // widest card
inline constexpr int FIRST_HEIGHT = 90;     // a card's height before its first fit
inline constexpr int HEADER_WRAP_LESS = 64; // header lines wrap this much inside the content width
inline constexpr int BODY_WRAP_LESS = 24;   // content lines wrap this much inside the content width
inline constexpr int CLOSE_RIGHT = 38;      // the close button's distance from the card's right edge
inline constexpr int SCROLL_TOP = 38;       // the scroll bar starts this far below the card's top

// A rectangle of the screen: left, top, right, bottom (right and bottom exclusive).
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct LayoutLimits {
    int margin = 0, usable_width = 1, usable_height = 1;
    int column_width = 1, columns = 1, rows = 1;
    int height_limit = 1;  // a card's largest height
    bool operator==(const LayoutLimits&) const = default;
};

// The work area: the queried one, or (0, 0, screen width, screen height) when the query failed or
// gave an empty rectangle.
Rect popup_workarea(const std::optional<Rect>& queried, Size screen);
// Margin, usable sizes, columns and rows of MAX_POPUPS cards, and a card's height limit.
LayoutLimits popup_layout_limits(const Rect& area);

// The card width of a width step ("narrow", "normal", "wide"); W for any other.
int card_width(std::string_view width_step);

// The result of fitting a card to the work area.
struct CardFit {
    int width = 0;           // the card's width
    int content_width = 0;   // the content's width (less the scroll bar when shown)
    bool scroll_bar = false; // shown only when the content does not fit
    int height = 0;          // the card's height
    int visible_content = 0; // card height less the footer
    int natural = 0;         // the content's natural height at content_width
    int close_x = 0;         // the close button's x inside the card
};
// Fits a card: `natural_height(width)` measures the content wrapped for that content width.
CardFit fit_card(const LayoutLimits& limits, int width, int footer, int scroll_bar_width,
                 const std::function<int(int content_width)>& natural_height);

// A position moved inside the work area less the margin.
Point clamp_into(const Rect& area, int margin, Point at, Size size);

// The positions of the stacked cards, in stack order: columns from the top right inside the margin,
// a new column (one column width plus GAP further left) when a card would reach below the bottom
// margin and is not the first of its column.
std::vector<Point> stack_positions(const Rect& area, int margin, const std::vector<Size>& cards);

// The y of a new card: the bottom of the last stacked card plus GAP, or MARGIN for an empty stack.
int spawn_y(const std::optional<Rect>& last_stacked);

}  // namespace tarnwick::capture::popup_layout
