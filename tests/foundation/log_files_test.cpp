/*
 * Checks how log files are named and how run_retention prunes a folder of them. Tests create real
 * files with pair, set their age and the state of their writer, run retention, and compare its
 * totals with what is left on disk. A file counts as closed only with an exact marker beside it.
 * Closed files go when there are too many sessions or bytes; open ones go only when they are old
 * and their writer is gone.
 */
#include "foundation/log_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "foundation/log_record.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process_probe.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::write_file;

TEST(ManagedNames, MatchExactlyTheLogsOwnNames) {
    const char* session = "20260101T000000Z-77-0123456789ab";
    // The role contains the same underscore that separates the fields, so splitting the name at
    // every "_" would not recover it.
    auto base = segment_base_name(session, "check_identity", 77, "abcdefabcdef", 12);
    EXPECT_EQ(base, "20260101T000000Z-77-0123456789ab_check_identity_77_abcdefabcdef_12");
    auto parsed = parse_managed_name(base + ".jsonl");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_id, session);
    EXPECT_EQ(parsed->role, "check_identity");
    EXPECT_EQ(parsed->pid, 77);
    EXPECT_EQ(parsed->nonce, "abcdefabcdef");
    EXPECT_EQ(parsed->segment, 12u);
    EXPECT_TRUE(parsed->jsonl);

    const std::string s = session;
    const std::string good[] = {s + "_ui_1_000000000000_0.log", s + "_maintenance_123_abcdef012345_99.jsonl"};
    const std::string bad[] = {
        s + "_ui_1_000000000000_0.log.closed",  // a marker
        s + "_ui_1_000000000000_0.txt",
        s + "_viewer_1_000000000000_0.log",  // no such role
        s + "_UI_1_000000000000_0.log",
        s + "_ui_x_000000000000_0.log",
        s + "_ui_1_00000000000_0.log",  // 11 hex digits
        s + "_ui_1_ABCDEF000000_0.log",
        s + "_ui_1_000000000000_.log",
        s + "_ui_1_000000000000_0_0.log",
        "20260101T000000Z-77-0123456789a_ui_1_000000000000_0.log",  // session id of another shape
        "_ui_1_000000000000_0.log",
        "notes.log"};
    for (const auto& n : good) EXPECT_TRUE(parse_managed_name(n)) << n;
    for (const auto& n : bad) EXPECT_FALSE(parse_managed_name(n)) << n;
}

// A folder of managed files, with the clock at the real time so that file times can be compared.
class Retention : public ::testing::Test {
protected:
    Retention() { clock.set_utc(system_clock::now()); }

    // One closed or open pair of session `n` (sessions sort by n), written by `pid`.
    fs::path pair(int n, bool closed, std::int64_t pid = 4242, const char* role = "ui", int segment = 0) {
        // The session time is the start of 2026 plus n minutes, so a higher n gives a later name.
        // The fixed hex parts keep everything else equal.
        auto session = make_session_id(sys_days(year(2026) / 1 / 1) + minutes(n), pid, "0123456789ab");
        auto base = segment_base_name(session, role, pid, "abcdefabcdef", segment);
        for (const char* ext : {".log", ".jsonl"}) {
            // Three bytes per file, the figure behind the byte totals expected below.
            write_file(dir / (base + ext), "{}\n");
            // Each of the two files has its own marker, so one can be closed while the other is
            // not.
            if (closed) write_file(dir / (base + ext + ".closed"), std::string(CLOSED_MARKER));
        }
        // Only the .log path is returned. A test that ages or resizes it leaves the .jsonl as it
        // was.
        return dir / (base + ".log");
    }

    static void age(const fs::path& p, days by) {
        fs::last_write_time(p, file_clock::from_sys(system_clock::now() - by));
    }

    RetentionResult run() { return run_retention(dir.path(), platform::real_fs(), clock, probe); }

    static fs::path marker(fs::path p) { return p += ".closed"; }

    TempDir dir;
    platform::FakeClock clock;
    platform::FakeProcessProbe probe;
};

// Sessions 0 to 60 make 61, one over the limit, so just the oldest must go.
TEST_F(Retention, KeepsTheNewestSixtySessions) {
    auto oldest = pair(0, true);
    for (int n = 1; n <= 60; ++n) pair(n, true);
    auto result = run();
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.sessions, 60u);
    // 60 sessions of 2 files with 3 bytes each give 360; markers are not counted.
    EXPECT_EQ(result.bytes, 60u * 2 * 3);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(marker(oldest))) << "the marker goes with its file";
    EXPECT_TRUE(fs::exists(pair(1, true).parent_path()));
    // A second run finds nothing more to remove and reports the same totals.
    EXPECT_EQ(run().to_json(), (base::json::Json{{"status", "ok"}, {"bytes", 360}, {"sessions", 60}}));
}

// Session 0 has a closed pair and an open one. The open pair keeps the session in the folder, so
// the count stays at 61 and the run reports that it could not reach its limit.
TEST_F(Retention, NeverDeletesOpenFilesOfOldSessions) {
    pair(0, true);
    auto open = pair(0, false, 4242, "capture");
    for (int n = 1; n <= 60; ++n) pair(n, true);
    auto result = run();
    EXPECT_EQ(result.status, "retention_incomplete");
    EXPECT_EQ(result.sessions, 61u);
    EXPECT_TRUE(fs::exists(open));
}

TEST_F(Retention, AMarkerWithALineEndDoesNotCloseItsFile) {
    auto file = pair(0, true);
    write_file(marker(file), std::string(CLOSED_MARKER) + "\n");
    for (int n = 1; n <= 60; ++n) pair(n, true);
    probe.set_pid(1);  // the writer, 4242, has ended

    EXPECT_EQ(run().status, "retention_incomplete");
    EXPECT_TRUE(fs::exists(file)) << "counts as open: not removed for its old session";

    // Only now is the file past the age limit for open files, so the difference between the two
    // runs comes from age alone.
    age(file, days(15));
    EXPECT_EQ(run().status, "ok");
    EXPECT_FALSE(fs::exists(file)) << "removed 14 days after its last change";
    EXPECT_FALSE(fs::exists(marker(file)));
}

TEST_F(Retention, RemembersMarkersOnlyWhileTheyAreUnchanged) {
    auto file = pair(0, true);
    for (int n = 1; n <= 60; ++n) pair(n, true);
    pair(0, false, 4242, "capture");  // keeps session 0 in the folder
    MarkerMemo memo;
    EXPECT_EQ(run_retention(dir.path(), platform::real_fs(), clock, probe, &memo).status, "retention_incomplete");
    EXPECT_FALSE(fs::exists(file));
    // 60 sessions with 2 markers each. The entries for the deleted markers of session 0 are gone,
    // so the memo doesn't grow with files that no longer exist.
    EXPECT_EQ(memo.size(), 120u) << "the markers of the files left";

    // A marker replaced by another text of the same size no longer closes its file.
    auto kept = pair(30, true);
    write_file(marker(kept), "C10_CLOSED_SANITIZED_V2");
    // Moves the time by a full second, because the size is unchanged and the time is all that
    // shows the marker was replaced.
    fs::last_write_time(marker(kept), fs::last_write_time(marker(kept)) + seconds(1));
    probe.set_pid(1);
    age(kept, days(15));
    run_retention(dir.path(), platform::real_fs(), clock, probe, &memo);
    EXPECT_FALSE(fs::exists(kept)) << "read again, found invalid, so an open file of a dead writer";
}

TEST_F(Retention, StaleOpenFilesGoUnlessTheirWriterLives) {
    auto dead = pair(1, false, 1001);
    auto live = pair(2, false, 1002);
    auto recent = pair(3, false, 1003);
    auto closed = pair(4, true, 1004);
    // Ages the .log files only; the .jsonl beside each one stays new.
    for (const auto& p : {dead, live, closed}) age(p, days(15));
    // One day short of the 14-day limit, so this file stays even though its writer is not reported
    // alive.
    age(recent, days(13));
    probe.set_alive(1002, true);

    auto result = run();
    EXPECT_EQ(result.status, "ok");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live)) << "a live process may still write it";
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(closed)) << "closed files are bounded by count and size, not age";
    EXPECT_EQ(result.sessions, 4u) << "the dead writer's .jsonl is younger and stays";
}

TEST_F(Retention, DeletesClosedFilesOldestNameFirstWhileOverTheSizeLimit) {
    // Sparse files: the sizes count without using the disk.
    auto a = pair(1, true), b = pair(2, true), c = pair(3, false);
    // The six files add up to the limit plus 19 bytes. Removing the 3 bytes of a's .jsonl is not
    // enough; removing its .log brings the total well under, so b is not touched.
    fs::resize_file(a, MAX_BYTES / 2);
    fs::resize_file(b, MAX_BYTES / 2);
    fs::resize_file(c, 10);
    auto result = run();
    EXPECT_EQ(result.status, "ok");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(result.bytes, MAX_BYTES / 2 + 3 + 10 + 3) << "a's .jsonl sorts first and goes too";

    fs::resize_file(c, MAX_BYTES + 1);
    result = run();
    EXPECT_EQ(result.status, "retention_incomplete") << "only open files are left over the limit";
    EXPECT_TRUE(fs::exists(c));
}

TEST_F(Retention, LeavesOtherFilesAndLinksAlone) {
    for (int n = 0; n <= 61; ++n) pair(n, true);
    write_file(dir / "notes.txt", "x");
    auto target = pair(62, true);
    // A year older than the rest, so the link would be the first to go if it counted as a managed
    // file.
    auto session = make_session_id(sys_days(year(2025) / 1 / 1), 9, "0123456789ab");
    auto link = dir / (segment_base_name(session, "ui", 9, "abcdefabcdef", 0) + ".log");
    fs::create_symlink(target, link);
    EXPECT_EQ(run().status, "ok");
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(link)) << "a link is no managed file, whatever its name";
}

TEST_F(Retention, AFileSystemFailureEndsTheWalk) {
    platform::FaultyFileSystem faulty(platform::real_fs());
    faulty.listing_fails = true;
    auto result = run_retention(dir.path(), faulty, clock, probe);
    // The totals are null rather than 0, so a failed listing can't be mistaken for an empty
    // folder.
    EXPECT_EQ(result.to_json(),
              (base::json::Json{{"status", "retention_failed"}, {"bytes", nullptr}, {"sessions", nullptr}}));
}

}  // namespace
}  // namespace tarnwick::foundation::log
