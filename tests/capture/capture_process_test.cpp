// test-labels: process
// The real capture process (`tarnwick --capture`) as its own process, each run on a private
// user-local folder: a second start while one runs, and a boot without a stored login.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "capture/capture_main.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

std::vector<Json> events(const fs::path& folder, std::string_view kind) { return testing::logged_events(folder, kind); }

// Splits each line at its first equals sign, so a value may contain more of them: "a=b=c" gives
// "b=c" under "a". Lines without one are skipped, a repeated key keeps its last value, and a file
// that cannot be opened gives an empty map.
std::map<std::string, std::string> read_pairs(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

struct CaptureRun : ::testing::Test {
    // A capture process ends as a duplicate when the capture mutex is held elsewhere, so two of
    // these tests must not overlap. As the first member, the turn is taken before the folder is
    // made and given back after it is gone.
    testing::ExclusiveTurn turn{"capture-mutex"};
    testing::TempDir dir;
    fs::path logs = dir / "TARNWICK" / "logs";
    fs::path runtime = dir / "TARNWICK" / "runtime";
    fs::path standin_out = dir / "standin.txt";
    std::map<std::string, std::string> env{
        {"LOCALAPPDATA", dir.path().string()},
        {"DISPLAY", ""},
        {"QZ_DEVELOPER_MODE", "1"},
        {std::string(TARNWICK_DEV_MAIN_WINDOW), testing::helper_path("main_window_standin").string()},
        {"STANDIN_OUT", (dir / "standin.txt").string()},
        {"QZ_WATCH_ON", "1"},
    };
};

TEST_F(CaptureRun, SecondStartWhileOneRunsLogsDuplicateAndExitsZero) {
    // This test process stands for the capture process that runs.
    auto held = platform::linux_named_objects().create_mutex(CAPTURE_INSTANCE_MUTEX);
    // The handle has to live until the child has ended; without it the child would be the first
    // instance and go on to boot.
    ASSERT_TRUE(held);
    auto result = testing::run_to_end(testing::program_path(), {"--capture"}, env, 20s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(events(logs, "capture_duplicate").size(), 1u);
    // Before anything was published or booted.
    EXPECT_TRUE(events(logs, "capture_boot_failed").empty());
    EXPECT_TRUE(events(logs, "capture_exit").empty());
    // An empty runtime folder is accepted; what must not be there is anything inside it.
    EXPECT_FALSE(fs::exists(runtime) && !fs::is_empty(runtime));
    EXPECT_FALSE(fs::exists(standin_out));
}

// Both cases fail in the same way: exit code 0, one failure at the login stage and the exit reason
// "boot_failed". QZ_SPAWNED_BY_UI alone decides whether the window is started.
TEST_F(CaptureRun, NoStoredLoginFailsLoginAndStartsTheManagementWindowOnlyWhenStartedByHand) {
    struct Case {
        const char* name;
        const char* spawned_by_ui;
        bool opens;
    };
    for (const Case c : {Case{"by hand", "", true}, Case{"by the management window", "1", false}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir case_dir;
        auto case_env = env;
        case_env["LOCALAPPDATA"] = case_dir.path().string();
        case_env["STANDIN_OUT"] = (case_dir / "standin.txt").string();
        case_env["QZ_SPAWNED_BY_UI"] = c.spawned_by_ui;
        auto result = testing::run_to_end(testing::program_path(), {"--capture"}, case_env, 30s);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        auto case_logs = case_dir / "TARNWICK" / "logs";
        auto failed = events(case_logs, "capture_boot_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].value("stage", ""), "login");
        auto exits = events(case_logs, "capture_exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].value("reason", ""), "boot_failed");
        EXPECT_TRUE(events(case_logs, "capture_ready").empty());
        if (!c.opens) {
            // The window is started detached and may write its file after the capture process has
            // ended, so a check made at once could miss a wrong start.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(fs::exists(case_dir / "standin.txt"));
            continue;
        }
        // The same delay applies here, so the file is polled for up to five seconds.
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(case_dir / "standin.txt"); }, 5s));
        auto seen = read_pairs(case_dir / "standin.txt");
        EXPECT_EQ(seen["args"], "0");
        EXPECT_EQ(seen["new_session"], "1");
        EXPECT_EQ(seen["stdin"], "/dev/null");
        EXPECT_EQ(seen["stdout"], "/dev/null");
        // The child works in the real folder of the program, with links resolved, wherever this
        // test was started from.
        EXPECT_EQ(seen["cwd"], fs::canonical(testing::program_path()).parent_path().string());
        EXPECT_EQ(seen["QZ_WATCH_ON"], "<unset>");
        EXPECT_EQ(seen["QZ_SPAWNED_BY_UI"], "<unset>");
        EXPECT_NE(seen["QZ_LOG_SESSION"], "<unset>") << "the window continues the capture's log session";
        // Nothing of this instance is left behind.
        EXPECT_TRUE(!fs::exists(case_dir / "TARNWICK" / "runtime") || fs::is_empty(case_dir / "TARNWICK" / "runtime"));
    }
}

}  // namespace
}  // namespace tarnwick::capture
