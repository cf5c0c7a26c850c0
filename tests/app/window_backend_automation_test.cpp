// test-labels: process display backend keyring
// The program's own management window in its real web engine against the local backend: a
// development run (QZ_DEVELOPER_MODE "1", so the driver may automate it) signs up through the
// page's own form, shows the signed-in library, and its launcher starts the capture child of the
// new account; the main path through the library, trash, custom popups and sign-out. Screenshots of the library in the light and the dark theme go to TARNWICK_SHOT_DIR
// when it is set.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "app/detect_launcher.h"
#include "backend/http_client.h"
#include "foundation/digest.h"
#include "foundation/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/named_objects.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"
#include "support/ui_instance.h"
#include "support/webdriver.h"
#include "support/x_server.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string proc_text(long pid, const char* what) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long parent_of(long pid) {
    std::string stat = proc_text(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    long ppid = -1;
    std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid);
    return ppid;
}

// The command line's arguments, NUL-separated in /proc.
std::vector<std::string> arguments(long pid) {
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

bool has_argument(long pid, std::string_view arg) {
    auto args = arguments(pid);
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// One page call through the page's own bridge, answered as the host's envelope.
json host_call(WebDriver& driver, const std::string& name, const json& params = json::array()) {
    return driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.tarnwickHost.call(arguments[0], arguments[1]).then("
        "  (r) => done(typeof r === 'string' ? JSON.parse(r) : r), () => done(null));",
        json::array({name, params}));
}

void save_shot(WebDriver& driver, const char* name) {
    auto dir = platform::process_env().get("TARNWICK_SHOT_DIR");
    if (!dir || dir->empty()) return;
    std::ofstream(fs::path(*dir) / name, std::ios::binary) << driver.screenshot();
}

// Clicks the first shown, enabled element under `scope` matching `selector` whose text is `text`;
// waits for it to appear.
bool click_text(WebDriver& driver, const std::string& scope, const std::string& selector, const std::string& text,
                std::chrono::milliseconds timeout = 10s) {
    std::string script = "const root = document.querySelector(" + json(scope).dump() + ");"
                         "const b = root && [...root.querySelectorAll(" + json(selector).dump() + ")].find("
                         "(x) => x.textContent.trim() === " + json(text).dump() +
                         " && !x.disabled && x.offsetParent !== null);"
                         "if (b) b.click(); return String(!!b);";
    return driver.wait_for_script(script, "true", timeout);
}

// The program's window in a development run against the local backend, signed up through the
// page's sign-up form.
struct SignedUpWindow : ::testing::Test {
    std::optional<ExclusiveTurn> turn, ui_turn;
    std::optional<DevBackend> backend;
    std::optional<PrivateXServer> x;
    TempDir dir;
    foundation::RuntimePaths paths = foundation::resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", dir.path().string()}});
    std::unique_ptr<WebDriver> session;
    std::string email = "window-" + foundation::random_hex(4) + "@example.com";

    void SetUp() override {
        turn.emplace("capture-mutex");
        ui_turn.emplace("ui-mutex");
        if (platform::linux_named_objects().probe_mutex(app::CAPTURE_INSTANCE_MUTEX).state != platform::ProbeState::absent)
            GTEST_SKIP() << "another capture process of this user runs";
        backend.emplace();
        x.emplace("1280x900x24");
        ASSERT_FALSE(x->display().empty());
        ASSERT_TRUE(x->start_window_manager());
        WebDriverOptions options;
        options.binary = tarnwick_program().string();
        options.env = {{"DISPLAY", x->display()},
                       {"LOCALAPPDATA", dir.path().string()},
                       {"QZ_DEVELOPER_MODE", "1"},
                       {"QZ_PUBLIC_PROFILE", backend->profile_file().string()},
                       {std::string(backend::DEV_CONNECT_TO), backend->host() + ":443:127.0.0.1:" + std::to_string(backend->port())},
                       {std::string(backend::DEV_CA_FILE), backend->ca_file().string()},
                       {"LSAN_OPTIONS", window_role_leak_options(dir)}};
        options.session_timeout = 30s;
        options.script_ms = 40000;
        for (int attempt = 0; attempt < 3 && !session; ++attempt) {
            ASSERT_TRUE(wait_until_ui_instance_free());
            session = std::make_unique<WebDriver>(options);
            if (!session->start()) session.reset();
        }
        ASSERT_TRUE(session) << "no session";
        WebDriver& driver = *session;

        // No stored session: the restore ends on the sign-in form; its link opens the sign-up form.
        ASSERT_TRUE(driver.wait_for_script(
            "return String(!!document.querySelector('#auth-view input[type=password]'))", "true", 20s));
        ASSERT_TRUE(click_text(driver, "#auth-view", "button", "처음이신가요? 회원가입"));
        ASSERT_TRUE(driver.wait_for_script(
            "return String(document.querySelectorAll('#auth-view input[type=password]').length)", "2", 5s));
        driver.type(driver.find("#auth-view input[type=email]"), email);
        driver.type(driver.find("#auth-view input[type=text]"), "김하늘");
        driver.type(driver.find("#auth-view label:nth-of-type(3) input"), "correct-horse-1");
        driver.type(driver.find("#auth-view label:nth-of-type(4) input"), "correct-horse-1");
        driver.click(driver.find("#auth-view button[type=submit]"));

        // Signed in: the app frame replaces the sign-in view and shows the user's name.
        ASSERT_TRUE(driver.wait_for_script(
            "return String(document.getElementById('app-view').hidden === false && "
            "document.getElementById('auth-view').hidden === true)", "true", 40s))
            << driver.execute("return document.getElementById('auth-view').innerText").dump();
        EXPECT_TRUE(driver.wait_for_script(
            "return String(document.getElementById('app-view').innerText.includes('김하늘'))", "true", 10s));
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

    bool has_folder(const std::string& name) {
        json tree = host_call(driver(), "load_tree");
        for (const auto& f : tree["data"].value("folders", json::array()))
            if (f.value("name", "") == name) return true;
        return false;
    }
};

TEST_F(SignedUpWindow, ShowsTheLibraryAndStartsTheCaptureChild) {
    WebDriver& driver = this->driver();
    json tree = host_call(driver, "load_tree");
    EXPECT_EQ(tree.value("ok", false), true) << tree.dump();

    // The launcher started the capture child of this window: the status names a running, owned
    // worker, which is `tarnwick --capture` below the window process.
    long worker = capture_worker();
    ASSERT_GT(worker, 1);
    EXPECT_TRUE(has_argument(worker, "--capture"));
    bool below_window = false;
    for (long p = parent_of(worker); p > 1 && !below_window; p = parent_of(p))
        below_window = has_argument(p, "--automation") && !has_argument(p, "--capture");
    EXPECT_TRUE(below_window) << "the capture child is not the window's";
    // It booted on the signed-in account: ready, or a boot failure with its stage.
    json failed;
    ASSERT_TRUE(eventually([&] {
        auto f = logged_events(paths.logs, "capture_boot_failed");
        if (!f.empty()) failed = f.back();
        return !logged_events(paths.logs, "capture_ready").empty() || !f.empty();
    }, 40s));
    EXPECT_TRUE(failed.is_null()) << failed.dump();

    // The library screen in both themes, through the page's own theme switch.
    for (const char* mode : {"light", "dark"}) {
        json set = driver.execute_async("const done = arguments[arguments.length - 1];"
                                        "TW.theme.set(arguments[0]).then((r) => done(r));",
                                        json::array({mode}));
        EXPECT_EQ(set.value("ok", false), true) << set.dump();
        ASSERT_TRUE(driver.wait_for_script("return document.documentElement.dataset.theme || ''", mode, 5s));
        std::this_thread::sleep_for(300ms);  // the transition of the colours
        save_shot(driver, mode == std::string("light") ? "window-library-light.png" : "window-library-dark.png");
    }

    // Closing the window stops the capture child with it.
    EXPECT_TRUE(driver.end_session());
    session.reset();
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(worker), 0) != 0; }, 30s)) << "capture child left running";
}

// The main path through the page's own screens: a folder made, trashed and restored, a custom popup
// edited, and the sign-out that stops the capture child.
TEST_F(SignedUpWindow, FolderTrashRestorePopupEditAndSignOut) {
    WebDriver& driver = this->driver();
    long worker = capture_worker();
    ASSERT_GT(worker, 1);

    // A folder through the library's prompt.
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "새 폴더"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 5s));
    driver.type(driver.find(".dlg input.field"), "여행 영어");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "만들기"));
    ASSERT_TRUE(eventually([&] { return has_folder("여행 영어"); }, 10s));

    // Into the trash from its own view, after the confirmation.
    ASSERT_TRUE(click_text(driver, "#app-view", ".tree-item .tree-name", "여행 영어"));
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "휴지통으로"));
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "휴지통으로"));
    ASSERT_TRUE(eventually([&] { return !has_folder("여행 영어"); }, 10s));
    json trash = host_call(driver, "list_trash");
    ASSERT_EQ(trash.value("ok", false), true) << trash.dump();
    ASSERT_EQ(trash["data"]["folders"].size(), 1u) << trash.dump();

    // Back from the trash screen.
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "휴지통"));
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "되돌리기", 15s));
    ASSERT_TRUE(eventually([&] { return has_folder("여행 영어"); }, 10s));

    // A custom popup renamed in its editor. The capture child seeds a new account's popups while it
    // boots, so the list is opened once they exist.
    ASSERT_TRUE(eventually([&] {
        json list = host_call(driver, "list_assistants");
        return list.value("ok", false) && !list.value("data", json::array()).empty();
    }, 60s)) << host_call(driver, "list_assistants").dump();
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "커스텀 팝업"));
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "편집", 20s));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 10s));
    std::string name_field = driver.find(".dlg input.field");
    driver.clear(name_field);
    driver.type(name_field, "내 뜻풀이");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "저장"));
    ASSERT_TRUE(eventually([&] {
        json list = host_call(driver, "list_assistants");
        for (const auto& a : list.value("data", json::array()))
            if (a.value("name", "") == "내 뜻풀이") return true;
        return false;
    }, 15s)) << host_call(driver, "list_assistants").dump();
    EXPECT_TRUE(driver.wait_for_script("return String(document.getElementById('app-view').innerText.includes('내 뜻풀이'))",
                                       "true", 10s));

    // Sign-out: back on the sign-in form, the capture child stopped, the session gone.
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "로그아웃"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.getElementById('auth-view').hidden === false && "
                                       "document.getElementById('app-view').hidden === true)", "true", 30s));
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(worker), 0) != 0; }, 30s)) << "capture child left running";
    json tree = host_call(driver, "load_tree");
    EXPECT_EQ(tree.value("msg", ""), "AUTH_ADMISSION_CLOSED") << tree.dump();
}

}  // namespace
}  // namespace tarnwick::testing
