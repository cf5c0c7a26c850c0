// test-labels: display
// The capture's close box as a GTK message dialog on a private Xvfb display with openbox: a warning
// above every window with the three Korean buttons, answered by a click; the button it was closed
// with is the answer, and the box's nested loop keeps the other timers of the GUI loop running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "capture/capture_close.h"
#include "platform/close_box.h"
#include "platform/popup_toolkit.h"
#include "support/x_input.h"
#include "support/x_server.h"

// fontconfig keeps its font patterns until the process exits; LeakSanitizer would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

TEST(CloseBoxOnScreen, ClickedButtonIsTheAnswerAndOtherTimersRunMeanwhile) {
    testing::PrivateXServer xs{"1024x640x24"};
    ASSERT_FALSE(xs.display().empty());
    ASSERT_TRUE(xs.start_window_manager());
    PopupToolkit* tk = gtk_popup_toolkit(xs.display());
    ASSERT_NE(tk, nullptr);
    auto box = make_gtk_close_box();
    ASSERT_NE(box, nullptr);
    testing::XProbe probe(xs.display());

    struct Case {
        const char* name;
        double at;  // where along the dialog's width the click goes
        CloseBoxButton expected;
    };
    // The action area shares the dialog's width among the buttons in the order they were added.
    const Case cases[] = {{"취소", 1.0 / 6, CloseBoxButton::cancel},
                          {"다시 시도", 0.5, CloseBoxButton::try_again},
                          {"계속", 5.0 / 6, CloseBoxButton::proceed}};
    for (const auto& c : cases) {
        int ticks = 0;
        bool clicked = false;
        const auto started = std::chrono::steady_clock::now();
        tk->every(15ms, [&] {
            ++ticks;
            auto active = probe.active_window();
            if (clicked || active == 0 || std::chrono::steady_clock::now() - started < 500ms) return !clicked;
            auto g = probe.geometry(active);
            if (!g.viewable || g.width < 100) return true;
            if (const char* shot = std::getenv("TARNWICK_CLOSE_BOX_SHOT")) probe.screenshot(shot);
            probe.click(1, g.x + static_cast<int>(g.width * c.at), g.y + g.height - 16);
            clicked = true;
            return false;
        });
        auto answer = box->ask(std::string(capture::CLOSE_BOX_TITLE), std::string(capture::CLOSE_BOX_TEXT), {});
        // The click came from the 15 ms timer, so it ran inside the box's nested loop.
        EXPECT_TRUE(clicked) << c.name;
        EXPECT_GT(ticks, 1) << c.name;
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::platform
