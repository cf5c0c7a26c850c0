#include "app/roles.h"

#include <fmt/core.h>

#include <cstdio>

#include "backend/auth_context.h"
#include "backend/auth_error.h"
#include "backend/auth_sessions.h"
#include "backend/auth_state_store.h"
#include "backend/supa.h"
#include "backend/supa_assistants.h"
#include "backend/supa_library.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/paths.h"
#include "platform/credential_store.h"

namespace tarnwick::app {
namespace {

// With a developer account (QZ_TEST_EMAIL / QZ_TEST_PASSWORD in developer mode): sign in both
// session families, seed the default custom popups of a new account and read the library, as the
// management window will once it exists. The session stays stored for the next start.
int developer_session(const foundation::RuntimePaths& paths, const foundation::RuntimeConfig& config) {
    using namespace backend;
    using foundation::json::Json;
    auto [email, password] = foundation::developer_credentials();
    if (email.empty() || password.empty()) {
        fmt::print("developer account: none (set QZ_TEST_EMAIL and QZ_TEST_PASSWORD)\n");
        return 0;
    }
    SessionSettings settings;
    settings.client_factory = [] { return supa::new_client(); };
    settings.store_factory = [] { return platform::make_secret_service_store(); };
    settings.state_store = std::make_shared<AuthStateStore>(paths.state);
    settings.project_id = config.project_id;
    settings.profile_sha256 = config.profile_sha256;
    static auto* runtime = new SessionRuntime(std::move(settings));  // detached workers use it
    install_session_runtime(runtime);
    try {
        try {
            runtime->sign_in(email, password);
        } catch (const AuthError& e) {
            if (e.code() != auth_code::AUTH_LOGIN_FAILED) throw;
            runtime->sign_up(email, password);  // a new local backend: make the developer account
            runtime->sign_in(email, password);
        }
        auto status = runtime->auth_status();
        fmt::print("signed in: state {}, generation {}\n", status.value("state", ""), status.value("generation", 0));
        auto counts = run_in_context(auth_context(), [] {
            if (supa::count_assistants() == 0) supa::seed_default_assistants();
            auto tree = supa::load_tree();
            return std::make_pair(supa::list_assistants().size(), tree);
        });
        fmt::print("custom popups: {}\n", counts.first);
        fmt::print("library: {} folders, {} sources\n", counts.second.value("folders", Json::array()).size(),
                   counts.second.value("sources", Json::array()).size());
        runtime->stop_keeper_thread();
        return 0;
    } catch (const foundation::CodedError& e) {
        fmt::print(stderr, "developer sign-in failed: {}\n", e.code());
        return 1;
    }
}

// What the main job can do so far: resolve the user-local folders, validate the profile and, with a
// developer account, sign in against the backend.
int startup_report() {
    using namespace foundation;
    try {
        std::optional<std::filesystem::path> install;
        if (is_packaged()) install = install_dir();
        RuntimePaths paths = resolve_paths(platform::process_env(), install);
        RuntimeConfig config = load_config();
        fmt::print("TARNWICK {}{}\n", foundation::APP_VERSION, is_packaged() ? "" : " (development run)");
        fmt::print("user-local folder: {}\n", paths.root.string());
        fmt::print("logs:    {}{}\n", paths.logs.string(), paths.external_logs ? " (outside the user-local folder)" : "");
        fmt::print("state:   {}\nruntime: {}\nwebview: {}\n", paths.state.string(), paths.runtime.string(),
                   paths.webview.string());
        fmt::print("profile: {} (project {}, {}, {})\n", config.profile_id, config.project_id, config.deployment_kind,
                   config.source);
        fmt::print("profile digest: {}\n", config.profile_sha256);
        fmt::print("dictionary procedure: {} ({})\n", config.rpc_state, config.rpc_source);
        std::fflush(stdout);
        return developer_session(paths, config);
    } catch (const CodedError& e) {
        fmt::print(stderr, "TARNWICK start failed: {}\n", e.code());
        return 1;
    }
}

}  // namespace

int main_entry(int, char**) { return startup_report(); }

}  // namespace tarnwick::app
