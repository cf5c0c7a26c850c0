#include "app/ai_helper_main.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ai_popup/ai_popup_web.h"
#include "ai_popup/helper_protocol.h"
#include "app/page_assembly.h"
#include "app/page_guard.h"
#include "app/page_host.h"
#include "app/url_policy.h"
#include "capture/ui_theme.h"
#include "foundation/threads.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/line_stdio.h"
#include "platform/type_name.h"
#include "platform/web_window.h"

namespace tarnwick::app {
namespace {

using ai_popup::web::HelperCore;
using base::json::Json;
using base::json::OrderedJson;
namespace protocol = ai_popup::helper_protocol;

constexpr std::chrono::seconds EXIT_GRACE{3};

// Events go out whole, one line at a time; a capture process that no longer reads ends the helper.
void emit(const OrderedJson& event) {
    static auto* mutex = new std::mutex;  // the command loop and the GUI thread emit; never destroyed
    std::string line = protocol::encode_line(event);
    std::lock_guard lock(*mutex);
    if (!platform::take_line_stdio().write(line)) platform::exit_process_now(0);
}

std::string type_name(std::exception_ptr e) {
    auto name = platform::exception_type_name(e);
    if (auto cut = name.rfind("::"); cut != std::string::npos) name = name.substr(cut + 2);
    return name;
}

// Looks at the shown page every WATCH_TICK (PageWatch's rule) on a timer of the GUI loop, which runs
// only while the window is shown: a show starts it, a hidden window stops it. GUI thread.
class PageWatcher {
public:
    explicit PageWatcher(platform::WebToolkit& toolkit) : toolkit_(toolkit), watch_(platform::system_clock()) {}
    void attach(platform::WebWindow* window) { window_ = window; }
    void on_stuck(std::function<void()> stuck) { stuck_ = std::move(stuck); }
    void start() {
        if (ticking_ || window_ == nullptr) return;
        ticking_ = true;
        toolkit_.post_after(ai_popup::web::WATCH_TICK, [this] { tick(); });
    }

private:
    void tick() {
        using Step = ai_popup::web::PageWatch::Step;
        const bool shown = window_->visible();
        switch (watch_.tick(shown)) {
            case Step::ping: window_->ping_page([this] { watch_.answered(); }); break;
            case Step::unresponsive:
                ticking_ = false;
                if (stuck_) stuck_();
                return;
            case Step::idle: break;
        }
        if (!shown) {
            ticking_ = false;
            return;
        }
        toolkit_.post_after(ai_popup::web::WATCH_TICK, [this] { tick(); });
    }

    platform::WebToolkit& toolkit_;
    ai_popup::web::PageWatch watch_;
    std::function<void()> stuck_;
    platform::WebWindow* window_ = nullptr;
    bool ticking_ = false;
};

// The helper window seen through the answer window's rules.
class WindowSurface : public ai_popup::web::HelperSurface {
public:
    explicit WindowSurface(PageWatcher& watcher) : watcher_(watcher) {}
    void attach(platform::WebWindow* window) {
        window_ = window;
        watcher_.attach(window);
    }
    std::optional<platform::Rect> work_area() override { return window_->work_area(); }
    platform::Rect bounds() override { return window_->bounds(); }
    void set_bounds(const platform::Rect& r) override { window_->set_bounds(r); }
    void show_inactive() override {
        window_->show_inactive();
        watcher_.start();
    }
    void hide() override { window_->hide(); }
    bool visible() override { return window_->visible(); }
    void set_activatable(bool a) override { window_->set_activatable(a); }
    bool activate() override { return window_->activate(); }
    void call_page(std::string_view function, const Json& argument) override {
        // The page's script interface lives under window.__ai; the bridge calls globals.
        std::string global = function == "show" ? "__aiShow" : function == "fill" ? "__aiFill" : "__aiFollowupResult";
        window_->call_page(global, Json::array({argument}));
    }

private:
    PageWatcher& watcher_;
    platform::WebWindow* window_ = nullptr;
};

// The helper's one window and what follows the theme in it once its page has loaded. Both are
// touched on the GUI thread only; the follower's own thread only runs scripts through the window.
struct HelperWindow {
    std::unique_ptr<platform::WebWindow> window;
    std::unique_ptr<capture::ui_theme::WebThemeFollower> theme;
};

// Ends the helper: a timer that ends the process regardless, then the theme follower and the window
// (and with it the toolkit's loop, after which the main routine ends the process).
void exit_helper(platform::WebToolkit& toolkit, std::shared_ptr<HelperWindow> helper) {
    foundation::start_detached("drive-ai-helper-exit", [] {
        std::this_thread::sleep_for(EXIT_GRACE);
        platform::exit_process_now(0);
    });
    toolkit.post([&toolkit, helper] {
        try {
            if (helper->theme) helper->theme->stop();
            if (helper->window) helper->window->destroy();
        } catch (...) {
            platform::exit_process_now(0);
        }
        toolkit.quit();
    });
}

void command_loop(platform::WebToolkit& toolkit, HelperCore& core, std::shared_ptr<HelperWindow> helper) {
    std::string line;
    auto& stdio = platform::take_line_stdio();
    while (stdio.read_line(line, protocol::MAX_LINE_BYTES)) {
        auto message = protocol::decode_line(line);
        if (!message) continue;
        if (message->value("cmd", Json()) == protocol::CMD_QUIT) break;
        toolkit.post([&core, message = std::move(*message)] {
            try {
                core.command(message);
            } catch (...) {
                const Json cmd = message.value("cmd", Json());
                emit(OrderedJson{{"ev", protocol::EV_ERROR},
                                 {"where", cmd.is_string() ? cmd : Json("")},
                                 {"error", type_name(std::current_exception())}});
            }
        });
    }
    try {
        std::string bye = protocol::encode_line(OrderedJson{{"ev", protocol::EV_BYE}});
        platform::take_line_stdio().write(bye);
    } catch (...) {
    }
    exit_helper(toolkit, helper);
}

Json param(const Json& params, std::size_t i) {
    return params.is_array() && params.size() > i ? params[i] : Json();
}

// The page's host operations: each runs on the GUI thread (the window is the toolkit's); the page
// gets {"ok": true} at once, the math script its text.
std::shared_ptr<PageHost> answer_host(platform::WebToolkit& toolkit, HelperCore& core) {
    auto host = std::make_shared<PageHost>();
    auto ok = [] { return Json{{"ok", true}}; };
    auto on_gui = [&toolkit](std::function<void()> fn) {
        toolkit.post([fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
        });
    };
    host->install("activate", [=, &core](const Json&) { on_gui([&core] { core.activate(); }); return ok(); });
    host->install("content_height", [=, &core](const Json& p) {
        on_gui([&core, h = param(p, 0)] { core.content_height(h); });
        return ok();
    });
    host->install("drag_start", [=, &core](const Json& p) {
        on_gui([&core, k = param(p, 0), d = param(p, 1)] { core.drag_start(k, d); });
        return ok();
    });
    host->install("drag_to", [=, &core](const Json& p) {
        on_gui([&core, x = param(p, 0), y = param(p, 1), s = param(p, 2)] { core.drag_to(x, y, s); });
        return ok();
    });
    host->install("drag_end", [=, &core](const Json& p) {
        on_gui([&core, x = param(p, 1), y = param(p, 2), s = param(p, 3)] { core.drag_end(x, y, s); });
        return ok();
    });
    host->install("request", [=, &core](const Json& p) {
        on_gui([&core, s = param(p, 0), k = param(p, 1), t = param(p, 2)] { core.request(s, k, t); });
        return ok();
    });
    host->install("closed", [=, &core](const Json& p) {
        on_gui([&core, s = param(p, 0)] { core.closed(s); });
        return ok();
    });
    host->install("drive_math_lib", [&core](const Json&) { return Json{{"ok", true}, {"data", core.math_lib()}}; });
    return host;
}

}  // namespace

std::filesystem::path ai_page_path() { return page_assembly::page_resource_dir() / "ui_ai" / "ai_popup_web.html"; }

int helper_main(platform::WebToolkit& toolkit) {
    platform::take_line_stdio();  // the protocol's streams, away from the toolkit and its children
    auto fatal = [](const std::string& reason) {
        emit(OrderedJson{{"ev", protocol::EV_FATAL}, {"reason", reason}});
        return 0;
    };
    try {
        if (auto failed = toolkit.init(); !failed.empty()) return fatal("start:" + failed);
        std::string html = platform::real_fs().read_file(ai_page_path());
        page_guard::install_dispatch_guard(platform::bridge_dispatch_table());
        url_policy::install_new_window_policy(toolkit.new_window_hooks());

        // Page threads, the command loop and the loop's timers use these; never destroyed.
        auto helper = std::make_shared<HelperWindow>();
        auto* watcher = new PageWatcher(toolkit);
        auto* surface = new WindowSurface(*watcher);
        auto* core = new HelperCore(*surface, emit, [] { return page_assembly::source(); });
        // A page whose web process lives but no longer answers shows a frozen answer and a dead ×
        // just as a dead one: it goes the same way, and its stuck process is ended with it.
        watcher->on_stuck([&toolkit, core, helper] {
            if (!core->web_process_ended(ai_popup::web::PAGE_UNRESPONSIVE)) return;
            if (helper->window) helper->window->end_page_process();
            exit_helper(toolkit, helper);
        });

        platform::WebWindowSpec spec;
        spec.title = std::string(ai_popup::web::WINDOW_TITLE);
        spec.bounds = {-32000, -32000, ai_popup::web::WIDTH, ai_popup::web::INITIAL_H};
        spec.min_width = ai_popup::web::MIN_W;
        spec.min_height = ai_popup::web::MIN_H_USER;
        spec.html = std::move(html);
        spec.host = answer_host(toolkit, *core);
        spec.tool_window = true;
        spec.background = std::string(ai_popup::web::BACKGROUND);
        bool* loaded_once = new bool(false);
        spec.events.loaded = [&toolkit, core, helper, loaded_once] {
            if (*loaded_once || !helper->window) return;
            *loaded_once = true;
            // The page follows the shared theme from now on, hidden or shown, until the helper ends.
            platform::WebWindow* page = helper->window.get();
            helper->theme = std::make_unique<capture::ui_theme::WebThemeFollower>(
                [page](const std::string& script) { page->run_script(script); });
            core->set_dpi(page->scale());
            page->set_activatable(false);
            emit(OrderedJson{{"ev", protocol::EV_READY}});
            foundation::start_detached("drive-ai-helper-cmd",
                                       [&toolkit, core, helper] { command_loop(toolkit, *core, helper); });
        };
        spec.events.close_requested = [] { return false; };  // the page's own close button hides it
        // A page whose web process ended shows the last answer frozen and hears neither × nor
        // Escape: the window goes at once, the capture side is told (it answers the question in
        // hand in its own window) and the helper ends, so that the next question gets a fresh one.
        spec.events.web_process_ended = [&toolkit, core, helper](std::string_view reason) {
            if (core->web_process_ended(reason)) exit_helper(toolkit, helper);
        };
        helper->window = toolkit.create(std::move(spec));
        surface->attach(helper->window.get());
        toolkit.run();
    } catch (...) {
        fatal("start:" + type_name(std::current_exception()));
    }
    platform::exit_process_now(0);
}

}  // namespace tarnwick::app
