// The theme event over in-memory named objects, the page's answers, the colour mapping of the
// toolkit restyling and the web follower.
#include "capture/ui_theme.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick::capture::ui_theme {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

TEST(UiTheme, StartsDarkAndAModeSetByOneHandleIsReadByAnother) {
    platform::FakeNamedObjects objects;
    // Both handles sit on the same named objects, so the card can learn of the window's change
    // only through the shared event.
    ThemeEvent window(objects), card(objects);
    EXPECT_EQ(card.get_mode(), "dark");
    EXPECT_EQ(window.set_mode("light"), "light");
    EXPECT_EQ(card.get_mode(), "light");
    EXPECT_EQ(card.get_mode(), "light");  // manual reset: reading does not consume it
    EXPECT_EQ(window.set_mode("dark"), "dark");
    EXPECT_EQ(card.get_mode(), "dark");
    EXPECT_EQ(window.memory_mode(), "dark");
}

TEST(UiTheme, ThePageGetsTheModeOrOneFixedCode) {
    platform::FakeNamedObjects objects;
    ThemeEvent theme(objects);
    EXPECT_EQ(page_set_ui_theme("light", theme), (Json{{"ok", true}, {"data", "light"}}));
    // One reply serves both failures below, a bad value and a missing event, so the page cannot
    // tell them apart.
    const Json unavailable{{"ok", false}, {"msg", "UI_THEME_UNAVAILABLE"}};
    // Matching is exact, so "Light" is refused like an unknown word, and values that are not
    // strings get the same reply instead of an exception.
    for (const Json& bad : {Json("Light"), Json("blue"), Json(""), Json(1), Json(nullptr)}) {
        EXPECT_EQ(page_set_ui_theme(bad, theme), unavailable) << bad.dump();
        EXPECT_EQ(page_get_ui_theme(theme), (Json{{"ok", true}, {"data", "light"}})) << "unchanged after " << bad.dump();
    }
    // Called directly, set_mode throws; page_set_ui_theme is what turns a bad value into a reply.
    EXPECT_THROW(theme.set_mode("blue"), ThemeValueError);

    platform::FakeNamedObjects broken;
    broken.fail(THEME_EVENT);
    // Construction stands outside the try block because it must succeed even when the event cannot
    // be had; the error comes with the first get_mode.
    ThemeEvent missing(broken);
    try {
        missing.get_mode();
        ADD_FAILURE() << "no error";
    } catch (const ThemeError& e) {
        EXPECT_EQ(e.code(), "UI_THEME_EVENT_UNAVAILABLE");
    }
    EXPECT_EQ(page_get_ui_theme(missing), unavailable);
    EXPECT_EQ(page_set_ui_theme("dark", missing), unavailable);
}

TEST(UiTheme, OnlyKnownColoursChangeAndOnlyWhenTheyDiffer) {
    struct Case {
        const char* colour;
        const char* mode;
        std::optional<std::string> expected;
    } cases[] = {
        {"#181818", "light", "#faf9f7"},  {"#181818", "dark", "#1e1e1d"},   {"WHITE", "light", "#221d19"},
        {"#F5CE7D", "dark", "#ffb74d"},   {"#faf9f7", "dark", "#1e1e1d"},   {"#453e7b", "dark", "#b8aede"},
        {"#1e1e1d", "dark", std::nullopt}, {"#FAF9F7", "light", std::nullopt},
        {"#ff5a5a", "light", std::nullopt}, {"#ff5a5a", "dark", std::nullopt}, {"", "light", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(restyled(c.colour, c.mode), c.expected) << c.colour << " " << c.mode;
    EXPECT_THROW(restyled("#181818", "blue"), ThemeValueError);
}

struct FakeWidget : ThemedWidget {
    // Set to false, this makes the widget a foreign one, which the walk must skip together with
    // its children.
    bool options = true;
    std::map<std::string, std::string> values;
    // Not owned: the test keeps the widgets on its stack for as long as the tree is used.
    std::vector<FakeWidget*> kids;
    // Counts calls rather than changed options, so a test can tell one batched call from several
    // single ones.
    int configure_calls = 0;
    bool has_options() const override { return options; }
    std::optional<std::string> option(std::string_view name) const override {
        auto it = values.find(std::string(name));
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void configure(const std::vector<std::pair<std::string, std::string>>& changes) override {
        ++configure_calls;
        // Writing the changes back lets a second pass see the new colours, as it would with a real
        // widget.
        for (const auto& [k, v] : changes) values[k] = v;
    }
    std::vector<ThemedWidget*> children() override { return {kids.begin(), kids.end()}; }
};

TEST(UiTheme, StyleTkRestylesTheTreeInOneCallPerWidgetAndSkipsForeignSubtrees) {
    FakeWidget root, label, pill, foreign, hidden;
    root.values = {{"background", "#181818"}};
    label.values = {{"background", "#242424"}, {"foreground", "white"}, {"insertbackground", "#4d9fff"}};
    pill.values = {{"background", "#ff5a5a"}, {"foreground", "#ffffff"}};
    foreign.options = false;
    hidden.values = {{"background", "#181818"}};
    // hidden has a colour that would be mapped to "#faf9f7" if the walk went below foreign.
    foreign.kids = {&hidden};
    root.kids = {&label, &pill, &foreign};

    style_tk(root, "light");
    EXPECT_EQ(root.values["background"], "#faf9f7");
    EXPECT_EQ(label.values["background"], "#fdfdfd");
    EXPECT_EQ(label.values["foreground"], "#221d19");
    EXPECT_EQ(label.values["insertbackground"], "#453e7b");
    // Three options changed on this widget, yet they arrive in a single configure call.
    EXPECT_EQ(label.configure_calls, 1);
    EXPECT_EQ(pill.values["background"], "#ff5a5a");  // a colour of its own
    EXPECT_EQ(hidden.values["background"], "#181818");

    style_tk(root, "light");  // already in the palette: nothing to change
    EXPECT_EQ(label.configure_calls, 1);
    // The one call comes from the first pass, for the foreground "#ffffff"; the background is
    // outside the mapping.
    EXPECT_EQ(pill.configure_calls, 1);
}

// A window over FakeWidget with a timer list the test runs by hand.
struct FakeWindow : ThemedWindow {
    FakeWidget root;
    bool alive = true;
    bool exists() const override { return alive; }
    ThemedWidget& tree() override { return root; }
};

TEST(UiTheme, WatchTkRestylesNowAndEachPassOnceAPerWindowUntilItIsGone) {
    auto window = std::make_shared<FakeWindow>();
    window->root.values = {{"background", "#181818"}, {"foreground", "#ff5a5a"}};
    std::vector<std::pair<std::chrono::milliseconds, std::function<bool()>>> timers;
    // Stores the callback instead of running it, so each pass happens when the test calls it. The
    // returned bool says whether the timer should go on.
    auto every = [&](std::chrono::milliseconds p, std::function<bool()> f) { timers.emplace_back(p, std::move(f)); };
    std::string mode = "dark";
    int reads = 0;
    auto read = [&] {
        ++reads;
        // Setting mode to "broken" makes the next read throw, as a failed read of the event would.
        if (mode == "broken") throw ThemeError(code::UI_THEME_READ_FAILED);
        return mode;
    };

    ASSERT_TRUE(watch_tk(window, every, read));
    EXPECT_EQ(window->root.values["background"], "#1e1e1d");  // at once
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 250ms);
    EXPECT_FALSE(watch_tk(window, every, read));  // watched once: no second timer
    EXPECT_EQ(timers.size(), 1u);

    mode = "light";
    EXPECT_TRUE(timers[0].second());
    EXPECT_EQ(window->root.values["background"], "#faf9f7");
    EXPECT_EQ(window->root.values["foreground"], "#ff5a5a");  // a colour of its own
    mode = "broken";
    EXPECT_TRUE(timers[0].second());  // a failed read skips the pass, the next one still comes
    EXPECT_EQ(window->root.values["background"], "#faf9f7");

    window->alive = false;
    // The count is taken before the last pass to show that a gone window is noticed before the
    // mode is read, so no further read takes place.
    const int before = reads;
    EXPECT_FALSE(timers[0].second());  // the window is gone: the passes end
    EXPECT_EQ(reads, before);
}

TEST(UiTheme, WebFollowerAppliesEachChangeOnceAndStops) {
    // Guards mode and scripts, which the follower's callbacks use while the test thread changes or
    // waits on them.
    std::mutex m;
    std::string mode = "dark";
    std::vector<std::string> scripts;
    std::condition_variable cv;
    {
        // The follower lives in an inner scope, so it is destroyed before the mutex, strings and
        // condition variable its callbacks refer to.
        WebThemeFollower follower(
            [&](const std::string& s) {
                std::lock_guard lock(m);
                scripts.push_back(s);
                cv.notify_all();
            },
            [&] {
                std::lock_guard lock(m);
                // The throw happens with the lock held; lock_guard releases it on the way out, so
                // the test can go on.
                if (mode == "broken") throw ThemeError(code::UI_THEME_READ_FAILED);
                return mode;
            },
            5ms);
        auto wait_for = [&](std::size_t n) {
            std::unique_lock lock(m);
            // The predicate also covers a script that came before the wait began. After 5 s
            // without enough scripts the result is false, and the test fails instead of hanging.
            return cv.wait_for(lock, 5s, [&] { return scripts.size() >= n; });
        };
        ASSERT_TRUE(wait_for(1));
        {
            std::lock_guard lock(m);
            mode = "broken";
        }
        // Leaves time for several 5 ms polls that fail. They must neither add a script nor end the
        // follower, since "light" is still expected afterwards.
        std::this_thread::sleep_for(30ms);
        {
            std::lock_guard lock(m);
            mode = "light";
        }
        ASSERT_TRUE(wait_for(2));
        // Gives further polls of the unchanged "light" time to run; a repeated script would appear
        // as a third entry below.
        std::this_thread::sleep_for(30ms);
        follower.stop();
    }
    // Read without the lock, because the follower has been stopped and destroyed by now.
    EXPECT_EQ(scripts, (std::vector<std::string>{"document.documentElement.dataset.appTheme='dark'",
                                                 "document.documentElement.dataset.appTheme='light'"}));
    EXPECT_THROW(web_script("auto"), ThemeValueError);
}

}  // namespace
}  // namespace tarnwick::capture::ui_theme
