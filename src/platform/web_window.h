#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/new_window.h"
#include "platform/page_calls.h"
#include "platform/page_dispatch.h"
#include "platform/thread_starter.h"

// A native window holding one web view with our own bridge: the page text loaded inline under a
// fixed base address, page calls (`window.tarnwickHost.call(name, params[, timeoutMs])`, a promise
// of the result envelope) dispatched through the process's bridge dispatch table, each on a thread
// of its own (platform/page_calls.h), and host-to-page calls evaluated asynchronously on the GUI
// thread. The management window and the AI answer window both use it.
namespace tarnwick::platform {

// The base address of every page we load: not a network address, and the only address the main
// frame may show.
inline constexpr std::string_view PAGE_BASE_URI = "tarnwick-app://page/";
// The page-side object the bridge script defines.
inline constexpr std::string_view PAGE_API_OBJECT = "tarnwickHost";

// A failure of the web-view toolkit itself: no GUI toolkit or no web runtime on this machine.
inline constexpr std::string_view WEB_RUNTIME_MISSING = "EDGECHROMIUM_REQUIRED";

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// What the window reports to its owner; every handler runs on the GUI thread.
struct WebWindowEvents {
    // The user (or the automation driver) asks to close: true lets the window go.
    std::function<bool()> close_requested;
    std::function<void()> shown;
    std::function<void()> restored;
    // The page finished loading.
    std::function<void()> loaded;
    // The main frame tried to leave the page (a link without target, `location = ...`): refused;
    // the owner decides whether the address goes to the system's handler.
    std::function<void(const std::string& uri)> navigation_refused;
    // A right-click menu is about to open with these labels, in order (empty: none opens).
    std::function<void(const std::vector<std::string>& labels)> context_menu;
    // The engine's process that ran the page ended (WEB_PROCESS_CRASHED, WEB_PROCESS_OUT_OF_MEMORY,
    // WEB_PROCESS_ENDED): the page is gone and answers nothing until it is loaded again
    // (WebWindow::reload_page).
    std::function<void(std::string_view reason)> web_process_ended;
};

// How the window's own notice over the page shows (WebWindow::show_notice).
enum class NoticeKind {
    busy,     // with a spinner, until it is taken away
    passing,  // a message that goes by itself after NOTICE_PASSING_MS
    lasting,  // a message that stays
};
inline constexpr int NOTICE_PASSING_MS = 8000;

// Why the page's web process ended (WebWindowEvents::web_process_ended).
inline constexpr std::string_view WEB_PROCESS_CRASHED = "crashed";
inline constexpr std::string_view WEB_PROCESS_OUT_OF_MEMORY = "memory";
inline constexpr std::string_view WEB_PROCESS_ENDED = "ended";

// What the engine's right-click menu offers, as far as the page's menu cares.
enum class MenuAction { cut, copy, paste, select_all, inspect, other };
struct MenuEntry {
    MenuAction action;
    std::string_view label;
    bool operator==(const MenuEntry&) const = default;
};
// The page's right-click menu from what the engine offers, in its order: only what editing text
// needs (cut, copy, paste, select all), labelled in Korean, and Inspect Element only for developer
// runs. Navigation (back, forward, stop, reload) never shows: a reload would leave the page.
std::vector<MenuEntry> page_menu(const std::vector<MenuAction>& offered, bool developer);

struct WebWindowSpec {
    std::string title;
    Rect bounds{0, 0, 1100, 760};
    int min_width = 0, min_height = 0;
    std::string html;
    std::shared_ptr<const HostObject> host;
    WebWindowEvents events;
    // Web-driver automation of this window: developer runs only.
    bool automation = false;
    // When set, the engine runs only those of the page's scripts that carry this nonce (a content
    // policy on the page and every frame of it; the host's and the bridge's own scripts are not
    // the page's), so no javascript: address runs in it: the engine runs one without asking the
    // navigation policy, and in the main frame its value would replace the page. Empty: no policy.
    std::string script_nonce;
    // What may run at once of the page's calls, each on a thread of its own.
    PageCallLimits page_calls;
    // The answer to a call refused because too many are in flight; null: the call fails (the
    // page's promise rejects).
    nlohmann::json busy_answer;
    // A small answer window: no frame, above other windows, outside the task bar and pager, hidden
    // until show_inactive(), and taking no focus until set_activatable(true).
    bool tool_window = false;
    // The web view's colour behind the page ("#RRGGBB"); empty keeps the toolkit's.
    std::string background;
    // Whether the toolkit's own parts of the window (a select's drop-down list, menus) are drawn in
    // their dark variant: asked on the GUI thread when the window is made and every half second
    // while it exists; empty leaves them as the toolkit's theme has them.
    std::function<bool()> dark_parts;
};

class WebWindow;

// A drop onto an element the host attached: the window, then the local paths of the drag (the
// toolkit's own list, from its text/uri-list, in order) and the drag's records of those files
// ({name, size}, in order, as they were when the drag reached the window; size null when the file
// could not be read). Both lists are the toolkit's no more once the handler has them. GUI thread.
using DropHandler =
    std::function<void(WebWindow& window, std::vector<std::string> paths, nlohmann::json records)>;

// One window. Methods may be called from any thread unless noted; what touches the toolkit is
// posted to the GUI thread and never waited for.
class WebWindow : public PageWindow {
public:
    // Calls the global page function `function` with `args` (a JSON array) on the page, later.
    virtual void call_page(std::string function, nlohmann::json args) = 0;
    // Runs a script of the host's own in the page, later; its value is not read. Any thread.
    virtual void run_script(std::string script) = 0;
    // Registers in the page, later, a drop handler on the element `selector`: drags of files over
    // it and their drops lose the browser's own handling (the page never navigates to a file), and
    // each drop hands `drop` the drag's paths and records. Only drops the engine itself reports
    // count: the page's own scripts can neither make one up nor read the paths. `attached` (may be
    // empty) hears, on the GUI thread, whether the element existed: a missing one attaches
    // nothing. An element attached before keeps its first handler.
    virtual void attach_drop(std::string selector, DropHandler drop, std::function<void(bool)> attached) = 0;
    // GUI thread: the work area of the monitor that holds the window; none when it cannot be read.
    virtual std::optional<Rect> work_area() = 0;
    virtual Rect bounds() = 0;                  // GUI thread
    virtual void set_bounds(const Rect& r) = 0;  // GUI thread; never activates the window
    virtual void set_min_size(int width, int height) = 0;
    // GUI thread: destroys the window without asking; the toolkit's loop ends when none is left.
    virtual void destroy() = 0;
    // Answers a page call (the bridge's own dispatch calls it on a page thread).
    virtual void answer(const std::string& call_id, const nlohmann::json& envelope) = 0;
    // Lets a page call end without an answer value (the host function failed): the promise rejects.
    virtual void answer_failed(const std::string& call_id) = 0;

    // GUI thread, for tool windows: shows the window raised above the others without activating it.
    virtual void show_inactive() = 0;
    virtual void hide() = 0;
    virtual bool visible() = 0;
    // Whether a click or a request may give the window the keyboard focus.
    virtual void set_activatable(bool activatable) = 0;
    // Brings the window to the front with the focus; true when it is the active window now.
    virtual bool activate() = 0;
    // Physical pixels per logical pixel of the window's monitor (1 when unknown).
    virtual double scale() = 0;
    // GUI thread: a notice of the window's own over the page (the page goes on painting under it);
    // empty hides it.
    virtual void show_notice(const std::string& text, NoticeKind kind = NoticeKind::busy) = 0;
    // GUI thread, after the page's web process ended: shows the page again in a fresh web process
    // (the one load of the page's own address that the reload rule lets through). The new
    // document's script numbers its calls afresh; answers to the old document's calls reach
    // nothing. False when the window is gone.
    virtual bool reload_page() = 0;
    // GUI thread: asks the page for a trivial answer; `answered` runs on the GUI thread once the
    // page's process gave one (or failed it). A page whose process is stuck never answers.
    virtual void ping_page(std::function<void()> answered) = 0;
    // GUI thread: ends the page's web process at once (a stuck one too); web_process_ended follows.
    virtual void end_page_process() = 0;
};

// The close box's buttons: Try again, Cancel, Continue; `other` for anything else.
enum class BoxButton { try_again, cancel, continue_, other };

// The GUI toolkit with its web runtime, on the main thread of the process.
class WebToolkit {
public:
    virtual ~WebToolkit() = default;
    // Loads the toolkit; a missing display, GUI toolkit or web runtime answers WEB_RUNTIME_MISSING.
    // Empty when ready.
    virtual std::string init() = 0;
    // The frame of the first screen; none when it cannot be read.
    virtual std::optional<Rect> screen_frame() = 0;
    virtual std::unique_ptr<WebWindow> create(WebWindowSpec spec) = 0;
    // Runs the event loop until quit() (GUI thread).
    virtual void run() = 0;
    virtual void quit() = 0;
    // Runs `fn` on the GUI thread later; callable from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on the GUI thread once `delay` has passed (a timer of the loop: no thread waits).
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // GUI thread: a modal warning box with the buttons 다시 시도 / 취소 / 계속; closing it is Cancel.
    virtual BoxButton ask_try_cancel_continue(const std::string& caption, const std::string& text) = 0;
    // The new-window hooks of this toolkit's web renderer (process-wide).
    virtual NewWindowHooks& new_window_hooks() = 0;
    // GUI thread: runs `work` on a thread of its own while the event loop goes on turning (windows
    // paint, page answers arrive), and returns once it ended; its failure is thrown here.
    virtual void wait_pumping(const std::function<void()>& work) = 0;
};

// The bridge's dispatch table of the process: slot 0 runs the named host member with the call's
// params and answers through the window (a failed or missing member: answer_failed). The page call
// guard wraps it once at start-up, before any window exists.
DispatchTable& bridge_dispatch_table();
// The original dispatch (what slot 0 holds before the guard wraps it).
void bridge_dispatch(PageWindow& window, const PageCall& call);

// A message the bridge script posted: at most PAGE_MESSAGE_MAX_BYTES of a JSON object carrying the
// window's token, a text "id", a "name", "params" (an array when missing) and optionally
// "timeout_ms", the page's patience (a positive integer). None for anything else; never throws.
std::optional<PageCall> read_page_message(std::string_view text, std::string_view token);

// How many characters of a page message's start page_message_head needs (the engine's copy is read
// that far before anything else of it).
inline constexpr std::size_t PAGE_MESSAGE_HEAD = 128;
// The start of a page message as the page's bridge writes every one it posts:
// {"token":"<token>","seq":"<digits>","id":"<digits>", ... with the bridge's own number of the
// message (1, 2, 3, ... per document) and the page's id of the call (what its answer goes to).
// None for anything else, before anything of the message is built.
struct PageMessageHead {
    std::string seq;
    std::string id;
    bool operator==(const PageMessageHead&) const = default;
};
std::optional<PageMessageHead> page_message_head(std::string_view head, std::string_view token);
// What the host holds once it read a page message of this text: the text and, at most, the values
// built from it. One pass over the text, nothing built.
std::size_t page_message_cost(std::string_view text);

// A drop the window's own drop script reported: a JSON object carrying the window's token and
// the positive integer "id" of the attachment it came through. None for anything else; never
// throws.
std::optional<long long> read_drop_message(std::string_view text, std::string_view token);

// The WebKitGTK toolkit of the process (never destroyed). `start_thread` starts its page threads.
WebToolkit& gtk_web_toolkit(ThreadStarter start_thread);

// ---- In-memory fakes
class FakeWebWindow : public WebWindow {
public:
    explicit FakeWebWindow(WebWindowSpec spec) : spec(std::move(spec)) {}
    WebWindowSpec spec;
    std::vector<std::pair<std::string, nlohmann::json>> page_calls;  // host-to-page
    std::vector<std::string> scripts;                                  // run_script, in order
    std::vector<std::pair<std::string, nlohmann::json>> answers;
    std::vector<std::string> failed;
    std::optional<Rect> area = Rect{0, 0, 1920, 1080};
    Rect current;
    std::pair<int, int> min_size{0, 0};
    bool destroyed = false;
    std::vector<std::string> notices;  // show_notice, in order
    std::vector<NoticeKind> notice_kinds;
    int reloads = 0;                   // reload_page
    // Plays a page call through the process's dispatch table, synchronously.
    void page_call(nlohmann::json name, nlohmann::json params, std::string call_id = "1");

    void call_page(std::string function, nlohmann::json args) override;
    void run_script(std::string script) override;
    // The page's elements (attach_drop answers whether the selector is one of them); answered at once.
    std::vector<std::string> elements{"#content", "#dialog"};
    void attach_drop(std::string selector, DropHandler drop, std::function<void(bool)> attached) override;
    // The selectors attached so far, in order, once each.
    std::vector<std::string> attached_drops();
    // A drag reaches the window with these paths and records (the toolkit's list of the drag).
    void drag(std::vector<std::string> paths, nlohmann::json records);
    // A drop onto `selector`, played synchronously; false when nothing is attached there (the
    // drag's list then stays).
    bool drop(const std::string& selector);
    // A copy of what run_script received so far (other threads may add to it).
    std::vector<std::string> scripts_run();
    std::optional<Rect> work_area() override { return area; }
    Rect bounds() override { return current; }
    void set_bounds(const Rect& r) override { current = r; }
    void set_min_size(int w, int h) override { min_size = {w, h}; }
    void destroy() override { destroyed = true; }
    // The tool-window state: shown, activatable, and what activate() and scale() answer.
    bool shown = false;
    bool activatable = false;
    bool activates = false;
    double window_scale = 1.0;
    void show_inactive() override { shown = true; }
    void hide() override { shown = false; }
    bool visible() override { return shown && !destroyed; }
    void set_activatable(bool a) override { activatable = a; }
    bool activate() override {
        activatable = true;
        return activates;
    }
    double scale() override { return window_scale; }
    void show_notice(const std::string& text, NoticeKind kind = NoticeKind::busy) override {
        notices.push_back(text);
        notice_kinds.push_back(kind);
    }
    bool reload_page() override {
        ++reloads;
        return !destroyed;
    }
    std::vector<std::function<void()>> pings;  // ping_page's callbacks, unanswered until a test runs one
    int process_ends = 0;                     // end_page_process
    void ping_page(std::function<void()> answered) override { pings.push_back(std::move(answered)); }
    void end_page_process() override { ++process_ends; }
    void answer(const std::string& id, const nlohmann::json& envelope) override;
    void answer_failed(const std::string& id) override;
    std::vector<std::string> exposed_functions() override { return {}; }
    const HostObject* host() override { return spec.host.get(); }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, DropHandler>> drops_;
    std::vector<std::string> drag_paths_;
    nlohmann::json drag_records_ = nlohmann::json::array();
};

// Records windows and boxes; `run` returns at once, `post` runs at once.
class FakeWebToolkit : public WebToolkit {
public:
    std::string init_code;  // what init() answers
    std::optional<Rect> screen = Rect{0, 0, 1920, 1080};
    std::vector<FakeWebWindow*> windows;  // owned by the caller
    std::vector<std::string> box_texts;
    std::vector<BoxButton> box_answers;  // answered in order; `cancel` when none is left
    int runs = 0, quits = 0;
    FakeNewWindowHooks hooks;

    // Runs `work` at once; counts the waits and calls `pumped` (may be empty) before each.
    int pumped_waits = 0;
    std::function<void()> pumped;
    void wait_pumping(const std::function<void()>& work) override {
        ++pumped_waits;
        if (pumped) pumped();
        work();
    }
    std::string init() override { return init_code; }
    std::optional<Rect> screen_frame() override { return screen; }
    std::unique_ptr<WebWindow> create(WebWindowSpec spec) override;
    void run() override { ++runs; }
    void quit() override { ++quits; }
    void post(std::function<void()> fn) override { fn(); }
    // post_after's delays and functions, in order; a test runs them.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        timers.emplace_back(delay, std::move(fn));
    }
    BoxButton ask_try_cancel_continue(const std::string& caption, const std::string& text) override;
    NewWindowHooks& new_window_hooks() override { return hooks; }
};

}  // namespace tarnwick::platform
