/*
 * Drives a CaptureClose over scripted work counts and a fake clock, so drain rounds of many
 * seconds pass without real waiting. A close begins with request_exit, which shuts admission and
 * sets the exit flag; close_on_gui then drains, asks the chooser if something is left, and returns
 * whether the process may end. The callbacks of the fixture append to one list of effects, so a
 * test can compare the order of hiding, freezing, acknowledging, reopening and resuming as a
 * whole. The last two tests work without the fixture: they check what request_exit records and in
 * which order stop_input_and_workers takes the input side down.
 */
#include "capture/capture_close.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_control.h"
#include "capture/popup_ledger.h"
#include "platform/clock.h"
#include "platform/close_box.h"
#include "platform/env.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

TEST(CloseWork, BoxButtonsMapToTheChooserAnswers) {
    EXPECT_EQ(close_box_answer(platform::CloseBoxButton::try_again), "Wait");
    EXPECT_EQ(close_box_answer(platform::CloseBoxButton::cancel), "Cancel close");
    EXPECT_EQ(close_box_answer(platform::CloseBoxButton::proceed), "Exit with warning");
    // A box that returns no button and a missing box both give UNKNOWN, a string apart from the
    // three real choices, so a failed question cannot pass for an answer.
    EXPECT_EQ(close_box_answer(platform::CloseBoxButton::none), "UNKNOWN");
    EXPECT_EQ(close_box_chooser(nullptr)(DrainRecord{}), "UNKNOWN");  // nobody to ask

    platform::FakeCloseBox box;
    box.answers = {platform::CloseBoxButton::try_again};
    EXPECT_EQ(close_box_chooser(&box)(DrainRecord{}), "Wait");
    ASSERT_EQ(box.asked.size(), 1u);
    EXPECT_EQ(box.asked[0].title, CLOSE_BOX_TITLE);
    EXPECT_EQ(box.asked[0].text, CLOSE_BOX_TEXT);
    // Korean for cancel, try again and continue. The order is that of the buttons in the box, not
    // that of the expectations at the top.
    EXPECT_EQ(box.asked[0].labels, "취소|다시 시도|계속");
}

// The capture's close over scripted work, a fake clock and a recorded order of effects.
struct CloseFixture : ::testing::Test {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    bool guard = true;
    // The guard is read from the member at each call, so a test can close it midway by assigning
    // to it. env and guard stand above because members are constructed in declaration order.
    CaptureShared shared{env, [this] { return guard; }};
    platform::FakeClock clock;
    long long work = 0;                    // the pending work
    std::function<long long()> work_fn;   // overrides `work` when set
    SaveCounts accounting;
    // Tests compare this list whole, so it proves the absence of further effects as well as the
    // order of the expected ones.
    std::vector<std::string> effects;
    // The process's reopen after a close is the control's.
    PopupLedger ledger{clock};
    CaptureQueues queues;
    SaveAccounting registry_counts;
    // Needed only for its reopen_after_close; the deps not named here keep their defaults.
    CaptureControl control{ControlDeps{
        .shared = shared,
        .ledger = ledger,
        .queues = queues,
        .accounting = registry_counts,
        .publish = [](long long, const CaptureFlags&, const HealthCounts&, double,
                      const std::optional<base::json::OrderedJson>&) {},
        .clock = clock,
    }};
    std::vector<std::string> answers;      // the chooser's, in order
    std::vector<DrainRecord> asked;
    std::unique_ptr<CaptureClose> close;

    void SetUp() override {
        CloseSeam seam;
        // Evaluated anew at every look, which lets work_fn make the count fall as the clock moves.
        seam.pending_work = [this] { return work_fn ? work_fn() : work; };
        seam.accounting = [this] { return accounting; };
        seam.freeze = [this] { effects.push_back("freeze"); };
        seam.resume_registry = [this] { effects.push_back("resume"); };
        // Clearing the count means that an unknown commit, once acknowledged, holds up neither the
        // next round nor a later close.
        seam.acknowledge_unknown = [this] {
            effects.push_back("acknowledge");
            accounting.commit_unknown = 0;
        };
        seam.guard_allows = [this] { return guard; };
        // Notes the state of the exit flag before the real control runs. Had the close cleared the
        // flag first, the entry would read "heartbeat(exit clear)" and the comparison of effects
        // would fail.
        seam.reopen = [this](bool cancelled) {
            effects.push_back(shared.stops.exit_requested.is_set() ? "heartbeat(exit set)" : "heartbeat(exit clear)");
            control.reopen_after_close(cancelled);
        };
        seam.clock = &clock;
        // Sleeping moves the fake clock, so a drain with work that never ends still reaches its
        // time limit.
        seam.sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        close = std::make_unique<CaptureClose>(shared, std::move(seam));
    }
    // Once the scripted answers run out it says UNKNOWN, so a question the test did not plan for
    // is never answered with a consent to exit.
    Chooser chooser() {
        return [this](const DrainRecord& r) {
            asked.push_back(r);
            if (answers.empty()) return std::string("UNKNOWN");
            auto a = answers.front();
            answers.erase(answers.begin());
            return a;
        };
    }
    // Returns true when the process may end and false when it runs on.
    bool run_close() {
        request_exit(shared, exit_reason::WM_CLOSE);
        return close->close_on_gui(chooser(), [this] { effects.push_back("hide"); });
    }
};

// The first look finds nothing to wait for, so the round ends at once. Admission stays shut, as
// the process is about to end, and neither acknowledge nor reopen shows up among the effects.
TEST_F(CloseFixture, NothingPendingCompletesAtOnceWithoutTheBox) {
    EXPECT_TRUE(run_close());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(close->last()->state, CloseState::COMPLETED);
    EXPECT_TRUE(close->last()->drain.complete);
    EXPECT_EQ(effects, (std::vector<std::string>{"hide", "freeze"}));
    EXPECT_FALSE(shared.state.admission);
    EXPECT_TRUE(close->finished());
}

TEST_F(CloseFixture, WorkThatEndsWithinTheRoundNeedsNoBox) {
    // A lookup of 3 s and the save it starts, looked at every 50 ms.
    auto start = clock.monotonic();
    work_fn = [&] { return clock.monotonic() - start < 3s ? 2LL : 0LL; };
    EXPECT_TRUE(run_close());
    EXPECT_TRUE(asked.empty());
    EXPECT_GE(clock.monotonic() - start, 3s);
    // The count drops from 2 to 0 at 3 s. The look that notices it comes at most 50 ms later,
    // hence a bound of 60 ms above the 3 s.
    EXPECT_LT(clock.monotonic() - start, 3s + 60ms);
}

TEST_F(CloseFixture, UnconfirmedSaveAsksAfterTwelveSecondsAndWaitWaitsAnotherRound) {
    auto start = clock.monotonic();
    work = 1;
    accounting.pending = 1;
    // Wait starts a second round of 12 s and the second question is answered with the exit, so the
    // close ends at 24 s or a few looks later while the save is still pending.
    answers = {"Wait", "Exit with warning"};
    EXPECT_TRUE(run_close());
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].complete);
    EXPECT_EQ(asked[0].pending, 1);
    EXPECT_EQ(close->last()->state, CloseState::EXIT_WITH_WARNING);
    EXPECT_GE(clock.monotonic() - start, 24s);
    EXPECT_LT(clock.monotonic() - start, 24s + 200ms);
}

TEST_F(CloseFixture, UnknownCommitIsAskedOnceThenNoLongerHoldsTheClose) {
    // The pending work is 0 here, so the unknown commit alone brings up the question. After Wait
    // the count has been acknowledged away and the next round completes.
    accounting.commit_unknown = 1;
    answers = {"Wait"};
    EXPECT_TRUE(run_close());
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].commit_unknown, 1);
    EXPECT_EQ(close->last()->state, CloseState::COMPLETED);
    // A later close does not ask about it again either.
    asked.clear();
    EXPECT_TRUE(run_close());
    EXPECT_TRUE(asked.empty());
}

TEST_F(CloseFixture, CancelResumesWithTheHeartbeatRenewedBeforeTheFlagClears) {
    work = 1;
    answers = {"Cancel close"};
    EXPECT_FALSE(run_close());
    EXPECT_EQ(close->last()->state, CloseState::CANCELLED_CLOSE);
    EXPECT_FALSE(shared.stops.exit_requested.is_set());
    EXPECT_TRUE(shared.state.admission);
    // The heartbeat is renewed while the exit flag is still set. In the other order a control tick
    // could fall in between, find a heartbeat as old as the whole drain and report a stalled GUI.
    EXPECT_EQ(effects, (std::vector<std::string>{"hide", "freeze", "acknowledge", "heartbeat(exit set)", "resume"}));
    EXPECT_FALSE(close->finished());
}

TEST_F(CloseFixture, CancelWithoutHealthOrGuardKeepsAdmissionClosed) {
    // First unhealthy with the guard open, then healthy with the guard closed. Either one alone
    // must keep admission shut and leave out the resume, though the close still counts as
    // cancelled.
    for (bool healthy : {false, true}) {
        effects.clear();
        shared.state.healthy = healthy;
        guard = healthy ? false : true;
        work = 1;
        answers = {"Cancel close"};
        EXPECT_FALSE(run_close());
        EXPECT_EQ(close->last()->state, CloseState::CANCELLED_CLOSE);
        EXPECT_FALSE(shared.state.admission) << healthy;
        EXPECT_EQ(std::count(effects.begin(), effects.end(), "resume"), 0) << healthy;
    }
}

TEST_F(CloseFixture, UnresolvedRunsOnWithoutAdmission) {
    work = 1;
    // An answer outside the known choices is no consent to exit. The exit flag is cleared and the
    // process runs on, but unlike after a cancel there is no resume and admission stays shut.
    answers = {"something else"};
    EXPECT_FALSE(run_close());
    EXPECT_EQ(close->last()->state, CloseState::UNRESOLVED);
    EXPECT_FALSE(shared.stops.exit_requested.is_set());
    EXPECT_FALSE(shared.state.admission);
    EXPECT_EQ(effects, (std::vector<std::string>{"hide", "freeze", "acknowledge", "heartbeat(exit set)"}));
    // The silent chooser of the cleanup: one round, no box.
    answers.clear();
    request_exit(shared, exit_reason::SIGNAL);
    EXPECT_FALSE(close->close_on_gui(silent_chooser, {}));
    EXPECT_EQ(close->last()->state, CloseState::UNRESOLVED);
}

TEST_F(CloseFixture, TheBoxsNestedLoopCannotStartASecondClose) {
    work = 1;
    // Starts as true, so only the result of the nested call can turn it false.
    bool inner = true;
    // A message box runs its own message loop, in which another close request can arrive. This
    // chooser calls back into the close while the outer one is asking; the inner call must return
    // false at once and the outer one must still end by its own answer.
    auto nested = [&](const DrainRecord&) {
        EXPECT_TRUE(close->closing());
        inner = close->close_on_gui(chooser(), {});
        return std::string("Exit with warning");
    };
    request_exit(shared, exit_reason::WM_CLOSE);
    EXPECT_TRUE(close->close_on_gui(nested, {}));
    EXPECT_FALSE(inner);
    EXPECT_TRUE(asked.empty()) << "the inner call never drained nor asked";
    EXPECT_FALSE(close->closing());
}

TEST(RequestExit, ClosesAdmissionAndRecordsTheReason) {
    platform::FakeEnv env;
    CaptureShared shared(env, [] { return true; });
    // The reason has a default, so a main loop that ends without any request still has one to
    // report.
    EXPECT_EQ(shared.stops.exit_reason(), "mainloop_end");
    request_exit(shared, exit_reason::LOGGED_OUT);
    // admission is the present value; the hold checked next is what keeps a later recovery from
    // opening it again.
    EXPECT_FALSE(shared.state.admission);
    EXPECT_TRUE(shared.admission_held()) << "held shut until the close completes or is cancelled";
    EXPECT_TRUE(shared.stops.exit_requested.is_set());
    EXPECT_EQ(shared.stops.exit_reason(), "logged_out");
}

// A normal exit: the control thread's tick may land right after the hook stopped. The stop flags
// are set before the hook stops, so that tick sees an expected end, not "key_hook_lost".
TEST(CleanupStop, TheHookStopsAfterTheStopFlagsSoTheControlSeesNoLostHook) {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared(env, [] { return true; });
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    CaptureQueues queues;
    SaveAccounting accounting;
    // Filled by position, so a member moved or inserted in ControlDeps changes which callback each
    // lambda becomes.
    CaptureControl control{ControlDeps{shared, ledger, queues, accounting,
                                       [](long long, const CaptureFlags&, const HealthCounts&, double,
                                          const std::optional<base::json::OrderedJson>&) {},
                                       clock, [] { return std::string("allowed"); }, [] { return true; },
                                       [] { return true; }, [](platform::MonoTime) {}, [] { return false; },
                                       [] { return false; }, [] { return std::int64_t{0}; },
                                       [] { return std::int64_t{0}; }}};
    // Ready and with a fresh GUI heartbeat, so the stall rule has nothing to report and a fatal
    // code would point to the hook.
    shared.state.ready = true;
    control.gui_tick();
    bool hook_running = true;
    control.add_hook_listener([&] { return hook_running; });
    std::vector<std::string> order;
    stop_input_and_workers(
        shared,
        [&] {
            order.push_back("hook");
            hook_running = false;
            control.control_tick();  // the control thread's tick, between the hook's stop and the end
        },
        [&] {
            order.push_back("input workers");
            // Checked inside the callback because the flag must be up before the input workers are
            // stopped, not just by the end.
            EXPECT_TRUE(shared.stops.workers_stop.is_set());
        });
    EXPECT_EQ(order, (std::vector<std::string>{"hook", "input workers"}));
    EXPECT_TRUE(shared.stops.control_stop.is_set());
    EXPECT_FALSE(shared.state.fatal()) << "a normal exit is no lost hook";
    EXPECT_TRUE(shared.state.healthy);

    // A hook whose stop fails still lets the workers stop; no input side at all is fine too.
    CaptureShared other(env, [] { return true; });
    bool workers_stopped = false;
    // The exception must not leave the function, or the second callback would never run.
    stop_input_and_workers(other, [] { throw std::runtime_error("x"); }, [&] { workers_stopped = true; });
    EXPECT_TRUE(workers_stopped);
    stop_input_and_workers(other, {}, {});
}

}  // namespace
}  // namespace tarnwick::capture
