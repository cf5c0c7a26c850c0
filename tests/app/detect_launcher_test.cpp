// The capture child's supervisor on a fake process table, fake objects and a fake clock: start's
// rules, the worker binding, every stop outcome, the status record and the account question.
#include "app/detect_launcher.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using platform::FakeChildProcesses;
using platform::ProcessIdentity;

constexpr std::string_view EXE = "/opt/tarnwick/tarnwick";
constexpr std::string_view SID = "S-1-22-1-1000";
constexpr std::uint32_t SESSION = 7;

class Launcher : public ::testing::Test {
public:
    platform::FakeClock clock;
    FakeChildProcesses table{clock, std::string(SID), SESSION};
    platform::FakeNamedObjects objects{std::string(SID), SESSION};
    capture::DetectSignal signal{objects};
    platform::FakeEnv env{{"PATH", "/usr/bin"}, {"QZ_LOG_SESSION", "0123456789abcdef"}};
    testing::TempDir tmp;
    std::vector<std::string> lines;
    int drawn = 0;
    std::unique_ptr<DetectLauncher> launcher = std::make_unique<DetectLauncher>(deps());

    DetectLauncherDeps deps() {
        DetectLauncherDeps d;
        d.objects = &objects;
        d.processes = &table;
        d.children = &table;
        d.signal = &signal;
        d.clock = &clock;
        d.env = &env;
        d.executable = std::string(EXE);
        d.runtime_dir = tmp / "runtime";
        d.console = [this](std::string_view line) { lines.emplace_back(line); };
        d.new_instance = [this] { return fmt::format("{:032x}", ++drawn); };
        return d;
    }

    // Another capture process (started by hand) holds the capture mutex.
    std::unique_ptr<platform::NamedMutex> hand_started() {
        auto m = objects.create_mutex(CAPTURE_INSTANCE_MUTEX);
        EXPECT_EQ(m->wait(0ms), platform::WaitResult::acquired);
        return m;
    }

    bool event_set(std::string_view name) {
        return objects.create_event(name, platform::EventReset::manual)->wait(0ms);
    }

    void set_events() {
        ASSERT_TRUE(signal.send_watch(true));
        signal.publish_ready(true);
    }

    platform::SpawnRequest only_spawn() {
        auto spawns = table.spawns();
        EXPECT_EQ(spawns.size(), 1u);
        return spawns.empty() ? platform::SpawnRequest{} : spawns.back();
    }

    FakeChildProcesses::Behaviour ignores_stop() {
        FakeChildProcesses::Behaviour b;
        b.stops_after.reset();
        return b;
    }
};

TEST_F(Launcher, StartsTheChildWithItsOwnEnvironmentAndPinsIt) {
    set_events();
    auto s = launcher->start_with(true, {"user-1", R"(["ab",1,2])", "1"});
    auto req = only_spawn();
    EXPECT_EQ(req.program, EXE);
    EXPECT_EQ(req.args, std::vector<std::string>{"--capture"});
    EXPECT_EQ(req.working_dir, "/opt/tarnwick");
    const std::string instance = fmt::format("{:032x}", 1);
    const std::map<std::string, std::string> expected{
        {"PATH", "/usr/bin"},
        {"QZ_LOG_SESSION", "0123456789abcdef"},
        {"TARNWICK_CAPTURE_INSTANCE", instance},
        {"QZ_WATCH_ON", "1"},
        {"QZ_SPAWNED_BY_UI", "1"},
        {"TARNWICK_AUTH_EXPECTED_USER", "user-1"},
        {"TARNWICK_OPTIONAL_CONFIG_TOKEN", R"(["ab",1,2])"},
        {"TARNWICK_OPTIONAL_RESUME_WATCHING", "1"},
    };
    EXPECT_EQ(req.env, expected);
    // The hand-over reaches the child only; the window's own environment is untouched.
    EXPECT_EQ(env.all().size(), 2u);

    EXPECT_TRUE(s.running);
    EXPECT_TRUE(s.owned);
    ASSERT_TRUE(s.launcher_pid);
    EXPECT_EQ(s.pid, s.launcher_pid) << "the started process is the worker";
    EXPECT_EQ(s.instance, instance);
    EXPECT_TRUE(s.job_assigned);
    EXPECT_EQ(s.health_status, "UNKNOWN");
    EXPECT_FALSE(s.health);
    // Neither a stale wish nor an old ready state carries over.
    EXPECT_FALSE(event_set(capture::event_name::WATCH_DESIRED));
    EXPECT_FALSE(event_set(capture::event_name::WATCH_READY));
}

TEST_F(Launcher, WatchOffAndNoHandOver) {
    env.set("TARNWICK_AUTH_EXPECTED_USER", "");
    launcher->start(false);
    auto req = only_spawn();
    EXPECT_EQ(req.env.at("QZ_WATCH_ON"), "0");
    EXPECT_FALSE(req.env.contains("TARNWICK_OPTIONAL_CONFIG_TOKEN"));
    // An empty expected user counts as none.
    EXPECT_EQ(launcher->capture_accounts().owned_user, std::nullopt);
    EXPECT_TRUE(launcher->capture_accounts().unknown);
}

TEST_F(Launcher, SecondStartWhileAliveSpawnsNothingAndResetsNothing) {
    auto first = launcher->start(false);
    set_events();
    auto second = launcher->start(true);
    EXPECT_EQ(table.spawns().size(), 1u);
    EXPECT_EQ(second.launcher_pid, first.launcher_pid);
    EXPECT_TRUE(event_set(capture::event_name::WATCH_DESIRED));
    EXPECT_TRUE(event_set(capture::event_name::WATCH_READY));
}

// A refused start starts nothing and, refused before the events, resets nothing.
void expect_refused(Launcher& t, std::string_view code, bool events_kept) {
    t.set_events();
    try {
        t.launcher->start(true);
        ADD_FAILURE() << code << ": started";
    } catch (const CaptureSupervisorError& e) {
        EXPECT_EQ(e.code(), code);
    }
    EXPECT_FALSE(t.launcher->status().owned) << code;
    EXPECT_EQ(t.event_set(capture::event_name::WATCH_READY), events_kept) << code;
}

TEST_F(Launcher, RefusedWhileTheWindowCloses) {
    launcher->close_admission();
    expect_refused(*this, UI_CLOSING, true);
    EXPECT_TRUE(table.spawns().empty());
    launcher->resume_admission();
    EXPECT_TRUE(launcher->start(false).owned);
}

TEST_F(Launcher, RefusedWhenTheCaptureMutexCannotBeRead) {
    objects.fail(CAPTURE_INSTANCE_MUTEX);
    expect_refused(*this, CAPTURE_PROBE_UNKNOWN, true);
    EXPECT_TRUE(table.spawns().empty());
    EXPECT_TRUE(launcher->capture_accounts().unknown) << "an unreadable probe counts as an unknown capture";
    EXPECT_TRUE(launcher->is_running());
    EXPECT_TRUE(launcher->status().running);
}

TEST_F(Launcher, FailedSpawnFailsTheStart) {
    table.fail_spawns(true);
    expect_refused(*this, code::CAPTURE_SPAWN_FAILED, false);
    table.fail_spawns(false);
    EXPECT_TRUE(launcher->start(false).owned);
}

TEST_F(Launcher, HandStartedCaptureIsCountedNeverStartedTwice) {
    testing::TempDir logs;
    testing::TestLog log(logs.path(), "ui");
    auto other = hand_started();
    set_events();
    auto s = launcher->start(true);
    EXPECT_TRUE(table.spawns().empty());
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.owned);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(SPAWN_SKIPPED_LINE)});
    auto skipped = log.events("spawn_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].value("reason", ""), "capture_alive");
    EXPECT_TRUE(event_set(capture::event_name::WATCH_READY)) << "a skipped start resets nothing";
    EXPECT_TRUE(launcher->is_running());
    // Nothing of ours to stop.
    EXPECT_EQ(launcher->stop(true).outcome, stop_outcome::NO_OWNED_CHILD);
}

TEST_F(Launcher, CaptureAccounts) {
    EXPECT_EQ(launcher->capture_accounts().owned_user, std::nullopt);
    EXPECT_FALSE(launcher->capture_accounts().unknown);
    {
        auto other = hand_started();
        EXPECT_TRUE(launcher->capture_accounts().unknown);
        EXPECT_FALSE(launcher->capture_accounts().owned_user);
    }
    launcher->start_with(false, {"user-9", std::nullopt, std::nullopt});
    auto a = launcher->capture_accounts();
    EXPECT_EQ(a.owned_user, "user-9");
    EXPECT_FALSE(a.unknown);
    table.end(*launcher->status().launcher_pid);
    EXPECT_FALSE(launcher->capture_accounts().owned_user) << "an ended child serves nobody";
    EXPECT_FALSE(launcher->capture_accounts().unknown);
}

// ---- stop ----

struct StopCase {
    const char* name;
    std::function<void(FakeChildProcesses::Behaviour&)> behaviour;
    bool force;
    bool stopped, forced;
    std::string_view outcome;
    std::chrono::milliseconds waited;
    int terminations;
};

TEST_F(Launcher, StopOutcomes) {
    const StopCase cases[] = {
        {"ends at the request", [](auto& b) { b.stops_after = 2s; }, false, true, false, stop_outcome::EXITED, 2s, 0},
        {"ends just in time", [](auto& b) { b.stops_after = 12s; }, false, true, false, stop_outcome::EXITED, 12s, 0},
        {"ignores the request", [](auto& b) { b.stops_after.reset(); }, false, false, false, stop_outcome::UNRESOLVED,
         12s, 0},
        {"ignores, forced", [](auto& b) { b.stops_after.reset(); }, true, true, true,
         stop_outcome::EXITED_WITH_WARNING, 12s, 1},
        {"forced but ends by itself", [](auto& b) { b.stops_after = 3s; }, true, true, false, stop_outcome::EXITED,
         3s, 0},
        {"termination refused",
         [](auto& b) {
             b.stops_after.reset();
             b.terminable = false;
         },
         true, false, false, stop_outcome::UNKNOWN, 12s, 1},
        {"identity unreadable since creation", [](auto& b) { b.identity_readable = false; }, true, false, false,
         stop_outcome::UNKNOWN, 0s, 0},
    };
    for (const auto& c : cases) {
        FakeChildProcesses::Behaviour b;
        c.behaviour(b);
        table.set_behaviour(b);
        launcher = std::make_unique<DetectLauncher>(deps());
        auto pid = *launcher->start(false).launcher_pid;
        auto before = clock.monotonic();
        auto r = launcher->stop(c.force);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.stopped, c.stopped) << c.name;
        EXPECT_EQ(r.forced, c.forced) << c.name;
        EXPECT_EQ(clock.monotonic() - before, c.waited) << c.name;
        EXPECT_EQ(table.terminations(pid), c.terminations) << c.name;
        if (c.outcome == stop_outcome::UNRESOLVED) {
            EXPECT_EQ(r.choices, (std::vector<std::string>{"Wait", "Cancel close", "Exit with warning"}));
        } else {
            EXPECT_TRUE(r.choices.empty()) << c.name;
        }
        // A stop that did not end the child keeps it owned; one that did clears it.
        EXPECT_EQ(launcher->status().owned, !table.has_ended(pid)) << c.name;
        EXPECT_EQ(launcher->status().launcher_pid.has_value(), !c.stopped) << c.name;
        if (b.identity_readable) {
            EXPECT_EQ(table.interrupts(pid), 1) << c.name << ": the request goes to the group";
        } else {
            EXPECT_EQ(table.interrupts(pid), 0) << c.name << ": an unverified child is never signalled";
        }
        table.end(pid);
    }
}

TEST_F(Launcher, StopWithoutOwnChild) {
    EXPECT_EQ(launcher->stop(false).outcome, stop_outcome::NO_OWNED_CHILD);
    auto s = launcher->start(false);
    table.end(*s.launcher_pid);
    auto r = launcher->stop(false);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.outcome, stop_outcome::NO_OWNED_CHILD);
    EXPECT_EQ(table.interrupts(*s.launcher_pid), 0);
    // The record keeps the instance after the child ended.
    EXPECT_EQ(launcher->status().instance, s.instance);
    EXPECT_FALSE(launcher->status().running);
}

TEST_F(Launcher, UnresolvedThenWaitAgainThenForce) {
    table.set_behaviour(ignores_stop());
    auto pid = *launcher->start(false).launcher_pid;
    EXPECT_EQ(launcher->stop(false).outcome, stop_outcome::UNRESOLVED);
    EXPECT_EQ(launcher->stop(false).outcome, stop_outcome::UNRESOLVED) << "Wait: the same stop again";
    auto r = launcher->stop(true);
    EXPECT_EQ(r.outcome, stop_outcome::EXITED_WITH_WARNING);
    EXPECT_TRUE(table.has_ended(pid));
    EXPECT_EQ(launcher->stop(true).outcome, stop_outcome::NO_OWNED_CHILD);
}

TEST_F(Launcher, GroupRequestUnsendableAsksTheWorkerToClose) {
    FakeChildProcesses::Behaviour b;
    b.interruptible = false;
    b.stops_after = 1s;
    table.set_behaviour(b);
    auto pid = *launcher->start(false).launcher_pid;
    EXPECT_EQ(launcher->stop(false).outcome, stop_outcome::EXITED);
    EXPECT_EQ(table.close_requests(pid), 1);
}

// A launcher whose started process is not the worker: the worker is its one child.
TEST_F(Launcher, SeparateWorkerIsPinnedSignalledAndWaitedFor) {
    FakeChildProcesses::Behaviour b;
    b.image = "/usr/bin/stub";
    b.with_worker = true;
    b.stops_after = 4s;
    table.set_behaviour(b);
    auto s = launcher->start(false);
    ASSERT_TRUE(s.pid);
    EXPECT_NE(s.pid, s.launcher_pid);
    auto before = clock.monotonic();
    auto r = launcher->stop(false);
    EXPECT_EQ(r.outcome, stop_outcome::EXITED);
    EXPECT_EQ(clock.monotonic() - before, 4s);
    EXPECT_TRUE(table.has_ended(*s.pid));
}

TEST_F(Launcher, ReusedWorkerIdIsNeverSignalled) {
    FakeChildProcesses::Behaviour b;
    b.image = "/usr/bin/stub";
    b.with_worker = true;
    b.stops_after.reset();
    table.set_behaviour(b);
    auto s = launcher->start(false);
    const auto worker = *s.pid;
    // The worker ends; its id now names another process of the same user and image under the same root.
    table.end(worker);
    table.reuse(worker, {worker, 999999, std::string(EXE), std::string(SID), SESSION}, *s.launcher_pid);
    EXPECT_FALSE(launcher->status().pid) << "the pinned worker is never replaced";
    auto r = launcher->stop(true);
    EXPECT_EQ(r.outcome, stop_outcome::UNKNOWN);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(table.terminations(worker), 0);
    EXPECT_EQ(table.close_requests(worker), 0);
    EXPECT_EQ(table.interrupts(*s.launcher_pid), 0);
}

// ---- the worker binding ----

TEST(WorkerBinding, Resolution) {
    const std::string image(EXE);
    const ProcessIdentity root{500, 1000, "/usr/bin/stub", std::string(SID), SESSION};
    const ProcessIdentity good{501, 1001, image, std::string(SID), SESSION};
    struct Case {
        const char* name;
        std::vector<ProcessIdentity> children;
        bool walk_fails;
        std::optional<std::int64_t> expected;
    };
    auto with = [&](auto change) {
        auto c = good;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"one matching child", {good}, false, 501},
        {"no child", {}, false, std::nullopt},
        {"two children", {good, with([](auto& c) { c.pid = 502; })}, false, std::nullopt},
        {"another user", {with([](auto& c) { c.user_sid = "S-1-22-1-0"; })}, false, std::nullopt},
        {"another session", {with([](auto& c) { c.session_id = 8; })}, false, std::nullopt},
        {"another image", {with([](auto& c) { c.absolute_exe_path = "/usr/bin/other"; })}, false, std::nullopt},
        {"older than the root", {with([](auto& c) { c.creation_time = 999; })}, false, std::nullopt},
        {"walk fails", {good}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::FakeClock clock;
        FakeChildProcesses table{clock};
        table.add(root, 1);
        for (const auto& child : c.children) table.add(child, root.pid);
        table.fail_children_walk(c.walk_fails);
        CaptureWorkerBinding binding(root, image, "inst");
        auto got = binding.resolve("inst", table, table);
        EXPECT_EQ(got ? std::optional(got->pid) : std::nullopt, c.expected) << c.name;
    }
}

TEST(WorkerBinding, RootAndInstanceChecks) {
    platform::FakeClock clock;
    FakeChildProcesses table{clock};
    const ProcessIdentity root{500, 1000, std::string(EXE), std::string(SID), SESSION};
    table.add(root, 1);
    CaptureWorkerBinding binding(root, std::string(EXE), "inst");
    EXPECT_EQ(binding.resolve("inst", table, table)->pid, 500) << "the root is the worker";
    EXPECT_FALSE(binding.resolve("other", table, table)) << "another instance";
    CaptureWorkerBinding none(std::nullopt, std::string(EXE), "inst");
    EXPECT_FALSE(none.resolve("inst", table, table)) << "no root identity";
    table.end(500);
    table.reuse(500, {500, 2000, std::string(EXE), std::string(SID), SESSION});
    EXPECT_FALSE(binding.resolve("inst", table, table)) << "the root id now names another process";
}

TEST(WorkerBinding, UnreadableChildMakesTheWalkUnreadable) {
    platform::FakeClock clock;
    FakeChildProcesses table{clock};
    const ProcessIdentity root{500, 1000, "/usr/bin/stub", std::string(SID), SESSION};
    table.add(root, 1);
    table.add({501, 1001, std::string(EXE), std::string(SID), SESSION}, 500);
    CaptureWorkerBinding binding(root, std::string(EXE), "inst");
    table.add({502, 1002, "/usr/bin/y", std::string(SID), SESSION}, 500, false);
    EXPECT_FALSE(binding.resolve("inst", table, table)) << "a second child whose identity cannot be read";
    table.end(502);
    EXPECT_EQ(binding.resolve("inst", table, table)->pid, 501) << "an ended child leaves the walk";
    // Once pinned, the worker is never replaced by a newcomer, even a perfect one.
    table.end(501);
    table.add({503, 1003, std::string(EXE), std::string(SID), SESSION}, 500);
    EXPECT_FALSE(binding.resolve("inst", table, table));
}

// ---- the status record ----

TEST_F(Launcher, StatusReadsTheHealthOfTheVerifiedWorker) {
    auto s = launcher->start(true);
    // Before its first health record the child has published nothing: the events are another's.
    EXPECT_FALSE(s.events_current);
    EXPECT_FALSE(status_json(s).contains("events_current"));
    auto worker = table.query(*s.pid);
    ASSERT_TRUE(worker);
    capture::HealthRecord h;
    h.pid = worker->pid;
    h.start_id = worker->creation_time;
    h.instance = s.instance;
    h.heartbeat = capture::epoch_seconds(clock.utc_now());
    h.state.ready = h.state.healthy = h.state.admission = true;
    testing::write_file(tmp / "runtime" / capture::health_file_name(s.instance), h.to_json().dump());

    auto now = launcher->status();
    EXPECT_EQ(now.health_status, "VERIFIED");
    EXPECT_TRUE(now.healthy);
    EXPECT_TRUE(now.events_current);
    ASSERT_TRUE(now.health);
    EXPECT_EQ(now.health->instance, s.instance);

    auto j = status_json(now);
    for (const char* key : {"running", "pid", "launcher_pid", "owned", "instance", "job_assigned", "healthy",
                            "health_status", "health"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["health"]["instance"], s.instance);
    EXPECT_EQ(j["health"]["ready"], true);

    clock.advance(4s);  // the heartbeat is too old now
    auto stale = launcher->status();
    EXPECT_EQ(stale.health_status, "UNKNOWN");
    EXPECT_FALSE(stale.healthy);
    EXPECT_TRUE(stale.events_current) << "once published, a late heartbeat leaves the events its own";
    EXPECT_TRUE(status_json(stale)["health"].is_null());

    table.end(*s.pid);
    auto ended = launcher->status();
    EXPECT_FALSE(ended.owned);
    EXPECT_FALSE(ended.pid);
    EXPECT_FALSE(ended.launcher_pid);
    EXPECT_TRUE(status_json(ended)["pid"].is_null());
    EXPECT_EQ(ended.instance, s.instance);
}

TEST_F(Launcher, MissingKillOnCloseGuardIsRecorded) {
    testing::TempDir logs;
    testing::TestLog log(logs.path(), "ui");
    FakeChildProcesses::Behaviour b;
    b.guard = {true, false};
    table.set_behaviour(b);
    auto s = launcher->start(false);
    EXPECT_TRUE(s.owned) << "the child runs on without the guard";
    EXPECT_FALSE(s.job_assigned);
    EXPECT_EQ(log.events("caught").size(), 1u);
    auto job = log.events("capture_job");
    ASSERT_EQ(job.size(), 1u);
}

// A child whose stop wait blocks until the test lets it go: the launch lock stays held meanwhile.
class HeldChildren : public platform::ChildProcesses {
public:
    explicit HeldChildren(FakeChildProcesses& inner) : inner_(inner) {}
    std::unique_ptr<platform::SpawnedChild> spawn(const platform::SpawnRequest& request) override {
        return std::make_unique<Held>(*this, inner_.spawn(request));
    }
    std::unique_ptr<platform::PinnedProcess> open(std::int64_t pid) override { return inner_.open(pid); }
    std::optional<std::vector<std::int64_t>> children_of(std::int64_t pid) override { return inner_.children_of(pid); }

    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    struct Held : platform::SpawnedChild {
        Held(HeldChildren& o, std::unique_ptr<platform::SpawnedChild> c) : owner(o), child(std::move(c)) {}
        std::int64_t pid() const override { return child->pid(); }
        bool running() override { return child->running(); }
        bool wait_exit(std::chrono::milliseconds timeout) override {
            std::unique_lock lock(owner.mutex_);
            owner.entered_ = true;
            owner.changed_.notify_all();
            owner.changed_.wait(lock, [&] { return owner.released_; });
            lock.unlock();
            return child->wait_exit(timeout);
        }
        std::optional<ProcessIdentity> identity() override { return child->identity(); }
        bool ask_to_close() override { return child->ask_to_close(); }
        bool terminate() override { return child->terminate(); }
        bool interrupt_group() override { return child->interrupt_group(); }
        platform::KillOnClose kill_on_close() const override { return child->kill_on_close(); }
        bool write_input(std::string_view bytes) override { return child->write_input(bytes); }
        bool write_input_with(std::string_view bytes, int descriptor) override {
            return child->write_input_with(bytes, descriptor);
        }
        bool read_output_line(std::string& line, std::size_t max_line) override {
            return child->read_output_line(line, max_line);
        }
        void close_input() override { child->close_input(); }
        Output read_output(std::string& out, std::size_t max_bytes, std::chrono::milliseconds timeout,
                           std::size_t enough) override {
            return child->read_output(out, max_bytes, timeout, enough);
        }
        HeldChildren& owner;
        std::unique_ptr<platform::SpawnedChild> child;
    };
    FakeChildProcesses& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
};

TEST_F(Launcher, StatusDoesNotWaitForARunningStop) {
    HeldChildren held(table);
    FakeChildProcesses::Behaviour b;
    b.stops_after = 5s;
    table.set_behaviour(b);
    auto d = deps();
    d.children = &held;
    launcher = std::make_unique<DetectLauncher>(d);
    auto pid = *launcher->start(false).launcher_pid;
    auto stopping = std::async(std::launch::async, [&] { return launcher->stop(false); });
    held.wait_entered();
    auto reading = std::async(std::launch::async, [&] {
        auto s = launcher->status();
        return s.owned && s.launcher_pid == pid && launcher->is_running() &&
               !launcher->capture_accounts().owned_user.has_value();
    });
    const bool answered = reading.wait_for(5s) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(answered) << "the status read waited for the stop";
    EXPECT_EQ(stopping.get().outcome, stop_outcome::EXITED);
    if (answered) {
        EXPECT_TRUE(reading.get());
    }
}

}  // namespace
}  // namespace tarnwick::app
