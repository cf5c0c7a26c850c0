/*
 * Exercises both ends of a JSON health record: a writer that publishes its process state in a
 * runtime folder, and a reader that accepts the record only if it is fresh, well formed and from
 * the expected live process. The fixture runs both against one temporary folder, with a fake
 * clock, environment and process table and a file system that fails on demand. Most tests publish
 * or plant a file and then read it back, so the file, the process table and the clock must all
 * agree. The others hold the writer to its duties: leave foreign files alone, retry a refused
 * replacement within a limit, and leave no temporary file behind.
 */
#include "capture/health_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "capture/capture_error.h"
#include "capture/detect_signal.h"
#include "support/temp_dir.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using base::json::OrderedJson;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Valid instances are 32 lower-case hexadecimal digits. WriterNeedsAnIdentity shows that 31
// digits, or one upper-case digit, are refused.
constexpr const char* INSTANCE = "0123456789abcdef0123456789abcdef";
constexpr const char* OTHER_INSTANCE = "fedcba9876543210fedcba9876543210";

// The defaults describe the process the tests treat as their own. Keeping the pid and changing the
// start value, as in identity(4242, 778), stands for a pid that was reused by a later process.
platform::ProcessIdentity identity(std::int64_t pid = 4242, std::uint64_t start = 777) {
    return platform::ProcessIdentity{pid, start, "/opt/tarnwick/tarnwick", "S-1-22-1-1000", 3};
}

// Replacement refused as while a reader holds the file, a given number of times.
struct RefusingFs : platform::FaultyFileSystem {
    using FaultyFileSystem::FaultyFileSystem;
    // Counts down by one for each refused attempt; at zero, calls pass through to the base class.
    // The throw comes before the base call, so a refused attempt leaves the target as it was.
    std::atomic<int> refusals{0};
    std::function<void()> on_refusal;
    void replace_file(const fs::path& from, const fs::path& to) override {
        if (refusals > 0) {
            --refusals;
            // Runs before the throw, so a test can change the disk between a refused attempt and
            // the writer's next look at it.
            if (on_refusal) on_refusal();
            throw std::system_error(EACCES, std::generic_category());
        }
        FaultyFileSystem::replace_file(from, to);
    }
};

struct Health : ::testing::Test {
    TempDir tmp;
    fs::path runtime = tmp / "runtime";
    platform::FakeClock clock;
    platform::FakeEnv env;
    RefusingFs files{platform::real_fs()};
    platform::FakeProcessFacade processes;
    int sleeps = 0;
    // The seams point into the fixture, so a HealthFile made with them must not outlive it. The
    // process table is not among them; read() passes it separately.
    HealthSeams seams() {
        HealthSeams s;
        s.fs = &files;
        s.clock = &clock;
        s.env = &env;
        // Advances the fake clock instead of waiting, so retry deadlines pass at once and the
        // number of sleeps is exact.
        s.sleep = [this](std::chrono::nanoseconds d) {
            ++sleeps;
            clock.advance(d);
        };
        return s;
    }
    std::unique_ptr<HealthFile> writer(std::string instance = INSTANCE, platform::ProcessIdentity id = identity(),
                                       HealthFile::Acknowledgement ack = {}) {
        return std::make_unique<HealthFile>(runtime, std::move(instance), id, std::move(ack), seams());
    }
    // Taken from the same fake clock as the reader's, so a record's age changes only when a test
    // or a sleep moves that clock.
    double now() { return epoch_seconds(clock.utc_now()); }
    CaptureFlags flags{true, true, true, true, true, true};
    std::optional<HealthRecord> read(std::string_view instance = INSTANCE,
                                     std::optional<platform::ProcessIdentity> id = identity()) {
        return read_health(instance, id, runtime, &processes, seams());
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (fs::exists(runtime))
            for (const auto& e : fs::directory_iterator(runtime)) out.push_back(e.path().filename().string());
        return out;
    }
    // Without a live process in the table, read() would refuse even a correct record.
    void SetUp() override { processes.set(identity()); }
};

TEST_F(Health, WrittenRecordIsReadBack) {
    auto w = writer();
    // Seven different values, so two counts swapped on the way to the file or back would break the
    // comparison.
    HealthCounts counts{1, 2, 3, 4, 5, 6, 7};
    RejectionCounts rejections;
    rejections.record("SAVE_CAPACITY");
    auto written = w->publish(5, flags, counts, now(), rejections.snapshot().to_json());
    // An exact list, so it also shows that the temporary file is gone after a successful publish.
    EXPECT_EQ(names(), std::vector<std::string>{"capture-0123456789abcdef0123456789abcdef.json"});
    auto json = base::json::parse_ordered(read_file(w->path()));
    ASSERT_TRUE(json);
    // The ordered parser keeps the order of the file, so this pins both the set of keys and their
    // sequence. optional_credentials has no key here because no acknowledgement was given.
    std::vector<std::string> keys;
    for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "pid", "start_id", "instance", "generation",
                                              "heartbeat", "requested", "enabled", "watching", "ready", "healthy",
                                              "admission", "queues", "rejections"}));
    auto got = read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pid, 4242);
    EXPECT_EQ(got->start_id, 777u);
    EXPECT_EQ(got->generation, 5);
    EXPECT_EQ(got->state, flags);
    EXPECT_EQ(got->queues, counts);
    ASSERT_TRUE(got->rejections);
    EXPECT_EQ((*got->rejections)["save"]["SAVE_CAPACITY"], 1);
    EXPECT_FALSE(got->optional_credentials);
    EXPECT_EQ(written.to_json(), got->to_json());
}

TEST_F(Health, ReaderAcceptsOnlyAFreshHeartbeatOfTheSameProcess) {
    // An age of 2.999 s is accepted and 3.5 s is not, and a heartbeat ahead of the clock is
    // refused too. The process has to match in pid, start value and executable path, so a running
    // process with the right pid is not enough.
    struct Case {
        const char* name;
        double heartbeat_age_s;
        std::function<void(Health&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"just written", 0, nullptr, true},
        {"just under 3 s old", 2.999, nullptr, true},
        {"3.5 s old", 3.5, nullptr, false},
        {"1 s in the future", -1.0, nullptr, false},
        {"process exited", 0, [](Health& h) { h.processes.remove(4242); }, false},
        {"pid reused", 0, [](Health& h) { h.processes.set(identity(4242, 778)); }, false},
        {"other executable",
         0,
         [](Health& h) {
             auto id = identity();
             id.absolute_exe_path = "/usr/bin/other";
             h.processes.set(id);
         },
         false},
    };
    for (const auto& c : cases) {
        // Restores the table, since an earlier case may have removed or replaced the process.
        processes.set(identity());
        auto w = writer();
        // The caller supplies the heartbeat, so an old record needs no waiting: an age of 3.5 puts
        // it 3.5 s before the fake clock, and an age of -1 puts it 1 s ahead.
        w->publish(1, flags, {}, now() - c.heartbeat_age_s, std::nullopt);
        // Applied after publishing, as when a process writes its record and then exits or is
        // replaced.
        if (c.change) c.change(*this);
        EXPECT_EQ(read().has_value(), c.accepted) << c.name;
    }
}

TEST_F(Health, ReaderRefusesWhatItWasNotAskedFor) {
    auto w = writer();
    w->publish(1, flags, {}, now(), std::nullopt);
    EXPECT_TRUE(read());
    EXPECT_FALSE(read(INSTANCE, std::nullopt)) << "no identity";
    EXPECT_FALSE(read("0123456789ABCDEF0123456789ABCDEF")) << "upper-case instance";
    EXPECT_FALSE(read("../capture")) << "not an instance";
    // Makes pid 99 a live process that matches the identity asked for, so that the pid 4242 inside
    // the file is the only reason left to refuse.
    processes.set(identity(99, 777));
    EXPECT_FALSE(read(INSTANCE, identity(99, 777))) << "the file names another pid";
    EXPECT_FALSE(read(OTHER_INSTANCE)) << "no file of that instance";
}

TEST_F(Health, MalformedFilesAreRefused) {
    auto file = runtime / health_file_name(INSTANCE);
    // Builds a fresh valid record on each call, so every case below spoils one otherwise good
    // record and the heartbeat is never what fails by accident.
    auto base = [&] {
        HealthRecord r;
        r.pid = 4242;
        r.start_id = 777;
        r.instance = INSTANCE;
        r.heartbeat = now();
        return r.to_json();
    };
    // Absent and wrong are treated differently: a missing boolean, count or generation is
    // tolerated, but a value of the wrong type refuses the whole record. The heartbeat may not be
    // missing.
    struct Case {
        const char* name;
        std::function<void(OrderedJson&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"as written", [](OrderedJson&) {}, true},
        {"absent booleans and counts", [](OrderedJson& v) {
             v.erase("ready");
             v.erase("queues");
             v.erase("generation");
         }, true},
        {"boolean as number", [](OrderedJson& v) { v["healthy"] = 1; }, false},
        {"count as text", [](OrderedJson& v) { v["queues"]["save"] = "1"; }, false},
        {"queues not an object", [](OrderedJson& v) { v["queues"] = 3; }, false},
        {"schema 2", [](OrderedJson& v) { v["schema_version"] = 2; }, false},
        {"no heartbeat", [](OrderedJson& v) { v.erase("heartbeat"); }, false},
        {"heartbeat as text", [](OrderedJson& v) { v["heartbeat"] = "now"; }, false},
        {"other instance inside", [](OrderedJson& v) { v["instance"] = OTHER_INSTANCE; }, false},
        {"pid as text", [](OrderedJson& v) { v["pid"] = "4242"; }, false},
    };
    for (const auto& c : cases) {
        auto v = base();
        c.change(v);
        write_file(file, v.dump());
        EXPECT_EQ(read().has_value(), c.accepted) << c.name;
    }
    write_file(file, "{\"schema_version\":1,");
    EXPECT_FALSE(read()) << "truncated";
    // The name has to be free first, because create_symlink fails on an existing path.
    fs::remove(file);
    fs::create_symlink(tmp / "elsewhere.json", file);
    // The link's target holds a valid record, so a reader that followed the link would accept it
    // and the test would notice.
    write_file(tmp / "elsewhere.json", base().dump());
    EXPECT_FALSE(read()) << "a link is not the health file";
    // A valid record padded past the size bound, and a FIFO (a plain open would wait for a writer).
    fs::remove(file);
    // Trailing spaces are legal JSON, so size is the only thing wrong here. Padding by the full
    // bound puts the file over it however short the record itself is.
    write_file(file, base().dump() + std::string(HEALTH_MAX_BYTES, ' '));
    EXPECT_FALSE(read()) << "past the size bound";
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(read()) << "a FIFO";
}

TEST_F(Health, InvalidRejectionsAreLeftOutWhole) {
    // One value below zero, one just above the maximum and one of the wrong type. A single bad
    // count drops the whole rejections object, not just that entry, while the rest of the record
    // is still published.
    for (OrderedJson bad : {OrderedJson(-1), OrderedJson(MAX_REJECTION_COUNT + 1), OrderedJson("3")}) {
        auto record = RejectionSnapshot{}.to_json();
        record["capture"]["CAPTURE_CAPACITY"] = bad;
        // From the second round on, this writer finds the file the previous round left with a bad
        // rejections value. Instance, pid and start value still match, so it counts as its own and
        // is replaced.
        auto w = writer();
        auto written = w->publish(1, flags, {}, now(), record);
        EXPECT_FALSE(written.rejections) << bad.dump();
        EXPECT_FALSE(base::json::parse_ordered(read_file(w->path()))->contains("rejections"));

        // A reader meeting one anyway keeps the rest of the record.
        auto on_disk = written.to_json();
        on_disk["rejections"] = record;
        write_file(w->path(), on_disk.dump());
        auto got = read();
        ASSERT_TRUE(got) << bad.dump();
        EXPECT_FALSE(got->rejections);
    }
}

TEST_F(Health, ForeignFilesArePreserved) {
    auto file = runtime / health_file_name(INSTANCE);
    // A file may be replaced only if it can be read as a record of this instance, pid and start
    // value. The earlier process differs only in its start value, 700 against 777, and that is
    // enough to keep its file. Content that cannot be checked, even an empty file, is kept as
    // well.
    struct Case {
        const char* name;
        std::string content;
    };
    HealthRecord other;
    other.instance = OTHER_INSTANCE;
    other.pid = 4242;
    other.start_id = 777;
    HealthRecord earlier = other;
    earlier.instance = INSTANCE;
    earlier.start_id = 700;  // an earlier process with the same pid
    HealthRecord mine = other;
    mine.instance = INSTANCE;
    const Case cases[] = {
        {"this process's record past the size bound", mine.to_json().dump() + std::string(HEALTH_MAX_BYTES, ' ')},
        {"another instance", other.to_json().dump()},
        {"earlier process, same pid", earlier.to_json().dump()},
        {"not JSON", "garbage"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        auto w = writer();
        try {
            w->publish(1, flags, {}, now(), std::nullopt);
            ADD_FAILURE() << c.name;
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.code(), capture_code::HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED) << c.name;
        }
        // The refusal has to come before any change to the target, so the bytes are compared and
        // not just the existence of the file.
        EXPECT_EQ(read_file(file), c.content) << c.name;
        EXPECT_EQ(names().size(), 1u) << c.name << ": no temporary file left";
        // The failed publish wrote nothing, so this writer has no generation to clean up, not even
        // the one it was asked to write.
        EXPECT_FALSE(w->cleanup(1)) << c.name;
        EXPECT_TRUE(fs::exists(file)) << c.name;
    }
}

TEST_F(Health, CleanupOnlyForTheWrittenGeneration) {
    auto w = writer();
    // Cleanup needs the generation this very object last wrote: after publish(2), cleanup(1) is
    // refused and cleanup(2) deletes the file. A late cleanup for an older generation thus cannot
    // remove a newer record.
    EXPECT_FALSE(w->cleanup(0)) << "nothing written";
    w->publish(2, flags, {}, now(), std::nullopt);
    EXPECT_FALSE(w->cleanup(1));
    EXPECT_TRUE(fs::exists(w->path()));
    // A second writer of the same process that never wrote does not delete it.
    EXPECT_FALSE(writer()->cleanup(2));
    EXPECT_TRUE(w->cleanup(2));
    EXPECT_FALSE(fs::exists(w->path()));
    EXPECT_FALSE(w->cleanup(2)) << "already gone";
}

TEST_F(Health, RefusedReplacementIsRetriedBriefly) {
    auto w = writer();
    w->publish(1, flags, {}, now(), std::nullopt);
    // A reader holds the existing file for a moment.
    files.refusals = 3;
    w->publish(1, flags, {}, now(), std::nullopt);
    EXPECT_EQ(sleeps, 3);
    EXPECT_TRUE(read());
    EXPECT_EQ(names().size(), 1u);

    // More refusals than the time limit allows attempts, so the deadline ends the retries and not
    // the counter. Each sleep moves the fake clock by 10 ms, and 25 of them use up 0.25 s. The
    // file system's own error then reaches the caller.
    files.refusals = 1000;
    sleeps = 0;
    try {
        w->publish(1, flags, {}, now(), std::nullopt);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
    }
    EXPECT_EQ(sleeps, 25) << "10 ms sleeps within 0.25 s";
    EXPECT_EQ(names().size(), 1u) << "the temporary file never survives";
}

TEST_F(Health, FileVanishingDuringRetryIsNotRecreated) {
    auto w = writer();
    w->publish(1, flags, {}, now(), std::nullopt);
    // One refusal is enough: the next attempt would succeed, so a retry that did not look at the
    // target again would bring the removed file back.
    files.refusals = 1;
    files.on_refusal = [&] { fs::remove(w->path()); };
    try {
        w->publish(1, flags, {}, now(), std::nullopt);
        ADD_FAILURE();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.code(), capture_code::HEALTH_RETRY_TARGET_UNKNOWN_PRESERVED);
    }
    // Empty means that neither the target was recreated nor the temporary file left over.
    EXPECT_TRUE(names().empty());
}

TEST_F(Health, FailedWriteLeavesNoTemporaryAndEnsuresTheFolderAgain) {
    struct Case {
        const char* name;
        // A pointer to member lets the loop switch a different fault of the same file system on
        // and off for each case.
        std::atomic<bool> platform::FaultyFileSystem::*fault;
    };
    const Case cases[] = {
        {"full disk", &platform::FaultyFileSystem::disk_full},
        {"folder not synced after the rename", &platform::FaultyFileSystem::folder_sync_fails},
    };
    for (const auto& c : cases) {
        auto w = writer();
        w->publish(1, flags, {}, now(), std::nullopt);
        // Taken after the first publish, so the difference below counts only what the later calls
        // probe.
        const int probes = files.probe_calls;
        files.*c.fault = true;
        EXPECT_THROW(w->publish(2, flags, {}, now(), std::nullopt), std::system_error) << c.name;
        // Cleared before the next publish, which has to succeed for the recovery to be seen.
        files.*c.fault = false;
        EXPECT_EQ(names(), std::vector<std::string>{"capture-0123456789abcdef0123456789abcdef.json"}) << c.name;
        w->publish(3, flags, {}, now(), std::nullopt);
        // Exactly one probe across the failed publish and the one after it. The fourth publish
        // adds none, so a success makes the folder count as proven again.
        EXPECT_EQ(files.probe_calls, probes + 1) << c.name << ": the folder is proven again after a failed write";
        w->publish(4, flags, {}, now(), std::nullopt);
        EXPECT_EQ(files.probe_calls, probes + 1) << c.name;
    }
}

TEST_F(Health, AcknowledgementOnlyWhenReadyHealthyAdmittingWithToken) {
    int asked = 0;
    auto ack = [&]() -> std::optional<base::json::Json> {
        // Counts the calls, because leaving the result out is not enough: the callback must not
        // even be asked when a condition fails.
        ++asked;
        return base::json::Json{{"read_verified", true}};
    };
    // The last three flags are ready, healthy and admission, in the order of the record's keys.
    // Each refused case turns off one condition and keeps the others, so each is shown to be
    // needed by itself.
    struct Case {
        const char* name;
        bool token;
        CaptureFlags state;
        bool included;
    };
    const Case cases[] = {
        {"all hold", true, {true, true, true, true, true, true}, true},
        {"no token", false, {true, true, true, true, true, true}, false},
        {"not ready", true, {true, true, true, false, true, true}, false},
        {"unhealthy", true, {true, true, true, true, false, true}, false},
        {"not admitting", true, {true, true, true, true, true, false}, false},
    };
    for (const auto& c : cases) {
        // The environment lives across the cases, so a case without a token has to remove the one
        // set before it.
        if (c.token) env.set(std::string(TARNWICK_OPTIONAL_CONFIG_TOKEN), "[\"x\",1,0]");
        else env.unset(std::string(TARNWICK_OPTIONAL_CONFIG_TOKEN));
        asked = 0;
        // A new writer for each case replaces the file of the case before, which it may do because
        // the identity is the same.
        auto written = writer(INSTANCE, identity(), ack)->publish(1, c.state, {}, now(), std::nullopt);
        EXPECT_EQ(written.optional_credentials.has_value(), c.included) << c.name;
        EXPECT_EQ(asked, c.included ? 1 : 0) << c.name;
        if (c.included) {
            auto got = read();
            ASSERT_TRUE(got && got->optional_credentials) << c.name;
            EXPECT_EQ((*got->optional_credentials)["read_verified"], true);
        }
    }
    auto got = read();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->optional_credentials) << "the last write had no acknowledgement";
}

TEST_F(Health, WriterNeedsAnIdentity) {
    // The instance becomes part of a file name, so the constructor rejects anything but the exact
    // form, including "../x", which would lead out of the folder.
    for (auto instance : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeF", "../x"}) {
        try {
            HealthFile(runtime, instance, identity());
            ADD_FAILURE() << instance;
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.code(), capture_code::HEALTH_IDENTITY_REQUIRED);
        }
    }
    // A valid instance does not make up for a missing process identity.
    EXPECT_THROW(HealthFile(runtime, INSTANCE, std::nullopt), CaptureError);
}

TEST(CaptureInstance, GivenOrNew) {
    platform::FakeEnv given{{std::string(TARNWICK_CAPTURE_INSTANCE), INSTANCE}};
    EXPECT_EQ(capture_instance(given), INSTANCE);
    platform::FakeEnv none;
    // Without a given value each call makes a new instance, so a process that needs one lasting
    // identity has to keep the first result and not ask again.
    auto a = capture_instance(none), b = capture_instance(none);
    EXPECT_TRUE(is_instance_id(a)) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarnwick::capture
