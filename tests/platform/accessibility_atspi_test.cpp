// test-labels: display
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/threads.h"
#include "platform/accessibility.h"

namespace tarnwick::platform {
namespace {

// The session of scripts/test-env may or may not have an accessibility bus; either way nothing
// fails, and a window that shows no accessible frame has no element.
TEST(AtspiAccessibility, OneThreadOwnsTheClient) {
    AccessibleWindow window{0x400001, static_cast<std::uint32_t>(::getpid()), "No such frame"};
    std::unique_ptr<Accessibility> client;
    bool found = true;
    foundation::start_thread("a11y-owner", [&] {
        client = make_atspi_accessibility();
        found = client && client->window_element(window) != nullptr;
    }).join();
    EXPECT_FALSE(found) << "this test program registers no accessible application";

    std::unique_ptr<Accessibility> second;
    bool answered_elsewhere = true;
    foundation::start_thread("a11y-other", [&] {
        second = make_atspi_accessibility();
        answered_elsewhere = client && client->window_element(window) != nullptr;
    }).join();
    EXPECT_EQ(second, nullptr) << "a second thread gets no client of its own";
    EXPECT_FALSE(answered_elsewhere);
}

TEST(ChromiumBrowsers, TheLinuxExecutableNames) {
    auto names = chromium_browser_executables();
    for (std::string_view n : {"chrome", "google-chrome", "chromium", "msedge", "brave", "vivaldi-bin", "opera", "whale"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_EQ(names.size(), 8u);
}

}  // namespace
}  // namespace tarnwick::platform
