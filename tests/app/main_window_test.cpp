// The management window without a display: start geometry and work-area fit, the close box texts
// and buttons, the three-stage close with a scripted capture supervisor and save registry, and
// run_ui over the fake toolkit (renderer missing, release only after a completed close).
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fmt/format.h>

namespace tarnwick::app::main_window {
namespace {

using namespace std::chrono_literals;
using platform::BoxButton;
using platform::Rect;

// A capture supervisor whose stop answers come from a script; records admission changes.
class ScriptedSupervisor : public CaptureSupervisor {
public:
    std::deque<StopResult> stops;  // answered in order; the last one repeats
    std::vector<std::string> calls;
    std::string capture_probe() override { return std::string(PROBE_ABSENT); }
    bool is_running() override { return false; }
    CaptureChildStatus status() override { return {}; }
    CaptureAccounts capture_accounts() override { return {}; }
    CaptureChildStatus start(bool) override { return {}; }
    StopResult stop(bool force) override {
        calls.push_back(force ? "stop(force)" : "stop");
        StopResult r = stops.front();
        if (stops.size() > 1) stops.pop_front();
        return r;
    }
    void close_admission() override { calls.push_back("close_admission"); }
    void resume_admission() override { calls.push_back("resume_admission"); }
};

StopResult exited() { return {true, false, std::string(stop_outcome::EXITED), {}}; }
StopResult unresolved() {
    return {false, false, std::string(stop_outcome::UNRESOLVED), {"Wait", "Cancel close", "Exit with warning"}};
}
StopResult forced() { return {true, true, std::string(stop_outcome::EXITED_WITH_WARNING), {}}; }

TEST(Geometry, StartSizeAndMinimumFollowTheScreen) {
    struct Case {
        std::optional<Rect> frame;
        Rect bounds;
        int min_w, min_h;
        bool known;
    };
    const Case cases[] = {
        {Rect{0, 0, 1920, 1080}, {0, 0, 1100, 760}, 720, 480, true},
        {Rect{0, 0, 800, 600}, {0, 0, 800, 600}, 720, 480, true},
        {Rect{0, 0, 640, 400}, {0, 0, 640, 400}, 640, 400, true},
        {std::nullopt, {0, 0, 1100, 760}, 720, 480, false},
    };
    for (const auto& c : cases) {
        auto g = start_geometry(c.frame);
        EXPECT_EQ(g.bounds, c.bounds);
        EXPECT_EQ(g.min_width, c.min_w);
        EXPECT_EQ(g.min_height, c.min_h);
        EXPECT_EQ(g.frame_known, c.known);
    }
}

TEST(Geometry, WorkAreaFitClampsSizeMinimumAndPlace) {
    // A window hanging over the right and bottom edges of a work area below a 30 px panel.
    auto f = fit_work_area({900, 500, 1100, 760}, 720, 480, Rect{0, 30, 1280, 690});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bounds, (Rect{180, 30, 1100, 690}));
    EXPECT_EQ(f->min_width, 720);
    EXPECT_EQ(f->min_height, 480);
    f = fit_work_area({-50, -20, 1100, 760}, 720, 480, Rect{100, 0, 600, 400});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bounds, (Rect{100, 0, 600, 400}));
    EXPECT_EQ(f->min_width, 600);
    EXPECT_EQ(f->min_height, 400);
    EXPECT_FALSE(fit_work_area({0, 0, 10, 10}, 1, 1, std::nullopt));
    EXPECT_FALSE(fit_work_area({0, 0, 10, 10}, 1, 1, Rect{0, 0, 0, 100}));
}

TEST(CloseBox, TextsAndButtons) {
    std::string fixed = close_box_text(Json::object()).substr(std::string("미완료 작업 수를 확인하지 못했습니다. ").size());
    EXPECT_EQ(close_box_text(Json{{"state", "UNRESOLVED"}, {"counts", {{"pending", 2}}}}), "대기 중: 2. " + fixed);
    Json all_counts{{"counts",
                     {{"failed_terminal", 1}, {"commit_unknown", 3}, {"confirmed", 4}, {"pending", 0}, {"other", 9}}}};
    EXPECT_EQ(close_box_text(all_counts),
              "대기 중: 0, 저장됨: 4, 저장 여부 미확인: 3, 실패: 1. " + fixed);
    EXPECT_EQ(close_box_text(Json{{"counts", {{"pending", "2"}}}}), "미완료 작업 수를 확인하지 못했습니다. " + fixed);
    // A capture stop result has no counts.
    EXPECT_EQ(close_box_text(stop_result_json(unresolved())).rfind("미완료 작업 수를 확인하지 못했습니다. ", 0), 0u);
    EXPECT_NE(fixed.find("‘다시 시도’는 기다리기"), std::string::npos);

    platform::FakeWebToolkit toolkit;
    toolkit.box_answers = {BoxButton::try_again, BoxButton::cancel, BoxButton::continue_, BoxButton::other};
    EXPECT_EQ(choose_close(Json::object(), toolkit), "Wait");
    EXPECT_EQ(choose_close(Json::object(), toolkit), "Cancel close");
    EXPECT_EQ(choose_close(Json::object(), toolkit), "Exit with warning");
    EXPECT_EQ(choose_close(Json::object(), toolkit), "UNKNOWN");
}

// The controller over a scripted supervisor and keeper, with box answers from a list.
struct Stage {
    ScriptedSupervisor supervisor;
    bool keeper_answer = true;
    int keeper_stops = 0;
    std::deque<std::string> answers;
    std::vector<Json> asked;
    UILifecycleController controller{[this](bool force) { return supervisor.stop(force); },
                                     [this] {
                                         ++keeper_stops;
                                         return keeper_answer;
                                     },
                                     [this](const Json& r) {
                                         asked.push_back(r);
                                         std::string a = answers.empty() ? "UNKNOWN" : answers.front();
                                         if (!answers.empty()) answers.pop_front();
                                         return a;
                                     },
                                     [this] { supervisor.close_admission(); }, [this] { supervisor.resume_admission(); }};
};

TEST(Lifecycle, StagesTwoAndThree) {
    struct Case {
        const char* what;
        std::deque<StopResult> stops;
        std::deque<std::string> answers;
        bool keeper;
        bool answer;
        std::string state;
        std::vector<std::string> calls;
        int keeper_stops;
    };
    const Case cases[] = {
        {"child exits", {exited()}, {}, true, true, "COMPLETED", {"close_admission", "stop"}, 1},
        {"keeper stays", {exited()}, {}, false, false, "UNRESOLVED", {"close_admission", "stop"}, 1},
        {"wait then exits", {unresolved(), exited()}, {"Wait"}, true, true, "COMPLETED",
         {"close_admission", "stop", "stop"}, 1},
        {"cancel resumes", {unresolved()}, {"Cancel close"}, true, false, "CANCELLED_CLOSE",
         {"close_admission", "stop", "resume_admission"}, 0},
        {"exit with warning forces", {unresolved(), forced()}, {"Exit with warning"}, true, true, "EXIT_WITH_WARNING",
         {"close_admission", "stop", "stop(force)"}, 1},
        {"no answer", {unresolved()}, {"UNKNOWN"}, true, false, "UNRESOLVED", {"close_admission", "stop"}, 0},
    };
    for (const auto& c : cases) {
        Stage s;
        s.supervisor.stops = c.stops;
        s.answers = c.answers;
        s.keeper_answer = c.keeper;
        EXPECT_EQ(s.controller.close(), c.answer) << c.what;
        EXPECT_EQ(s.controller.last()["state"], c.state) << c.what;
        EXPECT_EQ(s.controller.closed(), c.answer) << c.what;
        EXPECT_EQ(s.supervisor.calls, c.calls) << c.what;
        EXPECT_EQ(s.keeper_stops, c.keeper_stops) << c.what;
        EXPECT_EQ(s.controller.last().contains("keeper_stopped"), c.keeper_stops > 0) << c.what;
    }
}

// Stage one over a scripted save registry.
struct Saves {
    std::deque<Json> results;  // what save_close answers for a wait, in order
    std::vector<std::string> calls;
    bool allowed = true;
    int resumes = 0;
    SaveSeams seams() {
        SaveSeams s;
        s.save_close = [this](double timeout, const std::optional<std::string>& choice) {
            calls.push_back(fmt::format("{}:{}", timeout, choice.value_or("-")));
            if (choice && *choice != "Wait") return Json{{"state", "CANCELLED_CLOSE"}};
            Json r = results.front();
            if (results.size() > 1) results.pop_front();
            return r;
        };
        s.guard_allows = [this] { return allowed; };
        s.resume_saves = [this] { ++resumes; };
        return s;
    }
};

Json pending(int n) { return Json{{"state", "UNRESOLVED"}, {"counts", {{"pending", n}}}}; }
Json completed() { return Json{{"state", "COMPLETED"}, {"counts", {{"pending", 0}}}}; }

TEST(CloseHandler, StageOneChoices) {
    struct Case {
        const char* what;
        std::deque<Json> results;
        std::vector<std::string> box;  // stage-one answers, then stage-two answers
        bool allowed;
        std::deque<StopResult> stops;
        bool answer;
        int resumes;
        std::vector<std::string> save_calls;
        std::vector<std::string> supervisor_calls;
        std::size_t boxes;
    };
    const Case cases[] = {
        {"all saved", {completed()}, {}, true, {exited()}, true, 0, {"12:-"}, {"close_admission", "stop"}, 0},
        {"wait then saved", {pending(2), completed()}, {"Wait"}, true, {exited()}, true, 0, {"12:-", "12:Wait"},
         {"close_admission", "stop"}, 1},
        {"cancel resumes saves", {pending(2)}, {"Cancel close"}, true, {exited()}, false, 1, {"12:-", "0:Cancel close"},
         {}, 1},
        {"cancel while signed out", {pending(2)}, {"Cancel close"}, false, {exited()}, false, 0,
         {"12:-", "0:Cancel close"}, {}, 1},
        // The box gave no answer: the registry resumes like on every path that stays open.
        {"box failure resumes saves", {pending(1)}, {"UNKNOWN"}, true, {exited()}, false, 1, {"12:-"}, {}, 1},
        // Exit with warning in stage one forces an unfinished capture stop without a second box.
        {"exit with warning forces the child", {pending(1)}, {"Exit with warning"}, true, {unresolved(), forced()}, true,
         0, {"12:-", "0:Exit with warning"}, {"close_admission", "stop", "stop(force)"}, 1},
        // Stage two cancelled: the window stays open, capture starts again and saves resume.
        {"stage two cancelled", {completed()}, {"Cancel close"}, true, {unresolved()}, false, 1, {"12:-"},
         {"close_admission", "stop", "resume_admission"}, 1},
    };
    for (const auto& c : cases) {
        Stage s;
        s.supervisor.stops = c.stops;
        Saves saves;
        saves.results = c.results;
        saves.allowed = c.allowed;
        std::deque<std::string> box(c.box.begin(), c.box.end());
        std::size_t boxes = 0;
        Choose choose = [&](const Json&) {
            ++boxes;
            std::string a = box.empty() ? "UNKNOWN" : box.front();
            if (!box.empty()) box.pop_front();
            return a;
        };
        s.controller.swap_choose(choose);
        EXPECT_EQ(close_ui_with_choices(s.controller, saves.seams(), choose), c.answer) << c.what;
        EXPECT_EQ(saves.resumes, c.resumes) << c.what;
        EXPECT_EQ(saves.calls, c.save_calls) << c.what;
        EXPECT_EQ(s.supervisor.calls, c.supervisor_calls) << c.what;
        EXPECT_EQ(boxes, c.boxes) << c.what;
    }
}

TEST(RunUi, RendererMissingFailsBeforeAnyWindow) {
    platform::FakeWebToolkit toolkit;
    toolkit.init_code = std::string(platform::WEB_RUNTIME_MISSING);
    int released = 0;
    RunDeps deps;
    deps.toolkit = &toolkit;
    deps.stop_keeper = [] { return true; };
    deps.release = [&] { ++released; };
    try {
        run_ui(deps);
        FAIL() << "no failure";
    } catch (const foundation::CodedError& e) {
        EXPECT_EQ(e.code(), "EDGECHROMIUM_REQUIRED");
    }
    EXPECT_TRUE(toolkit.windows.empty());
    EXPECT_EQ(released, 1) << "nothing was left open: the close after the failure completed";
}

TEST(RunUi, WindowAndReleaseOnlyAfterACompletedClose) {
    platform::FakeWebToolkit toolkit;
    toolkit.screen = Rect{0, 0, 1024, 700};
    ScriptedSupervisor supervisor;
    supervisor.stops = {exited()};
    bool keeper = false;
    int released = 0;
    std::vector<std::string> opened;
    RunDeps deps;
    deps.toolkit = &toolkit;
    deps.supervisor = &supervisor;
    deps.html = "<html></html>";
    deps.stop_keeper = [&] { return keeper; };
    Saves saves;
    saves.results = {completed()};
    deps.saves = saves.seams();
    deps.release = [&] { ++released; };
    deps.open_elsewhere = [&](const std::string& uri) { opened.push_back(uri); };
    deps.created = [&](platform::WebWindow& w) {
        auto& fake = static_cast<platform::FakeWebWindow&>(w);
        EXPECT_EQ(fake.spec.title, "TARNWICK");
        EXPECT_EQ(fake.spec.bounds, (Rect{0, 0, 1024, 700}));
        EXPECT_EQ(fake.spec.min_width, 720);
        EXPECT_EQ(fake.spec.html, "<html></html>");
        fake.spec.events.navigation_refused("https://example.com/");
        // The keeper does not stop: the window stays open.
        EXPECT_FALSE(fake.spec.events.close_requested());
        EXPECT_EQ(toolkit.quits, 0);
    };
    auto last = run_ui(deps);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
    EXPECT_EQ(last["state"], "UNRESOLVED");
    EXPECT_EQ(released, 0) << "the handles and the lease stay until the process ends";

    keeper = true;
    supervisor.calls.clear();
    deps.created = [&](platform::WebWindow& w) {
        EXPECT_TRUE(static_cast<platform::FakeWebWindow&>(w).spec.events.close_requested());
        EXPECT_EQ(toolkit.quits, 1);
    };
    last = run_ui(deps);
    EXPECT_EQ(last["state"], "COMPLETED");
    EXPECT_EQ(released, 1);
}

TEST(RunUi, ACompletedCloseLetsGoOfTheEventsTheReloadEventAndTheLease) {
    platform::FakeNamedObjects objects;
    capture::DetectSignal events(objects);
    backend::reload_signal::ReloadSignal reload(objects);
    ASSERT_TRUE(reload.signal());
    events.send_watch(true);
    const std::string watch_cmd(capture::event_name::WATCH_CMD);
    const std::string reload_name(backend::reload_signal::EVENT_NAME);
    ASSERT_EQ(objects.open_handles(reload_name), 1);
    ASSERT_EQ(objects.open_handles(watch_cmd), 1);
    std::vector<std::string> order;
    release_after_close(events, reload, [&] {
        order.push_back(fmt::format("lease after {} {}", objects.open_handles(watch_cmd), objects.open_handles(reload_name)));
    });
    EXPECT_EQ(order, std::vector<std::string>{"lease after 0 0"});
    EXPECT_EQ(objects.open_handles(reload_name), 0);
}

// The page's background steps use the supervisor and the sessions: every close attempt waits for
// them first, the one of the close box and the one after the loop ended by itself; nothing reaches
// the window once it is let go.
TEST(RunUi, BackgroundStepsEndBeforeTheCloseUsesTheSupervisor) {
    platform::FakeWebToolkit toolkit;
    ScriptedSupervisor supervisor;
    supervisor.stops = {exited()};
    platform::WebWindow* live = nullptr;
    RunDeps deps;
    deps.toolkit = &toolkit;
    deps.supervisor = &supervisor;
    deps.html = "<html></html>";
    deps.stop_keeper = [] { return true; };
    Saves saves;
    saves.results = {completed()};
    deps.saves = saves.seams();
    deps.before_close = [&] { supervisor.calls.push_back("wait_background"); };
    deps.window_gone = [&] { live = nullptr; };
    deps.created = [&](platform::WebWindow& w) {
        live = &w;
        EXPECT_TRUE(static_cast<platform::FakeWebWindow&>(w).spec.events.close_requested());
    };
    run_ui(deps);
    EXPECT_EQ(supervisor.calls, (std::vector<std::string>{"wait_background", "close_admission", "stop"}));
    EXPECT_EQ(live, nullptr);

    // The loop ends without a close request (the window went away): the same order.
    supervisor.calls.clear();
    deps.created = [&](platform::WebWindow& w) { live = &w; };
    run_ui(deps);
    EXPECT_EQ(supervisor.calls, (std::vector<std::string>{"wait_background", "close_admission", "stop"}));
    EXPECT_EQ(live, nullptr);
}

// Every wait of a close runs off the GUI thread (the toolkit's pumping wait) with the stage's text
// over the page, in the stages' order; a close asked for meanwhile is refused, and a close that does
// not go through takes its text away again.
TEST(RunUi, EachWaitOfTheCloseKeepsTheWindowPaintingAndSaysWhatItWaitsFor) {
    platform::FakeWebToolkit toolkit;
    ScriptedSupervisor supervisor;
    RunDeps deps;
    deps.toolkit = &toolkit;
    deps.supervisor = &supervisor;
    deps.html = "<html></html>";
    deps.stop_keeper = [] { return true; };
    Saves saves;
    saves.results = {completed()};
    deps.saves = saves.seams();
    deps.before_close = [] {};
    platform::FakeWebWindow* fake = nullptr;
    std::vector<std::string_view> seen;  // the notice at each wait
    int refused = 0;
    toolkit.pumped = [&] {
        if (fake == nullptr) return;
        seen.push_back(fake->notices.empty() ? std::string_view() : std::string_view(fake->notices.back()));
        if (!fake->spec.events.close_requested()) ++refused;
    };
    using namespace closing_text;
    // The child does not stop at first; the box cancels the close.
    supervisor.stops = {unresolved()};
    toolkit.box_answers = {BoxButton::cancel};
    deps.created = [&](platform::WebWindow& w) {
        fake = &static_cast<platform::FakeWebWindow&>(w);
        EXPECT_FALSE(fake->spec.events.close_requested());
        EXPECT_EQ(seen, (std::vector<std::string_view>{WORK, SAVES, CAPTURE}));
        ASSERT_FALSE(fake->notices.empty());
        EXPECT_EQ(fake->notices.back(), "") << "the window open again without the closing text";
        EXPECT_EQ(refused, 3) << "asked again while waiting: refused each time";
        seen.clear();
        supervisor.stops = {exited()};
        EXPECT_TRUE(fake->spec.events.close_requested());
        EXPECT_EQ(seen, (std::vector<std::string_view>{WORK, SAVES, CAPTURE, SESSION}));
        fake = nullptr;
    };
    EXPECT_EQ(run_ui(deps)["state"], "COMPLETED");
    EXPECT_EQ(toolkit.box_texts.size(), 1u);
}

// The page is loaded once for the window's life: what the loaded step attaches is attached once,
// to the window that holds the page.
TEST(RunUi, TheLoadedStepRunsOncePerWindow) {
    platform::FakeWebToolkit toolkit;
    ScriptedSupervisor supervisor;
    supervisor.stops = {exited()};
    RunDeps deps;
    deps.toolkit = &toolkit;
    deps.supervisor = &supervisor;
    deps.stop_keeper = [] { return true; };
    Saves saves;
    saves.results = {completed()};
    deps.saves = saves.seams();
    std::vector<platform::WebWindow*> loaded;
    deps.loaded = [&](platform::WebWindow& w) { loaded.push_back(&w); };
    platform::WebWindow* created = nullptr;
    deps.created = [&](platform::WebWindow& w) {
        created = &w;
        auto& events = static_cast<platform::FakeWebWindow&>(w).spec.events;
        ASSERT_TRUE(events.loaded);
        events.loaded();
        events.loaded();
    };
    run_ui(deps);
    EXPECT_EQ(loaded, std::vector<platform::WebWindow*>{created});
}

// The page's web process ends: the page is loaded again with a passing notice that says why, what
// the page attaches is attached again; a fourth end within RECOVERY_WINDOW gives up with a notice
// that stays, and ends spread out over time are each loaded again.
TEST(RunUi, AnEndedWebProcessReloadsThePageUntilItEndsTooOften) {
    platform::FakeWebToolkit toolkit;
    ScriptedSupervisor supervisor;
    supervisor.stops = {exited()};
    platform::FakeClock clock;
    RunDeps deps;
    deps.toolkit = &toolkit;
    deps.supervisor = &supervisor;
    deps.stop_keeper = [] { return true; };
    deps.clock = &clock;
    Saves saves;
    saves.results = {completed()};
    deps.saves = saves.seams();
    int attached = 0;
    deps.loaded = [&](platform::WebWindow&) { ++attached; };
    using platform::NoticeKind;
    deps.created = [&](platform::WebWindow& w) {
        auto& fake = static_cast<platform::FakeWebWindow&>(w);
        auto& events = fake.spec.events;
        ASSERT_TRUE(events.web_process_ended);
        events.loaded();
        struct Step {
            std::chrono::seconds after;
            std::string_view reason;
            int reloads;           // reloads so far after this end
            std::string_view text;  // the notice it leaves
            NoticeKind kind;
        };
        const Step steps[] = {
            {0s, platform::WEB_PROCESS_CRASHED, 1, recovery_text::RELOADED, NoticeKind::passing},
            {50s, platform::WEB_PROCESS_OUT_OF_MEMORY, 2, recovery_text::RELOADED_MEMORY, NoticeKind::passing},
            // The first end is more than RECOVERY_WINDOW ago: it no longer counts.
            {80s, platform::WEB_PROCESS_ENDED, 3, recovery_text::RELOADED, NoticeKind::passing},
            {10s, platform::WEB_PROCESS_CRASHED, 4, recovery_text::RELOADED, NoticeKind::passing},
            // Three within the last 120 s: this one gives up, and so does every later one.
            {10s, platform::WEB_PROCESS_CRASHED, 4, recovery_text::GAVE_UP, NoticeKind::lasting},
            {600s, platform::WEB_PROCESS_CRASHED, 4, recovery_text::GAVE_UP, NoticeKind::lasting},
        };
        int step = 0;
        for (const Step& s : steps) {
            clock.advance(s.after);
            events.web_process_ended(s.reason);
            EXPECT_EQ(fake.reloads, s.reloads) << "step " << step;
            ASSERT_FALSE(fake.notices.empty());
            EXPECT_EQ(fake.notices.back(), s.text) << "step " << step;
            EXPECT_EQ(fake.notice_kinds.back(), s.kind) << "step " << step;
            events.loaded();  // the reloaded page (or nothing new) finished loading
            ++step;
        }
        EXPECT_EQ(attached, 5) << "attached to the first page and to each of the four reloaded ones";
    };
    run_ui(deps);
}

}  // namespace
}  // namespace tarnwick::app::main_window
