// test-labels: backend process keyring display
// The real capture process against the local backend: an account signed in as the management
// window signs in (both families, stored in the keyring and the state folder), then
// `tarnwick --capture` restores its own family, reads the profile, seeds the default custom popups,
// publishes ready and writes its health file; SIGINT (the management window's console break) ends
// it with code 0, the health file gone and ready reset.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "backend/auth_sessions.h"
#include "backend/http_client.h"
#include "backend/supa_assistants.h"
#include "backend/supa_library.h"
#include "capture/capture_main.h"
#include "capture/detect_signal.h"
#include "capture/health_file.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/paths.h"
#include "platform/credential_store.h"
#include "platform/fs.h"
#include "support/backend_session.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using foundation::json::Json;
using namespace std::chrono_literals;

std::size_t count_events(const fs::path& folder, std::string_view kind, Json* last = nullptr) {
    auto found = testing::logged_events(folder, kind);
    if (last && !found.empty()) *last = found.back();
    return found.size();
}

TEST(CaptureBootBackend, SignedInBootPublishesReadyAndSigintEndsCleanly) {
    testing::ExclusiveTurn turn("capture-mutex");
    if (platform::linux_named_objects().probe_mutex(CAPTURE_INSTANCE_MUTEX).state != platform::ProbeState::absent)
        GTEST_SKIP() << "another capture process of this user runs";
    testing::DevBackend backend;
    testing::TempDir dir;
    platform::FakeEnv local{{"LOCALAPPDATA", dir.path().string()}};
    auto paths = foundation::resolve_paths(local);
    foundation::ConfigOverrides overrides;
    overrides.profile_path = backend.profile_file();
    auto config = foundation::load_config(overrides, platform::FakeEnv{}, platform::real_fs(), false);

    // Signed in as the management window signs in: both families, in the keyring.
    testing::BackendAddress address{backend.host(), backend.port(), backend.ca_file().string(), backend.anon_key(),
                                    config.project_id};
    std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
    auto settings = testing::session_settings(address, paths.state, store, /*timeout_s=*/20.0);  // sanitizer builds are slow
    settings.profile_sha256 = config.profile_sha256;
    auto ui = std::make_unique<backend::SessionRuntime>(std::move(settings));
    backend::install_session_runtime(ui.get());
    const std::string email = "capture-" + foundation::random_hex(4) + "@example.com";
    ui->sign_up(email, "correct-horse-1", "kim");
    const std::string user = ui->sign_in(email, "correct-horse-1");
    ASSERT_FALSE(user.empty());
    // The management window makes the profile row after its sign-in; without it the boot fails "profile".
    backend::run_in_context(backend::auth_context(), [] { backend::supa::ensure_profile("kim"); });

    const std::string instance = foundation::random_hex(16);
    std::vector<std::string> args = {
        "LOCALAPPDATA=" + dir.path().string(),
        "QZ_DEVELOPER_MODE=1",
        "QZ_PUBLIC_PROFILE=" + backend.profile_file().string(),
        std::string(backend::DEV_CONNECT_TO) + "=" + backend.host() + ":443:127.0.0.1:" + std::to_string(backend.port()),
        std::string(backend::DEV_CA_FILE) + "=" + backend.ca_file().string(),
        std::string(TARNWICK_CAPTURE_INSTANCE) + "=" + instance,
        std::string(TARNWICK_AUTH_EXPECTED_USER) + "=" + user,
        "QZ_SPAWNED_BY_UI=1",
        "QZ_WATCH_ON=1",
        testing::program_path().string(),
        "--capture",
    };
    DetectSignal window(platform::linux_named_objects());
    window.reset_ready();
    testing::ChildProcess capture("/usr/bin/env", args);
    const fs::path health = paths.runtime / health_file_name(instance);

    Json failed;
    ASSERT_TRUE(testing::eventually(
        [&] { return count_events(paths.logs, "capture_ready") == 1 || count_events(paths.logs, "capture_boot_failed"); },
        30s));
    ASSERT_EQ(count_events(paths.logs, "capture_boot_failed", &failed), 0u) << failed.dump();
    EXPECT_TRUE(window.read_ready());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(health); }, 5s));
    // The account had no custom popups: the two defaults were seeded once.
    EXPECT_EQ(backend::run_in_context(backend::auth_context(), [] { return backend::supa::count_assistants(); }), 2);

    ASSERT_EQ(::kill(static_cast<pid_t>(capture.pid()), SIGINT), 0);
    EXPECT_EQ(capture.wait(), 0);
    EXPECT_FALSE(fs::exists(health)) << platform::real_fs().read_file(health) << " caught: "
                                     << count_events(paths.logs, "caught");
    EXPECT_FALSE(window.read_ready());
    Json exit;
    EXPECT_EQ(count_events(paths.logs, "capture_exit", &exit), 1u);
    EXPECT_EQ(exit.value("reason", ""), "signal");

    ui->stop_keeper_thread();
    backend::install_session_runtime(nullptr);
}

}  // namespace
}  // namespace tarnwick::capture
