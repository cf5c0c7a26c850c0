// test-labels: backend process keyring display
// The real capture process against the local backend: an account signed in as the management
// window signs in (both families, stored in the keyring and the state folder), then
// `tarnwick --capture` restores its own family, reads the profile, seeds the default custom popups,
// publishes ready and writes its health file; SIGINT (the management window's console break) ends
// it with code 0, the health file gone, ready reset and the title work's figures logged. Without a
// display the same account boots to its custom popups and then fails: no worker could be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "backend/supa_assistants.h"
#include "capture/capture_main.h"
#include "capture/detect_signal.h"
#include "capture/health_file.h"
#include "foundation/digest.h"
#include "platform/fs.h"
#include "support/capture_account.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

std::size_t count_events(const fs::path& folder, std::string_view kind, Json* last = nullptr) {
    auto found = testing::logged_events(folder, kind);
    if (last && !found.empty()) *last = found.back();
    return found.size();
}

// A signed-in account on the local backend, while no other capture process of this user runs.
class CaptureBootBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::linux_named_objects().probe_mutex(CAPTURE_INSTANCE_MUTEX).state != platform::ProbeState::absent)
            GTEST_SKIP() << "another capture process of this user runs";
        account = std::make_unique<testing::CaptureAccount>(backend);
    }
    testing::ExclusiveTurn turn{"capture-mutex"};
    testing::DevBackend backend;
    std::unique_ptr<testing::CaptureAccount> account;
};

TEST_F(CaptureBootBackend, SignedInBootPublishesReadyAndSigintEndsCleanly) {
    const auto& paths = account->paths();
    const std::string instance = foundation::random_hex(16);
    auto args = account->capture_command(instance);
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
    EXPECT_EQ(testing::account_read([] { return backend::supa::count_assistants(); }), 2);

    ASSERT_EQ(::kill(static_cast<pid_t>(capture.pid()), SIGINT), 0);
    EXPECT_EQ(capture.wait(), 0);
    EXPECT_FALSE(fs::exists(health)) << platform::real_fs().read_file(health) << " caught: "
                                     << count_events(paths.logs, "caught");
    EXPECT_FALSE(window.read_ready());
    Json exit;
    EXPECT_EQ(count_events(paths.logs, "capture_exit", &exit), 1u);
    EXPECT_EQ(exit.value("reason", ""), "signal");
    // The title work's figures were read: one event for each of the three, none "unknown".
    auto title_stats = testing::logged_events(paths.logs, "title_embed_stats");
    EXPECT_EQ(title_stats.size(), 3u);
    for (const auto& e : title_stats) {
        EXPECT_FALSE(e.contains("status")) << e.dump();
        EXPECT_EQ(e.value("count", -1), 0) << e.dump();  // nothing was saved
    }
}

TEST_F(CaptureBootBackend, WithoutADisplayTheBootFailsAfterTheCustomPopupsAndNeverPublishesReady) {
    const auto& paths = account->paths();
    auto args = account->capture_command(foundation::random_hex(16));
    args.insert(args.begin(), {"-u", "WAYLAND_DISPLAY", "DISPLAY="});
    DetectSignal window(platform::linux_named_objects());
    window.reset_ready();
    testing::ChildProcess capture("/usr/bin/env", args);

    ASSERT_TRUE(testing::eventually(
        [&] { return count_events(paths.logs, "capture_ready") || count_events(paths.logs, "capture_boot_failed"); },
        30s));
    ASSERT_EQ(count_events(paths.logs, "capture_ready"), 0u) << "ready with nothing that could capture";
    EXPECT_EQ(capture.wait(), 0);
    Json failed;
    ASSERT_EQ(count_events(paths.logs, "capture_boot_failed", &failed), 1u);
    EXPECT_EQ(failed.value("stage", ""), "unexpected");
    EXPECT_FALSE(window.read_ready());
    // The boot got as far as the custom popups: the defaults were seeded.
    EXPECT_EQ(testing::account_read([] { return backend::supa::count_assistants(); }), 2);
    Json exit;
    EXPECT_EQ(count_events(paths.logs, "capture_exit", &exit), 1u);
    EXPECT_EQ(exit.value("reason", ""), "boot_failed");
}

}  // namespace
}  // namespace tarnwick::capture
