/*
 * Runs the named-event exchange between a window that asks for watching and a capture side that
 * obeys and reports back, with both ends in one test process. A test sends a command through one
 * DetectSignal, ticks a ControlLoop built on the other, then reads the published events through
 * the first. Within a tick a pending command is applied to CaptureState before the state is
 * published, so one tick is enough for its effect to show. The loop shares the state with the
 * test, so flags changed between ticks count at the next one.
 */
#include "capture/detect_signal.h"

#include <gtest/gtest.h>

#include <atomic>

#include "capture/capture_error.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
namespace name = event_name;

// One FakeNamedObjects stands for both processes: the management window's DetectSignal and the
// capture process's each hold their own handles.
struct Signals : ::testing::Test {
    // Must stay first: both DetectSignal members are built on it, and members are destroyed in
    // reverse order of declaration.
    platform::FakeNamedObjects objects;
    DetectSignal window{objects}, capture{objects};
    platform::FakeEnv env{{std::string(QZ_SPAWNED_BY_UI), "1"}};
    CaptureState state{env};
};

TEST_F(Signals, CommandAppliesTheLatestDesiredState) {
    ControlLoop loop(capture, state);
    ASSERT_TRUE(window.send_watch(true));
    // Two commands before one tick leave a single pending command. The desired level is then down,
    // so the tick applies false and the earlier true is lost on purpose.
    ASSERT_TRUE(window.send_watch(false));
    loop.tick();
    EXPECT_FALSE(state.requested);
    EXPECT_FALSE(window.read_enabled());
    ASSERT_TRUE(window.send_watch(true));
    loop.tick();
    EXPECT_TRUE(state.requested);
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.watching);
    EXPECT_TRUE(window.read_enabled());
    EXPECT_TRUE(window.read_state());
    // The command was consumed: a later pause by the status pill is not overridden.
    state.watching = false;
    loop.tick();
    EXPECT_TRUE(window.read_enabled());
    EXPECT_FALSE(window.read_state());
}

TEST_F(Signals, DesiredStateWithoutCommandIsNeverRead) {
    ControlLoop loop(capture, state);
    // Raises the level directly instead of through send_watch, so the command event stays
    // unsignalled and the tick has no reason to look at the level.
    window.handle(name::WATCH_DESIRED)->set();
    loop.tick();
    EXPECT_FALSE(state.enabled);
    EXPECT_FALSE(window.read_enabled());
}

TEST_F(Signals, PublishedStateFollowsHealthAndAdmission) {
    // The expected columns follow one rule: detect is enabled && healthy && admission, and watch
    // is detect && watching. "Paused" therefore gives true and false, while "detection off" gives
    // false for both although watching is true.
    struct Case {
        const char* name;
        bool enabled, watching, healthy, admission, detect, watch;
    };
    const Case cases[] = {
        {"capturing", true, true, true, true, true, true},
        {"paused", true, false, true, true, true, false},
        {"detection off", false, true, true, true, false, false},
        {"unhealthy", true, true, false, true, false, false},
        {"not admitting", true, true, true, false, false, false},
    };
    ControlLoop loop(capture, state);
    for (const auto& c : cases) {
        state.enabled = c.enabled;
        state.watching = c.watching;
        state.healthy = c.healthy;
        state.admission = c.admission;
        loop.tick();
        EXPECT_EQ(window.read_enabled(), c.detect) << c.name;
        EXPECT_EQ(window.read_state(), c.watch) << c.name;
        EXPECT_EQ(state.enabled.load(), c.enabled) << c.name << ": the stored state is kept";
    }
    // Healthy again: the stored state is published at the next tick.
    state.enabled = true;
    state.watching = true;
    state.healthy = true;
    state.admission = true;
    loop.tick();
    EXPECT_TRUE(window.read_state());
}

TEST_F(Signals, ReadyAndResets) {
    EXPECT_FALSE(window.read_ready());
    capture.publish_ready(true);
    EXPECT_TRUE(window.read_ready());
    window.reset_ready();
    EXPECT_FALSE(window.read_ready());
    // The command is sent, but the desired level is lowered before the first tick, so that tick
    // must not turn detection on.
    window.send_watch(true);
    window.reset_desired();
    ControlLoop loop(capture, state);
    loop.tick();
    EXPECT_FALSE(state.enabled) << "desired reset before the tick";
}

TEST_F(Signals, EventsKeepTheirResetKinds) {
    // Automatic reset lets one successful wait consume the command. The other events are levels
    // that are read again and again, so reading must not clear them.
    EXPECT_EQ(window.handle(name::WATCH_CMD)->reset_kind(), platform::EventReset::automatic);
    for (auto n : {name::WATCH_DESIRED, name::DETECT_ENABLED, name::WATCH_STATE, name::WATCH_READY})
        EXPECT_EQ(window.handle(n)->reset_kind(), platform::EventReset::manual) << n;
    EXPECT_EQ(window.handle("Local\\something_else"), nullptr);
}

TEST_F(Signals, FailedEventsAnswerFalse) {
    objects.fail(name::WATCH_CMD);
    objects.fail(name::DETECT_ENABLED);
    EXPECT_FALSE(window.send_watch(true));
    EXPECT_FALSE(window.read_enabled());
    EXPECT_EQ(window.handle(name::WATCH_CMD), nullptr) << "remembered as having no handle";
    // The window's calls answer false on a failed event, but the loop cannot work without its
    // events and throws from its constructor.
    try {
        ControlLoop loop(capture, state);
        ADD_FAILURE();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.code(), capture_code::CONTROL_EVENTS_UNKNOWN);
    }
}

TEST_F(Signals, PublishFailureIsCoded) {
    ControlLoop loop(capture, state);
    // Set only after the loop exists, so that construction succeeds and the failure comes out of
    // the publishing step in tick().
    objects.fail(name::WATCH_STATE);
    try {
        loop.tick();
        ADD_FAILURE();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.code(), capture_code::CONTROL_PUBLISH_UNKNOWN);
    }
}

TEST_F(Signals, CloseHandlesReleasesTheObjects) {
    window.read_enabled();
    capture.publish_ready(true);
    // The count covers both DetectSignal objects. One instead of two shows that a handle is opened
    // at first use, by the side that used it.
    EXPECT_EQ(objects.open_handles(name::WATCH_READY), 1);
    EXPECT_EQ(objects.open_handles(name::DETECT_ENABLED), 1);
    window.close_handles();
    capture.close_handles();
    EXPECT_EQ(objects.open_handles(name::WATCH_READY), 0);
    EXPECT_EQ(objects.open_handles(name::DETECT_ENABLED), 0);
}

TEST(ResumeWatching, OnlyOnACooperativeRestart) {
    // Watching is overwritten only when the token is non-empty and the resume value is exactly "1"
    // or "0"; otherwise it keeps its earlier value. "1" still gives false when detection is off,
    // as the third case shows.
    struct Case {
        const char* name;
        std::optional<std::string> token, resume;
        bool enabled, watching_before, watching_after;
    };
    const Case cases[] = {
        {"resume 1", "[\"x\",1,0]", "1", true, false, true},
        {"resume 0", "[\"x\",1,0]", "0", true, true, false},
        {"resume 1 with detection off", "[\"x\",1,0]", "1", false, true, false},
        {"no token", std::nullopt, "1", true, false, false},
        {"empty token", "", "1", true, false, false},
        {"other value", "[\"x\",1,0]", "true", true, true, true},
        {"no value", "[\"x\",1,0]", std::nullopt, true, false, false},
    };
    for (const auto& c : cases) {
        platform::FakeEnv env;
        if (c.token) env.set(std::string(TARNWICK_OPTIONAL_CONFIG_TOKEN), *c.token);
        if (c.resume) env.set(std::string(TARNWICK_OPTIONAL_RESUME_WATCHING), *c.resume);
        CaptureState state(platform::FakeEnv{});
        state.enabled = c.enabled;
        state.watching = c.watching_before;
        apply_resume_watching(state, env);
        EXPECT_EQ(state.watching.load(), c.watching_after) << c.name;
    }
}

TEST_F(Signals, WorkerTicksUntilStopped) {
    foundation::ThreadEvent stop;
    std::atomic<int> ticks{0};
    std::atomic<bool> fatal{false};
    window.send_watch(true);
    auto thread = start_watch_worker(
        state, stop, [&] { ++ticks; }, [&](FatalCode) { fatal = true; }, capture, env, 1ms);
    // Bounds the wait at 2000 sleeps of at least 1 ms, so a worker that never ticks fails the
    // count below instead of hanging the test.
    for (int i = 0; i < 2000 && ticks < 3; ++i) std::this_thread::sleep_for(1ms);
    stop.set();
    thread.join();
    EXPECT_GE(ticks.load(), 3);
    EXPECT_FALSE(fatal);
    EXPECT_TRUE(window.read_state());
}

TEST_F(Signals, WorkerFailureMakesTheProcessUnhealthy) {
    foundation::ThreadEvent stop;
    std::optional<FatalCode> fatal;
    auto thread = start_watch_worker(
        state, stop, [&] { throw std::runtime_error("health write failed"); },
        [&](FatalCode code) { fatal = code; }, capture, env, 1ms);
    // No stop is set here: the exception has to end the worker by itself, or this join would
    // block. The plain optional is read only after the join, so it needs no lock.
    thread.join();
    EXPECT_EQ(fatal, FatalCode::control_worker_died);
    EXPECT_FALSE(state.healthy);
    EXPECT_FALSE(state.admission);
}

}  // namespace
}  // namespace tarnwick::capture
