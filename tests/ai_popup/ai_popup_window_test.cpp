// The in-process answer window over the fake window kit: what it shows in each state, the buttons
// it offers, how it hands requests to its runtime, its ticking and its placement.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ai_popup/ai_popup_window.h"
#include "platform/ai_window.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::ai_popup {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using platform::AiButton;
using platform::AiLine;

struct HostRecord : AnswerHost {
    std::vector<AiRequest> requests;
    std::vector<WindowId> forgotten;
    PopupWidths widths = std::vector<std::optional<std::string>>{"wide"};
    void request(WindowId, const AiRequest& r) override { requests.push_back(r); }
    void forget(WindowId window) override { forgotten.push_back(window); }
    PopupWidths popup_widths() override { return widths; }
};

// A toolkit whose work area cannot be read at all.
struct BrokenAreaToolkit : platform::FakePopupToolkit {
    std::optional<platform::ScreenRect> work_area() override { throw std::runtime_error("no area"); }
};

class AnswerWindowCase : public ::testing::Test {
protected:
    platform::FakeClock clock;
    platform::FakePopupToolkit gui;
    platform::FakeAiWindowKit kit;
    HostRecord host;
    std::shared_ptr<AiPopupWindow> window;

    void SetUp() override {
        gui.clock = &clock;
        gui.screen_w = 960;
        gui.screen_h = 700;
        window = AiPopupWindow::open(gui, kit, host, 4, Json{{"popup_id", "p9"}, {"name", "도우미"}, {"drive_name", "D"}},
                                     "sel", clock, TOP_Y, [] { return std::string("dark"); });
        ASSERT_TRUE(window);
    }
    platform::FakeAiWindowKit::Answer& view() { return *kit.answers.at(0); }
};

TEST_F(AnswerWindowCase, ShownWhileLoadingWithoutTheFocus) {
    const auto& v = view();
    EXPECT_TRUE(v.shown);
    EXPECT_FALSE(v.activatable);
    EXPECT_EQ(v.content.title, "도우미");
    EXPECT_EQ(v.content.conversation, (std::vector<AiLine>{{std::string(text::loading), "#B8B8B8"}}));
    EXPECT_EQ(v.content.selection, "\u201csel\u201d");
    EXPECT_FALSE(v.content.input_enabled);
    EXPECT_TRUE(v.content.actions.empty());
    // Docked left of a column of wide cards on 960 px: ends at 508.
    EXPECT_EQ(v.x, 508 - WIDTH_PX);
    EXPECT_EQ(v.y, TOP_Y);
    EXPECT_EQ(v.width, WIDTH_PX);
    EXPECT_EQ(v.height, 150);
}

TEST_F(AnswerWindowCase, NotFoundOffersTheSelectionAloneAndAsksForIt) {
    window->on_result("ask", Json{{"status", "not_found"}}, FIRST_REQUEST);
    auto& v = view();
    EXPECT_EQ(v.content.notice, text::not_found);
    ASSERT_EQ(v.content.actions.size(), 2u);
    EXPECT_EQ(v.content.actions[0], (AiButton{std::string(text::btn_selection_only), ACTION_SELECTION_ONLY, true, "#F5F5F5"}));
    EXPECT_EQ(v.content.actions[1].label, text::btn_add);
    EXPECT_FALSE(v.content.actions[1].enabled);
    EXPECT_EQ(v.content.actions[1].colour, "#A8A8A8");

    v.events.action(ACTION_SELECTION_ONLY);
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].kind, "ask_selection_only");
    EXPECT_EQ(host.requests[0].first, "p9");
    EXPECT_EQ(host.requests[0].second, "sel");
    EXPECT_TRUE(v.content.actions.empty());
    v.events.action(ACTION_SELECTION_ONLY);  // pending: nothing more
    EXPECT_EQ(host.requests.size(), 1u);
}

TEST_F(AnswerWindowCase, LoadingTimeOutShowsRetryOnTheNextTick) {
    gui.pump(25100ms);
    auto& v = view();
    EXPECT_EQ(v.content.notice, text::loading_timeout);
    ASSERT_EQ(v.content.actions.size(), 1u);
    EXPECT_EQ(v.content.actions[0].label, text::btn_retry);
    EXPECT_TRUE(v.alive);
    v.events.action(ACTION_RETRY);
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].kind, "ask");
    // The first question's late answer is not taken for the retry's.
    window->on_result("ask", Json{{"status", "ok"}, {"thread_id", "old"}, {"answer", "late"}}, FIRST_REQUEST);
    EXPECT_EQ(window->controller().state(), AiPopupController::State::loading);
    window->on_result("ask", Json{{"status", "ok"}, {"thread_id", "t"}, {"answer", "new"}}, host.requests[0].id);
    EXPECT_EQ(v.content.conversation, (std::vector<AiLine>{{"new", "#F5F5F5"}}));
}

TEST_F(AnswerWindowCase, ALateAnswerAfterTheTimeOutIsShown) {
    gui.pump(25100ms);
    auto& v = view();
    ASSERT_EQ(v.content.notice, text::loading_timeout);
    ASSERT_EQ(v.content.actions.size(), 1u);
    gui.pump(5000ms);
    window->on_result("ask", Json{{"status", "ok"}, {"thread_id", "t"}, {"page_no", 7}, {"answer", "late"}}, FIRST_REQUEST);
    EXPECT_EQ(window->controller().state(), AiPopupController::State::answered);
    EXPECT_EQ(v.content.conversation, (std::vector<AiLine>{{"late", "#F5F5F5"}}));
    EXPECT_TRUE(v.content.actions.empty()) << "the retry gives way to the answer";
    EXPECT_EQ(v.content.notice, "");
    EXPECT_EQ(v.content.sub, "D · p.7");
    EXPECT_TRUE(v.content.input_enabled);
    EXPECT_TRUE(v.alive);
}

TEST_F(AnswerWindowCase, InputClickMakesItActivatableAndStopsTheTimer) {
    window->on_result("ask", Json{{"status", "ok"}, {"thread_id", "t"}, {"page_no", 5}, {"answer", "A"}}, FIRST_REQUEST);
    auto& v = view();
    EXPECT_EQ(v.content.sub, "D · p.5");
    EXPECT_TRUE(v.content.input_enabled);
    gui.pump(3000ms);
    EXPECT_FALSE(v.activatable);
    v.events.input_click();
    EXPECT_TRUE(v.activatable);
    EXPECT_TRUE(v.focused);
    gui.pump(20000ms);
    EXPECT_TRUE(v.alive);
    EXPECT_EQ(v.timer, text::conversation);

    v.input = "  더 알려 줘  ";
    v.events.send();
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].second, "더 알려 줘");
    EXPECT_EQ(v.input, "");
    EXPECT_EQ(v.content.conversation.back(), (AiLine{std::string(text::loading), "#B8B8B8"}));
    EXPECT_FALSE(v.content.input_enabled);
}

TEST_F(AnswerWindowCase, HoverPausesAndTheTimerClosesTheWindow) {
    window->on_result("ask", Json{{"status", "ok"}, {"thread_id", "t"}, {"answer", "A"}}, FIRST_REQUEST);
    auto& v = view();
    v.pointer_inside = true;
    gui.pump(15000ms);
    EXPECT_TRUE(v.alive);
    EXPECT_EQ(v.timer.substr(0, std::string(text::timer_paused).size()), text::timer_paused);
    v.pointer_inside = false;
    gui.pump(10200ms);
    EXPECT_FALSE(v.alive);
    EXPECT_EQ(host.forgotten, std::vector<WindowId>{4});
    window->on_result("followup", Json{{"status", "ok"}, {"answer", "x"}}, 1);  // ignored once closed
}

TEST(AnswerWindowPlace, HeightBoundsAndDockFallback) {
    struct Case {
        int natural, screen_h, y, height;
    };
    const Case cases[] = {
        {50, 700, 80, 120},    // at least 120
        {300, 700, 80, 300},
        {900, 700, 80, 604},   // 700 - 80 - 16
        {900, 250, 80, 200},   // never below 200 of room
    };
    for (const auto& c : cases) EXPECT_EQ(AiPopupWindow::fit_height(c.natural, c.screen_h, c.y), c.height);

    BrokenAreaToolkit broken;
    broken.screen_w = 1000;
    EXPECT_EQ(AiPopupWindow::left_edge(broken, std::nullopt), 1000 - WIDTH_PX - MARGIN);
    platform::FakePopupToolkit plain;  // no work area: the whole screen
    plain.screen_w = 1280;
    EXPECT_EQ(AiPopupWindow::left_edge(plain, std::nullopt), 1280 - 20 - 420 - 12 - WIDTH_PX);
    plain.screen_w = 800;  // too narrow beside the cards: at the left margin, over them
    EXPECT_EQ(AiPopupWindow::left_edge(plain, std::nullopt), MARGIN);
}

TEST(AnswerWindowKit, NoWindowWhenTheKitRefuses) {
    platform::FakeClock clock;
    platform::FakePopupToolkit gui;
    platform::FakeAiWindowKit kit;
    kit.refuse = true;
    HostRecord host;
    EXPECT_FALSE(AiPopupWindow::open(gui, kit, host, 1, Json::object(), "s", clock));
    EXPECT_FALSE(show_notice_window(gui, kit, "n"));
}

}  // namespace
}  // namespace tarnwick::ai_popup
