/*
 * Runs the process-wide logging functions as a program would, with a temporary folder and fakes
 * for the environment, clock, process and standard streams. The state behind them is shared by the
 * process, so the fixture resets it around each test; use() must hand over the fakes before
 * setup() starts a session. Events, caught and fatal failures and stream text then end up in
 * files, which records() reads back, while diagnostics are read from the tap. Two tests at the end
 * need no fixture: one for the stream buffer and one for exported variables.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "foundation/errors.h"
#include "base/json.h"
#include "foundation/log_record.h"
#include "foundation/log_streams.h"
#include "foundation/threads.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process_probe.h"
#include "platform/std_streams.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The whole log in this process, on a folder of its own and a fake tap in place of fds 1 and 2.
class LogFacade : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        // With the pid below this fixes the front of every session id made here: 05:00 on 16
        // December 2026 gives 20261216T050000Z-31337-, and only the suffix stays open.
        clock.set_utc(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(5));
        probe.set_pid(31337);
    }
    // Runs while the fakes still exist. The log was given their addresses, and the fixture's
    // members are destroyed right after this.
    void TearDown() override { reset_for_tests(); }

    // Call it before setup(). A folder is used as given, while nullopt leaves the choice to the
    // variables in env. The seams carry pointers to the fixture's members, so they may not be used
    // after the test.
    void use(std::optional<fs::path> folder) {
        TestSeams seams;
        seams.folder = std::move(folder);
        seams.env = &env;
        seams.clock = &clock;
        seams.probe = &probe;
        seams.tap = tap;
        seams.replace_cpp_streams = false;
        // Only notes the export, so a session id does not enter the real environment of the test
        // process, and the tests can count the calls.
        seams.export_variable = [this](const std::string& name, const std::string& value) {
            exported.emplace_back(name + "=" + value);
        };
        use_for_tests(std::move(seams));
    }

    // Needs an existing logs folder, since the iterator throws otherwise. Files come in no fixed
    // order, so a test that picks records by index relies on there being a single .jsonl file.
    std::vector<base::json::Json> records() const {
        std::vector<base::json::Json> out;
        for (const auto& e : fs::directory_iterator(dir / "logs")) {
            // The .log beside it holds the same lines, so reading both would count each record
            // twice.
            if (e.path().extension() != ".jsonl") continue;
            std::string text = read_file(e.path());
            std::size_t start = 0;
            // Takes a line only when its line end is there, so a half-written last line is not
            // returned. A line that does not parse becomes null instead of vanishing, so the size
            // checks still see it.
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                out.push_back(base::json::parse(text.substr(start, end - start)).value_or(nullptr));
        }
        return out;
    }

    TempDir dir;
    platform::FakeEnv env;
    platform::FakeClock clock;
    platform::FakeProcessProbe probe;
    // Not owned here; the list in new_tap keeps it alive beyond the fixture.
    platform::FakeStdStreamTap* tap = new_tap();
    std::vector<std::string> exported;

private:
    // The reader thread may still wait on a tap after its test: taps live as long as the process.
    static platform::FakeStdStreamTap* new_tap() {
        // The vector is never deleted, so no destructor at exit can free a tap under the waiting
        // reader. It holds unique_ptrs because growth then moves the pointers and not the taps,
        // which keeps earlier addresses valid.
        static auto* taps = new std::vector<std::unique_ptr<platform::FakeStdStreamTap>>();
        return taps->emplace_back(std::make_unique<platform::FakeStdStreamTap>()).get();
    }
};

TEST_F(LogFacade, BeforeSetupNothingIsWritten) {
    EXPECT_FALSE(event("start"));
    EXPECT_FALSE(caught("x", std::runtime_error("e")));
    // Even with no logger, fatal hands its caller a code, so the failure to record is itself
    // reported.
    auto result = fatal("x", std::make_exception_ptr(std::runtime_error("e")));
    EXPECT_FALSE(result.recorded);
    EXPECT_EQ(result.error_code, "FATAL_LOG_WRITE_FAILED");
    EXPECT_EQ(status(), (base::json::Json{{"ready", false},
                                    {"error_code", nullptr},
                                    {"retention", nullptr},
                                    {"role", nullptr},
                                    {"session_id", nullptr}}));
}

TEST_F(LogFacade, SetupOpensASessionOnceAndExportsIt) {
    use(dir / "logs");
    auto first = setup("ui");
    EXPECT_EQ(first["ready"], true);
    EXPECT_EQ(first["role"], "ui");
    EXPECT_EQ(first["error_code"], nullptr);
    EXPECT_EQ(first["retention"]["status"], "ok");
    std::string session = first["session_id"];
    EXPECT_TRUE(is_session_id(session));
    EXPECT_TRUE(session.starts_with("20261216T050000Z-31337-")) << session;
    EXPECT_EQ(exported, std::vector<std::string>{"QZ_LOG_SESSION=" + session});
    EXPECT_TRUE(tap->redirected());

    // The other role is passed on purpose: the answer must still say "ui", and neither a second
    // export nor a second start record may follow.
    EXPECT_EQ(setup("capture"), first) << "a second call only returns the status";
    EXPECT_EQ(exported.size(), 1u);
    auto written = records();
    // The single record comes from setup itself, as the test logs nothing of its own.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["kind"], "start");
    EXPECT_EQ(written[0]["session_id"], session);
}

TEST_F(LogFacade, AWellFormedInheritedSessionIsAdoptedAndAnyOtherIgnored) {
    const std::string inherited = "20261215T235959Z-77-a1b2c3d4e5f6";
    env.set("QZ_LOG_SESSION", inherited);
    use(dir / "logs");
    EXPECT_EQ(setup("capture")["session_id"], inherited);
    EXPECT_EQ(records().at(0)["pid"], 31337) << "the child writes its own pid under the parent's session";

    // Without the reset, the second setup would only return the status of the first session.
    reset_for_tests();
    // One more digit makes the suffix 13 characters long, so the id fails the shape test and a new
    // one is made from this process's clock and pid.
    env.set("QZ_LOG_SESSION", inherited + "0");
    use(dir / "logs");
    auto session = setup("capture")["session_id"].get<std::string>();
    EXPECT_NE(session, inherited + "0");
    EXPECT_TRUE(session.starts_with("20261216T050000Z-31337-"));
}

TEST_F(LogFacade, OtherRolesBecomeApp) {
    use(dir / "logs");
    EXPECT_EQ(setup("viewer")["role"], "app");
}

TEST_F(LogFacade, StandardStreamWritesBecomeLengthRecords) {
    use(dir / "logs");
    setup("ui");
    // Of the four writes, the first and the third are blank and leave no record. The others count
    // 3 for "abc" and 2 for two Hangul syllables, which take six bytes.
    tap->push("\n");
    tap->push("abc");
    tap->push(" \t\xE3\x80\x80");  // ideographic space: still blank
    tap->push("\xED\x95\x9C\xEA\xB8\x80");
    // The pushed text is handled by a reader thread, so the records can be relied on only after
    // this wait.
    drain_std_streams();
    std::vector<base::json::Json> texts;
    for (const auto& r : records())
        if (r["kind"] == "text") texts.push_back(r);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["length"], 3);
    EXPECT_EQ(texts[1]["length"], 2) << "characters, not bytes";
    EXPECT_EQ(tap->saved_stderr(), "");
}

TEST_F(LogFacade, AFolderThatCannotBeChosenLeavesNoLogger) {
    env.set("QZ_LOG_DIR", "relative/logs");
    // No folder is given, so the log has to choose one from env, and a relative QZ_LOG_DIR is
    // refused. As no logger comes to exist, role and session_id stay null below.
    use(std::nullopt);
    auto result = setup("ui");
    EXPECT_EQ(result, (base::json::Json{{"ready", false},
                                  {"error_code", "LOG_OPEN_FAILED"},
                                  {"retention", nullptr},
                                  {"role", nullptr},
                                  {"session_id", nullptr}}));
    EXPECT_EQ(tap->saved_stderr(), "[TARNWICK diagnostics] LOG_OPEN_FAILED\n");
    EXPECT_FALSE(event("start"));
    EXPECT_TRUE(tap->redirected()) << "the streams are taken over all the same";
    tap->push("abc");
    drain_std_streams();
    // The refused event and the captured text together add just one line to the one from setup.
    EXPECT_EQ(tap->saved_stderr(), "[TARNWICK diagnostics] LOG_OPEN_FAILED\n[TARNWICK diagnostics] LOG_WRITE_FAILED\n");

    env.set("QZ_LOG_DIR", (dir / "logs").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    use(std::nullopt);
    EXPECT_EQ(setup("ui")["ready"], true) << "a later setup tries again";
    EXPECT_EQ(records().at(0)["kind"], "start");
}

TEST_F(LogFacade, FilesThatDoNotOpenLeaveAFailedLogger) {
    testing::write_file(dir / "logs", "not a folder");
    use(dir / "logs");
    auto result = setup("ui");
    EXPECT_EQ(result["ready"], false);
    EXPECT_EQ(result["error_code"], "LOG_OPEN_FAILED");
    // Unlike the case where no folder can be chosen, a logger exists here and knows its role; it
    // only has no files.
    EXPECT_EQ(result["role"], "ui");
    // A session whose files did not open must not be handed on to child processes.
    EXPECT_TRUE(exported.empty());
    EXPECT_FALSE(event("save"));
    EXPECT_EQ(tap->saved_stderr(), "[TARNWICK diagnostics] LOG_OPEN_FAILED\n[TARNWICK diagnostics] LOG_WRITE_FAILED\n");
    EXPECT_EQ(status()["error_code"], "LOG_WRITE_FAILED");
}

TEST_F(LogFacade, CaughtAndFatalNameTheFailureButNeverItsText) {
    use(dir / "logs");
    setup("ui");
    EXPECT_TRUE(caught("save.run", std::out_of_range("user text"), {{"operation_id", "op-1"}, {"where", "ignored"}}));
    // op-1 already has its caught record, so this one is dropped even though the exception is
    // another. The next call passes because op-2 is new.
    EXPECT_FALSE(caught("save.run", std::make_exception_ptr(ConfigError("X")), {{"operation_id", "op-1"}}));
    EXPECT_TRUE(caught("save.run", std::make_exception_ptr(ConfigError("X")), {{"op_id", "op-2"}}));
    auto result = fatal("boot", std::make_exception_ptr(std::runtime_error("secret")), {{"stage", "login"}});
    EXPECT_TRUE(result.recorded);
    EXPECT_EQ(result.error_code, std::nullopt);

    auto written = records();
    // The start record, two caught ones and the fatal one; the dropped call left nothing.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[1]["kind"], "caught");
    EXPECT_EQ(written[1]["exc"], "out_of_range");
    EXPECT_EQ(written[1]["where_id"], std::string("74eb238d02bdee76b27fbe1b")) << "the where argument wins";
    EXPECT_EQ(written[2]["exc"], "ConfigError");
    EXPECT_EQ(written[3]["kind"], "fatal");
    EXPECT_EQ(written[3]["error_code"], "FATAL");
    EXPECT_EQ(written[3]["exc"], "runtime_error");
    EXPECT_EQ(written[3]["stage"], "login");
    // Either file will do, whichever the iterator meets first, because .log and .jsonl receive the
    // same lines.
    std::string all = read_file(fs::directory_iterator(dir / "logs")->path());
    EXPECT_EQ(all.find("user text"), std::string::npos);
    EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST_F(LogFacade, AThreadsEscapingExceptionIsFatal) {
    use(dir / "logs");
    setup("capture");
    // The exception must be recorded inside the new thread, since one that leaves a plain
    // std::thread ends the process. Joining first makes sure the record is there to be read.
    start_thread("capture-save", [] { throw ConfigError("PROFILE_ID_INVALID"); }).join();
    auto written = records();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1]["kind"], "fatal");
    EXPECT_EQ(written[1]["where_id"], std::string("39200d1e8a8dbbb6d7bcea51"));
    EXPECT_EQ(written[1]["exc"], "ConfigError");
}

TEST(LengthOnlyBuffer, HandsOnEveryWriteAndReportsItWritten) {
    std::vector<std::string> seen;
    streams::LengthOnlyBuffer buffer([&](std::string_view s) { seen.emplace_back(s); });
    std::ostream out(&buffer);
    // Each piece must arrive as it was written, with nothing held back or joined, and the flush
    // must not add an empty one.
    out << "abc" << 42 << '\n' << std::flush;
    out.write("xyz", 3);
    // A buffer that reported fewer characters than it was given would set the stream's error
    // state, and later output would be dropped.
    EXPECT_TRUE(out.good());
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "42", "\n", "xyz"}));
}

TEST(ExportedVariables, ReachTheEnvironmentChildrenAreGiven) {
    // Changes the real environment of the test process and does not undo it, hence a name of the
    // test's own.
    platform::export_variable("TARNWICK_LOG_TEST_EXPORT", "1");
    EXPECT_EQ(platform::process_env().get("TARNWICK_LOG_TEST_EXPORT"), "1");
    EXPECT_EQ(platform::process_env().all().at("TARNWICK_LOG_TEST_EXPORT"), "1");
}

}  // namespace
}  // namespace tarnwick::foundation::log
