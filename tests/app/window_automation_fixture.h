#pragma once
// The program's own management window in its real web engine against the local backend, for the
// real-window tests: a development run (QZ_DEVELOPER_MODE "1", so the driver may automate it) on a
// private display, as it loads or signed up through the page's own sign-up form, with the helpers
// those tests share (page calls through the page's bridge, clicks by text, the capture child's process).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/detect_launcher.h"
#include "backend/http_client.h"
#include "foundation/digest.h"
#include "foundation/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/named_objects.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/https_client.h"
#include "support/log_reader.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "support/ui_instance.h"
#include "support/webdriver.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace tarnwick::testing::window_automation {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline std::string proc_text(long pid, const char* what) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline long parent_of(long pid) {
    std::string stat = proc_text(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    long ppid = -1;
    std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid);
    return ppid;
}

// The command line's arguments, NUL-separated in /proc.
inline std::vector<std::string> arguments(long pid) {
    std::vector<std::string> out;
    std::string text = proc_text(pid, "cmdline"), cur;
    for (char c : text) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

inline bool has_argument(long pid, std::string_view arg) {
    auto args = arguments(pid);
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// One page call through the page's own bridge, answered as the host's envelope.
inline json host_call(WebDriver& driver, const std::string& name, const json& params = json::array()) {
    return driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.tarnwickHost.call(arguments[0], arguments[1]).then("
        "  (r) => done(typeof r === 'string' ? JSON.parse(r) : r), () => done(null));",
        json::array({name, params}));
}

inline void save_shot(WebDriver& driver, const char* name) {
    auto dir = platform::process_env().get("TARNWICK_SHOT_DIR");
    if (!dir || dir->empty()) return;
    std::ofstream(fs::path(*dir) / name, std::ios::binary) << driver.screenshot();
}

// Clicks the first shown, enabled element under `scope` matching `selector` whose text is `text`;
// waits for it to appear.
inline bool click_text(WebDriver& driver, const std::string& scope, const std::string& selector, const std::string& text,
                std::chrono::milliseconds timeout = 10s) {
    std::string script = "const root = document.querySelector(" + json(scope).dump() + ");"
                         "const b = root && [...root.querySelectorAll(" + json(selector).dump() + ")].find("
                         "(x) => x.textContent.trim() === " + json(text).dump() +
                         " && !x.disabled && x.offsetParent !== null);"
                         "if (b) b.click(); return String(!!b);";
    return driver.wait_for_script(script, "true", timeout);
}

// Clicks the first shown, enabled element matching `selector`; waits for it to appear.
inline bool click_css(WebDriver& driver, const std::string& selector, std::chrono::milliseconds timeout = 10s) {
    std::string script = "const b = [...document.querySelectorAll(" + json(selector).dump() + ")].find("
                         "(x) => !x.disabled && x.offsetParent !== null);"
                         "if (b) b.click(); return String(!!b);";
    return driver.wait_for_script(script, "true", timeout);
}

// The visible text of the page's element `selector` ("" when there is none).
inline std::string page_text(WebDriver& driver, const std::string& selector) {
    json t = driver.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';",
                            json::array({selector}));
    return t.is_string() ? t.get<std::string>() : std::string();
}

// The page in `mode` ("light" or "dark") through its own theme switch, then a screenshot named
// window-<screen>-<mode>.png into TARNWICK_SHOT_DIR when that is set.
inline void shoot_in_theme(WebDriver& driver, const std::string& screen, const std::string& mode) {
    json set = driver.execute_async("const done = arguments[arguments.length - 1];"
                                    "TW.theme.set(arguments[0]).then((r) => done(r));",
                                    json::array({mode}));
    EXPECT_EQ(set.value("ok", false), true) << set.dump();
    ASSERT_TRUE(driver.wait_for_script("return document.documentElement.dataset.theme || ''", mode, 5s));
    std::this_thread::sleep_for(300ms);  // the transition of the colours
    save_shot(driver, ("window-" + screen + "-" + mode + ".png").c_str());
}

// The program's window in a development run against the local backend, started with `extra`
// added to its environment; the page is left as it loads. Started `attached`, the test starts the
// program itself with its web inspector on a loopback port and each session attaches to it, so
// that a new session reaches the same window after its page's web process ended (which ends the
// session it had).
struct DevelopmentWindow : ::testing::Test {
    std::optional<ExclusiveTurn> turn, ui_turn;
    std::optional<DevBackend> backend;
    std::optional<PrivateXServer> x;
    TempDir dir;
    foundation::RuntimePaths paths = foundation::resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", dir.path().string()}});
    bool attached = false;
    std::optional<ChildProcess> program;  // attached: the program the test started
    std::string inspector;                // attached: its inspector's address
    std::unique_ptr<WebDriver> session;

    // Runs once the display and its window manager are up, before the program starts (a desktop's
    // input-method daemon); call through ASSERT_NO_FATAL_FAILURE.
    std::function<void()> before_program;

    // Call through ASSERT_NO_FATAL_FAILURE; a skip or a failure leaves `session` empty.
    void start_window(const std::map<std::string, std::string>& extra = {}) {
        turn.emplace("capture-mutex");
        ui_turn.emplace("ui-mutex");
        if (platform::linux_named_objects().probe_mutex(app::CAPTURE_INSTANCE_MUTEX).state != platform::ProbeState::absent)
            GTEST_SKIP() << "another capture process of this user runs";
        backend.emplace();
        x.emplace("1280x900x24");
        ASSERT_FALSE(x->display().empty());
        ASSERT_TRUE(x->start_window_manager());
        if (before_program) {
            ASSERT_NO_FATAL_FAILURE(before_program());
        }
        WebDriverOptions options;
        options.binary = tarnwick_program().string();
        options.env = {{"DISPLAY", x->display()},
                       {"LOCALAPPDATA", dir.path().string()},
                       {"QZ_DEVELOPER_MODE", "1"},
                       {"QZ_PUBLIC_PROFILE", backend->profile_file().string()},
                       {std::string(backend::DEV_CONNECT_TO), backend->host() + ":443:127.0.0.1:" + std::to_string(backend->port())},
                       {std::string(backend::DEV_CA_FILE), backend->ca_file().string()},
                       {"LSAN_OPTIONS", window_role_leak_options(dir)}};
        for (const auto& [k, v] : extra) options.env[k] = v;
        options.session_timeout = 30s;
        options.script_ms = 40000;
        started_with = options;
        ASSERT_NO_FATAL_FAILURE(open_session());
    }

    // The program started again as start_window started it, on the same backend, display and
    // user-local folder: the window closes (its session ends) and a new one opens. Attached, the
    // window is closed as its user closes it, and the program must end with 0.
    void restart_window() {
        ASSERT_TRUE(session);
        if (attached) {
            ASSERT_NO_FATAL_FAILURE(close_attached());
        } else {
            EXPECT_TRUE(session->end_session());
            session.reset();
        }
        ASSERT_NO_FATAL_FAILURE(open_session());
    }

    // Attached: the window closed through the window manager; the program ends with 0.
    void close_attached() {
        ASSERT_TRUE(program);
        XProbe probe(x->display());
        const std::uint64_t window = probe.find_window("TARNWICK");
        ASSERT_NE(window, 0u);
        probe.send_delete(window);
        const long pid = program->pid();
        ASSERT_TRUE(eventually([&] { return !process_runs(pid); }, 60s)) << "the program did not end after its close";
        EXPECT_EQ(program->wait(), 0);
        program.reset();
        session.reset();  // its program is gone: nothing is left to close
    }

    // Attached: a new session on the running program, its page as it is now. The session before
    // must have ended (the end of a live one closes the window).
    void attach() {
        ASSERT_TRUE(program && process_runs(program->pid())) << "the program ended";
        session.reset();
        WebDriverOptions options = started_with;
        options.target = inspector;
        // The program opens its inspector once its window is up.
        bool attached_now = eventually([&] {
            auto next = std::make_unique<WebDriver>(options);
            if (!next->start()) return false;
            session = std::move(next);
            return true;
        }, 60s);
        ASSERT_TRUE(attached_now) << "no session on the running program";
    }

    WebDriverOptions started_with;
    void open_session() {
        if (attached) {
            ASSERT_TRUE(wait_until_ui_instance_free());
            inspector = "127.0.0.1:" + std::to_string(free_loopback_port());
            auto env = started_with.env;
            env["WEBKIT_INSPECTOR_SERVER"] = inspector;
            program.emplace(started_with.binary, started_with.args, env);
            ASSERT_NO_FATAL_FAILURE(attach());
            return;
        }
        for (int attempt = 0; attempt < 3 && !session; ++attempt) {
            ASSERT_TRUE(wait_until_ui_instance_free());
            session = std::make_unique<WebDriver>(started_with);
            if (!session->start()) session.reset();
        }
        ASSERT_TRUE(session) << "no session";
    }

    // True once the app frame has replaced the sign-in view.
    bool shows_app(std::chrono::milliseconds timeout) {
        return session->wait_for_script(
            "return String(document.getElementById('app-view').hidden === false && "
            "document.getElementById('auth-view').hidden === true)", "true", timeout);
    }

    WebDriver& driver() { return *session; }

    // The capture child's worker once the launcher reports it running and owned.
    long capture_worker() {
        json status;
        bool running = eventually([&] {
            status = host_call(driver(), "detect_status");
            return status.value("ok", false) && status["data"].value("running", false) && status["data"]["pid"].is_number();
        }, 30s);
        EXPECT_TRUE(running) << status.dump();
        if (!running) return -1;
        EXPECT_TRUE(status["data"].value("owned", false)) << status.dump();
        return status["data"]["pid"].get<long>();
    }

    // Waits until `count` boots of capture children ended (ready or failed); true when none failed.
    bool capture_booted(std::size_t count = 1) {
        bool ended = eventually([&] {
            return logged_events(paths.logs, "capture_ready").size() + logged_events(paths.logs, "capture_boot_failed").size() >=
                   count;
        }, 60s);
        auto failed = logged_events(paths.logs, "capture_boot_failed");
        EXPECT_TRUE(failed.empty()) << failed.back().dump();
        return ended && failed.empty();
    }

    bool has_folder(const std::string& name) {
        json tree = host_call(driver(), "load_tree");
        for (const auto& f : tree["data"].value("folders", json::array()))
            if (f.value("name", "") == name) return true;
        return false;
    }

    // Attached: the program ends with the test, closed as its user closes it when it still runs.
    void TearDown() override {
        if (attached && program && process_runs(program->pid())) close_attached();
    }
};

// The program's window in a development run against the local backend, signed up through the
// page's sign-up form.
struct SignedUpWindow : DevelopmentWindow {
    std::string email = "window-" + foundation::random_hex(4) + "@example.com";

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_window());
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(sign_up());
    }

    // Words of the signed-up account in a source of its own ("Running - Wikipedia"), written
    // straight to the backend; the source's id (empty after a failure).
    std::string add_words(const std::vector<std::array<std::string, 3>>& words) {
        auto http = backend->client();
        HttpResult in = http->request("POST", "/auth/v1/token?grant_type=password",
                                      json{{"email", email}, {"password", "correct-horse-1"}}.dump(),
                                      {"apikey: " + backend->anon_key()});
        EXPECT_EQ(in.status, 200) << in.body;
        if (in.status != 200) return {};
        const std::string token = in.json()["access_token"], user = in.json()["user"]["id"];
        auto headers = backend->user_headers(token);
        headers.push_back("Content-Type: application/json");
        headers.push_back("Prefer: return=representation");
        HttpResult source = http->request("POST", "/rest/v1/sources",
                                          json{{"user_id", user}, {"title", "Running - Wikipedia"}}.dump(), headers);
        EXPECT_EQ(source.status, 201) << source.body;
        if (source.status != 201) return {};
        const std::string source_id = source.json()[0]["source_id"];
        for (const auto& [lemma, korean, phonetic] : words) {
            HttpResult word = http->request(
                "POST", "/rest/v1/words",
                json{{"user_id", user}, {"source_id", source_id}, {"lemma", lemma}, {"korean", korean}, {"phonetic", phonetic}}
                    .dump(),
                headers);
            EXPECT_EQ(word.status, 201) << word.body;
        }
        return source_id;
    }

    // The driver makes its key events up inside the window from key values, and GTK's XIM module
    // reads each key again from its key code and modifiers, so a shifted character the driver sent
    // without Shift ("@") comes out unshifted: where a test's input module may be XIM, the form is
    // filled by script (the value and the field's input event).
    bool fill_by_script = false;
    void fill(const std::string& selector, const std::string& text) {
        if (!fill_by_script) {
            session->type(session->find(selector), text);
            return;
        }
        session->execute("const f = document.querySelector(arguments[0]); f.value = arguments[1];"
                         "f.dispatchEvent(new Event('input', {bubbles: true}));",
                         json::array({selector, text}));
    }

    // Through the page's own forms: from the sign-in form to the sign-up form, signed up.
    void sign_up() {
        WebDriver& driver = *session;

        // No stored session: the restore ends on the sign-in form; its link opens the sign-up form.
        ASSERT_TRUE(driver.wait_for_script(
            "return String(!!document.querySelector('#auth-view input[type=password]'))", "true", 20s));
        ASSERT_TRUE(click_text(driver, "#auth-view", "button", "처음이신가요? 회원가입"));
        ASSERT_TRUE(driver.wait_for_script(
            "return String(document.querySelectorAll('#auth-view input[type=password]').length)", "2", 5s));
        fill("#auth-view input[type=email]", email);
        fill("#auth-view input[type=text]", "김하늘");
        fill("#auth-view label:nth-of-type(3) input", "correct-horse-1");
        fill("#auth-view label:nth-of-type(4) input", "correct-horse-1");
        driver.click(driver.find("#auth-view button[type=submit]"));

        // Signed in: the app frame replaces the sign-in view and shows the user's name.
        ASSERT_TRUE(shows_app(40s)) << driver.execute("return document.getElementById('auth-view').innerText").dump();
        EXPECT_TRUE(driver.wait_for_script(
            "return String(document.getElementById('app-view').innerText.includes('김하늘'))", "true", 10s));
    }
};

}  // namespace tarnwick::testing::window_automation
