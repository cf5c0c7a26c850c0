#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai_popup/ai_texts.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/web_window.h"

// The AI answer window of the helper process: its placement, dragging and resizing rules, and the
// state that the pipe's commands and the page's host operations act on. Pure apart from the window
// it is handed; the helper's main routine (app/ai_helper_main) runs it on the GUI thread.
namespace tarnwick::ai_popup::web {

using base::json::Json;
using base::json::OrderedJson;
using platform::Rect;

inline constexpr int WIDTH = 420;       // default width, logical px
inline constexpr int MIN_H = 160;       // content height kept between these
inline constexpr int MAX_H = 560;
inline constexpr int INITIAL_H = 300;   // content height before the page reports one
inline constexpr int MIN_W = 300;       // a user's size at least this
inline constexpr int MIN_H_USER = 160;
inline constexpr std::string_view WINDOW_TITLE = "TARNWICK AI";
inline constexpr std::string_view BACKGROUND = "#FFFFFF";
// MARGIN, TOP_Y and FOLLOWUP_MAX_CHARS are the answer windows' shared ones (ai_texts.h).

// The window size in physical px for a content height (CSS px): the user's fixed size when there is
// one, else WIDTH by the height kept in MIN_H..MAX_H; scaled by `dpi`, at most the work area less
// twice the margin.
std::pair<int, int> target_size(double content_h, const std::optional<std::pair<int, int>>& fixed, double dpi,
                                const Rect& area);
// Where a show puts the window: docked to the left of the word cards (dock_x of ai_dock.h, in this
// process's units), TOP_Y below the work area's top.
struct Placement {
    Rect rect;
    std::optional<double> scale;
};
Placement place_for_show(const Rect& area, std::pair<int, int> size, const Json& dock, double dpi);
// A new content size: the left edge and top stay, the top moving up only as far as keeps the
// bottom on the work area (never above its top).
Rect resize_for_content(const Rect& current, std::pair<int, int> size, const Rect& area);

enum class DragKind { move, resize };
struct Drag {
    DragKind kind = DragKind::move;
    std::string direction;  // n s e w ne nw se sw (resize)
    Rect start;
    Rect at;  // the rectangle last applied (the start before the first step)
    long long last_seq = -1;
};
// A resize direction as the page gave it: one of the eight, else "se".
std::string resize_direction(const Json& direction);
// The window's rectangle for a drag step of (dx, dy) physical px from the drag's start.
Rect apply_drag(const Drag& drag, double dx, double dy, const Rect& area, double dpi);

// What the helper's window does; every call on the GUI thread.
class HelperSurface {
public:
    virtual ~HelperSurface() = default;
    virtual std::optional<Rect> work_area() = 0;
    virtual Rect bounds() = 0;
    virtual void set_bounds(const Rect& r) = 0;  // never activates
    virtual void show_inactive() = 0;            // shown and raised, not activated
    virtual void hide() = 0;
    virtual bool visible() = 0;
    virtual void set_activatable(bool activatable) = 0;
    virtual bool activate() = 0;  // true when now in front
    // Calls the page's script interface: "show", "fill" or "followupResult" with one argument.
    virtual void call_page(std::string_view function, const Json& argument) = 0;
};

// The helper's state and its reactions to commands and page operations. `emit` writes one event.
class HelperCore {
public:
    using Emit = std::function<void(const OrderedJson& event)>;
    HelperCore(HelperSurface& surface, Emit emit, std::function<std::string()> math_source);

    void set_dpi(double dpi);  // window DPI ÷ 96; 1.0 for 0 or less
    // One command of the pipe; throws what handling it throws (the caller reports "error").
    // Unknown commands are ignored; "quit" is the command loop's.
    void command(const Json& message);

    // The page's host operations (params as the page sent them).
    void activate();
    void content_height(const Json& h);
    void drag_start(const Json& kind, const Json& direction);
    void drag_to(const Json& dx, const Json& dy, const Json& seq);
    void drag_end(const Json& dx, const Json& dy, const Json& seq);
    void request(const Json& sid, const Json& kind, const Json& text);
    void closed(const Json& sid);
    std::string math_lib();
    // The page's web process ended (or stopped answering): the window is hidden and made
    // non-activating, the session forgotten, "web_ended" emitted; from then on commands are ignored
    // (no "shown" comes). True the first time only.
    bool web_process_ended(std::string_view reason);

    // For tests and the main routine.
    std::optional<std::string> shown_sid() const;
    std::optional<std::string> thread_id() const;
    std::optional<std::pair<int, int>> fixed_size() const;
    bool dragging() const;

private:
    void show(Json message);
    void fill(const Json& message);
    void followup_result(const Json& message);
    Rect area();
    void apply_step(const Json& dx, const Json& dy);

    HelperSurface& surface_;
    Emit emit_;
    std::function<std::string()> math_source_;
    mutable std::mutex mutex_;  // the drag lock, and the state's
    std::optional<std::string> sid_, thread_;
    double dpi_ = 1.0;
    double h_ = INITIAL_H;
    std::optional<std::pair<int, int>> fixed_;
    std::optional<Drag> drag_;
    Json dock_;
    std::optional<double> scale_;
    bool page_gone_ = false;
};

// Why web_ended names a page whose web process lives but no longer answers.
inline constexpr std::string_view PAGE_UNRESPONSIVE = "unresponsive";
inline constexpr std::chrono::milliseconds WATCH_TICK{1000};     // how often a shown page is looked at
inline constexpr std::chrono::milliseconds PAGE_PATIENCE{8000};  // an unanswered ping this old: stuck
// Ticks further apart than this mean the helper's own loop stalled: the wait starts again.
inline constexpr std::chrono::milliseconds WATCH_STALL{3 * WATCH_TICK};

// Whether a shown page still answers: on each tick while the window is shown it is pinged unless a
// ping is out; a ping out for PAGE_PATIENCE of the clock means the page is stuck. Hidden, nothing is
// out and nothing is asked. GUI thread.
class PageWatch {
public:
    enum class Step { idle, ping, unresponsive };
    explicit PageWatch(platform::Clock& clock) : clock_(clock) {}
    Step tick(bool shown);
    void answered() { sent_.reset(); }  // the page answered the ping that is out

private:
    platform::Clock& clock_;
    std::optional<platform::MonoTime> sent_, last_tick_;
};

// A follow-up's text is acceptable with 1 to 500 characters (code points) after trimming.
bool followup_text_ok(const Json& text);

}  // namespace tarnwick::ai_popup::web
