/*
 * Drives a KeyIntake over fakes and reads the results from the queue, lists and log around it.
 * hook_press and hook_release put events into the key queue and step takes out one at a time;
 * on_press and on_release handle a key at once. From there a word tap ends in the capture queue, a
 * double Ctrl+C in ai_fired, and a rejected tap in the log or in a notice for the GUI. When step
 * finds the queue empty it looks for lost releases instead. Separate tests cover the Wayland
 * notice and the recognition of own windows.
 */
#include "capture/key_intake.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"
#include "foundation/threads.h"
#include "support/eventually.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

const Key K_CTRL{VK_LCONTROL, std::nullopt};
const Key K_RCTRL{VK_RCONTROL, std::nullopt};
const Key K_ALT{VK_LMENU, std::nullopt};
const Key C{VK_C, U'c'};
const Key A{65, U'a'};

struct Logged {
    std::string kind;
    Json fields;
};

// One keys worker over fakes: foreground, key state, clipboard, clock, GUI queue and AI runtime.
class KeysRig : public ::testing::Test {
protected:
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    bool guard = true;
    CaptureShared shared{env, [this] { return guard; }};
    platform::FakeClock clock;
    std::vector<Logged> logged;
    // throw_on is read when a line is logged, not when the lambda is made, so it can be declared
    // further down. Naming a kind there makes the logging of that kind fail.
    GestureLog log = [this](std::string_view kind, const Json& fields) {
        if (throw_on == kind) throw std::runtime_error("log");
        logged.push_back({std::string(kind), fields});
    };
    std::string throw_on;
    KeyGestures gestures{clock, log};
    CaptureQueue capture_queue{CAPTURE_QUEUE_LIMIT};
    platform::FakeForeground foreground;
    platform::FakeKeys keys;
    platform::FakeClipboard clipboard;
    std::vector<GuiMessage> gui;
    std::vector<std::string> caught;
    std::vector<std::optional<std::uint64_t>> ai_fired;
    bool ai_ready = true;
    std::uint64_t own = 0;  // the window id own_window() names as the program's own
    // Declared last because it refers to the members above, which must be built before it and
    // destroyed after it.
    KeyIntake intake{KeyIntakeDeps{
        .shared = shared,
        .gestures = gestures,
        .capture_queue = capture_queue,
        .gui_put = [this](GuiMessage m, backend::ContextPtr) {
            gui.push_back(std::move(m));
            return true;
        },
        .foreground = foreground,
        .key_state = keys,
        .clipboard = clipboard,
        .clock = clock,
        .current_context = [] { return backend::ContextPtr(); },
        .own_window = [this](std::uint64_t w, std::string_view) { return own != 0 && w == own; },
        .ai_ready = [this] { return ai_ready; },
        .ai_fire = [this](std::optional<std::uint64_t> b) { ai_fired.push_back(b); },
        .log = log,
        .caught = [this](std::string_view where, std::exception_ptr) { caught.emplace_back(where); },
    }};

    void SetUp() override { foreground.set_active(platform::WindowRef{7, "Reading - Doc"}); }

    MonoTime now() { return clock.monotonic(); }
    // Goes round the key queue, so it does not start the lag period; tests about the queue, the
    // lag or the idle looks use hook_press and step instead.
    void press(const Key& k, bool injected = false) { intake.on_press(k, injected, now()); }
    void release(const Key& k, bool injected = false) { intake.on_release(k, injected, now()); }
    // Both keys go down at the same moment, so held is the whole time of the tap: the default 100
    // ms fires, 1500 ms is over the limit of 1 s.
    void tap(Duration held = 100ms) {
        press(K_CTRL);
        press(K_ALT);
        clock.advance(held);
        release(K_ALT);
        release(K_CTRL);
    }
    int count(std::string_view kind) {
        int n = 0;
        for (const auto& l : logged) n += l.kind == kind;
        return n;
    }
    // Gives the first line of the kind, so a test that wants a later one clears logged before. The
    // pointer may dangle as soon as another line is logged.
    const Logged* find(std::string_view kind) {
        for (const auto& l : logged)
            if (l.kind == kind) return &l;
        return nullptr;
    }
};

// Idle, the keys worker sleeps until an event: it wakes for its idle check only while a key is
// believed down (a lost release to find), and otherwise only when the lag report is due.
TEST_F(KeysRig, TheIdleWaitIsShortOnlyWhileAKeyIsBelievedDown) {
    EXPECT_EQ(intake.idle_wait(), std::nullopt) << "nothing down, nothing handled";
    struct Case {
        const char* name;
        Key key;
    };
    const Case cases[] = {{"left Ctrl", K_CTRL}, {"right Ctrl", K_RCTRL}, {"left Alt (the tap table)", K_ALT}, {"C held", C}};
    for (const auto& c : cases) {
        // C is held as part of a Ctrl+C here, so Ctrl goes down before it and must be up again
        // before the wait is expected to be gone.
        if (c.name == std::string_view("C held")) press(K_CTRL);
        press(c.key);
        EXPECT_EQ(intake.idle_wait(), std::optional<Duration>(KEY_WORKER_WAIT)) << c.name;
        release(c.key);
        if (c.name == std::string_view("C held")) release(K_CTRL);
        EXPECT_EQ(intake.idle_wait(), std::nullopt) << c.name << " released";
    }
    // An event handled through the queue starts the lag period: the wait ends when the report is due.
    intake.hook_press(A, false, now());
    intake.hook_release(A, false, now());
    while (intake.step(0ms)) {
    }
    clock.advance(20s);
    EXPECT_EQ(intake.idle_wait(), std::optional<Duration>(KEY_LAG_REPORT_S - 20s));
    clock.advance(50s);
    // 70 s after the event the report is overdue: the wait is zero and not negative, so the worker
    // does not sleep before reporting.
    EXPECT_EQ(intake.idle_wait(), std::optional<Duration>(0s));
    // There is no event to take, so this step writes the line for the period without one.
    intake.step(0ms);
    EXPECT_EQ(count("key_lag"), 1);
    EXPECT_EQ(intake.idle_wait(), std::nullopt) << "reported: nothing left to wait for";
}

// The worker's loop asleep without a limit still ends as soon as the stop flag is set, and an
// event queued meanwhile is handled.
TEST_F(KeysRig, TheSleepingWorkerHandlesEventsAndEndsOnItsStopFlag) {
    const MonoTime t = now();  // the worker owns the clock's readers from here on
    foundation::ThreadEvent stop;
    auto worker = std::async(std::launch::async, [&] { intake.run(stop); });
    // The four events share the stamp t, since the clock must not be read on this thread now; a
    // tap of zero length still fires.
    for (const auto& [key, down] : {std::pair{K_CTRL, true}, {K_ALT, true}, {K_ALT, false}, {K_CTRL, false}}) {
        if (down) intake.hook_press(key, false, t);
        else intake.hook_release(key, false, t);
    }
    // This must stay an EXPECT: a failed ASSERT would return without setting stop, and the future
    // from std::async would then wait in its destructor for a worker that never ends.
    EXPECT_TRUE(tarnwick::testing::eventually([&] { return capture_queue.unfinished() == 1; }, 30s))
        << "the word tap queued while the worker slept";
    stop.set();
    EXPECT_EQ(worker.wait_for(30s), std::future_status::ready) << "the stop flag must end the wait";
}

TEST_F(KeysRig, TheKeyQueueHoldsAtMost512AndReportsTheDroppedOnce) {
    for (int i = 0; i < 600; ++i) intake.hook_press(A, false, now());
    EXPECT_EQ(intake.hooked(), 600u);
    // 600 presses meet 512 places: hooked counts them all, and the 88 that found no place are the
    // count logged at the first step below.
    EXPECT_EQ(intake.waiting(), KEY_QUEUE_MAX);
    EXPECT_EQ(count("key_queue_dropped"), 0) << "the hook never logs";

    ASSERT_TRUE(intake.step(0ms));
    ASSERT_EQ(count("key_queue_dropped"), 1);
    EXPECT_EQ(find("key_queue_dropped")->fields["count"], 88);
    while (intake.step(0ms)) {
    }
    EXPECT_EQ(count("key_queue_dropped"), 1) << "one line for the one overflow";
    EXPECT_EQ(intake.waiting(), 0u);

    // The hook's sink as the keyboard hook calls it.
    auto sink = intake.hook_sink();
    sink(platform::HookEvent{VK_LCONTROL, std::nullopt, true, false, now()});
    EXPECT_EQ(intake.waiting(), 1u);
    ASSERT_TRUE(intake.step(0ms));
    EXPECT_TRUE(intake.ctrl_down());
}

TEST_F(KeysRig, AWordTapQueuesACaptureEventForTheForegroundWindow) {
    tap();
    ASSERT_EQ(capture_queue.waiting(), 1u);
    auto event = capture_queue.get(0ms);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->hwnd, 7u);
    EXPECT_EQ(event->title, "Reading - Doc");
    EXPECT_EQ(event->seq, std::nullopt);
    EXPECT_TRUE(shared.ids.is_newest(event->capture_id));
    EXPECT_EQ(event->capture_id.size(), 32u);
    ASSERT_NE(find("word_key"), nullptr);
    // KeyGestures logs nothing for a tap that fires, so the ok line comes from the intake.
    EXPECT_EQ(find("word_key")->fields["status"], "ok");
    EXPECT_TRUE(gui.empty());
    capture_queue.task_done();
}

TEST_F(KeysRig, DetectionOffOwnWindowsAndTooSlowTaps) {
    shared.state.enabled = false;
    tap();
    EXPECT_EQ(capture_queue.waiting(), 0u);
    ASSERT_NE(find("word_key"), nullptr);
    EXPECT_EQ(find("word_key")->fields["reason"], "detect_off");
    // The tap is too slow and detection is off: the switch wins, and the user gets no hint about a
    // gesture that is turned off.
    tap(1500ms);
    EXPECT_TRUE(gui.empty()) << "no notice while detection is off";

    shared.state.enabled = true;
    tap(1500ms);
    // With detection on, the same slow tap is explained to the user in two messages, one that
    // opens the card and then one that fills it.
    ASSERT_EQ(gui.size(), 2u) << "spawn and fill of the too_slow notice";
    const auto& spawn = std::get<SpawnCard>(gui[0]);
    EXPECT_EQ(spawn.key.name, "알림");
    EXPECT_EQ(spawn.headword, "단어 톡");
    EXPECT_EQ(std::get<FillCard>(gui[1]).sections.at(0).body, "Ctrl 을 누른 채 왼쪽 Alt 를 짧게 톡 (1초 안에 떼기)");
    EXPECT_EQ(capture_queue.waiting(), 0u);

    own = 7;
    logged.clear();
    tap();
    EXPECT_EQ(count("capture_skip_own_window"), 1);
    EXPECT_EQ(capture_queue.waiting(), 0u);
}

// A Wayland session is told at start-up, with detection on or off, that word taps need an X11
// session; an X11 one hears nothing.
TEST(WaylandNotice, AWaylandSessionIsToldOnceThatTapsNeedX11) {
    struct Case {
        const char* name;
        platform::FakeEnv env;
        bool told;
    };
    const Case cases[] = {
        {"GNOME's default session", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {"a session type only", {{"XDG_SESSION_TYPE", "wayland"}}, true},
        {"a Wayland display only", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {"GNOME on Xorg", {{"XDG_SESSION_TYPE", "x11"}}, false},
        {"nothing said", {}, false},
        {"an empty Wayland display", {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureShared shared{c.env, [] { return true; }};  // detection off: no QZ_WATCH_ON
        std::vector<GuiMessage> gui;
        std::vector<std::string> logged;
        const bool told = wayland_notice(
            c.env, shared, [&](GuiMessage m, backend::ContextPtr) { gui.push_back(std::move(m)); return true; },
            [&](std::string_view kind, const base::json::Json&) { logged.emplace_back(kind); });
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(wayland_session(c.env), c.told);
        // Outside Wayland the call returns false and must leave neither a message nor a log line.
        if (!c.told) {
            EXPECT_TRUE(gui.empty());
            EXPECT_TRUE(logged.empty());
            continue;
        }
        EXPECT_EQ(logged, std::vector<std::string>{"capture_wayland_session"});
        ASSERT_EQ(gui.size(), 2u);
        const auto& spawn = std::get<SpawnCard>(gui[0]);
        EXPECT_EQ(spawn.headword, "단어 톡");
        ASSERT_TRUE(spawn.options);
        EXPECT_EQ(spawn.options->duration, WAYLAND_NOTICE_S);
        EXPECT_EQ(std::get<FillCard>(gui[1]).sections.at(0).body,
                  "단어 톡은 X11 세션에서만 작동함 — 로그아웃한 뒤 로그인 화면에서 ‘GNOME on Xorg’를 골라 다시 로그인");
    }
}

// The process id decides first: 100 is this process, whatever its program name says. For other
// processes a packaged build compares the executable name alone, without regard to case (TarnWick
// matches tarnwick), and ignores the title, so firefox showing TARNWICK is not own. A development
// build asks for both, the same program and a title of its own. A packaged build that gets an
// empty executable name answers no.
TEST(OwnWindow, ThisProcessTheSameProgramAndDevelopmentTitles) {
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::string exe, title;
        bool packaged, own;
    };
    const Case cases[] = {
        {"this process", 100, "other", "x", false, true},
        {"packaged: the same executable", 200, "TarnWick", "x", true, true},
        {"packaged: another program", 200, "firefox", "TARNWICK", true, false},
        {"packaged: unknown executable", 200, "", "x", true, false},
        {"development: own title", 200, "tarnwick", "TARNWICK AI", false, true},
        {"development: same program, other title", 200, "tarnwick", "Notes", false, false},
        {"development: own title, other program", 200, "gedit", "TARNWICK", false, false},
    };
    for (const auto& c : cases) {
        OwnWindowFacts facts{[&](std::uint64_t) { return c.pid; }, [&](std::uint64_t) { return c.exe; }, 100,
                             "tarnwick", c.packaged};
        EXPECT_EQ(is_own_window(facts, 5, c.title), c.own) << c.name;
    }
    // A window can vanish while it is being asked about; the exception must end in false and not
    // reach the caller.
    OwnWindowFacts failing{[](std::uint64_t) -> std::uint32_t { throw std::runtime_error("gone"); }, {}, 1, "t", true};
    EXPECT_FALSE(is_own_window(failing, 5, "TARNWICK")) << "a failure gives false";
}

TEST_F(KeysRig, TheAiTalkBaselineIsTheCtrlPressNumberAtMostOneSecondOld) {
    struct Case {
        const char* name;
        Duration ctrl_to_c;
        std::uint64_t expected;  // 1: read at the Ctrl press, 2: read at the C press
    };
    const Case cases[] = {{"Ctrl 0.3 s before C", 300ms, 1}, {"Ctrl 3 s before C", 3s, 2}};
    for (const auto& c : cases) {
        clipboard.set_clipboard("x");  // keep the fake moving; only the difference below counts
        const std::uint64_t at_ctrl = clipboard.sequence();
        ai_fired.clear();
        press(K_CTRL);
        clipboard.set_clipboard("something else");  // a change between the press and the first C
        clock.advance(c.ctrl_to_c);
        press(C);
        release(C);
        clock.advance(300ms);
        press(C);
        release(C);
        release(K_CTRL);
        ASSERT_EQ(ai_fired.size(), 1u) << c.name;
        // The second set_clipboard raises the sequence by one, so the result tells which reading
        // was kept: at_ctrl from the Ctrl press when C follows after 300 ms, at_ctrl + 1 from the
        // C press when it follows after 3 s.
        EXPECT_EQ(ai_fired[0], c.expected == 1 ? at_ctrl : at_ctrl + 1) << c.name;
        // Lets the quiet time after the fire pass, so that the next row can start a new pair.
        clock.advance(2s);
    }
}

TEST_F(KeysRig, ASingleCtrlCDoesNothingAndAnAiTalkSupersedesAWaitingTap) {
    press(K_CTRL);
    press(C);
    release(C);
    release(K_CTRL);
    EXPECT_TRUE(ai_fired.empty());
    EXPECT_EQ(capture_queue.waiting(), 0u);

    clock.advance(2s);
    tap();
    ASSERT_TRUE(shared.ids.newest());
    clock.advance(2s);
    // Right Ctrl serves for the copy gesture, though the word tap takes it for another key.
    press(K_RCTRL);
    press(C);
    release(C);
    clock.advance(200ms);
    press(C);
    release(C);
    release(K_RCTRL);
    ASSERT_EQ(ai_fired.size(), 1u);
    EXPECT_EQ(shared.ids.newest(), std::nullopt) << "the waiting word tap is dropped as superseded";

    ai_ready = false;
    clock.advance(2s);
    logged.clear();
    press(K_CTRL);
    press(C);
    release(C);
    // No time passes between the two presses, and they still make a pair. It is recognised and
    // then held back by ai_ready, so ai_fired stays at one and the log says gated.
    press(C);
    release(C);
    release(K_CTRL);
    EXPECT_EQ(ai_fired.size(), 1u);
    ASSERT_NE(find("drive_key"), nullptr);
    EXPECT_EQ(find("drive_key")->fields["outcome"], "gated");
}

TEST_F(KeysRig, OurOwnCopysKeysAreSkippedButOtherInjectedKeysCount) {
    // Makes room for four injected events, just those that follow: Ctrl and C down, then C and
    // Ctrl up.
    gestures.open_synthetic_window(now(), false);
    for (const auto& [key, down] : {std::pair{K_CTRL, true}, {C, true}, {C, false}, {K_CTRL, false}})
        down ? press(key, true) : release(key, true);
    EXPECT_FALSE(intake.ctrl_down()) << "the synthetic Ctrl never reached the detectors";
    EXPECT_EQ(count("capture_skip_drive_ai_copy"), 0);

    clock.advance(3s);
    press(K_CTRL, true);  // a key remapper's Ctrl, outside the copy's windows
    EXPECT_TRUE(intake.ctrl_down());
    ASSERT_NE(find("capture_skip_synthetic"), nullptr);
    // The four skipped events share one line that carries their number, instead of a line each.
    EXPECT_EQ(find("capture_skip_synthetic")->fields["count"], 4);
    release(K_CTRL, true);

    // A real Ctrl+C during the suppression window is not counted for the AI talk.
    gestures.open_synthetic_window(now(), true);
    clock.advance(100ms);
    press(K_CTRL);
    press(C);
    EXPECT_EQ(count("capture_skip_drive_ai_copy"), 1);
}

TEST_F(KeysRig, AMissedReleaseIsRepairedOnlyAfterTwoQuietLooks) {
    intake.hook_press(K_CTRL, false, now());
    ASSERT_TRUE(intake.step(0ms));
    ASSERT_TRUE(intake.ctrl_down());
    keys.set_down(VK_LCONTROL, false);  // its release never came
    // The Ctrl flag is raised by either Ctrl key, so both have to read as up before it can be
    // dropped.
    keys.set_down(VK_RCONTROL, false);

    EXPECT_FALSE(intake.step(0ms));
    EXPECT_TRUE(intake.ctrl_down()) << "one look is not enough: the release may be on its way";
    intake.hook_press(A, false, now());  // an event between the looks starts the count again
    ASSERT_TRUE(intake.step(0ms));
    EXPECT_FALSE(intake.step(0ms));
    EXPECT_TRUE(intake.ctrl_down());
    // The second look in a row since the event, so the repair happens here.
    EXPECT_FALSE(intake.step(0ms));
    EXPECT_FALSE(intake.ctrl_down());
    ASSERT_NE(find("key_release_missed"), nullptr);
    EXPECT_EQ(find("key_release_missed")->fields["count"], 2) << "Ctrl flag and word-tap table";
    EXPECT_TRUE(gestures.keys_down().empty());
    bool stale = false;
    // Goes through all the lines, since find would stop at the first word_key line whatever its
    // reason.
    for (const auto& l : logged) stale = stale || (l.kind == "word_key" && l.fields.value("reason", "") == "stale_reset");
    EXPECT_TRUE(stale);

    // An undecided key state never counts as up.
    logged.clear();
    press(K_CTRL);
    keys.set_down(VK_LCONTROL, std::nullopt);
    keys.set_down(VK_RCONTROL, std::nullopt);
    intake.idle_check();
    intake.idle_check();
    EXPECT_TRUE(intake.ctrl_down());
    EXPECT_EQ(count("key_release_missed"), 0);
}

// A quick tap's releases can reach the hook after its Alt press was taken but before the real state
// is read (the hook's own state read hands them first): the state then says Ctrl is up, which is
// not a missed release, and the tap fires. A release that never came is still repaired.
TEST_F(KeysRig, AReleaseHandedWhileThePressIsJudgedIsNotTakenForMissed) {
    for (const bool handed_meanwhile : {true, false}) {
        SCOPED_TRACE(handed_meanwhile ? "handed meanwhile" : "missed");
        logged.clear();
        // Undecided at first, so that the Ctrl press is taken as it comes; the state turns to up
        // only after that press was handled.
        keys.set_down(VK_LCONTROL, std::nullopt);
        intake.hook_press(K_CTRL, false, now());
        ASSERT_TRUE(intake.step(0ms));
        keys.set_down(VK_LCONTROL, false);  // the server has handled the whole tap
        bool handed = false;
        // The callback runs inside the state read made while the Alt press is handled, and queues
        // both releases right there. They are already waiting when the answer says that Ctrl is
        // up, and this sets a release on its way apart from a lost one. The handed flag keeps a
        // second query from queueing them again.
        keys.on_query([&, t = now()](std::uint32_t vk) {
            if (vk != VK_LCONTROL || !handed_meanwhile || handed) return;
            handed = true;
            intake.hook_release(K_ALT, false, t);
            intake.hook_release(K_CTRL, false, t);
        });
        intake.hook_press(K_ALT, false, now());
        ASSERT_TRUE(intake.step(0ms));
        // The callback refers to locals of this round of the loop and must not outlive it.
        keys.on_query({});
        if (handed_meanwhile) {
            ASSERT_TRUE(intake.step(0ms));
            ASSERT_TRUE(intake.step(0ms));
            EXPECT_EQ(capture_queue.waiting(), 1u) << "the tap fired";
            EXPECT_EQ(count("word_key"), 1);
            EXPECT_EQ(find("word_key")->fields.value("status", ""), "ok");
            // Takes the event out, so that the second round starts with an empty capture queue.
            ASSERT_TRUE(capture_queue.get(0ms));
            capture_queue.task_done();
        } else {
            ASSERT_NE(find("word_key"), nullptr);
            EXPECT_EQ(find("word_key")->fields.value("reason", ""), "stale_reset");
            EXPECT_EQ(gestures.keys_down(), std::vector<std::uint32_t>{VK_LMENU}) << "the stale Ctrl was dropped";
            intake.hook_release(K_ALT, false, now());
            ASSERT_TRUE(intake.step(0ms));
            EXPECT_EQ(capture_queue.waiting(), 0u);
        }
    }
}

TEST_F(KeysRig, AFailureWhileHandlingMarksTheProcessUnhealthyAndTheWorkerGoesOn) {
    // A C press inside the suppression window logs this kind, so the failure arises within the
    // handling of the second event.
    throw_on = "capture_skip_drive_ai_copy";
    gestures.open_synthetic_window(now(), true);
    intake.hook_press(K_CTRL, false, now());
    intake.hook_press(C, false, now());
    ASSERT_TRUE(intake.step(0ms));
    // The step still returns true: the exception is caught inside, and the event counts as taken.
    ASSERT_TRUE(intake.step(0ms));
    EXPECT_EQ(shared.state.fatal(), FatalCode::key_worker_died);
    EXPECT_FALSE(shared.state.healthy);
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0], "capture.key_worker");
    intake.hook_press(C, false, now());
    ASSERT_TRUE(intake.step(0ms));
    EXPECT_EQ(caught.size(), 1u) << "logged only while the code was not standing yet";
}

TEST_F(KeysRig, TheLargestLagIsLoggedOncePerMinute) {
    intake.hook_press(A, false, now());
    // The lag is the time from the event's stamp to its handling, here 30 ms; it is remembered but
    // not yet logged.
    clock.advance(30ms);
    ASSERT_TRUE(intake.step(0ms));
    EXPECT_EQ(count("key_lag"), 0);
    clock.advance(61s);
    // Handled without delay, so its own lag is 0. The 30.0 in the line is therefore the largest
    // lag of the period, not the latest.
    intake.hook_press(A, false, now());
    ASSERT_TRUE(intake.step(0ms));
    ASSERT_EQ(count("key_lag"), 1);
    EXPECT_DOUBLE_EQ(find("key_lag")->fields["ms"].get<double>(), 30.0);
}

}  // namespace
}  // namespace tarnwick::capture
