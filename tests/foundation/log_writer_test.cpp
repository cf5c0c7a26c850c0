/*
 * Exercises the Logger that writes every record as one line to a .log and a .jsonl file and moves
 * on to a new numbered pair when the two reach their size limit. The fixture builds it on the real
 * disk behind a layer with switchable faults, with a fake clock and a list that collects the
 * reported failure codes. A logger writes nothing until open() succeeds, and close() marks the
 * last pair and runs retention. The tests fill segments, take away the disk or the folder, move
 * the clock and then compare files, status and codes.
 */
#include "foundation/log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "foundation/log_files.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process_probe.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr const char* kSession = "20260101T000000Z-4242-0123456789ab";

// A logger holds pointers to the fakes and a callback into this fixture, so it must be gone before
// the fixture is; each test keeps it in a local variable for that reason.
class LoggerTest : public ::testing::Test {
protected:
    // With no fault switched on, calls pass through to the real file system, so the tests can
    // inspect real files.
    LoggerTest() : faulty(platform::real_fs()) {}

    // Returns the logger unopened, since some tests must spoil the folder first. The fixed nonce
    // makes the file names predictable for segment().
    std::unique_ptr<Logger> make(std::size_t rotate_bytes = ROTATE_BYTES) {
        LoggerSettings s;
        s.folder = folder;
        s.role = "ui";
        s.session_id = kSession;
        s.nonce = "abcdefabcdef";
        s.rotate_bytes = rotate_bytes;
        s.fs = &faulty;
        s.clock = &clock;
        s.probe = &probe;
        s.report_failure = [this](std::string_view code) { failures.emplace_back(code); };
        return std::make_unique<Logger>(std::move(s));
    }

    // The name joins session, role, pid, nonce and number: segment(0, ".log") ends in
    // _ui_4242_abcdefabcdef_0.log.
    fs::path segment(int n, const char* ext) const {
        return folder / (std::string(kSession) + "_ui_4242_abcdefabcdef_" + std::to_string(n) + ext);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    // Must stay below dir, from which it is initialised. Nothing creates it here; that is left to
    // open().
    fs::path folder = dir / "logs";
    platform::FaultyFileSystem faulty;
    platform::FakeClock clock;
    platform::FakeProcessProbe probe;
    std::vector<std::string> failures;
};

TEST_F(LoggerTest, RotatesAtOneMebibyteAndMarksClosedSegments) {
    auto logger = make();
    ASSERT_TRUE(logger->open());
    const base::json::Json fields = {{"operation_id", "op"}, {"ms", 12}, {"status", "ok"}};
    std::size_t lines = 0;
    // Ends with the write that opens the second segment, so that segment holds exactly one line.
    while (!fs::exists(segment(1, ".jsonl"))) {
        ASSERT_TRUE(logger->write("lookup", fields));
        // A logger that never rotated would otherwise keep this loop going and fill the disk.
        ASSERT_LT(++lines, 100000u);
    }
    const std::string first = read_file(segment(0, ".jsonl"));
    const std::string next = read_file(segment(1, ".jsonl"));
    EXPECT_EQ(read_file(segment(0, ".log")), first) << "both files receive the same lines";
    // The limit applies to both files of a pair together, so each may take half of it.
    EXPECT_LE(2 * first.size(), ROTATE_BYTES);
    // The next segment's only line is the one that caused the rotation, so adding it to the first
    // must exceed the limit.
    EXPECT_GT(2 * (first.size() + next.size()), ROTATE_BYTES) << "rotated only when the next line would not fit";
    // One line less than was written, because the last one went to the next segment.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), static_cast<long>(lines - 1));

    for (const char* ext : {".log", ".jsonl"}) {
        // The marker is a separate file with .closed added to the full name. Segment 1 is still
        // being written and must not have one until close().
        auto marker = segment(0, ext);
        marker += ".closed";
        EXPECT_EQ(read_file(marker), "C10_CLOSED_SANITIZED_V1") << "exactly 23 bytes, no line end";
        EXPECT_EQ(fs::file_size(marker), 23u);
        EXPECT_FALSE(fs::exists(fs::path(segment(1, ext)) += ".closed"));
    }
    logger->close();
    EXPECT_EQ(names(),
              (std::vector<std::string>{segment(0, ".jsonl").filename(), segment(0, ".jsonl.closed").filename(),
                                        segment(0, ".log").filename(), segment(0, ".log.closed").filename(),
                                        segment(1, ".jsonl").filename(), segment(1, ".jsonl.closed").filename(),
                                        segment(1, ".log").filename(), segment(1, ".log.closed").filename()}));
    EXPECT_EQ(read_file(segment(1, ".log")), read_file(segment(1, ".jsonl")));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(logger->write("lookup", fields)) << "a closed logger writes nothing";
}

TEST_F(LoggerTest, ASmallerRotationSizeIsRaisedTo4096) {
    auto logger = make(100);
    ASSERT_TRUE(logger->open());
    while (!fs::exists(segment(1, ".log"))) ASSERT_TRUE(logger->write("start", base::json::Json::object()));
    auto size = fs::file_size(segment(0, ".log"));
    // With 4096 bytes for the pair, one file holds at most 2048.
    EXPECT_LE(2 * size, 4096u);
    // The gap left at the end is less than one line in both files. Allowing 300 bytes a line gives
    // 4096 - 600 = 3496 as the lower bound.
    EXPECT_GT(2 * size, 4096u - 2 * 300) << "filled up to 4096 counted bytes";
}

TEST_F(LoggerTest, AfterAFailedRotationAWriteTriesANewSegmentAtMostOnceASecond) {
    auto logger = make(MIN_ROTATE_BYTES);
    ASSERT_TRUE(logger->open());
    // Set only after open(), so the first segment keeps taking lines and the failure comes at the
    // rotation, when new files are needed.
    faulty.read_only_under = folder;
    int written = 0;
    while (logger->write("save", base::json::Json::object())) ASSERT_LT(++written, 1000);
    EXPECT_EQ(logger->status()["error_code"], "LOG_OPEN_FAILED");
    EXPECT_FALSE(logger->ready());
    // The order shows the steps of a rotation: the old pair is closed and marked first, then the
    // new one is opened.
    EXPECT_EQ(failures, (std::vector<std::string>{"LOG_CLOSE_FAILED", "LOG_OPEN_FAILED"}))
        << "the markers could not be made either";

    faulty.read_only_under.reset();
    // 999 milliseconds here and 1 more below make exactly one second, so the test pins both sides
    // of the limit.
    clock.advance(std::chrono::milliseconds(999));
    // An unchanged count proves that the refused write did not even try the folder, which the
    // return value alone could not show.
    int probes = faulty.probe_calls;
    EXPECT_FALSE(logger->write("save", base::json::Json::object())) << "within the second: no new attempt";
    EXPECT_EQ(faulty.probe_calls, probes);
    EXPECT_EQ(failures.back(), "LOG_WRITE_FAILED");
    EXPECT_EQ(logger->status()["error_code"], "LOG_WRITE_FAILED");

    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(logger->write("save", base::json::Json::object())) << "the log comes back when the disk does";
    EXPECT_TRUE(logger->ready());
    // The failed attempt used up number 1, so the files that open now carry number 2.
    EXPECT_TRUE(fs::exists(segment(2, ".jsonl"))) << "the failed number is never reused";
    auto listed = names();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), segment(1, ".jsonl").filename().string()), 0);
}

TEST_F(LoggerTest, AFullDiskFailsEachWriteUntilItHasRoom) {
    auto logger = make();
    ASSERT_TRUE(logger->open());
    faulty.disk_full = true;
    EXPECT_FALSE(logger->write("save", base::json::Json::object()));
    EXPECT_EQ(failures, std::vector<std::string>{"LOG_WRITE_FAILED"});
    faulty.disk_full = false;
    // The clock has not moved: a failed write leaves the files open, so there is no waiting time
    // as there is after a failed rotation.
    EXPECT_TRUE(logger->write("save", base::json::Json::object()));
    EXPECT_TRUE(logger->ready());
}

TEST_F(LoggerTest, NoticesARemovedFolderAndOpensNewFiles) {
    auto logger = make();
    ASSERT_TRUE(logger->open());
    ASSERT_TRUE(logger->write("save", base::json::Json::object()));
    // An open file can be removed on Linux, and writes to it still succeed, so the loss shows only
    // when the paths are looked at again. The second added below makes that check due.
    fs::remove_all(folder);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(logger->write("save", base::json::Json::object())) << "written to new files in a new folder";
    EXPECT_EQ(failures, std::vector<std::string>{"LOG_WRITE_FAILED"}) << "lines since the last check are lost";
    auto lines = read_file(segment(1, ".jsonl"));
    // Only the line written after the removal; the earlier one went with the first segment.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(LoggerTest, AFolderThatCannotBeMadeLeavesTheLoggerWithoutFiles) {
    // An ordinary file in the folder's place makes creating the folder fail.
    testing::write_file(folder, "a file where the folder should be");
    auto logger = make();
    EXPECT_FALSE(logger->open());
    EXPECT_EQ(logger->status(), (base::json::Json{{"ready", false},
                                            {"error_code", "LOG_OPEN_FAILED"},
                                            {"retention", nullptr},
                                            {"role", "ui"},
                                            {"session_id", kSession}}));
    EXPECT_FALSE(logger->write("save", base::json::Json::object()));
    EXPECT_EQ(failures, (std::vector<std::string>{"LOG_OPEN_FAILED", "LOG_WRITE_FAILED"}));
}

TEST_F(LoggerTest, CaughtIsWrittenOncePerOperation) {
    auto logger = make();
    ASSERT_TRUE(logger->open());
    EXPECT_TRUE(logger->write_caught({{"operation_id", "op-1"}, {"exc", "E"}}));
    // The operation alone decides, so a different exc does not earn a second record.
    EXPECT_FALSE(logger->write_caught({{"operation_id", "op-1"}, {"exc", "F"}}));
    EXPECT_FALSE(logger->write_caught({{"op_id", "op-1"}})) << "op_id stands in for operation_id";
    EXPECT_TRUE(logger->write_caught({{"exc", "E"}}));
    EXPECT_TRUE(logger->write_caught({{"exc", "E"}})) << "without an operation id every one is written";
    // A null operation_id counts as missing, so op_id is used instead.
    EXPECT_TRUE(logger->write_caught({{"operation_id", nullptr}, {"op_id", "op-2"}}));

    faulty.disk_full = true;
    EXPECT_FALSE(logger->write_caught({{"operation_id", "op-3"}}));
    faulty.disk_full = false;
    EXPECT_TRUE(logger->write_caught({{"operation_id", "op-3"}})) << "only a written record is remembered";

    // Only the newest 4,096 operations are remembered.
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(logger->write_caught({{"operation_id", "many-" + std::to_string(i)}}));
    // 4,096 newer ids have pushed op-1 out, so it counts as new again. Remembering it now drops
    // the oldest of them, while many-4095 is still known.
    EXPECT_TRUE(logger->write_caught({{"operation_id", "op-1"}}));
    EXPECT_FALSE(logger->write_caught({{"operation_id", "many-4095"}}));

    // A record with F would have been the second line written, so the first segment is the place
    // to look however many lines followed.
    auto lines = read_file(segment(0, ".jsonl"));
    EXPECT_EQ(lines.find("\"exc\":\"F\""), std::string::npos);
}

TEST_F(LoggerTest, ThreadsNeverInterleaveAndBothFilesGetOneOrder) {
    auto logger = make(32 * 1024);  // rotating as well, a few times
    ASSERT_TRUE(logger->open());
    std::vector<std::thread> threads;
    // The thread number is captured by value, because the loop changes t while earlier threads are
    // running.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The result of the write is not looked at here; the line count and the empty failure
            // list below stand in for it.
            for (int i = 0; i < 200; ++i) logger->write("save", {{"count", i}, {"pending", t}});
        });
    for (auto& t : threads) t.join();
    logger->close();

    int lines = 0;
    for (const auto& name : names()) {
        if (!name.ends_with(".jsonl")) continue;
        // Takes off the 6 characters of .jsonl to find the other file of the pair.
        auto log_name = name.substr(0, name.size() - 6) + ".log";
        std::string text = read_file(folder / name);
        EXPECT_EQ(read_file(folder / log_name), text) << name;
        std::size_t start = 0;
        // Two lines mixed together would not parse, so parsing each one is the test for
        // interleaving.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
            ASSERT_TRUE(base::json::parse(text.substr(start, end - start))) << "a broken line in " << name;
    }
    // The sum runs over all segments, so a line lost or doubled at a rotation would show.
    EXPECT_EQ(lines, 8 * 200);
    EXPECT_TRUE(failures.empty());
}

TEST_F(LoggerTest, CloseRunsRetention) {
    auto logger = make();
    ASSERT_TRUE(logger->open());
    EXPECT_EQ(logger->status()["retention"]["status"], "ok");
    logger->close();
    // The status must still answer after close(), with ready false and the result of the last
    // retention run.
    auto status = logger->status();
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["retention"], (base::json::Json{{"status", "ok"}, {"bytes", 0}, {"sessions", 1}}));
}

}  // namespace
}  // namespace tarnwick::foundation::log
