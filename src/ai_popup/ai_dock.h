#pragma once
#include <optional>
#include <string>
#include <vector>

#include "capture/popup_layout.h"
#include "base/json.h"

namespace tarnwick::platform {
class PopupToolkit;
}

// Where an AI answer window goes: to the left of the column of word cards, so that the two never
// cover each other. Pure and callable from any thread; both the capture process and the AI helper
// process (whose pixel units may differ) use it.
namespace tarnwick::ai_popup {

// The dock point: the work area and the x at which an answer window must end, in the capture
// process's pixel units. Travels to the helper as {"area": [left, top, right, bottom], "right": x}.
struct DockPoint {
    capture::popup_layout::Rect area;
    int right = 0;
    bool operator==(const DockPoint&) const = default;
    base::json::Json to_json() const;
};

// Width-step names of the enabled custom popups (an entry may be missing); none: no widths known.
using PopupWidths = std::optional<std::vector<std::optional<std::string>>>;

// The dock point for a work area and the custom popups' width steps: the card column is the widest
// of their cards (an unknown or missing step counts as the default card width, and the default
// options' step joins any non-empty list), or the widest card at all without names; at most the
// usable width. The window ends one gap left of that column.
DockPoint popup_dock(const capture::popup_layout::Rect& area, const PopupWidths& widths);
// The same on the toolkit's work area (the whole screen when no work area can be read).
DockPoint popup_dock(platform::PopupToolkit& toolkit, const PopupWidths& widths);

struct DockX {
    int x = 0;                    // the window's left edge in the caller's units
    std::optional<double> scale;  // caller's units per dock unit; none when the dock was not usable
    bool operator==(const DockX&) const = default;
};
// The left edge of a window `width` wide in the caller's work area, ending at the dock point's
// `right` converted into the caller's units, but never right of the area's right edge less the
// margin nor left of its left edge plus the margin. A missing, malformed or out-of-area dock point
// falls back to the right edge less the margin.
DockX dock_x(const capture::popup_layout::Rect& area, double width, const base::json::Json& dock, double margin);

}  // namespace tarnwick::ai_popup
