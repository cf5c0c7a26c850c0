// test-labels: process
// The theme crosses processes: a mode set in one process is read in another, both ways, and a
// session where no process holds the event starts dark.
#include <gtest/gtest.h>

#include "capture/ui_theme.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::capture::ui_theme {
namespace {

using testing::ChildProcess;

TEST(UiThemeAcrossProcesses, ALightSetInOneProcessIsReadInAnother) {
    tarnwick::testing::TempDir tmp;
    auto root = tmp / "objects";
    auto child = [&] { return ChildProcess(testing::helper_path("ui_events_child"), {root.string(), "42"}); };
    {
        ChildProcess window = child();
        EXPECT_EQ(window.ask("theme"), "dark");  // fresh session
        EXPECT_EQ(window.ask("theme light"), "light");

        auto objects = platform::make_linux_named_objects(root, 42);
        ThemeEvent card(*objects);
        EXPECT_EQ(card.get_mode(), "light");

        ChildProcess helper = child();
        EXPECT_EQ(helper.ask("theme"), "light");
        EXPECT_EQ(card.set_mode("dark"), "dark");
        EXPECT_EQ(helper.ask("theme"), "dark");
        EXPECT_EQ(window.ask("theme"), "dark");
        EXPECT_EQ(window.ask("theme sepia"), "UI_THEME_INVALID");
        EXPECT_EQ(helper.ask("theme"), "dark");

        // Another login session is another theme.
        auto other_session = platform::make_linux_named_objects(root, 43);
        EXPECT_EQ(window.ask("theme light"), "light");
        EXPECT_EQ(ThemeEvent(*other_session).get_mode(), "dark");
    }
    // Every holder ended: the next session's first process starts dark again.
    ChildProcess next = child();
    EXPECT_EQ(next.ask("theme"), "dark");
}

}  // namespace
}  // namespace tarnwick::capture::ui_theme
