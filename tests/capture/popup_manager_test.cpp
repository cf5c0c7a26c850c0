#include "capture/popup_manager.h"

#include <gtest/gtest.h>

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

struct Cards : ::testing::Test {
    platform::FakeClock clock;
    platform::FakePopupToolkit tk;
    PopupLedger ledger{clock};
    std::string mode = "dark";
    std::vector<std::string> failures;
    std::unique_ptr<PopupManager> manager;
    void SetUp() override {
        tk.clock = &clock;
        manager = std::make_unique<PopupManager>(tk, ledger, clock, [this] { return mode; },
                                                 [this](std::string_view c) { failures.emplace_back(c); });
    }
    CardKey key(int i) { return CardKey{1, "p" + std::to_string(i)}; }
    platform::FakePopupToolkit::Card& window(std::size_t i) { return *tk.cards.at(i); }
};

TEST_F(Cards, SpawnShowsAndAcknowledgesWhenIdle) {
    ASSERT_TRUE(manager->spawn_loading(key(0), "went", "영어 사전", std::nullopt));
    EXPECT_EQ(ledger.state(key(0)), PopupRowState::created);
    EXPECT_TRUE(window(0).shown);
    EXPECT_EQ(window(0).texts.headword, "went");
    EXPECT_EQ(window(0).texts.name_line, "· 영어 사전");
    EXPECT_EQ(window(0).texts.sections.at(0).second, "조회 준비 중…");
    EXPECT_EQ(window(0).countdown, "조회 준비 중");
    EXPECT_EQ(window(0).width, 300);                 // "normal" by default
    EXPECT_EQ(window(0).x, 800 - 20 - 300);          // top right inside the margin
    EXPECT_EQ(window(0).y, 20);
    tk.pump(1ms);
    EXPECT_EQ(ledger.state(key(0)), PopupRowState::shown_ack);
    manager->set_headword(key(0), "go", "went");
    EXPECT_EQ(window(0).texts.headword, "go");
    EXPECT_EQ(window(0).texts.captured_line, "← went");
    manager->set_headword(key(0), "", "x");  // ignored
    EXPECT_EQ(window(0).texts.headword, "go");
}

TEST_F(Cards, SixthCardFailsAndFiveStackInOneColumnOnALargeScreen) {
    tk.screen_w = 1920;
    tk.screen_h = 1080;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(manager->spawn_loading(key(i), "word", "p", std::nullopt));
        ledger.transition(key(i), PopupRowState::shown_ack);
    }
    // The ledger refuses a sixth live row; one more row made live behind it is failed by the spawn.
    EXPECT_FALSE(ledger.requested(key(5)));
    EXPECT_FALSE(manager->spawn_loading(key(5), "word", "p", std::nullopt));
    EXPECT_EQ(manager->open_cards(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(window(i).x, 1920 - 20 - 300) << i;
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(window(i).y, window(i - 1).y + window(i - 1).height + 12);
}

TEST_F(Cards, ExpiredKeyIsNotShown) {
    ASSERT_TRUE(ledger.requested(key(0)));
    clock.advance(3100ms);
    ledger.tick();
    EXPECT_FALSE(manager->spawn_loading(key(0), "word", "p", std::nullopt));
    EXPECT_TRUE(tk.cards.empty());
}

TEST_F(Cards, CardThatCannotStayPassiveFailsItsRow) {
    tk.refuse_cards = true;
    EXPECT_FALSE(manager->spawn_loading(key(0), "word", "p", std::nullopt));
    EXPECT_EQ(ledger.state(key(0)), PopupRowState::failed);
    EXPECT_EQ(failures, std::vector<std::string>{"POPUP_PASSIVE_HANDLER_UNAVAILABLE"});
    EXPECT_EQ(manager->open_cards(), 0u);
    EXPECT_TRUE(manager->stack().empty());
}

TEST_F(Cards, LoadingClosesAfterTwelveSeconds) {
    ASSERT_TRUE(manager->spawn_loading(key(0), "word", "p", std::nullopt));
    tk.pump(11900ms);
    EXPECT_EQ(manager->open_cards(), 1u);
    tk.pump(300ms);
    EXPECT_EQ(manager->open_cards(), 0u);
    EXPECT_EQ(ledger.state(key(0)), PopupRowState::dismissed);
    EXPECT_FALSE(window(0).alive);
}

TEST_F(Cards, FilledAfterTwoSecondsCountsItsFullTimeAndHoverPauses) {
    ASSERT_TRUE(manager->spawn_loading(key(0), "word", "p", std::nullopt));
    tk.pump(2s);
    manager->fill(key(0), {{"뜻", "가다의 과거형"}});
    EXPECT_EQ(window(0).countdown, "▶ 3.0s");
    tk.pump(1s);
    window(0).pointer_inside = true;
    tk.pump(5s);
    EXPECT_EQ(manager->open_cards(), 1u);
    EXPECT_EQ(window(0).countdown.substr(0, 3), "⏸");
    window(0).pointer_inside = false;
    tk.pump(1500ms);
    EXPECT_EQ(manager->open_cards(), 1u);
    EXPECT_EQ(window(0).countdown.substr(0, 3), "▶");
    tk.pump(1s);
    EXPECT_EQ(manager->open_cards(), 0u);
}

TEST_F(Cards, PlaceholderAndScrollOnSmallArea) {
    ASSERT_TRUE(manager->spawn_loading(key(0), "word", "p", std::nullopt));
    manager->fill(key(0), lookup::empty_placeholder());
    EXPECT_EQ(window(0).texts.sections.at(0).second, "Content unavailable — no validated result was provided.");
    manager->fill(key(0), {{"", std::string(2000, 'a')}});
    EXPECT_TRUE(window(0).scroll_bar);
    EXPECT_EQ(window(0).scroll_top, 38);  // below the close button
    EXPECT_EQ(window(0).height, 102);  // 800 × 600 screen
}

TEST_F(Cards, DraggedCardLeavesTheStackAndClosingLeavesOthersInPlace) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager->spawn_loading(key(i), "word", "p", std::nullopt));
    const int y2 = window(2).y;
    window(0).events.press(1, 500, 30);
    window(0).events.motion(400, 230);
    window(0).events.release(1, 400, 230);
    EXPECT_EQ(window(0).x, 380);
    EXPECT_EQ(window(0).y, 220);
    EXPECT_EQ(manager->stack(), (std::vector<CardKey>{key(1), key(2)}));
    EXPECT_EQ(window(2).y, y2);  // not laid out again until the next spawn or fill
    window(1).events.close();
    tk.pump(1ms);
    EXPECT_EQ(ledger.state(key(1)), PopupRowState::dismissed);
    EXPECT_EQ(window(2).y, y2);
    ASSERT_TRUE(manager->spawn_loading(key(3), "word", "p", std::nullopt));
    EXPECT_EQ(window(2).y, 20);  // the next spawn closes the gap
    EXPECT_EQ(window(0).x, 380);  // the dragged card keeps its place
    manager->fill(key(0), {{"", "x"}});
    EXPECT_EQ(window(0).y, 220);
    EXPECT_EQ(manager->close_all(), 3u);
}

TEST_F(Cards, FollowsTheThemeEvery250Ms) {
    ASSERT_TRUE(manager->spawn_loading(key(0), "word", "p", std::nullopt));
    EXPECT_EQ(window(0).colours().at("surface"), "#1e1e1d");
    mode = "light";
    tk.pump(260ms);
    EXPECT_EQ(window(0).colours().at("surface"), "#faf9f7");
    EXPECT_EQ(window(0).colours().at("body"), "#221d19");
    EXPECT_EQ(window(0).colours().at("countdown"), "#6b645d");
}

}  // namespace
}  // namespace tarnwick::capture
