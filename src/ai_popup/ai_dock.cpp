#include "ai_popup/ai_dock.h"

#include <algorithm>
#include <cmath>

#include "capture/popup_manager.h"
#include "lookup/content_registry.h"

namespace tarnwick::ai_popup {

namespace layout = capture::popup_layout;
using base::json::Json;

Json DockPoint::to_json() const {
    return Json{{"area", Json::array({area.left, area.top, area.right, area.bottom})}, {"right", right}};
}

DockPoint popup_dock(const layout::Rect& area, const PopupWidths& widths) {
    const layout::LayoutLimits limits = layout::popup_layout_limits(area);
    int column = 0;
    if (widths && !widths->empty()) {
        for (const auto& step : *widths) column = std::max(column, step ? layout::card_width(*step) : layout::W);
        // Cards shown without a custom popup's options take the default options' width.
        column = std::max(column, layout::card_width(lookup::resolve_options(Json()).width));
    } else {
        column = std::max(layout::MAX_COLUMN, layout::W);
    }
    column = std::min(column, limits.usable_width);
    return DockPoint{area, std::max(area.left, area.right - limits.margin - column - layout::GAP)};
}

DockPoint popup_dock(platform::PopupToolkit& toolkit, const PopupWidths& widths) {
    return popup_dock(capture::popup_workarea(toolkit), widths);
}

DockX dock_x(const layout::Rect& area, double width, const Json& dock, double margin) {
    double edge = area.right - margin;
    std::optional<double> ratio;
    if (dock.is_object()) {
        auto a = dock.find("area");
        auto r = dock.find("right");
        const bool shaped = a != dock.end() && a->is_array() && a->size() == 4 &&
                            std::all_of(a->begin(), a->end(), [](const Json& v) { return base::json::is_finite_number(v); }) &&
                            r != dock.end() && base::json::is_finite_number(*r);
        if (shaped) {
            const double dl = (*a)[0].get<double>(), dr = (*a)[2].get<double>(), right = r->get<double>();
            const double dock_w = dr - dl, own_w = area.right - area.left;
            if (dock_w > 0 && own_w > 0 && right >= dl && right <= dr) {
                ratio = own_w / dock_w;
                edge = std::min(edge, area.left + (right - dl) * *ratio);
            }
        }
    }
    const double x = std::max(area.left + margin, edge - width);
    return DockX{static_cast<int>(std::trunc(x)), ratio};
}

}  // namespace tarnwick::ai_popup
