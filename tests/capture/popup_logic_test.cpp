#include <gtest/gtest.h>

#include "capture/detect_circle.h"
#include "capture/popup_countdown.h"
#include "capture/popup_layout.h"
#include "capture/popup_ledger.h"
#include "platform/env.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using popup_layout::Point;
using popup_layout::Rect;
using popup_layout::Size;
using S = PopupRowState;

CardKey key(long long n, std::string name = "word") { return CardKey{n, std::move(name)}; }

// ---- ledger

TEST(PopupLedger, Transitions) {
    struct Case {
        std::vector<S> path;  // moves after requested
        std::vector<bool> allowed;
    };
    const std::vector<Case> cases = {
        {{S::created, S::shown_ack, S::dismissed}, {true, true, true}},
        {{S::created, S::dismissed}, {true, true}},
        {{S::failed, S::created}, {true, false}},        // failed is final
        {{S::shown_ack}, {false}},                       // requested cannot skip created
        {{S::dismissed}, {false}},
        {{S::created, S::shown_ack, S::failed, S::dismissed}, {true, true, true, false}},
        {{S::created, S::dismissed, S::shown_ack}, {true, true, false}},  // dismissed is final
        {{S::created, S::requested}, {true, false}},     // never back
    };
    for (const auto& c : cases) {
        platform::FakeClock clock;
        PopupLedger ledger(clock);
        ASSERT_TRUE(ledger.requested(key(1)));
        for (std::size_t i = 0; i < c.path.size(); ++i)
            EXPECT_EQ(ledger.transition(key(1), c.path[i]), c.allowed[i]) << popup_row_state_name(c.path[i]) << " step " << i;
    }
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    EXPECT_FALSE(ledger.transition(key(9), S::created));  // no row
    ASSERT_TRUE(ledger.requested(key(1)));
    EXPECT_FALSE(ledger.requested(key(1)));  // one row per key
}

TEST(PopupLedger, FiveLiveRowsThenRefused) {
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ledger.requested(key(1, "p" + std::to_string(i))));
    EXPECT_FALSE(ledger.requested(key(1, "p5")));  // the sixth custom popup of one capture
    ASSERT_TRUE(ledger.transition(key(1, "p0"), S::created));
    EXPECT_FALSE(ledger.requested(key(1, "p5")));  // created is still live
    ASSERT_TRUE(ledger.transition(key(1, "p0"), S::dismissed));
    EXPECT_TRUE(ledger.requested(key(1, "p5")));
}

TEST(PopupLedger, PrunesOldestFinalRowsAt256) {
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(ledger.requested(key(i)));
        ASSERT_TRUE(ledger.transition(key(i), S::failed));
    }
    ASSERT_EQ(ledger.size(), 256u);
    EXPECT_TRUE(ledger.requested(key(1000)));
    EXPECT_EQ(ledger.size(), 256u);
    EXPECT_FALSE(ledger.state(key(0)).has_value());  // the oldest went first
    EXPECT_TRUE(ledger.state(key(1)).has_value());
}

TEST(PopupLedger, FullLedgerWithFiveLiveRowsRefusesWithoutPruning) {
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    for (int i = 0; i < 251; ++i) {
        ASSERT_TRUE(ledger.requested(key(i)));
        ASSERT_TRUE(ledger.transition(key(i), S::failed));
    }
    for (int i = 251; i < 256; ++i) ASSERT_TRUE(ledger.requested(key(i)));
    EXPECT_FALSE(ledger.requested(key(999)));  // five live rows
    EXPECT_EQ(ledger.size(), 256u);
}

TEST(PopupLedger, RowsStuckMoreThanThreeSecondsFail) {
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    ASSERT_TRUE(ledger.requested(key(1)));
    ASSERT_TRUE(ledger.requested(key(2)));
    ASSERT_TRUE(ledger.transition(key(2), S::created));
    ASSERT_TRUE(ledger.requested(key(3)));
    ASSERT_TRUE(ledger.transition(key(3), S::created));
    ASSERT_TRUE(ledger.transition(key(3), S::shown_ack));
    clock.advance(3s);
    ledger.expire();
    EXPECT_EQ(ledger.state(key(1)), S::requested);  // exactly 3 s is not more than 3 s
    clock.advance(1ms);
    ledger.tick();
    EXPECT_EQ(ledger.state(key(1)), S::failed);
    EXPECT_EQ(ledger.state(key(2)), S::failed);
    EXPECT_EQ(ledger.state(key(3)), S::shown_ack);  // visible cards do not expire
    EXPECT_FALSE(ledger.transition(key(1), S::created));  // a spawn that arrives late is refused
}

TEST(PopupLedger, CountsAndStaleHeartbeat) {
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    EXPECT_EQ(ledger.counts(), (PopupCounts{0, 0}));
    ASSERT_TRUE(ledger.requested(key(1)));
    ASSERT_TRUE(ledger.requested(key(2)));
    ASSERT_TRUE(ledger.transition(key(2), S::created));
    ASSERT_TRUE(ledger.transition(key(2), S::shown_ack));
    EXPECT_EQ(ledger.counts(), (PopupCounts{1, 0}));  // never ticked: visible is not trusted
    ledger.tick();
    EXPECT_EQ(ledger.counts(), (PopupCounts{1, 1}));
    clock.advance(2s);
    ASSERT_TRUE(ledger.transition(key(1), S::created));  // renews its time
    clock.advance(1500ms);  // heartbeat 3.5 s old
    EXPECT_EQ(ledger.counts(), (PopupCounts{0, 0}));
    ledger.tick();
    EXPECT_EQ(ledger.counts(), (PopupCounts{0, 1}));
}

// ---- layout

TEST(PopupLayout, LimitsOfTheWorkedExamples) {
    struct Case {
        Rect area;
        popup_layout::LayoutLimits want;
    };
    const std::vector<Case> cases = {
        {{0, 0, 960, 700}, {20, 920, 660, 420, 2, 3, 212}},
        {{0, 0, 800, 600}, {20, 760, 560, 420, 1, 5, 102}},
        {{100, 50, 1060, 750}, {20, 920, 660, 420, 2, 3, 212}},  // only the size counts
        {{0, 0, 300, 150}, {15, 270, 120, 270, 1, 5, 14}},         // a tenth of the shorter side
        {{0, 0, 1, 1}, {0, 1, 1, 1, 1, 5, 1}},                     // never below 1
        {{0, 0, 2200, 1200}, {20, 2160, 1160, 420, 5, 1, 1160}},
    };
    for (const auto& c : cases) EXPECT_EQ(popup_layout::popup_layout_limits(c.area), c.want) << c.area.right;
}

TEST(PopupLayout, WorkAreaFallsBackToTheScreen) {
    EXPECT_EQ(popup_layout::popup_workarea(Rect{0, 24, 1920, 1080}, {1920, 1080}), (Rect{0, 24, 1920, 1080}));
    EXPECT_EQ(popup_layout::popup_workarea(std::nullopt, {800, 600}), (Rect{0, 0, 800, 600}));
    EXPECT_EQ(popup_layout::popup_workarea(Rect{10, 10, 10, 500}, {800, 600}), (Rect{0, 0, 800, 600}));
}

TEST(PopupLayout, CardWidths) {
    EXPECT_EQ(popup_layout::card_width("narrow"), 200);
    EXPECT_EQ(popup_layout::card_width("normal"), 300);
    EXPECT_EQ(popup_layout::card_width("wide"), 420);
    EXPECT_EQ(popup_layout::card_width("huge"), 340);
    EXPECT_EQ(popup_layout::card_width(""), 340);
}

TEST(PopupLayout, FitScrollsOnlyAboveTheLimit) {
    const auto limits = popup_layout::popup_layout_limits({0, 0, 800, 600});  // 102 px
    // Content of 400 px² area: the height grows as the width narrows.
    auto measure = [](int area) { return [area](int w) { return area / w; }; };
    auto small = popup_layout::fit_card(limits, 300, 20, 10, measure(300 * 60));
    EXPECT_FALSE(small.scroll_bar);
    EXPECT_EQ(small.height, 80);
    EXPECT_EQ(small.content_width, 300);
    EXPECT_EQ(small.close_x, 262);
    auto exact = popup_layout::fit_card(limits, 300, 20, 10, measure(300 * 82));
    EXPECT_FALSE(exact.scroll_bar);  // natural + footer equal to the limit still fits
    EXPECT_EQ(exact.height, 102);
    auto tall = popup_layout::fit_card(limits, 300, 20, 10, measure(300 * 83));
    EXPECT_TRUE(tall.scroll_bar);
    EXPECT_EQ(tall.content_width, 290);
    EXPECT_EQ(tall.natural, 300 * 83 / 290);  // measured again at the narrower width
    EXPECT_EQ(tall.height, 102);
    EXPECT_EQ(tall.visible_content, 82);
    // A wide card on a work area 300 px wide is narrowed to the usable width.
    auto narrow_area = popup_layout::popup_layout_limits({0, 0, 300, 600});
    EXPECT_EQ(popup_layout::fit_card(narrow_area, 420, 20, 10, measure(100)).width, 260);
}

TEST(PopupLayout, ClampIntoTheWorkArea) {
    const Rect area{0, 0, 800, 600};
    EXPECT_EQ(popup_layout::clamp_into(area, 20, {700, 10}, {300, 90}), (Point{480, 20}));
    EXPECT_EQ(popup_layout::clamp_into(area, 20, {100, 590}, {300, 90}), (Point{100, 490}));
    EXPECT_EQ(popup_layout::clamp_into(area, 20, {-50, 200}, {300, 90}), (Point{20, 200}));
}

TEST(PopupLayout, StackPositions) {
    // Five 300 × 102 cards on 800 × 600: one column; the fifth would end at 20 + 5·102 + 4·12 = 578.
    const Rect area{0, 0, 800, 600};
    std::vector<Size> five(5, Size{300, 102});
    EXPECT_EQ(popup_layout::stack_positions(area, 20, five),
              (std::vector<Point>{{480, 20}, {480, 134}, {480, 248}, {480, 362}, {480, 476}}));
    // 103 px cards: the fifth would reach 583 > 580 and starts a column one column width + 12 left.
    std::vector<Size> tall(5, Size{300, 103});
    auto p = popup_layout::stack_positions(area, 20, tall);
    EXPECT_EQ(p[3], (Point{480, 365}));
    EXPECT_EQ(p[4], (Point{168, 20}));
    // Mixed widths: right edges line up on the column; columns are as wide as the widest card.
    auto mixed = popup_layout::stack_positions(area, 20, {{200, 300}, {420, 300}, {300, 100}});
    EXPECT_EQ(mixed, (std::vector<Point>{{580, 20}, {-72, 20}, {48, 332}}));
    // A card taller than the room is still placed as the first of its column.
    EXPECT_EQ(popup_layout::stack_positions(area, 20, {{300, 900}}), (std::vector<Point>{{480, 20}}));
    EXPECT_TRUE(popup_layout::stack_positions(area, 20, {}).empty());
    // Five cards in one column on a large screen.
    auto large = popup_layout::stack_positions({0, 0, 1920, 1080}, 20, five);
    for (const auto& q : large) EXPECT_EQ(q.x, 1600);
    EXPECT_EQ(popup_layout::spawn_y(std::nullopt), 20);
    EXPECT_EQ(popup_layout::spawn_y(Rect{480, 20, 780, 122}), 134);
}

// ---- countdown and gestures

TEST(CardCountdown, LoadingClosesAfterTwelveSeconds) {
    platform::FakeClock clock;
    CardCountdown c(3.0, clock.monotonic());
    EXPECT_EQ(c.line(false), "조회 준비 중");
    clock.advance(12s);
    EXPECT_FALSE(c.tick(clock.monotonic(), false));
    EXPECT_FALSE(c.tick(clock.monotonic(), true));
    clock.advance(80ms);
    EXPECT_TRUE(c.tick(clock.monotonic(), true));  // loading closes even under the pointer
}

TEST(CardCountdown, FullTimeCountsFromTheFill) {
    platform::FakeClock clock;
    CardCountdown c(3.0, clock.monotonic());
    clock.advance(2s);
    EXPECT_FALSE(c.tick(clock.monotonic(), false));
    c.fill();
    EXPECT_EQ(c.line(false), "▶ 3.0s");
    EXPECT_FALSE(c.tick(clock.monotonic(), false));  // first tick after the fill takes nothing off
    clock.advance(1s);
    EXPECT_FALSE(c.tick(clock.monotonic(), true));  // paused under the pointer
    EXPECT_EQ(c.line(true), "⏸ 3.0s");
    clock.advance(1200ms);
    EXPECT_FALSE(c.tick(clock.monotonic(), false));
    EXPECT_EQ(c.line(false), "▶ 1.8s");
    clock.advance(1800ms);
    EXPECT_TRUE(c.tick(clock.monotonic(), false));
    EXPECT_EQ(c.line(false), "▶ 0.0s");  // never below 0
}

TEST(DragGesture, SlopDecidesClickOrDrag) {
    struct Case {
        int slop, dx, dy;
        bool drag;
    };
    const std::vector<Case> cases = {
        {3, 2, 2, false}, {3, 3, 0, false}, {3, 4, 0, true}, {3, 0, -4, true}, {3, 0, 0, false},
        {0, 1, 0, true},  // a card: the first motion is a drag
    };
    for (const auto& c : cases) {
        DragGesture g(c.slop);
        g.press({100, 100}, {10, 20});
        auto at = g.motion({100 + c.dx, 100 + c.dy});
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(*at, (Point{10 + c.dx, 20 + c.dy}));  // the window follows the pointer either way
        EXPECT_EQ(g.release({100 + c.dx, 100 + c.dy}), c.drag) << c.slop << " " << c.dx << "," << c.dy;
    }
    DragGesture card(0);
    card.press({5, 5}, {0, 0});
    EXPECT_FALSE(card.release({5, 5}));  // a press without motion changes nothing
    EXPECT_FALSE(card.motion({9, 9}).has_value());
}

// ---- pills

TEST(DetectCircle, StateToTextAndColour) {
    struct Case {
        CaptureFlags flags;
        detect_circle::PillLook look;
    };
    auto f = [](bool healthy, bool ready, bool watching) {
        CaptureFlags c;
        c.enabled = true;
        c.healthy = healthy;
        c.ready = ready;
        c.watching = watching;
        return c;
    };
    const std::vector<Case> cases = {
        {f(true, true, true), {"● 감지 중", "#20452b"}},
        {f(true, true, false), {"Ⅱ 일시 정지", "#2c2c2e"}},
        {f(true, false, true), {"시작 중…", "#2c2c2e"}},
        {f(false, true, true), {"! 확인 필요", "#2c2c2e"}},  // whatever watching says
        {f(false, false, false), {"! 확인 필요", "#2c2c2e"}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_circle::status_look(c.flags), c.look) << c.look.text;
    EXPECT_EQ(detect_circle::UNSYNCED_LOOK.text, "준비 중");
    CaptureFlags off;
    EXPECT_FALSE(detect_circle::status_should_show(off));
    EXPECT_TRUE(detect_circle::status_should_show(f(true, true, true)));
}

TEST(DetectCircle, ClickTogglesOnlyWhenReadyAndEnabled) {
    platform::FakeEnv env;
    CaptureState state(env);
    state.enabled = true;
    state.watching = true;
    state.ready = false;
    EXPECT_FALSE(detect_circle::toggle_watching(state, "circle").has_value());  // during start-up
    EXPECT_TRUE(state.watching.load());
    state.ready = true;
    EXPECT_EQ(detect_circle::toggle_watching(state, "circle"), false);
    EXPECT_EQ(detect_circle::status_look(state.flags()).text, "Ⅱ 일시 정지");
    EXPECT_EQ(detect_circle::toggle_watching(state, "circle_menu"), true);
    EXPECT_EQ(detect_circle::status_look(state.flags()).text, "● 감지 중");
    state.enabled = false;
    EXPECT_FALSE(detect_circle::toggle_watching(state, "circle").has_value());
}

TEST(DetectCircle, Menus) {
    CaptureFlags flags;
    flags.enabled = flags.ready = flags.watching = true;
    using detect_circle::MenuItem;
    EXPECT_EQ(detect_circle::status_menu(flags, true),
              (std::vector<MenuItem>{{"메인 창 열기", true, "open_main"}, {"감지 끄기", true, "stop_detection"},
                                     {"", false, ""}, {"일시 정지", true, "pause"}}));
    flags.watching = false;
    flags.ready = false;
    auto menu = detect_circle::status_menu(flags, false);
    EXPECT_EQ(menu[0], (MenuItem{"메인 창 열기", false, "open_main"}));
    EXPECT_EQ(menu[3], (MenuItem{"감지 재개", false, "resume"}));
    EXPECT_EQ(detect_circle::ai_menu(false), (std::vector<MenuItem>{{"메인 창 열기", false, "open_main"}}));
}

TEST(DetectCircle, SizesAndStart) {
    EXPECT_EQ(detect_circle::pill_size(80, 17), (Size{132, 36}));
    EXPECT_EQ(detect_circle::pill_size(120, 24), (Size{148, 38}));
    EXPECT_EQ(detect_circle::status_start({1919, 1079}), (Point{38, 53}));
}

TEST(AiPill, DockPositionAndPlaceMemory) {
    const Size screen{1000, 800};
    using detect_circle::DockAnchor;
    // Below the shown status pill.
    EXPECT_EQ(detect_circle::ai_pill_place(std::nullopt, DockAnchor{true, {20, 40}, 36}, screen, 36), (Point{20, 82}));
    // At the hidden status pill's remembered place ("감지 끄기").
    EXPECT_EQ(detect_circle::ai_pill_place(std::nullopt, DockAnchor{false, {300, 200}, 36}, screen, 36),
              (Point{300, 200}));
    // The status pill cannot be read: below its start.
    EXPECT_EQ(detect_circle::ai_pill_place(std::nullopt, std::nullopt, screen, 36), (Point{20, 82}));
    // Dragged once: its own place for good, whatever the status pill does.
    for (bool shown : {true, false})
        EXPECT_EQ(detect_circle::ai_pill_place(Point{500, 500}, DockAnchor{shown, {20, 40}, 36}, screen, 36),
                  (Point{500, 500}));
}

// ---- the pills' windows on the fake toolkit

struct Pills : ::testing::Test {
    platform::FakeEnv env;
    CaptureState state{env};
    platform::FakePopupToolkit tk;
    void SetUp() override { state.enabled = state.ready = state.healthy = state.watching = true; }
    platform::FakePopupToolkit::Pill& pill(std::size_t i) { return *tk.pills.at(i); }
    // A right click within the slop, then the entry with `label` picked.
    void pick(std::size_t i, std::string_view label) {
        pill(i).events.press(3, 50, 50);
        pill(i).events.release(3, 52, 49);
        const auto& menu = pill(i).menu;
        auto it = std::find_if(menu.begin(), menu.end(), [&](const auto& e) { return e.label == label; });
        ASSERT_NE(it, menu.end()) << label;
        ASSERT_TRUE(it->enabled) << label;
        pill(i).chosen(static_cast<std::size_t>(it - menu.begin()));
    }
};

TEST_F(Pills, StatusMenuItemsAct) {
    int opened = 0, stops = 0;
    DetectCircle circle(tk, state, {[&] { ++opened; }, [&] { return ++stops, false; }, {}});
    EXPECT_TRUE(pill(0).shown);
    EXPECT_EQ(pill(0).text, "● 감지 중");
    EXPECT_EQ(pill(0).background, "#20452b");

    pill(0).events.press(3, 50, 50);
    pill(0).events.release(3, 54, 50);  // moved 4 px: no menu
    EXPECT_TRUE(pill(0).menu.empty());

    pick(0, "메인 창 열기");
    EXPECT_EQ(opened, 1);
    std::vector<std::string> labels;
    for (const auto& e : pill(0).menu) labels.push_back(e.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"메인 창 열기", "감지 끄기", "", "일시 정지"}));
    pick(0, "일시 정지");
    EXPECT_FALSE(state.watching.load());
    EXPECT_EQ(pill(0).text, "Ⅱ 일시 정지");
    pick(0, "감지 재개");
    EXPECT_TRUE(state.watching.load());
    pick(0, "감지 끄기");
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(pill(0).shown);  // hidden at once
}

TEST_F(Pills, StopWithoutActionSwitchesDetectionOffAndTheAiPillTakesThePlace) {
    DetectCircle circle(tk, state, {});
    AiPill ai(tk, &circle, {[] { return true; }, {}, {}});
    EXPECT_EQ(pill(1).x, pill(0).x);
    EXPECT_EQ(pill(1).y, pill(0).y + circle.size().height + 6);
    pick(0, "감지 끄기");
    EXPECT_FALSE(state.enabled.load());
    EXPECT_FALSE(state.watching.load());
    tk.pump(300ms);
    EXPECT_FALSE(pill(0).shown);
    EXPECT_EQ(pill(1).y, pill(0).y);  // at the hidden status pill's place
}

TEST_F(Pills, AskedToCloseRunsOnCloseElseHides) {
    int closes = 0;
    DetectCircle with(tk, state, {{}, {}, [&] { ++closes; }});
    DetectCircle without(tk, state, {});
    AiPill ai_with(tk, &with, {[] { return true; }, {}, [&] { ++closes; }});
    AiPill ai_without(tk, &with, {[] { return true; }, {}, {}});
    for (std::size_t i = 0; i < 4; ++i) pill(i).events.close();
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(pill(0).shown);
    EXPECT_FALSE(pill(1).shown);
    EXPECT_TRUE(pill(2).shown);
    EXPECT_FALSE(pill(3).shown);
    DetectCircle failing(tk, state, {{}, {}, [] { throw std::runtime_error("x"); }});
    pill(4).events.close();  // logged, goes no further
    EXPECT_TRUE(pill(4).shown);
}

// The pills synchronise every 300 ms for the process's whole life: a docked AI pill that stays
// where it is sends nothing to the X server, and asks the screen's size only for the fallback place.
TEST_F(Pills, ADockedAiPillThatStaysPutAsksNothingOfTheServer) {
    DetectCircle circle(tk, state, {});
    AiPill ai(tk, &circle, {[] { return true; }, {}, {}});
    ASSERT_TRUE(pill(1).shown);
    const int moves = pill(1).moves;
    const int queries = tk.screen_queries;
    tk.pump(3000ms);
    EXPECT_EQ(pill(1).moves, moves) << "ten synchronisations, no move";
    EXPECT_EQ(tk.screen_queries, queries);
    // The status pill dragged away: the AI pill follows it once.
    pill(0).events.press(1, 10, 10);
    pill(0).events.motion(60, 10);
    pill(0).events.release(1, 60, 10);
    tk.pump(600ms);
    EXPECT_EQ(pill(1).moves, moves + 1);
    EXPECT_EQ(pill(1).x, pill(0).x);

    AiPill lone(tk, nullptr, {[] { return true; }, {}, {}});
    EXPECT_GT(tk.screen_queries, queries) << "without a status pill its place comes from the screen";
}

TEST_F(Pills, AiPillDraggedKeepsItsPlaceAndAClickDoesNothing) {
    DetectCircle circle(tk, state, {});
    int opened = 0;
    AiPill ai(tk, &circle, {[] { return true; }, [&] { ++opened; }, {}});
    const int x0 = pill(1).x, y0 = pill(1).y;
    pill(1).events.press(1, 100, 100);
    pill(1).events.release(1, 102, 102);  // a click
    EXPECT_TRUE(ai.docked());
    pill(1).events.press(1, 100, 100);
    pill(1).events.motion(104, 100);
    pill(1).events.release(1, 104, 100);
    EXPECT_FALSE(ai.docked());
    EXPECT_EQ(pill(1).x, x0 + 4);
    state.enabled = false;
    tk.pump(300ms);
    EXPECT_EQ(pill(1).x, x0 + 4);  // no longer follows the status pill
    EXPECT_EQ(pill(1).y, y0);
    pick(1, "메인 창 열기");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(pill(1).menu.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::capture
