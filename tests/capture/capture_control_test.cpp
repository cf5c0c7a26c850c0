/*
 * Exercises the control of the capture process: the periodic tick that judges health and writes
 * the health record, the guard check, the AI gates and the sum of pending work. The fixture feeds
 * a CaptureControl from plain members, so a test changes an input by assigning to a member and
 * finds the outcome in the list of writes and in the shared state. Time is a fake clock that moves
 * only when a test advances it. Within a period the GUI pump's tick comes first and renews the
 * heartbeat, which the control's tick then judges. One test runs that tick on a real thread to see
 * repeated failures end it.
 */
#include "capture/capture_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_error.h"
#include "capture/detect_signal.h"
#include "platform/env.h"
#include "platform/named_objects.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

// One published health record, copied so that successive writes can be compared after the run.
struct Write {
    long long generation;
    CaptureFlags flags;
    HealthCounts counts;
    double heartbeat;
};

class Control : public ::testing::Test {
protected:
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    bool guard_open = true;
    CaptureShared shared{env, [this] { return guard_open; }};
    platform::FakeClock clock;
    PopupLedger ledger{clock};
    CaptureQueues queues;
    SaveAccounting accounting;
    std::vector<Write> writes;
    // The number of publishes still to fail. Setting it far above the need makes them all fail
    // until a test puts it back to 0.
    int publish_failures_left = 0;
    std::deque<std::string> verdicts;  // answered by guard_state, "allowed" when empty
    // Two counters because the guard is read in two ways: guard_state by the timed check,
    // guard_allows directly.
    int guard_state_reads = 0, guard_allows_reads = 0;
    bool ai_runtime = true, ai_on = true;
    std::int64_t transport = 0, title = 0;

    // Filled by position, in the order of ControlDeps. The lambdas reach the members through this,
    // so those stand above and outlive the control.
    CaptureControl control{ControlDeps{
        shared, ledger, queues, accounting,
        [this](long long generation, const CaptureFlags& flags, const HealthCounts& counts, double heartbeat,
               const std::optional<base::json::OrderedJson>&) {
            if (publish_failures_left > 0) {
                // Counted down before the throw, so a value of n makes exactly n publishes fail,
                // and a failed one leaves no entry in writes.
                --publish_failures_left;
                throw CaptureError(capture_code::HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED);
            }
            writes.push_back(Write{generation, flags, counts, heartbeat});
        },
        clock,
        [this] {
            ++guard_state_reads;
            if (verdicts.empty()) return std::string("allowed");
            auto v = verdicts.front();
            verdicts.pop_front();
            return v;
        },
        [this] {
            ++guard_allows_reads;
            return guard_open;
        },
        [] { return true; },
        [](platform::MonoTime) {},
        [this] { return ai_runtime; },
        [this] { return ai_on; },
        [this] { return transport; },
        [this] { return title; }}};

    // A ready process whose GUI pump has just run.
    void ready() {
        // Being ready switches the heartbeat rule on, so the pump is ticked along with it;
        // otherwise the first control tick could judge a heartbeat that was never set.
        shared.state.ready = true;
        control.gui_tick();
    }
    // One control period: the pump ran (unless stalled), then the tick.
    void period(bool pump = true) {
        // Leaving out the pump keeps the heartbeat at its old time while the clock goes on, which
        // is how a stalled GUI is played. The clock moves last, so the first tick runs at the time
        // of ready().
        if (pump) control.gui_tick();
        control.control_tick();
        clock.advance(300ms);
    }
};

TEST_F(Control, UnchangedRecordIsWrittenAboutOnceASecond) {
    ready();
    std::vector<int> written_at;
    for (int tick = 0; tick < 17; ++tick) {  // 5 s
        const auto before = writes.size();
        period();
        if (writes.size() != before) written_at.push_back(tick);
    }
    // The ticks run from 0 to 4.8 s. Gaps of four ticks (1.2 s) give writes at 0, 4, 8, 12 and 16,
    // five in all; gaps of three (0.9 s) give six, from 0 to 15.
    ASSERT_GE(written_at.size(), 4u);
    ASSERT_LE(written_at.size(), 6u);
    for (std::size_t i = 1; i < written_at.size(); ++i) {
        const int gap = written_at[i] - written_at[i - 1];
        EXPECT_TRUE(gap == 3 || gap == 4) << "every third or fourth tick, not " << gap;
        EXPECT_GT(writes[i].heartbeat, writes[i - 1].heartbeat) << "each with a fresh heartbeat";
    }
}

// A queue count, a rejection count and the health generation each have to bring on a write before
// the second is up. Periods are 300 ms apart, so without a change these ticks would write nothing.
TEST_F(Control, AChangeIsWrittenAtTheNextTick) {
    ready();
    period();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_TRUE(queues.capture.put(CaptureEvent{}));
    period();
    ASSERT_EQ(writes.size(), 2u) << "less than 1 s passed, but the counts changed";
    EXPECT_EQ(writes[1].counts.capture, 1);
    shared.rejections.record("GUI_CAPACITY");
    period();
    EXPECT_EQ(writes.size(), 3u) << "a rejection count changed";
    control.set_health_generation(7);
    period();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3].generation, 7);
}

TEST_F(Control, CountsComeFromQueuesAccountingBudgetAndLedger) {
    ready();
    backend::SaveStats stats;
    stats.pending = 2;
    stats.commit_unknown = 1;
    // The retry count is taken from the entry under this state name, not from the pending or
    // unknown totals.
    stats.states = {{"retry_scheduled", 1}};
    accounting.update(stats);
    // The slot is not given back before the tick, so it shows up as one title call under way.
    ASSERT_TRUE(shared.title_budget->acquire());
    ASSERT_TRUE(ledger.requested(CardKey{1, "뜻"}));
    period();
    ASSERT_EQ(writes.size(), 1u);
    const HealthCounts& c = writes[0].counts;
    EXPECT_EQ(c.save, 3) << "pending + commit_unknown";
    EXPECT_EQ(c.retry, 1);
    EXPECT_EQ(c.title, 1);
    EXPECT_EQ(c.popup_requested, 1);
}

TEST_F(Control, TenthFailedWriteInARowEndsTheControlThread) {
    testing::TempDir dir;
    testing::TestLog log(dir.path(), "capture");
    ready();
    publish_failures_left = 100;
    // Failures 1 to 9 are caught in the tick and only counted; the tenth, after the loop, is
    // thrown on and would end the thread that ticks. The count rises with every period, so a
    // failed write is tried again at the next tick and not a second later.
    for (int i = 1; i < HEALTH_WRITE_FATAL_AFTER; ++i) {
        EXPECT_NO_THROW(period()) << "failure " << i;
        EXPECT_EQ(control.health_failures(), i);
    }
    EXPECT_THROW(period(), CaptureError) << "the tenth is passed on";
    EXPECT_EQ(log.events("caught").size(), 1u) << "only the first failure of a run is logged";

    // One good write sets the count back to 0, since the limit is on failures in a row. It is also
    // the only entry in writes.
    publish_failures_left = 0;
    period();
    EXPECT_EQ(control.health_failures(), 0);
    EXPECT_EQ(writes.size(), 1u);
}

TEST_F(Control, TenFailuresEndTheRealControlThreadUnhealthy) {
    platform::FakeNamedObjects objects;
    DetectSignal signal(objects);
    ready();
    publish_failures_left = 1000;
    foundation::ThreadEvent stop;
    std::vector<FatalCode> fatal;
    std::mutex fatal_mutex;
    // The fake clock stands still while this thread runs. The failed write stays due at each pass
    // all the same, so the tenth pass ends the thread with no need for time to move.
    auto thread = start_watch_worker(
        shared.state, stop, [this] { control.control_tick(); },
        [&](FatalCode f) {
            // Runs on the worker's thread, hence the lock; the test reads the list only after the
            // join. Handing the code to worker_fatal is what marks the process unhealthy.
            std::lock_guard lock(fatal_mutex);
            fatal.push_back(f);
            control.worker_fatal(f);
        },
        signal, env, 1ms);
    thread.join();  // ends by itself
    // Nobody asked the thread to stop, so the join returned because of the failures.
    EXPECT_FALSE(stop.is_set());
    EXPECT_EQ(fatal, (std::vector<FatalCode>{FatalCode::control_worker_died}));
    EXPECT_FALSE(shared.state.healthy);
    EXPECT_EQ(control.health_failures(), HEALTH_WRITE_FATAL_AFTER);
}

TEST_F(Control, StalledGuiIsUnhealthyWhileItLasts) {
    ready();
    period();
    // The last of these ticks runs 14 x 0.3 = 4.2 s after the pump's last pass, which is beyond
    // the limit for a stalled GUI.
    for (int i = 0; i < 14; ++i) period(false);  // 4.2 s without a pump pass
    EXPECT_FALSE(shared.state.healthy);
    EXPECT_EQ(shared.state.fatal(), FatalCode::gui_heartbeat_stale);
    // A stall is not final: the tick that sees a fresh heartbeat takes the fatal code back and
    // reopens admission, as no close is holding it shut.
    period();
    EXPECT_TRUE(shared.state.healthy) << "healthy again at the first tick after the pump resumed";
    EXPECT_TRUE(shared.state.admission);
    EXPECT_FALSE(shared.state.fatal());
}

TEST_F(Control, NoHeartbeatRuleBeforeReadyOrWhileExitIsRequested) {
    for (int i = 0; i < 14; ++i) period(false);
    EXPECT_TRUE(shared.state.healthy) << "not ready yet";
    // Also renews the heartbeat after the first 4.2 s, so the second half starts fresh and only
    // the exit request explains why no stall is reported.
    ready();
    control.request_exit("signal");
    for (int i = 0; i < 14; ++i) period(false);
    EXPECT_TRUE(shared.state.healthy) << "the close's drain blocks the pump";
}

TEST_F(Control, DeadKeysWorkerAndLostHookAreFatal) {
    ready();
    bool hook_running = true;
    control.add_hook_listener([&] { return hook_running; });
    // The worker counts as running from this call on, so the tick before body() finds nothing
    // dead. Calling body() runs the empty work and marks the end.
    auto body = control.keys_worker().track([] {});
    period();
    EXPECT_TRUE(shared.state.healthy) << "started, still running";
    body();  // the keys worker ends
    period();
    EXPECT_EQ(shared.state.fatal(), FatalCode::key_worker_died);

    // A second control with shared state of its own, because the first already carries the fatal
    // code of the keys worker.
    CaptureShared other(env, [] { return true; });
    CaptureControl control2{ControlDeps{other, ledger, queues, accounting,
                                        [](long long, const CaptureFlags&, const HealthCounts&, double,
                                           const std::optional<base::json::OrderedJson>&) {},
                                        clock, [] { return std::string("allowed"); }, [] { return true; },
                                        [] { return true; }, [](platform::MonoTime) {}, [] { return false; },
                                        [] { return false; }, [] { return std::int64_t{0}; },
                                        [] { return std::int64_t{0}; }}};
    // The hook reports an end from the outset, so workers_stop alone decides whether the tick
    // treats that as expected or as a lost hook.
    bool running = false;
    control2.add_hook_listener([&] { return running; });
    other.stops.workers_stop.set();
    control2.control_tick();
    EXPECT_TRUE(other.state.healthy) << "stopping: an ended hook is expected";
    other.stops.workers_stop.clear();
    control2.control_tick();
    EXPECT_EQ(other.state.fatal(), FatalCode::key_hook_lost);
}

// ---- The close's side: the admission hold and the heartbeat before the exit flag is cleared.

TEST_F(Control, UnresolvedCloseKeepsAdmissionShutThroughRecovery) {
    ready();
    period();
    control.request_exit("signal");
    EXPECT_FALSE(shared.state.admission);
    for (int i = 0; i < 42; ++i) period(false);  // a 12.6 s drain round on the GUI thread
    // Clears the exit flag but keeps the hold on admission. The heartbeat is renewed first;
    // otherwise the next tick would take the 12.6 s without a pump for a stall.
    control.reopen_after_close(false);           // UNRESOLVED
    period(false);
    EXPECT_TRUE(shared.state.healthy) << "the heartbeat was ticked before the exit flag was cleared";
    EXPECT_FALSE(shared.state.admission);

    // A later GUI stall and its recovery must not reopen admission over the unfinished close.
    for (int i = 0; i < 14; ++i) period(false);
    EXPECT_EQ(shared.state.fatal(), FatalCode::gui_heartbeat_stale);
    // Recovery brings healthy back, but the hold of the unfinished close outranks it, so admission
    // and capturing() stay off.
    period();
    EXPECT_TRUE(shared.state.healthy);
    EXPECT_FALSE(shared.state.admission);
    EXPECT_FALSE(shared.capturing());
}

TEST_F(Control, CancelledCloseLetsRecoveryFollowTheGuardAgain) {
    ready();
    period();
    control.request_exit("wm_close");
    for (int i = 0; i < 42; ++i) period(false);
    control.reopen_after_close(true);  // CANCELLED_CLOSE; the resume then reopens admission
    shared.state.admission = true;
    period(false);
    EXPECT_TRUE(shared.state.healthy);
    for (int i = 0; i < 14; ++i) period(false);
    EXPECT_FALSE(shared.state.healthy);
    // The same recovery that left admission shut after an unresolved close opens it here, because
    // the cancel has released the hold.
    period();
    EXPECT_TRUE(shared.state.healthy);
    EXPECT_TRUE(shared.state.admission);
}

// ---- Guard check.

TEST_F(Control, GuardVerdictRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> verdicts;
        int closed_at;  // index of the check that says closed, -1 for none
    };
    // Five unknown verdicts in a row count as closed, so the fifth, at index 4, is the one that
    // says so. Four unknown, one allowed and four more never reach five. An unfamiliar string adds
    // to the run like unknown does, so "weird" and four unknown close at index 4 as well.
    const Case cases[] = {
        {"closed at once", {"closed"}, 0},
        {"five unknown in a row", {"unknown", "unknown", "unknown", "unknown", "unknown"}, 4},
        {"the run is reset by allowed",
         {"unknown", "unknown", "unknown", "unknown", "allowed", "unknown", "unknown", "unknown", "unknown"},
         -1},
        {"an unreadable verdict counts as unknown", {"weird", "unknown", "unknown", "unknown", "unknown"}, 4},
    };
    for (const auto& c : cases) {
        // A new control for each case, so that a run of unknowns cannot carry over from the one
        // before. Its publish is left empty, as no tick is run here.
        CaptureControl fresh{ControlDeps{shared, ledger, queues, accounting, {}, clock,
                                         [&] {
                                             auto v = verdicts.front();
                                             verdicts.pop_front();
                                             return v;
                                         },
                                         [] { return true; }, [] { return true; }, [](platform::MonoTime) {},
                                         [] { return false; }, [] { return false; }, [] { return std::int64_t{0}; },
                                         [] { return std::int64_t{0}; }}};
        shared.state.ready = true;
        verdicts.assign(c.verdicts.begin(), c.verdicts.end());
        int closed_at = -1;
        for (std::size_t i = 0; i < c.verdicts.size(); ++i) {
            if (fresh.guard_closed() && closed_at < 0) closed_at = static_cast<int>(i);
            // As long as the interval between checks, so each call reads one verdict and i is also
            // the index of that verdict. With a shorter step some calls would read nothing.
            clock.advance(250ms);
        }
        EXPECT_EQ(closed_at, c.closed_at) << c.name;
    }
}

TEST_F(Control, GuardIsReadAtMostEveryQuarterSecondAndOnlyOnceReady) {
    EXPECT_FALSE(control.guard_closed());
    EXPECT_EQ(guard_state_reads, 0) << "not ready";
    shared.state.ready = true;
    verdicts = {"closed"};
    EXPECT_TRUE(control.guard_closed());
    // A closed verdict is waiting, yet the call after 100 ms returns false without reading it; 150
    // ms more make up the 250 ms and it is read. A false result therefore does not mean that the
    // guard is open.
    verdicts = {"closed"};
    clock.advance(100ms);
    EXPECT_FALSE(control.guard_closed()) << "before the next check time";
    EXPECT_EQ(guard_state_reads, 1);
    clock.advance(150ms);
    EXPECT_TRUE(control.guard_closed());
    EXPECT_EQ(guard_state_reads, 2);
}

TEST_F(Control, RequestExitHoldsAdmission) {
    ready();
    control.request_exit(std::string(EXIT_AUTH_ADMISSION_CLOSED));
    EXPECT_TRUE(shared.stops.exit_requested.is_set());
    EXPECT_EQ(shared.stops.exit_reason(), "auth_admission_closed");
    EXPECT_FALSE(shared.state.admission);
    EXPECT_TRUE(shared.admission_held());
}

TEST_F(Control, GuardStatsLineEveryTenMinutes) {
    testing::TempDir dir;
    testing::TestLog log(dir.path(), "capture");
    ASSERT_TRUE(log.ready());
    shared.state.ready = true;
    control.guard_stats();  // starts the period
    // The calls are 250 ms apart, so all three are real checks and count as 3.
    for (int i = 0; i < 3; ++i) {
        control.guard_closed();
        clock.advance(250ms);
    }
    control.guard_stats();
    EXPECT_TRUE(log.events("tk_guard_stats").empty());
    clock.advance(600s);
    control.guard_stats();
    auto events = log.events("tk_guard_stats");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["count"], 3);
    // No check falls into this period, and the line is written all the same, with a count of 0.
    clock.advance(600s);
    control.guard_stats();
    events = log.events("tk_guard_stats");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["count"], 0) << "reset after each line";
}

// ---- AI gates.

TEST_F(Control, AiGates) {
    ready();
    EXPECT_TRUE(control.ai_ready());
    // Each condition is switched off alone and put back before the next, so every false below has
    // a single cause.
    ai_on = false;
    EXPECT_FALSE(control.ai_ready());
    ai_on = true;
    ai_runtime = false;
    EXPECT_FALSE(control.ai_ready()) << "no AI runtime while the drive is disabled";
    EXPECT_FALSE(control.ai_pill_ready());
    ai_runtime = true;
    guard_open = false;
    EXPECT_FALSE(control.ai_ready());
    guard_open = true;
    shared.state.admission = false;
    EXPECT_FALSE(control.ai_ready());
    shared.state.admission = true;
}

TEST_F(Control, AiPillReusesTheGuardVerdictOfThePump) {
    ready();
    // Counted from here, so that only reads made for the pill show up below.
    guard_allows_reads = 0;
    EXPECT_TRUE(control.ai_pill_ready());
    EXPECT_EQ(guard_allows_reads, 1) << "before the pump's first check: read directly";
    // The first timed check. Its verdict is kept, and the five pill calls after it use neither of
    // the two guard callbacks.
    EXPECT_FALSE(control.guard_closed());
    const int reads = guard_state_reads;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(control.ai_pill_ready());
    EXPECT_EQ(guard_allows_reads, 1) << "afterwards the pump's verdict is reused";
    EXPECT_EQ(guard_state_reads, reads);
    clock.advance(250ms);
    // One unknown already turns the pill off, although guard_closed needs five in a row before it
    // says closed.
    verdicts = {"unknown"};
    control.guard_closed();
    EXPECT_FALSE(control.ai_pill_ready());
}

// ---- Pending work.

TEST(PendingWork, Formula) {
    struct Case {
        const char* name;
        PendingWorkInputs in;
        std::int64_t expected;
    };
    // The inputs are two queue lengths, the save queue, the pending saves, the transport calls and
    // the title calls. The last row gives 1 + 2 + max(3, 1) + (5 - 1) = 10. The difference of the
    // calls is held at 0 before it is added, so 1 + 1 with 0 - 3 stays 2 and does not become -1.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"queues add up", {2, 3, 0, 0, 0, 0}, 5},
        {"the larger of save queue and pending", {0, 0, 4, 1, 0, 0}, 4},
        {"pending beyond the queue", {0, 0, 1, 6, 0, 0}, 6},
        {"transport calls less title calls", {0, 1, 0, 0, 3, 2}, 2},
        {"only title work", {0, 0, 0, 0, 2, 2}, 0},
        {"never below zero", {0, 0, 0, 0, 0, 3}, 0},
        {"title calls never cancel other work", {1, 1, 0, 0, 0, 3}, 2},
        {"all together", {1, 2, 3, 1, 5, 1}, 10},
    };
    for (const auto& c : cases) EXPECT_EQ(pending_work(c.in), c.expected) << c.name;
}

TEST_F(Control, PendingWorkReadsTheProcess) {
    ASSERT_TRUE(queues.capture.put(CaptureEvent{}));
    ASSERT_TRUE(queues.lookup.put(CaptureSnapshot{}));
    backend::SaveStats stats;
    stats.pending = 2;
    accounting.update(stats);
    transport = 3;
    title = 1;
    // One captured event, one lookup, two pending saves and two transport calls that are not title
    // calls make 6. Nothing was put in the save queue, so the pending saves are the larger value.
    EXPECT_EQ(control.pending_work(), 1 + 1 + 2 + 3 - 1);
}

TEST(ThreadAliveTest, StartedRunningEnded) {
    ThreadAlive alive;
    EXPECT_FALSE(alive.started());
    // The end must be noted while the exception passes through, and the exception must still reach
    // the caller. Otherwise a worker that died of a failure would go on counting as running and
    // the control's tick would not report it.
    auto body = alive.track([] { throw std::runtime_error("x"); });
    EXPECT_TRUE(alive.running());
    EXPECT_THROW(body(), std::runtime_error);
    EXPECT_TRUE(alive.started());
    EXPECT_FALSE(alive.running()) << "ended also by a failure";
}

}  // namespace
}  // namespace tarnwick::capture
