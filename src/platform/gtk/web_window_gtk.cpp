// GTK 3 windows holding a WebKitGTK 4.1 web view with our own bridge. The page text is loaded inline
// under a fixed base address; a user script in the top frame defines `window.tarnwickHost`, whose
// calls go as text to the bridge, a script of the top frame in a script world of its own, the only
// one that holds the message handler: the engine makes a value of whatever a script posts on the
// GUI thread before the handler hears of it, so what no script of the page can post costs that
// thread nothing, and the bridge posts only texts of a bounded length, and only so many at once.
// Each call runs on a thread of its own and is answered by a script evaluated later on the GUI
// thread. The main frame never leaves the page, and only calls from the top frame of the page we
// loaded are answered. Dropped files: the engine hands a page no
// File objects for a drag from another application (only a text/uri-list it will not let the page
// read), so the window keeps the current drag's paths from that list with each file's name and
// size as the drag brought them, and a drop script in a script world of its own says when a real
// drop landed on an attached element.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <fmt/format.h>

#include "platform/gtk/gtk_text.h"
#include "platform/gtk/web_input_method.h"
#include "platform/web_window.h"

namespace tarnwick::platform {
namespace {

// Runs `fn` on the GUI thread from the main loop, never at once.
void post_to_gui(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkRequest : public NewWindowRequest {
public:
    explicit GtkRequest(std::optional<std::string> uri) : uri_(std::move(uri)) {}
    void set_handled() override { handled = true; }
    std::optional<std::string> uri() override { return uri_; }
    bool handled = false;

private:
    std::optional<std::string> uri_;
};

// The renderer counts as loaded once the first web view exists.
class GtkNewWindowHooks : public NewWindowHooks {
public:
    bool renderer_loaded() override {
        std::lock_guard lock(mutex_);
        return loaded_;
    }
    void replace_handler(NewWindowHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void after_renderer_loads(std::function<void()> then) override {
        std::unique_lock lock(mutex_);
        if (!loaded_) {
            pending_.push_back(std::move(then));
            return;
        }
        lock.unlock();
        then();
    }
    void mark_loaded() {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mutex_);
            if (loaded_) return;
            loaded_ = true;
            run.swap(pending_);
        }
        for (auto& fn : run) fn();
    }
    // Plays a request through the handler in place; without one the web view is still refused.
    void request(std::optional<std::string> uri) {
        NewWindowHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        GtkRequest req(std::move(uri));
        if (handler) handler(req);
    }

private:
    std::mutex mutex_;
    bool loaded_ = false;
    NewWindowHandler handler_;
    std::vector<std::function<void()>> pending_;
};

// JSON as a JavaScript expression: ASCII only (no raw U+2028 or "</script>" can matter), and bytes
// that are not UTF-8 replaced rather than failing the answer.
std::string js_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The event by which the page's script hands a call's text to the bridge.
constexpr const char* CALL_EVENT = "tarnwick-call";
// The script world of the bridge, which alone holds the message handler.
constexpr const char* BRIDGE_WORLD = "tarnwick-bridge";

std::string shim_script(const std::string& token, const nlohmann::json& busy) {
    // Top frame only, at document start, before the page's own scripts run: the object is frozen
    // and not writable, what it uses is captured first, and every call's text carries the token
    // that only this script and the bridge know. `busy` answers a call the bridge cannot take now.
    return fmt::format(R"JS((function () {{
  "use strict";
  const token = "{0}";
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const busy = {3};
  const pending = new Map();
  let next = 0;
  function call(name, params, timeoutMs) {{
    return new Promise(function (resolve, reject) {{
      // The token and the id lead every text, in this order.
      next += 1;
      const id = String(next);
      const message = {{ token: token, id: id, name: name, params: params === undefined ? [] : params }};
      // How long the caller waits: the host never lets the call act later than that.
      if (typeof timeoutMs === "number" && isFinite(timeoutMs) && timeoutMs >= 1) message.timeout_ms = Math.ceil(timeoutMs);
      let text;
      try {{
        text = JSON.stringify(message);
      }} catch (e) {{
        reject(new Error("REQUEST_FAILED"));
        return;
      }}
      // Longer than the host reads: it would never be answered.
      if (text.length > {2}) {{
        reject(new Error("REQUEST_FAILED"));
        return;
      }}
      pending.set(id, {{ resolve: resolve, reject: reject }});
      // The bridge takes the text (the event is cancelled) or has too much on its way already.
      if (!dispatch.call(window, new Custom("{4}", {{ detail: text, cancelable: true }}))) return;
      pending.delete(id);
      if (busy === null) reject(new Error("REQUEST_FAILED")); else resolve(parse(busy));
    }});
  }}
  function settle(id, ok, value) {{
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error("REQUEST_FAILED"));
  }}
  Object.defineProperty(window, "{1}", {{ value: Object.freeze({{ call: call }}), writable: false, configurable: false }});
  Object.defineProperty(window, "__tarnwickSettle_{0}", {{ value: settle, writable: false, configurable: false }});
}})();)JS",
                       token, PAGE_API_OBJECT, PAGE_MESSAGE_MAX_BYTES,
                       busy.is_null() ? std::string("null") : js_json(js_json(busy)), CALL_EVENT);
}

std::string bridge_script(const std::string& token) {
    // Top frame only, at document start, in the bridge world: the one script that posts to the
    // host. It takes only a text of the page's script (the token at its start, no longer in UTF-8
    // than the host reads), numbers what it posts, and holds back once as many messages or units
    // as the window reads at once are on their way (each is on its way until the host's reply,
    // which the host gives once it has read it).
    return fmt::format(R"JS((function () {{
  "use strict";
  const handler = window.webkit.messageHandlers.tarnwick;
  const start = '{{"token":"{0}",';
  const encoder = new TextEncoder();
  let room = null;  // where a long text is measured in UTF-8, made on first need
  const fits = function (text) {{
    if (text.length > {2}) return false;
    if (text.length * 3 <= {2}) return true;
    if (room === null) room = new Uint8Array({2});
    return encoder.encodeInto(text, room).read === text.length;
  }};
  let seq = 0, count = 0, units = 0;
  window.addEventListener("{1}", function (e) {{
    const text = e.detail;
    if (typeof text !== "string" || !text.startsWith(start + '"id":"') || !fits(text)) return;
    if (count >= {3} || units + text.length > {4}) return;
    const number = seq + 1;
    let reply;
    try {{
      reply = handler.postMessage(start + '"seq":"' + number + '",' + text.slice(start.length));
    }} catch (err) {{
      return;
    }}
    seq = number;
    count += 1;
    units += text.length;
    const size = text.length;
    const read = function () {{ count -= 1; units -= size; }};
    Promise.resolve(reply).then(read, read);
    e.preventDefault();
  }}, true);
}})();)JS",
                       token, CALL_EVENT, PAGE_MESSAGE_MAX_BYTES, PAGE_MESSAGES_IN_TRANSIT, PAGE_UNITS_IN_TRANSIT);
}

// The script world of the drop scripts: the page's own scripts cannot reach its objects or its
// message handler, so they can neither report a drop nor stop one from being reported but by
// stopping the event itself.
constexpr const char* DROP_WORLD = "tarnwick-drop";
constexpr const char* DROP_HANDLER = "tarnwickDrop";

// How far above the window's bottom edge a passing notice stands (pixels).
constexpr int NOTICE_LOW_MARGIN = 40;

// Attaches the drop handler to the element `selector` in the drop world: answers the attachment id
// the element reports under (an element attached before keeps its first), 0 when there is none.
// Only events of the engine itself count (isTrusted), and only drags that may carry files (the
// engine shows another application's files as a uri-list); their default (the page navigating to
// the file) is cancelled on dragenter, dragover and drop. A drop that passes through two attached
// elements is reported once.
std::string drop_attach_script(const std::string& token, const std::string& selector_json, long long id) {
    return fmt::format(R"JS((function (selector, id) {{
  "use strict";
  const state = window.__tarnwickDrops || (window.__tarnwickDrops = {{ ids: new WeakMap(), seen: new WeakSet() }});
  let target = null;
  try {{ target = document.querySelector(selector); }} catch (e) {{ return 0; }}
  if (!target) return 0;
  if (state.ids.has(target)) return state.ids.get(target);
  state.ids.set(target, id);
  const handler = window.webkit.messageHandlers.{2};
  const token = "{0}";
  const mayCarryFiles = (e) => {{
    const types = e.dataTransfer ? Array.from(e.dataTransfer.types || []) : [];
    return types.indexOf("Files") >= 0 || types.indexOf("text/uri-list") >= 0;
  }};
  const take = (e) => {{
    if (!e.isTrusted || !mayCarryFiles(e)) return false;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    return true;
  }};
  target.addEventListener("dragenter", take);
  target.addEventListener("dragover", take);
  target.addEventListener("drop", (e) => {{
    if (!take(e) || state.seen.has(e)) return;
    state.seen.add(e);
    handler.postMessage(JSON.stringify({{ token: token, id: id }}));
  }});
  return id;
}})({1}, {3});)JS",
                       token, selector_json, DROP_HANDLER, id);
}

// The files of a text/uri-list, in order: file URIs only, as the engine reads the list, each with
// its name and its size now (null when it cannot be read). A file URI of another host keeps its
// place with an empty path, which no check passes.
struct DraggedFiles {
    std::vector<std::string> paths;
    nlohmann::json records = nlohmann::json::array();
};
DraggedFiles dragged_files(GtkSelectionData* data) {
    DraggedFiles out;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return out;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        if (path == nullptr) continue;
        const bool here = host == nullptr || host[0] == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
                          g_strcmp0(host, g_get_host_name()) == 0;
        gchar* name = g_path_get_basename(path);
        GStatBuf st;
        nlohmann::json size = nullptr;
        if (here && g_stat(path, &st) == 0) size = static_cast<long long>(st.st_size);
        out.paths.emplace_back(here ? path : "");
        out.records.push_back({{"name", name}, {"size", size}});
        g_free(name);
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return out;
}

class GtkWebToolkit;


// The window itself; shared with page threads and queued GUI work, which may outlive the handle.
class GtkWebWindowCore : public WebWindow, public std::enable_shared_from_this<GtkWebWindowCore> {
public:
    GtkWebWindowCore(GtkWebToolkit& toolkit, ThreadStarter starter, WebWindowSpec spec)
        : toolkit_(toolkit), spec_(std::move(spec)), calls_(std::move(starter), system_clock(), spec_.page_calls) {
        gchar* uuid = g_uuid_string_random();
        token_ = uuid;
        g_free(uuid);
        for (char& c : token_)
            if (c == '-') c = '_';
    }
    void build(WebKitWebContext* context);

    void call_page(std::string function, nlohmann::json args) override {
        if (!args.is_array()) args = nlohmann::json::array({args});
        std::string script = "(function(){var f=window[" + js_json(function) +
                             "];if(typeof f===\"function\")f.apply(null," + js_json(args) + ");})();";
        evaluate_later(std::move(script));
    }
    void run_script(std::string script) override { evaluate_later(std::move(script)); }
    void attach_drop(std::string selector, DropHandler drop, std::function<void(bool)> attached) override {
        std::weak_ptr<GtkWebWindowCore> weak = weak_from_this();
        post_to_gui([weak, selector = std::move(selector), drop = std::move(drop), attached = std::move(attached)]() mutable {
            auto self = weak.lock();
            if (!self || self->view_ == nullptr) {
                if (attached) attached(false);
                return;
            }
            self->start_attach(selector, std::move(drop), std::move(attached));
        });
    }
    std::optional<Rect> work_area() override {
        if (window_ == nullptr) return std::nullopt;
        GdkWindow* gw = gtk_widget_get_window(window_);
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        GdkMonitor* monitor = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw)
                                            : gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_workarea(monitor, &r);
        return Rect{r.x, r.y, r.width, r.height};
    }
    Rect bounds() override {
        Rect r;
        if (window_ == nullptr) return r;
        gtk_window_get_position(GTK_WINDOW(window_), &r.x, &r.y);
        gtk_window_get_size(GTK_WINDOW(window_), &r.width, &r.height);
        return r;
    }
    void set_bounds(const Rect& r) override {
        if (window_ == nullptr) return;
        gtk_window_move(GTK_WINDOW(window_), r.x, r.y);
        gtk_window_resize(GTK_WINDOW(window_), r.width, r.height);
    }
    void set_min_size(int width, int height) override {
        if (window_ != nullptr) gtk_widget_set_size_request(window_, width, height);
    }
    void destroy() override {
        if (window_ == nullptr) return;
        if (dark_timer_ != 0) g_source_remove(dark_timer_);
        dark_timer_ = 0;
        GtkWidget* w = window_;
        window_ = nullptr;
        view_ = nullptr;
        notice_ = notice_label_ = notice_spinner_ = nullptr;
        forget_drag();
        drops_.clear();
        gtk_widget_destroy(w);
    }
    void answer(const std::string& call_id, const nlohmann::json& envelope) override {
        settle(call_id, true, js_json(envelope));
    }
    void answer_failed(const std::string& call_id) override { settle(call_id, false, "null"); }
    // GUI thread: the toolkit's dark variant set when the answer changed; a failing answer skips.
    void follow_dark_parts() {
        bool dark = false;
        try {
            dark = spec_.dark_parts();
        } catch (...) {
            return;
        }
        if (dark_ == dark) return;
        dark_ = dark;
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
    std::vector<std::string> exposed_functions() override { return {}; }
    const HostObject* host() override { return spec_.host.get(); }
    void show_inactive() override {
        if (window_ == nullptr) return;
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_widget_show(window_);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    }
    void hide() override {
        if (window_ != nullptr) gtk_widget_hide(window_);
    }
    bool visible() override { return window_ != nullptr && gtk_widget_get_visible(window_); }
    void set_activatable(bool activatable) override {
        if (window_ != nullptr) gtk_window_set_accept_focus(GTK_WINDOW(window_), activatable ? TRUE : FALSE);
    }
    bool activate() override {
        if (window_ == nullptr) return false;
        gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
        gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
        if (view_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view_));
        return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
    }
    double scale() override {
        if (window_ == nullptr) return 1.0;
        int factor = gtk_widget_get_scale_factor(window_);
        return factor > 0 ? factor : 1.0;
    }

    void show_notice(const std::string& text, NoticeKind kind = NoticeKind::busy) override {
        if (notice_ == nullptr) return;
        const unsigned long shown = ++notice_number_;
        gtk_label_set_text(GTK_LABEL(notice_label_), text.c_str());
        PangoAttrList* words = gtk_text::whole_words(text);
        gtk_label_set_attributes(GTK_LABEL(notice_label_), words);
        pango_attr_list_unref(words);
        if (text.empty()) {
            gtk_spinner_stop(GTK_SPINNER(notice_spinner_));
            gtk_widget_hide(notice_);
            return;
        }
        // A passing message lies over a page the user goes on with: low in the window, clear of
        // the fields a screen starts with (the sign-in form, the library's search). The others
        // stand for the page (a close, a page given up): in the middle.
        const bool low = kind == NoticeKind::passing;
        gtk_widget_set_valign(notice_, low ? GTK_ALIGN_END : GTK_ALIGN_CENTER);
        gtk_widget_set_margin_bottom(notice_, low ? NOTICE_LOW_MARGIN : 0);
        if (kind == NoticeKind::busy) {
            gtk_spinner_start(GTK_SPINNER(notice_spinner_));
            gtk_widget_show(notice_spinner_);
        } else {
            gtk_spinner_stop(GTK_SPINNER(notice_spinner_));
            gtk_widget_hide(notice_spinner_);
        }
        gtk_widget_show(notice_label_);
        gtk_widget_show(notice_);
        if (kind != NoticeKind::passing) return;
        // Taken away later unless another notice came meanwhile.
        using Later = std::pair<std::weak_ptr<GtkWebWindowCore>, unsigned long>;
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, NOTICE_PASSING_MS,
            [](gpointer data) -> gboolean {
                auto* later = static_cast<Later*>(data);
                if (auto self = later->first.lock(); self && self->notice_number_ == later->second) self->show_notice("");
                return G_SOURCE_REMOVE;
            },
            new Later(weak_from_this(), shown), [](gpointer data) { delete static_cast<Later*>(data); });
    }
    bool reload_page() override {
        if (view_ == nullptr) return false;
        // The engine starts a fresh web process for the load; the reload rule lets this one through.
        recovering_ = true;
        gtk_widget_show(GTK_WIDGET(view_));
        webkit_web_view_load_html(view_, spec_.html.c_str(), std::string(PAGE_BASE_URI).c_str());
        return true;
    }

    void ping_page(std::function<void()> answered) override {
        if (view_ == nullptr) return;
        // The engine answers a script's value only once the web process ran it.
        using Ping = std::pair<std::weak_ptr<GtkWebWindowCore>, std::function<void()>>;
        webkit_web_view_evaluate_javascript(
            view_, "0", 1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                    g_object_unref(value);
                if (ping->first.lock() && ping->second) ping->second();
            },
            new Ping(weak_from_this(), std::move(answered)));
    }
    void end_page_process() override {
        if (view_ != nullptr) webkit_web_view_terminate_web_process(view_);
    }

    WebKitWebView* view() const { return view_; }
    bool automated() const { return spec_.automation; }

private:
    // A call's id as the host sees it: the document it came from, then the page's own id, so an
    // answer reaches only the document that asked (a reloaded page numbers from 1 again).
    std::string host_call_id(const std::string& page_id) const { return fmt::format("{}:{}", document_, page_id); }
    void settle(const std::string& call_id, bool ok, std::string value_json) {
        const auto colon = call_id.find(':');
        if (colon == std::string::npos) return;
        unsigned long document = 0;
        try {
            document = std::stoul(call_id.substr(0, colon));
        } catch (...) {
            return;
        }
        evaluate_later(fmt::format("window[\"__tarnwickSettle_{}\"]({},{},{});", token_,
                                   js_json(call_id.substr(colon + 1)), ok ? "true" : "false", value_json),
                       document);
    }
    // `document`: only while that document is shown (0: whatever is shown then).
    void evaluate_later(std::string script, unsigned long document = 0) {
        std::weak_ptr<GtkWebWindowCore> weak = weak_from_this();
        post_to_gui([weak, script = std::move(script), document] {
            auto self = weak.lock();
            if (!self || self->view_ == nullptr) return;
            if (document != 0 && document != self->document_) return;
            webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    // The address of the page we loaded: its base, with whatever query and fragment a script of
    // the page gave it (history.pushState changes the address, not the document; the engine lets
    // it change nothing else of this one).
    static bool page_address(std::string_view uri) { return uri.substr(0, uri.find_first_of("?#")) == PAGE_BASE_URI; }
    // A place inside the document shown now: its address up to the fragment, which the engine
    // jumps to without loading anything. (The same fragment after another query is a load.)
    bool place_in_shown_page(std::string_view uri) const {
        const auto hash = uri.find('#');
        const char* raw = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
        if (hash == std::string_view::npos || raw == nullptr || !page_address(raw)) return false;
        const std::string_view shown(raw);
        return uri.substr(0, hash) == shown.substr(0, shown.find('#'));
    }

    // The value a script of the page we loaded posted in the main frame (the engine's, not a copy);
    // none for anything else.
    JSCValue* page_message(JSCValue* value);
    struct Reading;
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // Copies the next slice of the message; once all is in, hands it to the call's own thread.
    void read_slices(std::shared_ptr<Reading> reading);
    // A call refused for what is in flight: the window's busy answer. Any thread.
    void refuse(const std::string& call_id) {
        if (spec_.busy_answer.is_null())
            answer_failed(call_id);
        else
            answer(call_id, spec_.busy_answer);
    }
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void start_attach(const std::string& selector, DropHandler drop, std::function<void(bool)> attached);
    void on_drop_message(WebKitJavascriptResult* result);
    gboolean on_context_menu(WebKitContextMenu* menu);
    // The engine asks for each of the drag's types when a drag reaches the view; only the uri-list
    // names files. The first data of another drag ends what an earlier one left.
    void on_drag_data(GdkDragContext* context, GtkSelectionData* data) {
        if (context != drag_) {
            forget_drag();
            drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
        }
        if (gtk_selection_data_get_target(data) == gdk_atom_intern_static_string("text/uri-list"))
            dragged_ = dragged_files(data);
    }
    void forget_drag() {
        if (drag_ != nullptr) g_object_unref(drag_);
        drag_ = nullptr;
        dragged_ = {};
    }
    void request_close() {
        bool allow = spec_.events.close_requested ? spec_.events.close_requested() : true;
        if (allow) destroy();
    }

    GtkWebToolkit& toolkit_;
    WebWindowSpec spec_;
    PageCallRunner calls_;
    PageCallIds call_ids_;  // GUI thread; numbered afresh by each document's bridge script
    std::string token_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The window's own notice over the page (show_notice), hidden while empty.
    GtkWidget* notice_ = nullptr;
    GtkWidget* notice_label_ = nullptr;
    GtkWidget* notice_spinner_ = nullptr;
    bool was_iconified_ = false;
    guint dark_timer_ = 0;
    std::optional<bool> dark_;  // the variant last set (process-wide toolkit setting)
    // GUI thread: the inline page's own load has been let through; the base address loads no more.
    bool page_committed_ = false;
    // GUI thread: a reload after the web process ended is under way; its load of the base address passes.
    bool recovering_ = false;
    // GUI thread: the documents committed so far (the current one's number).
    unsigned long document_ = 0;
    unsigned long notice_number_ = 0;
    // GUI thread only: the drop handlers by attachment id, and the current drag with its files.
    std::map<long long, DropHandler> drops_;
    long long next_drop_ = 0;
    GdkDragContext* drag_ = nullptr;
    DraggedFiles dragged_;
};

// What the caller owns: the window's core stays alive for work still queued or running.
class GtkWebWindowHandle : public WebWindow {
public:
    explicit GtkWebWindowHandle(std::shared_ptr<GtkWebWindowCore> core) : core_(std::move(core)) {}
    ~GtkWebWindowHandle() override {
        auto core = core_;
        post_to_gui([core] { core->destroy(); });
    }
    void call_page(std::string f, nlohmann::json a) override { core_->call_page(std::move(f), std::move(a)); }
    void run_script(std::string s) override { core_->run_script(std::move(s)); }
    void attach_drop(std::string selector, DropHandler drop, std::function<void(bool)> attached) override {
        core_->attach_drop(std::move(selector), std::move(drop), std::move(attached));
    }
    std::optional<Rect> work_area() override { return core_->work_area(); }
    Rect bounds() override { return core_->bounds(); }
    void set_bounds(const Rect& r) override { core_->set_bounds(r); }
    void set_min_size(int w, int h) override { core_->set_min_size(w, h); }
    void destroy() override { core_->destroy(); }
    void answer(const std::string& id, const nlohmann::json& e) override { core_->answer(id, e); }
    void answer_failed(const std::string& id) override { core_->answer_failed(id); }
    std::vector<std::string> exposed_functions() override { return core_->exposed_functions(); }
    const HostObject* host() override { return core_->host(); }
    void show_inactive() override { core_->show_inactive(); }
    void hide() override { core_->hide(); }
    bool visible() override { return core_->visible(); }
    void set_activatable(bool a) override { core_->set_activatable(a); }
    bool activate() override { return core_->activate(); }
    double scale() override { return core_->scale(); }
    void show_notice(const std::string& text, NoticeKind kind = NoticeKind::busy) override {
        core_->show_notice(text, kind);
    }
    bool reload_page() override { return core_->reload_page(); }
    void ping_page(std::function<void()> answered) override { core_->ping_page(std::move(answered)); }
    void end_page_process() override { core_->end_page_process(); }

private:
    std::shared_ptr<GtkWebWindowCore> core_;
};

class GtkWebToolkit : public WebToolkit {
public:
    explicit GtkWebToolkit(ThreadStarter starter) : starter_(std::move(starter)) {}

    std::string init() override {
        if (ready_) return {};
        if (!gtk_init_check(nullptr, nullptr)) return std::string(WEB_RUNTIME_MISSING);
        if (webkit_get_major_version() < 2 || (webkit_get_major_version() == 2 && webkit_get_minor_version() < 40))
            return std::string(WEB_RUNTIME_MISSING);
        ready_ = true;
        return {};
    }
    std::optional<Rect> screen_frame() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display != nullptr ? gdk_display_get_monitor(display, 0) : nullptr;
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        if (r.width <= 0 || r.height <= 0) return std::nullopt;
        return Rect{r.x, r.y, r.width, r.height};
    }
    std::unique_ptr<WebWindow> create(WebWindowSpec spec) override {
        WebKitWebContext* ctx = context(spec.automation);
        auto core = std::make_shared<GtkWebWindowCore>(*this, starter_, std::move(spec));
        core->build(ctx);
        if (core->automated()) automated_ = core;
        hooks_.mark_loaded();
        return std::make_unique<GtkWebWindowHandle>(core);
    }
    void run() override { gtk_main(); }
    void quit() override {
        post_to_gui([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }
    void post(std::function<void()> fn) override { post_to_gui(std::move(fn)); }
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto* heap = new std::function<void()>(std::move(fn));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    BoxButton ask_try_cancel_continue(const std::string& caption, const std::string& text) override {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                                "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
        gtk_dialog_add_buttons(GTK_DIALOG(box), "다시 시도", 1, "취소", 2, "계속", 3, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
        // Esc and the window's close button both end in GTK_RESPONSE_DELETE_EVENT.
        int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        switch (response) {
            case 1: return BoxButton::try_again;
            case 2:
            case GTK_RESPONSE_DELETE_EVENT: return BoxButton::cancel;
            case 3: return BoxButton::continue_;
            default: return BoxButton::other;
        }
    }
    NewWindowHooks& new_window_hooks() override { return hooks_; }
    void wait_pumping(const std::function<void()>& work) override {
        struct Shared {
            std::atomic<bool> done{false};
            std::exception_ptr error;
        };
        auto shared = std::make_shared<Shared>();
        std::thread worker = starter_("ui-close-wait", [shared, &work] {
            try {
                work();
            } catch (...) {
                shared->error = std::current_exception();
            }
            shared->done = true;
            g_main_context_wakeup(nullptr);  // the loop below may sit in its poll
        });
        while (!shared->done) g_main_context_iteration(nullptr, TRUE);
        worker.join();
        if (shared->error) std::rethrow_exception(shared->error);
    }

    GtkNewWindowHooks& hooks() { return hooks_; }

private:
    // One private (ephemeral) context per process: nothing of the browsing data is kept.
    WebKitWebContext* context(bool automation) {
        if (context_ != nullptr) return context_;
        context_ = webkit_web_context_new_ephemeral();
        // The base address's scheme serves nothing: the page is inline, every load through it fails.
        webkit_web_context_register_uri_scheme(
            context_, "tarnwick-app",
            [](WebKitURISchemeRequest* request, gpointer) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            },
            nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_local(webkit_web_context_get_security_manager(context_),
                                                             "tarnwick-app");
        if (automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                                 auto* self = static_cast<GtkWebToolkit*>(data);
                                 WebKitApplicationInfo* info = webkit_application_info_new();
                                 webkit_application_info_set_name(info, "TARNWICK");
                                 webkit_automation_session_set_application_info(session, info);
                                 webkit_application_info_unref(info);
                                 g_signal_connect(session, "create-web-view",
                                                  G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                      auto* toolkit = static_cast<GtkWebToolkit*>(d);
                                                      auto core = toolkit->automated_.lock();
                                                      return core ? core->view() : nullptr;
                                                  }),
                                                  self);
                             }),
                             this);
        }
        return context_;
    }

    ThreadStarter starter_;
    bool ready_ = false;
    WebKitWebContext* context_ = nullptr;
    GtkNewWindowHooks hooks_;
    std::weak_ptr<GtkWebWindowCore> automated_;
};

void GtkWebWindowCore::build(WebKitWebContext* context) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge first, so that it listens before the page's script can hand it anything.
    std::string bridge = bridge_script(token_);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string shim = shim_script(token_, spec_.busy_answer);
    script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Replied to as soon as a message is read (the bridge's sign that it is on its way no more).
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarnwick", BRIDGE_WORLD);
    webkit_user_content_manager_register_script_message_handler_in_world(content, DROP_HANDLER, DROP_WORLD);

    WebKitSettings* settings = webkit_settings_new();
    // Software rendering: about 180 MB for the web process instead of about 265 MB.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, spec_.automation ? TRUE : FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    // The page's scripts run by their nonce, so a javascript: address (which the engine runs
    // without a navigation decision) runs in no frame; eval stays as it was.
    const std::string policy = spec_.script_nonce.empty()
                                   ? std::string()
                                   : fmt::format("script-src 'nonce-{}' 'unsafe-eval'", spec_.script_nonce);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         spec_.automation ? TRUE : FALSE, "default-content-security-policy",
                                         policy.empty() ? nullptr : policy.c_str(), nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // Typing in the page under every input module, XIM included (web_input_method.h).
    web_input_method::attach(view_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec_.bounds.width, spec_.bounds.height);
    if (spec_.min_width > 0 || spec_.min_height > 0)
        gtk_widget_set_size_request(window_, spec_.min_width, spec_.min_height);
    // The page under an overlay that holds the window's own notice (show_notice).
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    notice_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_name(notice_, "tarnwick-notice");
    gtk_widget_set_halign(notice_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(notice_, GTK_ALIGN_CENTER);
    notice_spinner_ = gtk_spinner_new();
    notice_label_ = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(notice_label_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(notice_label_), 40);
    gtk_box_pack_start(GTK_BOX(notice_), notice_spinner_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice_), notice_label_, FALSE, FALSE, 0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "#tarnwick-notice { background-color: rgba(24, 28, 36, 0.92); color: #ffffff;"
                                    " border-radius: 12px; padding: 18px 26px; font-size: 15px; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(notice_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_set_no_show_all(notice_, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);

    auto* self = this;
    g_signal_connect(content, "script-message-with-reply-received::tarnwick",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer d) -> gboolean {
                         // Replied to once read (undefined); at once when nothing of it is read.
                         static_cast<GtkWebWindowCore*>(d)->on_message(value, reply);
                         return TRUE;
                     }),
                     self);
    g_signal_connect(content, (std::string("script-message-received::") + DROP_HANDLER).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                         static_cast<GtkWebWindowCore*>(d)->on_drop_message(r);
                     }),
                     self);
    // After the web view's own handler, which goes on as it would without us.
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer d) { static_cast<GtkWebWindowCore*>(d)->on_drag_data(context, data); }),
                     self);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer d) -> gboolean {
                         return static_cast<GtkWebWindowCore*>(d)->on_decide_policy(decision, type);
                     }),
                     self);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer d) -> gboolean {
                         return static_cast<GtkWebWindowCore*>(d)->on_context_menu(menu);
                     }),
                     self);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer d) -> GtkWidget* {
                         auto* core = static_cast<GtkWebWindowCore*>(d);
                         WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                         const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
                         core->toolkit_.hooks().request(uri != nullptr ? std::optional<std::string>(uri) : std::nullopt);
                         return nullptr;  // never a second web view
                     }),
                     self);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                         auto* core = static_cast<GtkWebWindowCore*>(d);
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             core->call_ids_.reset();
                             ++core->document_;
                         }
                         if (event == WEBKIT_LOAD_FINISHED && core->spec_.events.loaded) core->spec_.events.loaded();
                     }),
                     self);
    // The web process that ran the page ended (killed, crashed, out of memory): the owner decides
    // what becomes of the window, whose page no longer answers.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer d) {
                         auto* core = static_cast<GtkWebWindowCore*>(d);
                         // What the view still shows is a picture of a page that is gone.
                         if (core->view_ != nullptr) gtk_widget_hide(GTK_WIDGET(core->view_));
                         if (!core->spec_.events.web_process_ended) return;
                         core->spec_.events.web_process_ended(
                             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WEB_PROCESS_OUT_OF_MEMORY
                             : reason == WEBKIT_WEB_PROCESS_CRASHED             ? WEB_PROCESS_CRASHED
                                                                                : WEB_PROCESS_ENDED);
                     }),
                     self);
    // The page's window.close() and the end of an automation session.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         static_cast<GtkWebWindowCore*>(d)->request_close();
                     }),
                     self);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         static_cast<GtkWebWindowCore*>(d)->request_close();
                         return TRUE;  // the close handler decides; the toolkit never closes on its own
                     }),
                     self);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* core = static_cast<GtkWebWindowCore*>(d);
                         if (core->spec_.events.shown) core->spec_.events.shown();
                         return FALSE;
                     }),
                     self);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer d) -> gboolean {
                         auto* core = static_cast<GtkWebWindowCore*>(d);
                         bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                         bool maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                         bool was = (e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) != 0;
                         if (was && !iconified && !maximized && core->spec_.events.restored) core->spec_.events.restored();
                         return FALSE;
                     }),
                     self);

    if (spec_.dark_parts) {
        // The drop-down list of a select is the toolkit's own window, outside the page's colours.
        follow_dark_parts();
        dark_timer_ = g_timeout_add(500, +[](gpointer d) -> gboolean {
            static_cast<GtkWebWindowCore*>(d)->follow_dark_parts();
            return G_SOURCE_CONTINUE;
        }, self);
    }
    if (!spec_.background.empty()) {
        GdkRGBA colour;
        if (gdk_rgba_parse(&colour, spec_.background.c_str())) webkit_web_view_set_background_color(view_, &colour);
    }
    webkit_web_view_load_html(view_, spec_.html.c_str(), std::string(PAGE_BASE_URI).c_str());
    if (spec_.tool_window) {
        // Frameless, above the others, out of the task bar; created hidden and moved where asked.
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_window_move(GTK_WINDOW(window_), spec_.bounds.x, spec_.bounds.y);
        gtk_widget_show(GTK_WIDGET(view_));
        gtk_widget_show(overlay);
        gtk_widget_realize(window_);
    } else {
        gtk_widget_show_all(window_);
    }
}

// A small function of ours in the engine's own context, made on first use (the context holds it);
// none when it cannot be made.
JSCValue* engine_function(JSCContext* context, const char* key, const char* source) {
    auto* fn = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), key));
    if (fn != nullptr) return fn;
    fn = jsc_context_evaluate(context, source, -1);
    if (fn == nullptr || !jsc_value_is_function(fn)) {
        if (fn != nullptr) g_object_unref(fn);
        jsc_context_clear_exception(context);
        return nullptr;
    }
    g_object_set_data_full(G_OBJECT(context), key, fn, g_object_unref);
    return fn;
}

// Calls `fn` with the string `value` and two integers; its answer, an array of a string and a
// number, as UTF-8 and the number. None for anything else.
std::optional<std::pair<std::string, double>> text_and_number(JSCValue* fn, JSCValue* value, int a, int b) {
    JSCValue* out = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_INT, a, G_TYPE_INT, b, G_TYPE_NONE);
    std::optional<std::pair<std::string, double>> found;
    if (out != nullptr && jsc_value_is_array(out)) {
        JSCValue* text = jsc_value_object_get_property_at_index(out, 0);
        JSCValue* number = jsc_value_object_get_property_at_index(out, 1);
        if (text != nullptr && number != nullptr && jsc_value_is_string(text) && jsc_value_is_number(number)) {
            gchar* utf8 = jsc_value_to_string(text);
            if (utf8 != nullptr) found.emplace(utf8, jsc_value_to_double(number));
            g_free(utf8);
        }
        if (text != nullptr) g_object_unref(text);
        if (number != nullptr) g_object_unref(number);
    }
    if (out != nullptr) g_object_unref(out);
    jsc_context_clear_exception(jsc_value_get_context(fn));
    return found;
}

// A string the page posted, as the engine holds it: its length in UTF-16 units and its first
// `head` characters, read by a small function in the engine's own context, so nothing of the rest
// is copied. None when the value is not a string.
struct MessageProbe {
    std::size_t units = 0;
    std::string head;
};
std::optional<MessageProbe> probe_message(JSCValue* value, std::size_t head) {
    if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* probe = context != nullptr ? engine_function(context, "tarnwick-message-probe",
                                                          "(function (s, n) { return [s.slice(0, n), s.length]; })")
                                         : nullptr;
    if (probe == nullptr) return std::nullopt;
    auto found = text_and_number(probe, value, static_cast<int>(head), 0);
    if (!found || found->second < 0) return std::nullopt;
    return MessageProbe{static_cast<std::size_t>(found->second), std::move(found->first)};
}

// The piece of a string the page posted from UTF-16 unit `from` on: at most `units` of them (at
// least 2), never ending between the two halves of a character, as UTF-8, and where the next piece
// begins. None when it cannot be read.
struct MessageSlice {
    std::string text;
    std::size_t next = 0;
};
std::optional<MessageSlice> slice_message(JSCValue* value, std::size_t from, std::size_t units) {
    JSCValue* slice = engine_function(jsc_value_get_context(value), "tarnwick-message-slice", R"JS((function (s, i, n) {
  let e = Math.min(s.length, i + n);
  if (e < s.length) { const c = s.charCodeAt(e - 1); if (c >= 0xD800 && c <= 0xDBFF) e -= 1; }
  return [s.slice(i, e), e];
}))JS");
    if (slice == nullptr) return std::nullopt;
    auto found = text_and_number(slice, value, static_cast<int>(from), static_cast<int>(units));
    if (!found || found->second <= static_cast<double>(from)) return std::nullopt;
    return MessageSlice{std::move(found->first), static_cast<std::size_t>(found->second)};
}

// How much of a page message is copied out of the engine in one turn of the GUI loop: a few
// milliseconds of the GUI thread, however long the message.
constexpr std::size_t PAGE_MESSAGE_SLICE = std::size_t{256} << 10;

// A message being copied out of the engine a slice each turn of the GUI loop. Its place among the
// calls in flight is held from its arrival; the page's bridge hears that it was read (the reply)
// once the copy ended, whatever became of it. GUI thread only.
struct GtkWebWindowCore::Reading {
    Reading(JSCValue* v, WebKitScriptMessageReply* r, PageCallRunner::Slot s)
        : value(JSC_VALUE(g_object_ref(v))), reply(webkit_script_message_reply_ref(r)), slot(std::move(s)) {}
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() {
        JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        webkit_script_message_reply_unref(reply);
        g_object_unref(value);
    }
    JSCValue* value;
    WebKitScriptMessageReply* reply;
    std::optional<PageCallRunner::Slot> slot;
    std::string id;       // the call's id as the host answers it
    std::string page_id;  // the page's own
    MonoTime arrived;
    std::size_t units = 0;
    std::size_t next = 0;  // the first unit not copied yet
    std::string text;
};

JSCValue* GtkWebWindowCore::page_message(JSCValue* value) {
    if (view_ == nullptr) return nullptr;
    // Only the page we loaded, in the main frame, is heard.
    const char* shown = webkit_web_view_get_uri(view_);
    if (shown == nullptr || !page_address(shown)) return nullptr;
    return value;
}

// On the GUI thread only what is needed to admit the call, from the engine's copy: its length, the
// token, the bridge's number and the call's id at its start, and a place among the calls in
// flight. Anything else, or a call past the limits, costs no copy of the message. The copy of an
// admitted message is the one step left here, a slice a turn; its cost, parsing and the call
// itself run on the call's own thread.
void GtkWebWindowCore::on_message(JSCValue* posted, WebKitScriptMessageReply* reply) {
    JSCValue* value = page_message(posted);
    auto probe = probe_message(value, PAGE_MESSAGE_HEAD);
    if (!probe || probe->units > PAGE_MESSAGE_MAX_BYTES) return;
    auto head = page_message_head(probe->head, token_);
    // What the bridge did not post in its order runs nothing; the first message of a number has its
    // answer coming.
    if (!head || !call_ids_.admit(head->seq)) return;
    const std::string id = host_call_id(head->id);
    auto slot = calls_.admit(probe->units);  // each unit takes at least a byte of the text
    if (!slot) {
        refuse(id);  // too much in flight: refused now, never queued
        return;
    }
    auto reading = std::make_shared<Reading>(value, reply, std::move(*slot));
    reading->id = id;
    reading->page_id = head->id;
    reading->arrived = system_clock().monotonic();
    reading->units = probe->units;
    reading->text.reserve(std::min(probe->units, PAGE_MESSAGE_MAX_BYTES));
    read_slices(std::move(reading));
}

void GtkWebWindowCore::read_slices(std::shared_ptr<Reading> reading) {
    auto piece = slice_message(reading->value, reading->next, PAGE_MESSAGE_SLICE);
    if (!piece) {
        answer_failed(reading->id);
        return;
    }
    reading->text += piece->text;
    reading->next = piece->next;
    // Longer than the host reads (the bridge never posts one): nothing more is copied.
    if (reading->text.size() > PAGE_MESSAGE_MAX_BYTES) {
        answer_failed(reading->id);
        return;
    }
    if (reading->next < reading->units) {
        std::weak_ptr<GtkWebWindowCore> weak = weak_from_this();
        post_to_gui([weak, reading = std::move(reading)]() mutable {
            if (auto self = weak.lock(); self && self->view_ != nullptr) self->read_slices(std::move(reading));
        });
        return;
    }
    auto text = std::make_shared<std::string>(std::move(reading->text));
    auto self = shared_from_this();
    bool started = calls_.run(std::move(*reading->slot), [self, text, id = reading->id, page_id = reading->page_id,
                                                          arrived = reading->arrived](PageCallRunner::Slot& held) {
        std::optional<PageCall> call;
        // What parsing would build, bounded before it is built.
        if (!held.grow(page_message_cost(*text))) {
            self->refuse(id);
            return;
        }
        call = read_page_message(*text, self->token_);
        std::string().swap(*text);
        if (!call || call->call_id != page_id) {
            self->answer_failed(id);
            return;
        }
        call->call_id = id;
        std::optional<MonoTime> deadline;
        if (call->patience) deadline = arrived + *call->patience;
        run_page_call(system_clock(), deadline, [&] { bridge_dispatch_table().get(0).fn(*self, *call); });
    });
    reading->slot.reset();
    if (!started) refuse(reading->id);
}

void GtkWebWindowCore::start_attach(const std::string& selector, DropHandler drop, std::function<void(bool)> attached) {
    const long long id = ++next_drop_;
    drops_[id] = std::move(drop);
    std::string script = drop_attach_script(token_, js_json(selector), id);
    struct Pending {
        std::weak_ptr<GtkWebWindowCore> window;
        long long id;
        std::function<void(bool)> attached;
    };
    auto* pending = new Pending{weak_from_this(), id, std::move(attached)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), DROP_WORLD, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            long long under = 0;
            if (value != nullptr) {
                if (jsc_value_is_number(value)) under = static_cast<long long>(jsc_value_to_double(value));
                g_object_unref(value);
            }
            // A missing element, or one attached before under its first id: this handler stays unused.
            if (auto self = pending->window.lock(); self && under != pending->id) self->drops_.erase(pending->id);
            try {
                if (pending->attached) pending->attached(under > 0);
            } catch (...) {
                // The owner's answer must not unwind through the toolkit.
            }
        },
        pending);
}

void GtkWebWindowCore::on_drop_message(WebKitJavascriptResult* result) {
    // A drop message is short: anything longer is not one, and is not copied.
    JSCValue* value = page_message(webkit_javascript_result_get_js_value(result));
    auto probe = probe_message(value, PAGE_MESSAGE_HEAD);
    auto attachment = probe && probe->units <= PAGE_MESSAGE_HEAD ? read_drop_message(probe->head, token_) : std::nullopt;
    if (!attachment) return;
    auto it = drops_.find(*attachment);
    if (it == drops_.end()) return;
    DropHandler handler = it->second;
    // This drop's files go to its handler only; none of them stays for a later drop.
    DraggedFiles files = std::move(dragged_);
    forget_drag();
    auto self = shared_from_this();
    try {
        if (handler) handler(*self, std::move(files.paths), std::move(files.records));
    } catch (...) {
        // The handler's failure must not unwind through the toolkit.
    }
}

MenuAction menu_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT: return MenuAction::cut;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return MenuAction::copy;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return MenuAction::paste;
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return MenuAction::select_all;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return MenuAction::inspect;
        default: return MenuAction::other;
    }
}
WebKitContextMenuAction stock_action(MenuAction action) {
    switch (action) {
        case MenuAction::cut: return WEBKIT_CONTEXT_MENU_ACTION_CUT;
        case MenuAction::copy: return WEBKIT_CONTEXT_MENU_ACTION_COPY;
        case MenuAction::paste: return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
        case MenuAction::select_all: return WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
        case MenuAction::inspect: return WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT;
        case MenuAction::other: break;
    }
    return WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
}
// Whether the engine's item could be used now (Cut without a selection cannot).
bool item_enabled(WebKitContextMenuItem* item) {
    GAction* action = webkit_context_menu_item_get_gaction(item);
    return action == nullptr || g_action_get_enabled(action) != FALSE;
}

// The engine's menu replaced by the page's own (page_menu): the kept items are made again with
// their Korean labels and keep whether they can be used now. Nothing kept: no menu opens.
gboolean GtkWebWindowCore::on_context_menu(WebKitContextMenu* menu) {
    std::vector<MenuAction> offered;
    std::map<MenuAction, bool> enabled;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        MenuAction action = menu_action(webkit_context_menu_item_get_stock_action(item));
        offered.push_back(action);
        enabled.emplace(action, item_enabled(item));
    }
    std::vector<MenuEntry> entries = page_menu(offered, spec_.automation);
    webkit_context_menu_remove_all(menu);
    std::vector<std::string> labels;
    for (const MenuEntry& entry : entries) {
        std::string label(entry.label);
        WebKitContextMenuItem* item =
            webkit_context_menu_item_new_from_stock_action_with_label(stock_action(entry.action), label.c_str());
        if (GAction* action = webkit_context_menu_item_get_gaction(item); action != nullptr && G_IS_SIMPLE_ACTION(action))
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled[entry.action] ? TRUE : FALSE);
        webkit_context_menu_append(menu, item);
        labels.push_back(std::move(label));
    }
    if (spec_.events.context_menu) {
        try {
            spec_.events.context_menu(labels);
        } catch (...) {
            // The owner's observer must not unwind through the toolkit.
        }
    }
    return entries.empty() ? TRUE : FALSE;
}

gboolean GtkWebWindowCore::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const char* raw = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    std::optional<std::string> uri = raw != nullptr ? std::optional<std::string>(raw) : std::nullopt;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        toolkit_.hooks().request(uri);
        return TRUE;
    }
    // A reload (F5, a script, a menu) of the inline page would ask the base address's scheme for
    // it, which serves nothing: the window would show an error page for good. Refused, and so is
    // any later load of the base address itself; places inside the page stay allowed.
    const bool reload = action != nullptr &&
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    if (recovering_ && uri && *uri == PAGE_BASE_URI && !reload) {
        recovering_ = false;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    const bool reload_of_page = uri && (reload || (*uri == PAGE_BASE_URI && page_committed_));
    if (reload_of_page && page_address(*uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A navigation: only the page itself may load, once, and a place inside it be reached. The
    // engine does not say which frame a navigation is for, so an empty page (about:blank,
    // about:srcdoc), a data: address or any other is refused in every frame: in the main frame it
    // would leave the window blank for good. A frame of the page starts empty without asking, and
    // our pages load no frames of their own.
    if (uri && (*uri == PAGE_BASE_URI || place_in_shown_page(*uri))) {
        if (*uri == PAGE_BASE_URI) page_committed_ = true;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (uri && spec_.events.navigation_refused) spec_.events.navigation_refused(*uri);
    return TRUE;
}

}  // namespace

WebToolkit& gtk_web_toolkit(ThreadStarter start_thread) {
    static auto* toolkit = new GtkWebToolkit(std::move(start_thread));  // page threads use it; never destroyed
    return *toolkit;
}

}  // namespace tarnwick::platform
