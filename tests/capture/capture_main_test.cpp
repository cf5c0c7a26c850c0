/*
 * Drives the GUI side of the capture process over fakes: how the main window is started, what
 * stopping detection or logging out does to the shared state, and how the pump handles messages
 * and exit requests. The Pump fixture joins the real queue, close, cards, pill and pump to a fake
 * toolkit, clock and close box. A test puts messages in the queue or asks for an exit, calls
 * pass(), then reads the toolkit, the ledger, the exit reason or the quit counter. pass() gives
 * true while the loop goes on and false once a close has completed.
 */
#include "capture/capture_main.h"

#include "capture/capture_control.h"

#include <gtest/gtest.h>

#include "capture/capture_control.h"
#include "capture/detect_circle.h"
#include "capture/popup_ledger.h"
#include "capture/popup_manager.h"
#include "platform/ai_window.h"
#include "platform/close_box.h"
#include "platform/gui_loop.h"
#include "platform/named_objects.h"
#include "platform/process_info.h"
#include "foundation/log_record.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowStart, OwnExecutableNewSessionEnvironmentLessTheCaptureVariables) {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"},
                          {"QZ_SPAWNED_BY_UI", "1"},
                          {"QZ_LOG_SESSION", "s-1"},
                          {"HOME", "/home/u"},
                          {std::string(TARNWICK_DEV_MAIN_WINDOW), "/opt/standin"}};
    struct Case {
        const char* name;
        bool packaged;
        const char* developer_mode;
        std::string program;
        std::string arg0;
    };
    // This executable by its real path (it was not replaced), so that ps names it.
    const std::string own = platform::executable_path().string();
    const Case cases[] = {
        {"packaged ignores the developer variable", true, "1", own, own},
        {"development run without developer mode", false, "0", own, own},
        {"developer run takes the stand-in", false, "1", "/opt/standin", ""},
    };
    for (const auto& c : cases) {
        env.set("QZ_DEVELOPER_MODE", c.developer_mode);
        auto start = main_window_start(env, c.packaged, "/opt/tarnwick/tarnwick");
        EXPECT_EQ(start.program, c.program) << c.name;
        EXPECT_EQ(start.arg0, c.arg0) << c.name;
        EXPECT_TRUE(start.args.empty()) << c.name;
        EXPECT_EQ(start.directory, "/opt/tarnwick") << c.name;
        EXPECT_FALSE(start.env.count("QZ_WATCH_ON")) << c.name;
        EXPECT_FALSE(start.env.count("QZ_SPAWNED_BY_UI")) << c.name;
        EXPECT_EQ(start.env.at("QZ_LOG_SESSION"), "s-1") << c.name;
        EXPECT_EQ(start.env.at("HOME"), "/home/u") << c.name;
    }
    // The environment of this process is never changed for it.
    EXPECT_EQ(env.get("QZ_WATCH_ON"), "1");

    // The starter is passed in as a callable, so the start is recorded here and no process is
    // created.
    std::vector<platform::DetachedStart> started;
    open_main_window(env, [&](const platform::DetachedStart& s) {
        started.push_back(s);
        return 42L;
    });
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0].env.count("QZ_SPAWNED_BY_UI"));
}

// The probe has three outcomes to tell apart: no such mutex, a mutex that exists, and one that
// cannot be read. The one open handle counted is the test's own; a probe that left a handle open
// would make it 2.
TEST(PillActions, UiAliveProbesWithoutTakingTheMutex) {
    platform::FakeNamedObjects objects;
    EXPECT_FALSE(ui_alive(objects));
    auto held = objects.create_mutex(UI_INSTANCE_MUTEX);
    EXPECT_TRUE(ui_alive(objects));
    EXPECT_EQ(objects.open_handles(UI_INSTANCE_MUTEX), 1) << "the probe opened nothing";
    // The mutex is still held at this point, so the false below comes from the failure and not
    // from a missing name.
    objects.fail(UI_INSTANCE_MUTEX);
    EXPECT_FALSE(ui_alive(objects)) << "unreadable counts as not alive";
}

// The window probe decides the outcome. Both flags go off either way, but with a window alive the
// function returns false and the exit reason keeps its default, while without one it returns true
// and asks for the exit as "circle_stop".
TEST(PillActions, StopDetectionStaysWithAWindowAndExitsWithout) {
    for (bool alive : {true, false}) {
        platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
        CaptureShared shared(env, [] { return true; });
        // Both flags must start on, here through QZ_WATCH_ON, or the checks that they were
        // switched off would prove nothing.
        ASSERT_TRUE(shared.state.enabled && shared.state.watching);
        EXPECT_EQ(circle_stop_detection(shared, [alive] { return alive; }), !alive);
        EXPECT_FALSE(shared.state.enabled);
        EXPECT_FALSE(shared.state.watching);
        EXPECT_EQ(shared.stops.exit_requested.is_set(), !alive);
        EXPECT_EQ(shared.stops.exit_reason(), alive ? "mainloop_end" : "circle_stop");
    }
}

// on_logged_out takes no window probe, so the exit is asked for whether or not a window is open.
// It also closes admission, which stopping detection is not checked for.
TEST(PillActions, LoggedOutSwitchesOffAndAsksForExit) {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared(env, [] { return true; });
    on_logged_out(shared);
    EXPECT_FALSE(shared.state.enabled);
    EXPECT_FALSE(shared.state.watching);
    EXPECT_FALSE(shared.state.admission);
    EXPECT_EQ(shared.stops.exit_reason(), "logged_out");
}

// The capture process's cards report a card that cannot be kept from taking the focus as the GUI
// pump's failures are: caught "capture.poll_gui" with its code.
TEST(CardManager, ACardThatCannotStayPassiveIsReported) {
    testing::TempDir dir;
    testing::TestLog log(dir.path(), "capture");
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared(env, [] { return true; });
    platform::FakeClock clock;
    platform::FakePopupToolkit tk;
    // The refusal comes from the toolkit, below the card manager, so spawn_loading has to turn it
    // into a false result, a failed row and a log record without letting an exception out.
    tk.refuse_cards = true;
    PopupLedger ledger{clock};
    CaptureGui gui = make_capture_gui(
        {.display = tk, .closing = [] { return false; }, .ledger = ledger, .clock = clock, .state = shared.state, .status = {}, .ai = {}});
    const CardKey key{1, "단어"};
    EXPECT_FALSE(gui.cards->spawn_loading(key, "word", "단어", std::nullopt));
    EXPECT_EQ(ledger.state(key), PopupRowState::failed);
    const auto caught = log.events("caught");
    ASSERT_EQ(caught.size(), 1u);
    // The log holds a hash in where_id and not the text, so the expected place is hashed the same
    // way before comparing.
    EXPECT_EQ(caught[0].value("where_id", ""), foundation::log::hash_text("capture.poll_gui"));
    EXPECT_EQ(caught[0].value("exc", ""), "CaptureError");
}

// The GUI pump over fake cards, pills, a scripted close box and a fake clock.
struct Pump : ::testing::Test {
    // Members are built in the order they are declared, and later ones take earlier ones: shared
    // needs env, the ledger needs the clock, the queue needs shared and the ledger, and control
    // needs all of these but the queue. Keep that order when adding a member.
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    // Read through this by the lambdas below, so a test can close the guard after everything has
    // been built.
    bool guard = true;
    CaptureShared shared{env, [this] { return guard; }};
    platform::FakeClock clock;
    platform::FakePopupToolkit tk;
    PopupLedger ledger{clock};
    // The last argument decides whether the account a message was queued for is still the current
    // one; a message whose account is not is never shown as a card.
    GuiQueue queue{shared, ledger, [](const backend::ContextPtr& c) { return backend::completion_is_current(c); }};
    std::unique_ptr<CaptureClose> close;
    std::unique_ptr<platform::PopupToolkit> pills_tk;
    std::unique_ptr<PopupManager> cards;
    std::unique_ptr<DetectCircle> circle;
    platform::FakeCloseBox box;
    WorkerSlot workers;
    CaptureQueues queues;
    SaveAccounting accounting;
    CaptureControl control{ControlDeps{
        .shared = shared,
        .ledger = ledger,
        .queues = queues,
        .accounting = accounting,
        .publish = [](long long, const CaptureFlags&, const HealthCounts&, double,
                      const std::optional<base::json::OrderedJson>&) {},
        .clock = clock,
    }};
    // The amount of work the close sees as pending. At 0 a close completes without asking; above 0
    // the close box is asked.
    long long work = 0;
    bool signal = false;
    int quits = 0;
    std::unique_ptr<GuiPump> pump;

    // The order matters here too: the close comes first because the toolkit wrapper asks it
    // whether a close is running, then the cards and the pill are built on that wrapper, and the
    // pump comes last because it takes references to the parts before it.
    void SetUp() override {
        tk.clock = &clock;
        CloseSeam seam;
        seam.pending_work = [this] { return work; };
        seam.reopen = [this](bool cancelled) { control.reopen_after_close(cancelled); };
        seam.guard_allows = [this] { return guard; };
        seam.clock = &clock;
        // Sleeping moves the fake clock on, so the waits of a close pass their time limits without
        // real time going by.
        seam.sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        close = std::make_unique<CaptureClose>(shared, std::move(seam));
        // The cards and the pill get this wrapper and not tk itself. That is how a running close
        // can keep the pill hidden while its timers still fire.
        pills_tk = close_aware_toolkit(tk, [this] { return close->closing(); });
        cards = std::make_unique<PopupManager>(*pills_tk, ledger, clock, [] { return std::string("dark"); });
        circle = std::make_unique<DetectCircle>(*pills_tk, shared.state, detect_circle::StatusActions{});
        pump = std::make_unique<GuiPump>(PumpParts{
            .shared = shared,
            .close = *close,
            .workers = workers,
            .ledger = ledger,
            .queue = queue,
            .cards = cards.get(),
            .chooser = close_box_chooser(&box),
            .hide_for_close =
                [this] {
                    circle->_hide_now();
                    cards->close_all();
                },
            .quit = [this] { ++quits; },
            .take_signal =
                [this] {
                    // Reading the signal clears it, so one signal gives one exit request however
                    // many passes follow.
                    bool s = signal;
                    signal = false;
                    return s;
                },
        });
    }
};

TEST_F(Pump, TheCloseAwareToolkitHandsTheAiTalkTheToolkitsAnswerWindows) {
    // Without them the answer window of a helper that cannot start, and every notice, never show.
    platform::FakeAiWindowKit kit;
    // The kit is set after SetUp built the wrapper, so the wrapper must ask the toolkit at the
    // time of the call; an answer kept from construction would miss it.
    tk.ai_kit = &kit;
    EXPECT_EQ(pills_tk->ai_windows(), &kit);
}

// With no work pending, the pass that takes the signal also completes the close: it returns false,
// quits once and never asks the box.
TEST_F(Pump, ASignalBecomesAnExitRequestAndACompletedCloseQuitsTheLoop) {
    EXPECT_TRUE(pump->pass());
    signal = true;
    EXPECT_FALSE(pump->pass());
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(shared.stops.exit_reason(), "signal");
    EXPECT_TRUE(box.asked.empty());
}

TEST_F(Pump, TheGuardIsCheckedOnlyOnceReady) {
    int checks = 0;
    // The guard counts as closed from the start, so the first pass going on with no check made
    // shows that ready holds the check back. Once ready is set, a single pass checks, closes and
    // returns false.
    workers.guard_closed = [&] {
        ++checks;
        return true;
    };
    EXPECT_TRUE(pump->pass());
    EXPECT_EQ(checks, 0);
    shared.state.ready = true;
    EXPECT_FALSE(pump->pass());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(shared.stops.exit_reason(), "auth_admission_closed");
}

// One pass delivers all three waiting messages in the order they were put. Filling and retitling
// find the card by its key, so the retitle changes the headword of the first card and opens no
// second one.
TEST_F(Pump, MessagesOpenFillAndRetitleCardsAndStaleOnesFailTheirRow) {
    CardKey key{1, "단어"};
    ASSERT_TRUE(queue.put(SpawnCard{key, "running", "단어", std::nullopt}));
    ASSERT_TRUE(queue.put(FillCard{key, {{"", "달리기"}}}));
    ASSERT_TRUE(queue.put(RetitleCard{key, "run", "running"}));
    EXPECT_TRUE(pump->pass());
    ASSERT_EQ(tk.cards.size(), 1u);
    EXPECT_EQ(tk.cards[0]->texts.headword, "run");

    auto ctx = testing::signed_in_context();
    CardKey stale{2, "단어"};
    // The account is still current here, so the put succeeds and the ledger makes a row. The pump
    // must check the account again on delivery: it opens no card, and the row has to end as failed
    // or it would stay waiting.
    ASSERT_TRUE(queue.put(SpawnCard{stale, "went", "단어", std::nullopt}, ctx));
    backend::auth_runtime().invalidate();  // the account signed out before the pump took it
    EXPECT_TRUE(pump->pass());
    EXPECT_EQ(tk.cards.size(), 1u);
    EXPECT_EQ(ledger.state(stale), PopupRowState::failed);
}

// The work stays at 1, so the box is asked again after "try again", and "cancel" ends the second
// round. Two rounds give two nested passes, and each must return true without starting a close of
// its own.
TEST_F(Pump, TheBoxsNestedLoopNeitherReentersTheCloseNorShowsThePills) {
    tk.pump(400ms);  // the pill's first synchronisations
    ASSERT_TRUE(circle->shown());
    work = 1;
    std::vector<bool> nested_passes, pill_shown;
    box.during = [&] {
        // What the box's nested main loop runs: the pump's timer and the pills' timers.
        nested_passes.push_back(pump->pass());
        // This is longer than the 400 ms in which the pill came up above, so a pill that was
        // allowed to show would be visible by now.
        tk.pump(700ms);
        pill_shown.push_back(circle->shown());
    };
    box.answers = {platform::CloseBoxButton::try_again, platform::CloseBoxButton::cancel};
    request_exit(shared, exit_reason::WM_CLOSE);
    EXPECT_TRUE(pump->pass());
    EXPECT_EQ(box.asked.size(), 2u) << "each round asked once, never from the nested pass";
    EXPECT_EQ(nested_passes, (std::vector<bool>{true, true}));
    EXPECT_EQ(pill_shown, (std::vector<bool>{false, false}));
    EXPECT_EQ(close->last()->state, CloseState::CANCELLED_CLOSE);
    // Cancelled: the pill shows again at its next synchronisation.
    tk.pump(400ms);
    EXPECT_TRUE(circle->shown());
    EXPECT_EQ(quits, 0);
}

// The pump is woken for work and otherwise waits long: messages and exit requests wake it, and its
// wait is short only while something is under way.
TEST_F(Pump, WorkWakesThePumpAndOnlyWorkUnderWayKeepsItsWaitShort) {
    // Counts the wake-ups from both sources together, the queue and the exit request, so the
    // expected numbers below run on: 1 after the message, 2 after the exit request.
    platform::CountingWaker waker;
    queue.set_waker([&] { waker.wake(); });
    shared.stops.set_waker([&] { waker.wake(); });
    EXPECT_EQ(pump->next_wait(), GUI_PUMP_IDLE) << "idle";

    CardKey key{1, "단어"};
    ASSERT_TRUE(queue.put(SpawnCard{key, "running", "단어", std::nullopt}));
    EXPECT_EQ(waker.wakes, 1) << "a queued message";
    EXPECT_EQ(pump->next_wait(), GUI_PUMP_PERIOD) << "a message waits";
    EXPECT_TRUE(pump->pass());
    EXPECT_EQ(tk.cards.size(), 1u);
    EXPECT_EQ(pump->next_wait(), GUI_PUMP_IDLE) << "delivered";

    auto ctx = testing::signed_in_context();
    backend::auth_runtime().invalidate();
    // The account is signed out before the put, so the queue refuses the message itself; nothing
    // reaches the pump and the count stays at 1.
    EXPECT_FALSE(queue.put(SpawnCard{CardKey{2, "단어"}, "went", "단어", std::nullopt}, ctx));
    EXPECT_EQ(waker.wakes, 1) << "nothing queued, nothing woken";

    work = 1;  // the close waits for it: the exit stays under way
    box.answers = {platform::CloseBoxButton::cancel};
    request_exit(shared, exit_reason::WM_CLOSE);
    EXPECT_EQ(waker.wakes, 2) << "an exit request";
    EXPECT_EQ(pump->next_wait(), GUI_PUMP_PERIOD) << "an exit asked for";
    // This pass asks the box, gets "cancel" and withdraws the exit request, so nothing is under
    // way any more and the wait goes back to the idle length.
    EXPECT_TRUE(pump->pass());
    EXPECT_EQ(pump->next_wait(), GUI_PUMP_IDLE) << "the close was cancelled";
}

}  // namespace
}  // namespace tarnwick::capture
