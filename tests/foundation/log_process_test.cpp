// test-labels: process
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "foundation/log.h"
#include "foundation/log_files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Handed to the child through its environment. The 999 in it belongs to the session name and is
// not the child's own process id.
constexpr const char* kSession = "20261216T054000Z-999-00aa11bb22cc";

struct ChildLog {
    testing::ChildResult result;
    std::vector<base::json::Json> records;
    // Sorted by name. For a closed pair the order is .jsonl, .jsonl.closed, .log, .log.closed,
    // which is why tests use index 0 and index 2 for the two logs.
    std::vector<fs::path> files;
};

// Runs tests/helpers/log_child.cpp with `task`, in the session kSession, logging into `dir`.
ChildLog run_child(const TempDir& dir, const char* task) {
    ChildLog out;
    // Both folders lie inside the temporary one, so the child doesn't write into the user's own
    // log folder.
    out.result = testing::run_to_end(testing::helper_path("log_child"), {task},
                                     {{"QZ_LOG_DIR", (dir / "logs").string()},
                                      {"LOCALAPPDATA", (dir / "local").string()},
                                      {std::string(QZ_LOG_SESSION), kSession}});
    std::string jsonl;
    for (const auto& e : fs::directory_iterator(dir / "logs")) {
        out.files.push_back(e.path());
        // Holds the text of one .jsonl, so a task is expected to leave a single pair.
        if (e.path().extension() == ".jsonl") jsonl = read_file(e.path());
    }
    std::sort(out.files.begin(), out.files.end());
    std::size_t start = 0;
    // Takes only lines that end in a newline; text after the last newline is not counted as a
    // record.
    for (std::size_t end; (end = jsonl.find('\n', start)) != std::string::npos; start = end + 1) {
        auto record = base::json::parse(jsonl.substr(start, end - start));
        // Does not stop at a bad line, so the remaining records are still collected for the test
        // to compare.
        EXPECT_TRUE(record) << "a line that is no JSON";
        if (record) out.records.push_back(*record);
    }
    return out;
}

std::vector<std::string> kinds(const ChildLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records) out.push_back(r["kind"]);
    return out;
}

TEST(LogProcess, OutputOfEveryKindBecomesLengthRecordsOnly) {
    TempDir dir;
    auto child = run_child(dir, "streams");
    EXPECT_EQ(child.result.exit_code, 0);
    EXPECT_EQ(child.result.out, "") << "nothing reaches the console";
    EXPECT_EQ(child.result.err, "");

    std::vector<std::int64_t> lengths;
    for (const auto& r : child.records) {
        if (r["kind"] != "text") continue;
        lengths.push_back(r["length"]);
        EXPECT_EQ(r["session_id"], kSession) << "the child joined the session it was given";
        EXPECT_EQ(r["role"], "capture");
    }
    // Sorted because the order in which the different streams arrive is not what is tested.
    std::sort(lengths.begin(), lengths.end());
    // The lengths count text without a line end: "fd one" is 6, "printf 5" is 8, "cout text" is 9
    // and "stderr unbuffered" is 17.
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{6, 8, 8, 9, 17}))
        << "fd 1, fd 2, std::cout, printf and stderr; blank writes give nothing";
    EXPECT_EQ(kinds(child).front(), "start");
    EXPECT_EQ(kinds(child).back(), "exit");

    // One closed pair, named for the inherited session.
    ASSERT_EQ(child.files.size(), 4u);
    for (const auto& f : child.files) {
        auto name = f.filename().string();
        EXPECT_TRUE(name.starts_with(std::string(kSession) + "_capture_")) << name;
        if (name.ends_with(".closed")) {
            EXPECT_EQ(read_file(f), CLOSED_MARKER);
        }
    }
    auto pair = parse_managed_name(child.files[0].filename().string());
    ASSERT_TRUE(pair);
    // Both files hold the same bytes, so the search for written text further down covers the .log
    // as well.
    EXPECT_EQ(read_file(child.files[0]), read_file(child.files[2]));
    // The process id in the file name must be that of the process that wrote the records.
    for (const auto& r : child.records) EXPECT_EQ(r["pid"], pair->pid);

    std::string all = read_file(child.files[0]);
    for (const char* written : {"fd one", "cout text", "printf 5", "stderr unbuffered", "\xED\x95\x9C"})
        EXPECT_EQ(all.find(written), std::string::npos) << written;
}

TEST(LogProcess, AProcessStartedWithoutStandardStreamsStillCountsWhatItWrites) {
    TempDir dir;
    auto child = run_child(dir, "closed_stdio");
    EXPECT_EQ(child.result.exit_code, 0);
    // A single text record between start and exit: the missing streams neither stop the log from
    // starting nor add records of their own.
    EXPECT_EQ(kinds(child), (std::vector<std::string>{"start", "text", "exit"}));
    EXPECT_EQ(child.records.at(1)["length"], 3);
}

TEST(LogProcess, AnExceptionEscapingAThreadIsAFatalRecordAndTheProcessLivesOn) {
    TempDir dir;
    auto child = run_child(dir, "thread");
    EXPECT_EQ(child.result.exit_code, 0);
    EXPECT_EQ(child.result.err, "");
    // The lookup record after the fatal one shows that logging went on after the thread failed,
    // and the exit record that the process ended in the normal way.
    EXPECT_EQ(kinds(child), (std::vector<std::string>{"start", "fatal", "lookup", "exit"}));
    const auto& fatal = child.records[1];
    EXPECT_EQ(fatal["error_code"], "FATAL");
    EXPECT_EQ(fatal["exc"], "out_of_range");
    EXPECT_EQ(fatal["where_id"], "39200d1e8a8dbbb6d7bcea51") << "where is \"thread\"";
    // The type of the exception is recorded, but its message must not reach the file.
    EXPECT_EQ(read_file(child.files[0]).find("private message"), std::string::npos);
}

TEST(LogProcess, AnUnhandledExceptionIsRecordedWithoutATrace) {
    TempDir dir;
    auto child = run_child(dir, "unhandled");
    EXPECT_EQ(child.result.signal, SIGABRT) << "the process still ends as it would have";
    EXPECT_EQ(child.result.err, "") << "no trace, no exception text";
    // Ends the test here if the records differ, since the next lines read the second one by index.
    ASSERT_EQ(kinds(child), (std::vector<std::string>{"start", "fatal"}));
    EXPECT_EQ(child.records[1]["exc"], "PathError");
    EXPECT_EQ(child.records[1]["where_id"], "c950fff5c17b85ce9f70b7b5") << "where is \"unhandled\"";
    // The two files are the .jsonl and the .log, without markers. Retention will treat them as
    // open.
    EXPECT_EQ(child.files.size(), 2u) << "no exit, so the pair stays open";
}

}  // namespace
}  // namespace tarnwick::foundation::log
