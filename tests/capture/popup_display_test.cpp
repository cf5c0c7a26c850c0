// test-labels: display
// The real cards and pills on a private Xvfb display with openbox: they never take the focus from
// the window being read, not even when clicked, and they react to the pointer as the user sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "capture/detect_circle.h"
#include "capture/popup_manager.h"
#include "foundation/threads.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

// fontconfig keeps its font patterns until the process exits; LeakSanitizer would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

struct OnScreen : ::testing::Test {
    testing::PrivateXServer xs{screen()};
    std::unique_ptr<testing::XProbe> probe;
    std::unique_ptr<testing::TestWindow> reader;
    platform::PopupToolkit* tk = nullptr;

    // The screenshot gets a larger screen, so that a card has room for its sections.
    static std::string screen() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info != nullptr && std::string(info->name()) == "Screenshots" ? "1024x640x24" : "800x600x24";
    }

    void SetUp() override {
        ASSERT_FALSE(xs.display().empty());
        ASSERT_TRUE(xs.start_window_manager());
        tk = platform::gtk_popup_toolkit(xs.display());
        ASSERT_NE(tk, nullptr);
        probe = std::make_unique<testing::XProbe>(xs.display());
        reader = std::make_unique<testing::TestWindow>(xs.display());
        reader->set_utf8_title("읽는 창");
        reader->map();
        reader->request_activation();
        ASSERT_TRUE(until([&] { return probe->input_focus() == reader->id(); }));
        ASSERT_TRUE(until([&] { return probe->active_window() == reader->id(); }));
    }
    // Runs the GUI loop until pred holds (bounded).
    template <typename Pred>
    bool until(Pred pred, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (tk) tk->pump(10ms);
            if (pred()) return true;
        }
        return pred();
    }
    void expect_focus_kept(const char* when) {
        tk->pump(200ms);
        EXPECT_EQ(probe->input_focus(), reader->id()) << when;
        EXPECT_EQ(probe->active_window(), reader->id()) << when;
    }
};

// Detection on, the boot finished, healthy and capturing word taps.
void capturing(CaptureState& state) { state.enabled = state.ready = state.healthy = state.watching = true; }

CardKey key(int i) { return CardKey{7, "popup" + std::to_string(i)}; }

const std::vector<lookup::Section> WORD_SECTIONS = {
    {"뜻", "가다 (go의 과거형). 어떤 곳으로 움직여 이동했다."},
    {"예문", "She went to school early. — 그녀는 일찍 학교에 갔다."},
    {"발음", "/wɛnt/"},
};

TEST_F(OnScreen, CardKeepsTheFocusWhenShownAndClicked) {
    auto& clock = platform::system_clock();
    PopupLedger ledger(clock);
    PopupManager manager(*tk, ledger, clock, [] { return std::string("dark"); });
    ASSERT_TRUE(manager.spawn_loading(key(0), "went", "영어 사전", std::nullopt));
    const auto id = manager.card(key(0))->window->native_id();
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    ASSERT_TRUE(until([&] { return ledger.state(key(0)) == PopupRowState::shown_ack; }));
    expect_focus_kept("shown");

    manager.fill(key(0), WORD_SECTIONS);
    tk->pump(100ms);
    auto g = probe->geometry(id);
    EXPECT_EQ(g.x + g.width, 800 - 20);  // top right inside the margin
    probe->click(1, g.x + 30, g.y + g.height / 2);  // the body
    expect_focus_kept("body clicked");
    EXPECT_EQ(manager.open_cards(), 1u);  // a press without motion changes nothing

    const int close_x = manager.card(key(0))->fit.close_x;
    probe->click(1, g.x + close_x + 16, g.y + 4 + 16);  // the "×"
    ASSERT_TRUE(until([&] { return manager.open_cards() == 0; }));
    EXPECT_EQ(ledger.state(key(0)), PopupRowState::dismissed);
    EXPECT_TRUE(until([&] { return !probe->geometry(id).viewable; }));
    expect_focus_kept("closed with ×");
}

TEST_F(OnScreen, HoverPausesTheCountdown) {
    auto& clock = platform::system_clock();
    PopupLedger ledger(clock);
    PopupManager manager(*tk, ledger, clock, [] { return std::string("dark"); });
    ASSERT_TRUE(manager.spawn_loading(key(0), "went", "영어 사전", std::nullopt));
    const auto id = manager.card(key(0))->window->native_id();
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    // The pointer is over the card before its content comes, so no tick of a slow machine can count
    // down between the fill and the hover.
    auto g = probe->geometry(id);
    probe->move_pointer(g.x + g.width / 2, g.y + g.height / 2);
    ASSERT_TRUE(until([&] { return manager.card(key(0))->window->pointer_inside(); }));
    manager.fill(key(0), WORD_SECTIONS);
    tk->pump(1500ms);
    ASSERT_EQ(manager.open_cards(), 1u);
    EXPECT_DOUBLE_EQ(manager.card(key(0))->countdown.remaining(), 3.0);
    probe->move_pointer(10, 590);
    tk->pump(600ms);
    ASSERT_EQ(manager.open_cards(), 1u);
    EXPECT_LT(manager.card(key(0))->countdown.remaining(), 2.8);
    EXPECT_TRUE(until([&] { return manager.open_cards() == 0; }, 4s));
    expect_focus_kept("counted down");
}

TEST_F(OnScreen, CardStillLoadingAfterTwelveSecondsCloses) {
    platform::FakeClock clock;
    PopupLedger ledger(clock);
    PopupManager manager(*tk, ledger, clock, [] { return std::string("dark"); });
    ASSERT_TRUE(manager.spawn_loading(key(0), "문장", "요약", std::nullopt));
    const auto id = manager.card(key(0))->window->native_id();
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    clock.advance(11900ms);
    tk->pump(300ms);
    EXPECT_EQ(manager.open_cards(), 1u);
    clock.advance(200ms);
    ASSERT_TRUE(until([&] { return manager.open_cards() == 0; }));
    EXPECT_TRUE(until([&] { return !probe->geometry(id).viewable; }));
}

TEST_F(OnScreen, PillDragOfTwoPixelsIsAClickAndOfFourAMove) {
    platform::FakeEnv env;
    CaptureState state(env);
    capturing(state);
    DetectCircle circle(*tk, state, {});
    ASSERT_TRUE(until([&] { return probe->geometry(circle.native_id()).viewable; }));
    EXPECT_EQ(circle.text(), "● 감지 중");
    const auto start = probe->geometry(circle.native_id());
    EXPECT_EQ(start.x, 16);  // 2% of 800
    EXPECT_EQ(start.y, 30);  // 5% of 600
    const int cx = start.x + start.width / 2, cy = start.y + start.height / 2;

    probe->drag(1, cx, cy, cx + 2, cy + 2);
    ASSERT_TRUE(until([&] { return !state.watching.load(); }));
    EXPECT_EQ(circle.text(), "Ⅱ 일시 정지");
    tk->pump(100ms);
    const auto after_click = probe->geometry(circle.native_id());
    EXPECT_LE(std::abs(after_click.x - start.x), 2);

    probe->drag(1, cx, cy, cx + 4, cy);
    tk->pump(200ms);
    EXPECT_FALSE(state.watching.load());  // a move does not toggle
    const auto moved = probe->geometry(circle.native_id());
    EXPECT_EQ(moved.x, after_click.x + 4);
    EXPECT_EQ(circle.dock_anchor().place.x, moved.x);  // the new place is remembered
    expect_focus_kept("pill clicked and dragged");
}

TEST_F(OnScreen, AiPillDocksBelowAndTakesThePlaceOfAHiddenStatusPill) {
    platform::FakeEnv env;
    CaptureState state(env);
    capturing(state);
    DetectCircle circle(*tk, state, {});
    AiPill ai(*tk, &circle, {[] { return true; }, {}, {}});
    ASSERT_TRUE(until([&] { return probe->geometry(ai.native_id()).viewable; }));
    const auto s = probe->geometry(circle.native_id());
    auto a = probe->geometry(ai.native_id());
    EXPECT_EQ(a.x, s.x);
    EXPECT_EQ(a.y, s.y + s.height + 6);
    state.enabled = false;  // "감지 끄기"
    ASSERT_TRUE(until([&] { return !probe->geometry(circle.native_id()).viewable; }));
    ASSERT_TRUE(until([&] { return probe->geometry(ai.native_id()).y == s.y; }));
    EXPECT_EQ(probe->geometry(ai.native_id()).x, s.x);
    expect_focus_kept("pills");
}

// Every colour option of a window tree, depth first.
std::vector<std::string> colours_of(platform::ThemedWidget& w) {
    std::vector<std::string> out;
    for (const char* option : {"background", "foreground", "activebackground"})
        if (auto v = w.option(option)) out.push_back(*v);
    for (auto* c : w.children())
        for (auto& v : colours_of(*c)) out.push_back(v);
    return out;
}
bool all_in(const std::vector<std::string>& colours, const std::set<std::string>& palette) {
    return !colours.empty() &&
           std::all_of(colours.begin(), colours.end(), [&](const std::string& c) { return palette.contains(c); });
}
const std::set<std::string> DARK_CARD{"#1e1e1d", "#252523", "#31312e", "#ece8f2", "#a9a3b5"};
const std::set<std::string> LIGHT_CARD{"#faf9f7", "#fdfdfd", "#e7e5eb", "#221d19", "#6b645d"};

TEST_F(OnScreen, CardFollowsTheThemeAndItsWindowIsReused) {
    auto& clock = platform::system_clock();
    PopupLedger ledger(clock);
    std::string mode = "dark";
    PopupManager manager(*tk, ledger, clock, [&] { return mode; });
    ASSERT_TRUE(manager.spawn_loading(key(0), "went", "영어 사전", std::nullopt));
    manager.fill(key(0), WORD_SECTIONS);
    const auto id = manager.card(key(0))->window->native_id();
    auto themed = manager.card(key(0))->window->themed();
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    EXPECT_TRUE(all_in(colours_of(themed->tree()), DARK_CARD));  // the design colours mapped at once

    mode = "light";
    tk->pump(300ms);
    EXPECT_TRUE(all_in(colours_of(themed->tree()), LIGHT_CARD));
    testing::TempDir dir;
    if (const char* keep = std::getenv("TARNWICK_SCREENSHOT_DIR")) {
        const auto png = (dir.path() / "light.png").string();
        ASSERT_TRUE(probe->screenshot(png));
        std::filesystem::copy_file(png, std::filesystem::path(keep) / "card-light.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    manager.close(key(0));
    ASSERT_TRUE(until([&] { return !probe->geometry(id).viewable; }));
    EXPECT_FALSE(themed->exists());  // the old owner's passes end
    ASSERT_TRUE(manager.spawn_loading(key(1), "문장", "번역", std::nullopt));
    EXPECT_EQ(manager.card(key(1))->window->native_id(), id);  // the same window again
    auto again = manager.card(key(1))->window->themed();
    EXPECT_TRUE(again->exists());
    EXPECT_TRUE(all_in(colours_of(again->tree()), LIGHT_CARD));
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    const auto g = probe->geometry(id);
    EXPECT_EQ(g.x + g.width, 800 - 20);
    EXPECT_EQ(g.y, 20);
    expect_focus_kept("reused card shown");
}

// The card made ahead at the start is a window of its own, laid out and painted without ever being
// mapped; the first card is that window (a new window's first show is what made the first tap
// slow), shown where cards go, with the focus kept.
TEST_F(OnScreen, TheCardMadeAheadIsNeverSeenAndTheFirstCardShowsAsUsual) {
    auto& clock = platform::system_clock();
    PopupLedger ledger(clock);
    PopupManager manager(*tk, ledger, clock, [] { return std::string("dark"); });
    testing::MapWatch watch(xs.display());
    const auto before = probe->top_windows();
    manager.prepare();
    tk->pump(200ms);
    EXPECT_FALSE(watch.next(300ms)) << "a window made ahead was mapped";
    std::vector<std::uint64_t> ahead;
    for (auto w : probe->top_windows())
        if (std::find(before.begin(), before.end(), w) == before.end()) ahead.push_back(w);
    ASSERT_FALSE(ahead.empty()) << "no window was made ahead";
    ASSERT_TRUE(manager.spawn_loading(key(0), "went", "영어 사전", std::nullopt));
    manager.fill(key(0), WORD_SECTIONS);
    const auto id = manager.card(key(0))->window->native_id();
    EXPECT_NE(std::find(ahead.begin(), ahead.end(), id), ahead.end()) << "the first card is not the window made ahead";
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    const auto g = probe->geometry(id);
    EXPECT_EQ(g.x + g.width, 800 - 20);
    EXPECT_EQ(g.y, 20);
    EXPECT_GT(g.height, 90) << "laid out for its sections";
    expect_focus_kept("first card after the one made ahead");
    manager.close(key(0));
}

TEST_F(OnScreen, PillMenuOpensAtThePointerAndItsItemsAct) {
    platform::FakeEnv env;
    CaptureState state(env);
    capturing(state);
    int opened = 0;
    DetectCircle circle(*tk, state, {[&] { ++opened; }, {}, {}});
    ASSERT_TRUE(until([&] { return probe->geometry(circle.native_id()).viewable; }));
    const auto g = probe->geometry(circle.native_id());
    const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
    auto open_menu = [&] {
        const auto before = probe->viewable_windows();
        probe->click(3, cx, cy);
        std::uint64_t menu = 0;
        until([&] {
            for (auto w : probe->viewable_windows())
                if (std::find(before.begin(), before.end(), w) == before.end()) menu = w;
            return menu != 0;
        });
        return menu;
    };
    const auto menu = open_menu();
    ASSERT_NE(menu, 0u);
    const auto m = probe->geometry(menu);
    EXPECT_LE(std::abs(m.x - cx), 12) << m.x;  // at the pointer
    EXPECT_LE(std::abs(m.y - cy), 12) << m.y;
    probe->key("Down");  // "메인 창 열기"
    probe->key("Return");
    ASSERT_TRUE(until([&] { return opened == 1; }));
    EXPECT_TRUE(until([&] { return !probe->geometry(menu).viewable; }));
    expect_focus_kept("menu item chosen");

    ASSERT_NE(open_menu(), 0u);
    for (int i = 0; i < 3; ++i) probe->key("Down");  // past "감지 끄기" and the separator: "일시 정지"
    probe->key("Return");
    ASSERT_TRUE(until([&] { return !state.watching.load(); }));
    EXPECT_EQ(circle.text(), "Ⅱ 일시 정지");
    expect_focus_kept("paused from the menu");
}

TEST_F(OnScreen, PillAskedToCloseRunsItsActionOrHides) {
    platform::FakeEnv env;
    CaptureState state(env);
    capturing(state);
    int closes = 0;
    DetectCircle circle(*tk, state, {{}, {}, [&] { ++closes; }});
    AiPill ai(*tk, &circle, {[] { return true; }, {}, {}});
    ASSERT_TRUE(until([&] { return probe->geometry(ai.native_id()).viewable; }));
    probe->send_delete(circle.native_id());
    ASSERT_TRUE(until([&] { return closes == 1; }));
    EXPECT_TRUE(circle.shown());  // the capture process decides
    probe->send_delete(ai.native_id());
    EXPECT_TRUE(until([&] { return !probe->geometry(ai.native_id()).viewable; }));
}

// Not a check but a look: the filled word card with Hangul, and the two pills.
TEST_F(OnScreen, Screenshots) {
    auto& clock = platform::system_clock();
    PopupLedger ledger(clock);
    PopupManager manager(*tk, ledger, clock, [] { return std::string("dark"); });
    lookup::PopupOptions slow{60.0, "normal", 0.94};
    ASSERT_TRUE(manager.spawn_loading(key(0), "went", "영어 사전", slow));
    manager.set_headword(key(0), "go", "went");
    manager.fill(key(0), WORD_SECTIONS);
    ASSERT_TRUE(manager.spawn_loading(key(1), "문장", "번역", slow));
    platform::FakeEnv env;
    CaptureState state(env);
    capturing(state);
    DetectCircle circle(*tk, state, {});
    AiPill ai(*tk, &circle, {[] { return true; }, {}, {}});
    ASSERT_TRUE(until([&] { return probe->geometry(ai.native_id()).viewable; }));
    const auto word = probe->geometry(manager.card(key(0))->window->native_id());
    probe->move_pointer(word.x + word.width / 2, word.y + word.height / 2);  // paused: "⏸"
    tk->pump(500ms);
    testing::TempDir dir;
    const auto png = (dir.path() / "screen.png").string();
    ASSERT_TRUE(probe->screenshot(png));
    if (const char* keep = std::getenv("TARNWICK_SCREENSHOT_DIR"))
        std::filesystem::copy_file(png, std::filesystem::path(keep) / "cards-and-pills.png",
                                   std::filesystem::copy_options::overwrite_existing);
}

// Without a window manager nobody sets _NET_WORKAREA: the cards use the whole screen. One that is
// set is cut to the primary monitor. Asked from a thread other than the GUI's.
TEST(WorkArea, ScreenWithoutWindowManagerElseWorkAreaOnThePrimaryMonitor) {
    testing::PrivateXServer xs;
    ASSERT_FALSE(xs.display().empty());
    auto* tk = platform::gtk_popup_toolkit(xs.display());
    ASSERT_NE(tk, nullptr);
    testing::XProbe probe(xs.display());
    auto from_worker = [&] {
        popup_layout::Rect area;
        foundation::start_thread("test-workarea", [&] { area = popup_workarea(*tk); }).join();
        return area;
    };
    EXPECT_FALSE(tk->work_area().has_value());
    EXPECT_EQ(from_worker(), (popup_layout::Rect{0, 0, 800, 600}));
    probe.set_root_cardinals("_NET_WORKAREA", {0, 0, 800, 600, 0, 24, 2000, 536});
    probe.set_root_cardinals("_NET_CURRENT_DESKTOP", {1});
    EXPECT_EQ(from_worker(), (popup_layout::Rect{0, 24, 800, 560}));
    EXPECT_EQ(popup_layout_limits(*tk).height_limit, 89);  // 536 high: (496 − 4·12) / 5 rounded down
}

}  // namespace
}  // namespace tarnwick::capture
