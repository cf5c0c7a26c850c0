// The management window over the real WebKitGTK toolkit with a few test operations of its own, for
// the WebDriver tests and the benchmarks. It is started by WebKitWebDriver (argument --automation)
// or directly (then without automation).
//
// Environment:
//   TARNWICK_TEST_OPENED   file that gets one line per address handed to the system's handler
//   TARNWICK_TEST_REFUSED  file that gets one line per navigation the window refused: its address
//   TARNWICK_TEST_CLOSE_WAIT_MS  how long a close waits for the page's background steps (default 0)
//   TARNWICK_TEST_MENU     file that gets one line per right-click menu: its labels joined by "|"
//   TARNWICK_TEST_STATE    file that gets a line "auth_status" each time a page asks for the
//                          account state (the shell's first call, once per document) and a line
//                          "state_shown" each time the shell got that answer
//   TARNWICK_TEST_BENCH    file that gets the CLOCK_MONOTONIC nanoseconds of the page's first call;
//                          the window then closes by itself, unless TARNWICK_TEST_BENCH_STAY is "1"
//
// Operations: echo(params...) answers its params; calls() answers how many echo calls ran;
// bad_text() answers bytes that are not UTF-8; leave(text) calls the page function leaveApp(text); open(url) opens through the address policy.
// hold([ms]) answers only after the next release() (as an upload or a file dialog holds its call),
// or after ms milliseconds when given;
// held() answers how many hold calls wait now; peak_rss_kb() the process's peak resident memory;
// gui_gap_ms() the longest the GUI thread went without turning its loop (between ticks of a 10 ms
// timer) since the previous gui_gap_ms(), in milliseconds.
// transition(ms) holds the account transition lock for ms milliseconds (as a sign-in does);
// in_transition() answers whether one holds it now; create() is a transition that counts how
// often it acted, created() answers that count.
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/main_window.h"
#include "app/page_api.h"
#include "app/page_assembly.h"
#include "app/page_guard.h"
#include "app/page_host.h"
#include "app/url_policy.h"
#include "foundation/threads.h"
#include "platform/default_handler.h"
#include "platform/web_window.h"

using namespace tarnwick;
using base::json::Json;

namespace {

std::string env_or(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Writes each address it is asked to open to a file instead of opening it.
class FileHandler : public platform::DefaultHandler {
public:
    explicit FileHandler(std::string path) : path_(std::move(path)) {}
    bool open_web(const std::string& url) override { return record("web " + url); }
    bool open_file(const std::string& path) override { return record("file " + path); }

private:
    bool record(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (path_.empty()) return true;
        std::ofstream(path_, std::ios::app) << line << "\n";
        return true;
    }
    std::mutex mutex_;
    std::string path_;
};

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = argc > 1 && std::string(argv[1]) == "--automation";
    auto* handler = new FileHandler(env_or("TARNWICK_TEST_OPENED"));  // the toolkit's threads use it
    platform::WebToolkit& toolkit = platform::gtk_web_toolkit(foundation::start_thread);
    app::page_guard::install_dispatch_guard(platform::bridge_dispatch_table());
    app::url_policy::install_new_window_policy(toolkit.new_window_hooks(), *handler);

    auto host = std::make_shared<app::PageHost>();
    static std::atomic<int> echo_calls{0};
    static std::atomic<platform::WebWindow*> window{nullptr};
    const std::string bench_file = env_or("TARNWICK_TEST_BENCH");
    const bool stay = env_or("TARNWICK_TEST_BENCH_STAY") == "1";
    host->install("echo", [](const Json& params) {
        ++echo_calls;
        return Json(app::page_api::success(params));
    });
    // Text that is not UTF-8 (as a server could send): the answer still reaches the page.
    host->install("bad_text", [](const Json&) { return Json(app::page_api::success(std::string("a\xC3"))); });
    host->install("calls", [](const Json&) { return Json(app::page_api::success(echo_calls.load())); });
    struct Holds {
        std::mutex mutex;
        std::condition_variable released;
        int held = 0;
        long long round = 0;
    };
    static auto* holds = new Holds;  // page threads use it; never destroyed
    host->install("hold", [](const Json& params) {
        std::unique_lock lock(holds->mutex);
        const long long round = holds->round;
        holds->held += 1;
        auto released = [round] { return holds->round != round; };
        if (params.is_array() && !params.empty() && params[0].is_number_integer())
            holds->released.wait_for(lock, std::chrono::milliseconds(params[0].get<long long>()), released);
        else
            holds->released.wait(lock, released);
        holds->held -= 1;
        return Json(app::page_api::success(true));
    });
    host->install("held", [](const Json&) {
        std::lock_guard lock(holds->mutex);
        return Json(app::page_api::success(holds->held));
    });
    // The peak resident memory of this process (VmHWM), in KiB.
    host->install("peak_rss_kb", [](const Json&) {
        std::ifstream in("/proc/self/status");
        std::string line;
        long long kb = -1;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) kb = std::stoll(line.substr(6));
        return Json(app::page_api::success(kb));
    });
    // The GUI thread's longest time between two turns of a 10 ms timer (a stall shows as its length
    // plus the period).
    static std::atomic<long long> gui_gap_ns{0};
    host->install("gui_gap_ms", [](const Json&) {
        return Json(app::page_api::success(static_cast<double>(gui_gap_ns.exchange(0)) / 1e6));
    });
    static std::atomic<int> creates{0};
    static std::atomic<bool> in_transition{false};
    host->install("transition", [](const Json& params) {
        const long long ms = params.is_array() && !params.empty() && params[0].is_number_integer() ? params[0].get<long long>() : 0;
        return Json(app::page_api::wrap("transition", [ms] {
            in_transition = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            in_transition = false;
            return Json(true);
        }, {.auth_transition = true}));
    });
    host->install("in_transition", [](const Json&) { return Json(app::page_api::success(in_transition.load())); });
    host->install("create", [](const Json&) {
        return Json(app::page_api::wrap("create", [] { return Json(++creates); }, {.auth_transition = true}));
    });
    host->install("created", [](const Json&) { return Json(app::page_api::success(creates.load())); });
    host->install("release", [](const Json&) {
        {
            std::lock_guard lock(holds->mutex);
            holds->round += 1;
        }
        holds->released.notify_all();
        return Json(app::page_api::success(true));
    });
    host->install("leave", [](const Json& params) {
        if (auto* w = window.load()) w->call_page("leaveApp", params);
        return Json(app::page_api::success(true));
    });
    host->install("open", [handler](const Json& params) {
        auto r = app::url_policy::open_url(params.is_array() && !params.empty() ? params[0] : Json(), "open_url",
                                           *handler);
        return Json(app::page_api::success(r.opened));
    });
    // The shell's first call: the moment the page is interactive.
    static const std::string state_file = env_or("TARNWICK_TEST_STATE");
    static auto* state_mutex = new std::mutex;  // page threads use it; never destroyed
    auto note_state = [](const char* line) {
        if (state_file.empty()) return;
        std::lock_guard lock(*state_mutex);
        std::ofstream(state_file, std::ios::app) << line << "\n";
    };
    host->install("state_shown", [note_state](const Json&) {
        note_state("state_shown");
        return Json(app::page_api::success(true));
    });
    host->install("auth_status", [bench_file, stay, &toolkit, note_state](const Json&) {
        note_state("auth_status");
        if (!bench_file.empty()) {
            static std::once_flag once;
            std::call_once(once, [&] {
                long long now = monotonic_ns();
                std::ofstream(bench_file + ".tmp") << now << "\n";
                std::filesystem::rename(bench_file + ".tmp", bench_file);  // readers see the whole line
                if (stay) return;
                toolkit.post([] {
                    if (auto* w = window.load()) w->destroy();
                });
                toolkit.quit();
            });
        }
        return Json(app::page_api::success(Json{{"state", "signed_out"}, {"authenticated", false}}));
    });

    app::main_window::RunDeps deps;
    deps.toolkit = &toolkit;
    deps.host = host;
    app::page_assembly::Page page = app::page_assembly::load_page(TARNWICK_SHELL_UI);
    deps.html = std::move(page.html);
    deps.script_nonce = std::move(page.script_nonce);
    deps.stop_keeper = [] { return true; };
    deps.saves.save_close = [](double, const std::optional<std::string>&) { return Json{{"state", "COMPLETED"}}; };
    deps.saves.guard_allows = [] { return false; };
    deps.saves.resume_saves = [] {};
    deps.open_elsewhere = [handler, refused = env_or("TARNWICK_TEST_REFUSED")](const std::string& uri) {
        if (!refused.empty()) std::ofstream(refused, std::ios::app) << uri << "\n";
        app::url_policy::open_url(uri, "new_window", *handler);
    };
    deps.automation = automation;
    if (const std::string wait = env_or("TARNWICK_TEST_CLOSE_WAIT_MS"); !wait.empty()) {
        deps.before_close = [ms = std::stoi(wait)] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    }
    deps.context_menu = [menu_file = env_or("TARNWICK_TEST_MENU")](const std::vector<std::string>& labels) {
        if (menu_file.empty()) return;
        std::string line;
        for (const auto& label : labels) line += (line.empty() ? "" : "|") + label;
        std::ofstream(menu_file, std::ios::app) << line << "\n";
    };
    deps.created = [&toolkit](platform::WebWindow& w) {
        window = &w;
        struct Tick {
            platform::WebToolkit& toolkit;
            long long last = monotonic_ns();
            void operator()() {
                const long long now = monotonic_ns();
                long long seen = gui_gap_ns.load();
                while (now - last > seen && !gui_gap_ns.compare_exchange_weak(seen, now - last)) {
                }
                last = now;
                toolkit.post_after(std::chrono::milliseconds(10), [this] { (*this)(); });
            }
        };
        static Tick* tick = new Tick{toolkit};  // the loop's timers use it; never destroyed
        toolkit.post_after(std::chrono::milliseconds(10), [] { (*tick)(); });
    };
    try {
        app::main_window::run_ui(std::move(deps));
    } catch (const std::exception& e) {
        return 1;
    }
    window = nullptr;
    return 0;
}
