// test-labels: process
#include <gtest/gtest.h>

#include <fstream>

#include "drive/drive_core.h"
#include "drive/drive_local.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This process's view of the file under `dir`, signed in as "user-a" (the children's account).
DriveLocal local_for(const testing::TempDir& dir, platform::FakeEnv& env) {
    // Puts the file in the test's own folder, the same one whose path is handed to the children,
    // so all the processes work on one file.
    env.set("LOCALAPPDATA", dir.path().string());
    return DriveLocal(env, platform::real_fs(), platform::system_clock(),
                      []() -> std::optional<std::string> { return "user-a"; });
}

// Both commands are sent before either answer is read, so the children's writes can overlap. Their
// prefixes differ, so no key replaces another and 40 + 40 paths must remain; an update made from a
// stale copy would leave fewer.
TEST(LocalProcesses, TwoProcessesWritingAtOnceBothKeepTheirs) {
    testing::TempDir dir;
    testing::ChildProcess a(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    testing::ChildProcess b(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    a.send("paths pa 40");
    b.send("paths pb 40");
    EXPECT_EQ(a.read_line(), "OK");
    EXPECT_EQ(b.read_line(), "OK");
    Json disk = Json::parse(slurp(dir.path() / "TARNWICK" / "drive_local.json"));
    EXPECT_EQ(disk["users"]["user-a"]["source_paths"].size(), 80u);
}

TEST(LocalProcesses, RewritesInAnotherProcessLoseNoUpdateOfThisOne) {
    testing::TempDir dir;
    platform::FakeEnv env;
    DriveLocal local = local_for(dir, env);
    local.update([](Json& s) { s["source_paths"]["first"] = "/docs/first.pdf"; });
    testing::ChildProcess rewriter(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    testing::ChildProcess adder(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    rewriter.send("rewrite 120");
    adder.send("paths pb 40");
    for (int i = 0; i < 40; ++i) {
        // The lock may stay taken by the two children for longer than one update waits, so
        // local_busy is tried again up to four times. The fifth refusal, or any other code at
        // once, fails the test.
        for (int attempt = 1;; ++attempt) {
            try {
                local.update([&](Json& s) { s["source_paths"]["pa-" + std::to_string(i)] = "/docs/pa.pdf"; });
                break;
            } catch (const DriveError& e) {
                if (e.code() != "local_busy" || attempt >= 5) throw;
            }
        }
    }
    // Changes another part of the same state while the children may still be writing, so their
    // later rewrites must carry it along.
    local.update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    EXPECT_EQ(rewriter.read_line(), "OK");
    EXPECT_EQ(adder.read_line(), "OK");
    // Read only after both children have answered, when no writer is left. The 81 paths are
    // "first", 40 from this process and 40 from the adder; the rewriter must add and drop none.
    Json disk = Json::parse(slurp(dir.path() / "TARNWICK" / "drive_local.json"));
    EXPECT_EQ(disk["users"]["user-a"]["source_paths"].size(), 81u);
    EXPECT_EQ(disk["users"]["user-a"]["settings"]["ai_detect"], "off");
}

TEST(LocalProcesses, HolderPastOneSecondGivesLocalBusy) {
    testing::TempDir dir;
    platform::FakeEnv env;
    DriveLocal local = local_for(dir, env);
    local.update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    const std::string text = slurp(local.local_path());
    testing::ChildProcess holder(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    // Waiting for HELD makes sure the child has the lock before the update below starts. The hold
    // must outlast the time update waits, or the write would succeed and reach FAIL.
    EXPECT_EQ(holder.ask("hold 1800"), "HELD");
    try {
        local.update([](Json& s) { s["settings"]["ai_detect"] = "on"; });
        FAIL() << "written under another process's lock";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.code(), "local_busy");
    }
    // The refused update must leave the file as it was, byte for byte.
    EXPECT_EQ(slurp(local.local_path()), text);
    // The child's OK marks the end of the hold; updating before it could meet the lock again.
    EXPECT_EQ(holder.read_line(), "OK");
    local.update([](Json& s) { s["settings"]["ai_detect"] = "on"; });  // released: the write goes through
    EXPECT_NE(slurp(local.local_path()), text);
}

TEST(LocalProcesses, LockDiesWithItsHolder) {
    testing::TempDir dir;
    platform::FakeEnv env;
    DriveLocal local = local_for(dir, env);
    local.update([](Json&) {});
    testing::ChildProcess holder(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    EXPECT_EQ(holder.ask("hold 60000"), "HELD");
    // The child gets no chance to release the lock itself, and its hold is far too long to run out
    // during the test. Waiting for its end matters, since the system frees the lock only as the
    // process goes away.
    holder.kill_hard();
    holder.wait();
    // Passing means not throwing: a lock left behind would end this in a DriveError, which fails
    // the test.
    local.update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
}

}  // namespace
}  // namespace tarnwick::drive
