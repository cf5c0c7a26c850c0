#include "app/roles.h"

#include <fmt/core.h>

#include <cstdio>

#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/paths.h"

namespace tarnwick::app {
namespace {

// What the main job can do so far: resolve the user-local folders and validate the profile.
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
        return 0;
    } catch (const CodedError& e) {
        fmt::print(stderr, "TARNWICK start failed: {}\n", e.code());
        return 1;
    }
}

}  // namespace

int main_entry(int, char**) { return startup_report(); }

}  // namespace tarnwick::app
