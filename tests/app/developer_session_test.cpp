// test-labels: backend process keyring
// The developer run (`scripts/run`): `tarnwick` with a developer account signs in on the local
// backend, and the capture process started after it boots on that account to ready, which it does
// only with the account's profile row.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "backend/http_client.h"
#include "capture/capture_main.h"
#include "foundation/digest.h"
#include "platform/named_objects.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

TEST(DeveloperSession, TheCaptureProcessBootsOnTheDeveloperAccount) {
    testing::ExclusiveTurn turn("capture-mutex");
    // The window role starts only when no other window of this user runs (another test's window
    // would make this one a second start that signs nothing in).
    testing::ExclusiveTurn ui_turn("ui-mutex");
    if (platform::linux_named_objects().probe_mutex(capture::CAPTURE_INSTANCE_MUTEX).state !=
        platform::ProbeState::absent)
        GTEST_SKIP() << "another capture process of this user runs";
    testing::DevBackend backend;
    testing::TempDir home;
    const std::map<std::string, std::string> env = {
        {"LOCALAPPDATA", home.path().string()},
        {"QZ_DEVELOPER_MODE", "1"},
        {"QZ_PUBLIC_PROFILE", backend.profile_file().string()},
        {std::string(backend::DEV_CONNECT_TO), backend.host() + ":443:127.0.0.1:" + std::to_string(backend.port())},
        {std::string(backend::DEV_CA_FILE), backend.ca_file().string()},
        {"QZ_TEST_EMAIL", "developer-" + foundation::random_hex(4) + "@example.com"},
        {"QZ_TEST_PASSWORD", "correct-horse-1"},
    };
    // Without a display the window role signs in and then ends: the window itself needs one.
    auto window_env = env;
    window_env["DISPLAY"] = "";
    // The sign-in is this test's precondition, not its subject: a loaded sanitizer run can pass the
    // client's per-phase time-out once, so it gets a second try.
    auto window = testing::run_to_end(testing::program_path(), {}, window_env, 60s);
    if (window.err.find("signed in:") == std::string::npos)
        window = testing::run_to_end(testing::program_path(), {}, window_env, 60s);
    ASSERT_NE(window.err.find("signed in:"), std::string::npos) << window.err;

    std::vector<std::string> args;
    for (const auto& [k, v] : env) args.push_back(k + "=" + v);
    args.push_back("QZ_WATCH_ON=1");
    args.push_back(testing::program_path().string());
    args.push_back("--capture");
    testing::ChildProcess capture("/usr/bin/env", args);
    // The capture's log folder, wherever under the user-local folder the paths put it.
    auto events = [&](std::string_view kind) {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
            if (e.is_directory() && e.path().filename() == "logs") n += testing::logged_events(e.path(), kind).size();
        return n;
    };
    ASSERT_TRUE(testing::eventually([&] { return events("capture_ready") + events("capture_boot_failed") > 0; }, 30s));
    EXPECT_EQ(events("capture_boot_failed"), 0u) << "the boot failed (a missing profile row fails it at \"profile\")";
    EXPECT_EQ(events("capture_ready"), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(capture.pid()), SIGINT), 0);
    EXPECT_EQ(capture.wait(), 0);
}

}  // namespace
}  // namespace tarnwick::app
