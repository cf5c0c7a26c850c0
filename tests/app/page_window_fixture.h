#pragma once
// One management window process of the page operations' tests over the local backend: its session
// runtime, page API and host, with a scripted capture supervisor, named events in a private folder
// (shared with second processes) and a credential store in a file. `open_window` after
// `close_window` is a restart of the window process.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "app/page_account.h"
#include "app/page_detect.h"
#include "app/page_library.h"
#include "backend/embed_client.h"
#include "backend/reload_signal.h"
#include "backend/server_gate.h"
#include "backend/supa_library.h"
#include "fake_capture_supervisor.h"
#include "platform/named_objects.h"
#include "support/backend_account.h"
#include "support/backend_session.h"
#include "support/devbackend_fixture.h"
#include "support/temp_dir.h"

namespace tarnwick::app::fakes {

namespace fs = std::filesystem;
using base::json::Json;
namespace testing = tarnwick::testing;
constexpr const char* PASSWORD = "correct-horse-1";
// The session id of the named objects' `Local\\` names (a second process is given it too).
constexpr std::uint32_t OBJECTS_SESSION = 43;

// One management window process: its sessions, its page API and its host.
struct Window {
    std::unique_ptr<backend::SessionRuntime> sessions;
    std::shared_ptr<PageApi> api;
    PageHost host;
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> page_calls;
    std::vector<std::string> page_scripts;

    // The page sends its positional arguments as one JSON list.
    Json call(const std::string& name, std::vector<Json> params = {}) {
        auto fn = host.member(name);
        if (!fn) throw std::runtime_error("no such operation");
        return (*fn)(Json(std::move(params)));
    }
    std::vector<std::pair<std::string, Json>> calls() {
        std::lock_guard lock(mutex);
        return page_calls;
    }
    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex);
        return page_scripts;
    }
};

struct PageWindowTest : ::testing::Test {
    testing::DevBackend backend;
    tarnwick::testing::TempDir dir;
    testing::BackendAddress address{backend.host(), backend.port(), backend.ca_file().string(), backend.anon_key(),
                                    backend.profile()["project_id"].get<std::string>()};
    std::shared_ptr<testing::FileCredentialStore> store =
        std::make_shared<testing::FileCredentialStore>(dir / "credentials.json");
    fs::path objects_root = dir / "objects";
    std::unique_ptr<platform::NamedObjects> objects = platform::make_linux_named_objects(objects_root, OBJECTS_SESSION);
    capture::DetectSignal detect{*objects};
    backend::reload_signal::ReloadSignal reload{*objects};
    FakeCaptureSupervisor supervisor;
    platform::FakeEnv key_env;
    std::unique_ptr<Window> window;

    void SetUp() override {
        backend::supa::account_local().reset_for_tests();
        backend::supa::account_local().set_runtime_dir(dir / "runtime");
        backend::set_edge_transport(testing::product_transport(backend));
        reset_ui_error_count_for_tests();
        // As in a window process of its own, the first poll after a sign-in reads the app gate.
        backend::server_gate::memory().reset_app_gate_for_tests();
        backend::supa::set_reload_signal(&reload);
        window = open_window();
    }
    void TearDown() override {
        close_window();
        backend::supa::set_reload_signal(nullptr);
    }

    std::unique_ptr<Window> open_window() {
        auto w = std::make_unique<Window>();
        w->sessions = std::make_unique<backend::SessionRuntime>(testing::session_settings(address, dir / "state", store));
        backend::install_session_runtime(w->sessions.get());
        PageDeps deps;
        deps.sessions = w->sessions.get();
        deps.supervisor = &supervisor;
        deps.detect = &detect;
        deps.call_page = [raw = w.get()](const std::string& fn, const Json& args) {
            std::lock_guard lock(raw->mutex);
            raw->page_calls.emplace_back(fn, args);
            return true;
        };
        deps.run_script = [raw = w.get()](const std::string& script) {
            std::lock_guard lock(raw->mutex);
            raw->page_scripts.push_back(script);
            return true;
        };
        deps.read_fonts = [] { return Json::array({{{"family", "Noto"}, {"base64", "AAAA"}}}); };
        deps.open_key_store = [this] { return store; };
        deps.env = &key_env;
        deps.profile_sha256 = std::string(64, 'a');
        deps.signal_reload = [this] { reload.signal(); };
        deps.stop_wait_s = 0.2;
        w->api = std::make_shared<PageApi>(std::move(deps));
        install_account_operations(w->host, w->api);
        install_library_operations(w->host, w->api);
        install_detect_operations(w->host, w->api);
        return w;
    }
    // The window process ends: its sessions go, the stored tokens stay.
    void close_window() {
        if (!window) return;
        // The background steps use the supervisor and the sessions: they end first.
        EXPECT_TRUE(window->api->wait_background(std::chrono::seconds(10)));
        if (window->sessions) window->sessions->stop_keeper_thread();
        backend::install_session_runtime(nullptr);
        backend::auth_runtime().invalidate();
        window.reset();
    }
    std::optional<std::string> token(const std::string& family) {
        return store->read("TARNWICK", "session_refresh_token_" + family);
    }
    static void expect_ok(const Json& env, const std::string& what) {
        EXPECT_EQ(env.value("ok", false), true) << what << ": " << env.dump();
    }
    Json data(const std::string& name, std::vector<Json> params = {}) {
        Json env = window->call(name, std::move(params));
        expect_ok(env, name);
        return env.value("data", Json());
    }
};

}  // namespace tarnwick::app::fakes
