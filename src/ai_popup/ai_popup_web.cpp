#include "ai_popup/ai_popup_web.h"

#include <limits>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "ai_popup/ai_dock.h"
#include "ai_popup/helper_protocol.h"
#include "foundation/text.h"

namespace tarnwick::ai_popup::web {
namespace {

using base::json::is_finite_number;

constexpr std::array<std::string_view, 8> DIRECTIONS{"n", "s", "e", "w", "ne", "nw", "se", "sw"};
constexpr std::array<std::string_view, 3> REQUEST_KINDS{"followup", "selection_only", "retry"};

std::optional<double> number(const Json& v) {
    if (!is_finite_number(v)) return std::nullopt;
    return v.get<double>();
}

Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::pair<int, int> target_size(double content_h, const std::optional<std::pair<int, int>>& fixed, double dpi,
                                const Rect& area) {
    double w = fixed ? fixed->first : WIDTH;
    double h = fixed ? fixed->second : std::clamp(content_h, double(MIN_H), double(MAX_H));
    int pw = static_cast<int>(w * dpi), ph = static_cast<int>(h * dpi);
    int room = static_cast<int>(2 * MARGIN * dpi);
    return {std::min(pw, area.width - room), std::min(ph, area.height - room)};
}

Placement place_for_show(const Rect& area, std::pair<int, int> size, const Json& dock, double dpi) {
    const capture::popup_layout::Rect own{area.x, area.y, area.x + area.width, area.y + area.height};
    auto [x, scale] = dock_x(own, size.first, dock, MARGIN * dpi);
    int y = area.y + static_cast<int>(TOP_Y * dpi);
    return {Rect{x, y, size.first, size.second}, scale};
}

Rect resize_for_content(const Rect& current, std::pair<int, int> size, const Rect& area) {
    int top = current.y;
    const int bottom_limit = area.y + area.height;
    if (top + size.second > bottom_limit) top = bottom_limit - size.second;
    top = std::max(top, area.y);
    return Rect{current.x, top, size.first, size.second};
}

std::string resize_direction(const Json& direction) {
    if (direction.is_string()) {
        const auto& d = direction.get_ref<const std::string&>();
        if (std::find(DIRECTIONS.begin(), DIRECTIONS.end(), d) != DIRECTIONS.end()) return d;
    }
    return "se";
}

Rect apply_drag(const Drag& drag, double dx, double dy, const Rect& area, double dpi) {
    const Rect& s = drag.start;
    const int a_left = area.x, a_top = area.y, a_right = area.x + area.width, a_bottom = area.y + area.height;
    const int ix = static_cast<int>(dx), iy = static_cast<int>(dy);
    if (drag.kind == DragKind::move) {
        int x = std::clamp(s.x + ix, std::min(a_left - s.width + 60, a_right - 60), a_right - 60);
        int y = std::clamp(s.y + iy, std::min(a_top, a_bottom - 40), a_bottom - 40);
        return Rect{x, y, s.width, s.height};
    }
    int left = s.x, top = s.y, right = s.x + s.width, bottom = s.y + s.height;
    const int min_w = static_cast<int>(MIN_W * dpi), min_h = static_cast<int>(MIN_H_USER * dpi);
    const std::string& d = drag.direction;
    if (d.find('e') != std::string::npos) right = std::max(std::min(s.x + s.width + ix, a_right), left + min_w);
    if (d.find('w') != std::string::npos) left = std::min(std::max(s.x + ix, a_left), right - min_w);
    if (d.find('s') != std::string::npos) bottom = std::max(std::min(s.y + s.height + iy, a_bottom), top + min_h);
    if (d.find('n') != std::string::npos) top = std::min(std::max(s.y + iy, a_top), bottom - min_h);
    return Rect{left, top, right - left, bottom - top};
}

bool followup_text_ok(const Json& text) {
    if (!text.is_string()) return false;
    auto n = foundation::text::length(foundation::text::trim(text.get_ref<const std::string&>()));
    return n >= 1 && n <= FOLLOWUP_MAX_CHARS;
}

HelperCore::HelperCore(HelperSurface& surface, Emit emit, std::function<std::string()> math_source)
    : surface_(surface), emit_(std::move(emit)), math_source_(std::move(math_source)) {}

void HelperCore::set_dpi(double dpi) {
    std::lock_guard lock(mutex_);
    dpi_ = dpi > 0 && std::isfinite(dpi) ? dpi : 1.0;
}

Rect HelperCore::area() {
    if (auto a = surface_.work_area(); a && a->width > 0 && a->height > 0) return *a;
    return Rect{0, 0, 1920, 1080};
}

void HelperCore::command(const Json& message) {
    {
        std::lock_guard lock(mutex_);
        if (page_gone_) return;
    }
    const Json cmd = message.value("cmd", Json());
    if (cmd == helper_protocol::CMD_SHOW) return show(message);
    if (cmd == helper_protocol::CMD_FILL) return fill(message);
    if (cmd == helper_protocol::CMD_FOLLOWUP_RESULT) return followup_result(message);
}

void HelperCore::show(Json message) {
    std::optional<double> scale;
    {
        std::lock_guard lock(mutex_);
        const Json size = message.value("size", Json());
        // A pair that is not two numbers an int holds leaves the size in force (the saved one, else
        // the content's): the show itself still goes on.
        auto whole = [](const Json& v) -> std::optional<int> {
            if (!is_finite_number(v)) return std::nullopt;
            const double d = v.get<double>();
            if (d < 0 || d > std::numeric_limits<int>::max()) return std::nullopt;
            return static_cast<int>(d);
        };
        if (size.is_array() && size.size() == 2) {
            if (auto w = whole(size[0]), h = whole(size[1]); w && h) fixed_ = std::make_pair(*w, *h);
        }
        sid_ = message.value("sid", Json()).is_string() ? std::optional(message["sid"].get<std::string>())
                                                         : std::nullopt;
        thread_.reset();
        drag_.reset();
        dock_ = message.value("dock", Json());
        message.erase("dock");
        message["fixed"] = fixed_.has_value();
        surface_.call_page("show", message);
        surface_.set_activatable(false);
        Rect a = area();
        auto placed = place_for_show(a, target_size(h_, fixed_, dpi_, a), dock_, dpi_);
        scale_ = scale = placed.scale;
        surface_.set_bounds(placed.rect);
        surface_.show_inactive();
    }
    emit_(OrderedJson{{"ev", helper_protocol::EV_SHOWN},
                      {"sid", or_null(shown_sid())},
                      {"scale", scale ? OrderedJson(*scale) : OrderedJson(nullptr)}});
}

// A fill or follow-up answer for a session other than the shown one would put an older question's
// answer (and its thread) under the newer question: it is dropped.
void HelperCore::fill(const Json& message) {
    std::lock_guard lock(mutex_);
    if (!sid_ || message.value("sid", Json()) != Json(*sid_)) return;
    const Json result = message.value("result", Json());
    if (result.is_object() && result.value("status", Json()) == Json("ok")) {
        const Json thread = result.value("thread_id", Json());
        thread_ = thread.is_string() ? std::optional(thread.get<std::string>()) : std::nullopt;
    }
    surface_.call_page("fill", message);
}

void HelperCore::followup_result(const Json& message) {
    std::lock_guard lock(mutex_);
    if (!sid_ || message.value("sid", Json()) != Json(*sid_)) return;
    surface_.call_page("followupResult", message);
}

void HelperCore::activate() {
    bool fg = false;
    {
        std::lock_guard lock(mutex_);
        surface_.set_activatable(true);
        fg = surface_.activate();
    }
    emit_(OrderedJson{{"ev", helper_protocol::EV_ACTIVATED}, {"fg", fg}});
}

void HelperCore::content_height(const Json& h) {
    auto value = number(h);
    if (!value) return;
    std::lock_guard lock(mutex_);
    h_ = *value;
    if (!surface_.visible() || fixed_ || drag_) return;
    Rect a = area();
    surface_.set_bounds(resize_for_content(surface_.bounds(), target_size(h_, fixed_, dpi_, a), a));
}

void HelperCore::drag_start(const Json& kind, const Json& direction) {
    if (kind != Json("move") && kind != Json("resize")) return;
    std::lock_guard lock(mutex_);
    Drag d;
    d.kind = kind == Json("move") ? DragKind::move : DragKind::resize;
    if (d.kind == DragKind::resize) d.direction = resize_direction(direction);
    d.start = d.at = surface_.bounds();
    drag_ = d;
}

void HelperCore::apply_step(const Json& dx, const Json& dy) {
    auto x = number(dx), y = number(dy.is_null() ? Json(0) : dy);
    if (!x || !y) return;
    drag_->at = apply_drag(*drag_, *x * dpi_, *y * dpi_, area(), dpi_);
    surface_.set_bounds(drag_->at);
}

void HelperCore::drag_to(const Json& dx, const Json& dy, const Json& seq) {
    std::lock_guard lock(mutex_);
    if (!drag_) return;
    auto s = number(seq.is_null() ? Json(0) : seq);
    if (!s || !number(dx) || !number(dy)) return;
    if (*s <= static_cast<double>(drag_->last_seq)) return;
    drag_->last_seq = static_cast<long long>(*s);
    apply_step(dx, dy);
}

void HelperCore::drag_end(const Json& dx, const Json& dy, const Json& seq) {
    std::optional<std::pair<int, int>> size;
    {
        std::lock_guard lock(mutex_);
        if (!drag_) return;
        Drag d = *drag_;
        if (!dx.is_null()) {
            auto s = seq.is_null() ? std::optional<double>() : number(seq);
            bool newer = seq.is_null() || (s && *s > static_cast<double>(d.last_seq));
            if (newer) apply_step(dx, dy);
        }
        const Rect at = drag_->at;
        drag_.reset();
        // The page's height reported while the window was moved was kept only: it applies now, at
        // the place the move left the window (its own position may not have reached the toolkit yet).
        if (d.kind == DragKind::move && !fixed_ && surface_.visible()) {
            Rect a = area();
            auto size = target_size(h_, fixed_, dpi_, a);
            if (size.first != at.width || size.second != at.height) surface_.set_bounds(resize_for_content(at, size, a));
        }
        if (d.kind == DragKind::resize) {
            Rect r = surface_.bounds();
            size = std::make_pair(static_cast<int>(std::lround(r.width / dpi_)),
                                  static_cast<int>(std::lround(r.height / dpi_)));
            fixed_ = size;
        }
    }
    if (size) emit_(OrderedJson{{"ev", helper_protocol::EV_SIZE}, {"w", size->first}, {"h", size->second}});
}

void HelperCore::request(const Json& sid, const Json& kind, const Json& text) {
    std::optional<std::string> thread;
    {
        std::lock_guard lock(mutex_);
        if (!sid_ || sid != Json(*sid_)) return;
        if (!kind.is_string() ||
            std::find(REQUEST_KINDS.begin(), REQUEST_KINDS.end(), kind.get_ref<const std::string&>()) ==
                REQUEST_KINDS.end())
            return;
        if (kind == Json("followup") && !followup_text_ok(text)) return;
        thread = thread_;
    }
    emit_(OrderedJson{{"ev", helper_protocol::EV_REQUEST},
                      {"sid", sid},
                      {"kind", kind},
                      {"text", text},
                      {"thread_id", or_null(thread)}});
}

void HelperCore::closed(const Json& sid) {
    {
        std::lock_guard lock(mutex_);
        surface_.hide();
        surface_.set_activatable(false);
        drag_.reset();
    }
    emit_(OrderedJson{{"ev", helper_protocol::EV_CLOSED}, {"sid", sid}});
}

bool HelperCore::web_process_ended(std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        if (page_gone_) return false;
        page_gone_ = true;
        surface_.hide();
        surface_.set_activatable(false);
        drag_.reset();
        sid_.reset();
        thread_.reset();
    }
    emit_(OrderedJson{{"ev", helper_protocol::EV_WEB_ENDED}, {"reason", std::string(reason)}});
    return true;
}

PageWatch::Step PageWatch::tick(bool shown) {
    if (!shown) {
        sent_.reset();
        last_tick_.reset();
        return Step::idle;
    }
    const auto now = clock_.monotonic();
    // A late tick says nothing of the page: its answer may be queued behind what held the loop.
    if (sent_ && last_tick_ && now - *last_tick_ > WATCH_STALL) sent_ = now;
    last_tick_ = now;
    if (!sent_) {
        sent_ = now;
        return Step::ping;
    }
    return now - *sent_ >= PAGE_PATIENCE ? Step::unresponsive : Step::idle;
}

std::string HelperCore::math_lib() {
    std::string text = math_source_ ? math_source_() : std::string();
    emit_(OrderedJson{{"ev", helper_protocol::EV_MATH}, {"chars", foundation::text::length(text)}});
    return text;
}

std::optional<std::string> HelperCore::shown_sid() const {
    std::lock_guard lock(mutex_);
    return sid_;
}
std::optional<std::string> HelperCore::thread_id() const {
    std::lock_guard lock(mutex_);
    return thread_;
}
std::optional<std::pair<int, int>> HelperCore::fixed_size() const {
    std::lock_guard lock(mutex_);
    return fixed_;
}
bool HelperCore::dragging() const {
    std::lock_guard lock(mutex_);
    return drag_.has_value();
}

}  // namespace tarnwick::ai_popup::web
