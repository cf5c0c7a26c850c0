// test-labels: display
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lookup/get_source.h"
#include "platform/foreground.h"
#include "platform/process_info.h"
#include "support/x_server.h"

namespace tarnwick::platform {
namespace {

using testing::PrivateXServer;
using testing::TestWindow;

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Maps the window, asks for it to be activated and polls until the foreground names it (a window
// manager acts asynchronously).
std::optional<WindowRef> show_and_wait(Foreground& fg, TestWindow& window) {
    window.map();
    std::optional<WindowRef> seen;
    for (int i = 0; i < 250; ++i) {
        if (i % 25 == 0) window.request_activation();
        seen = fg.active_window();
        if (seen && seen->id == window.id()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

TEST(X11Foreground, WithoutAWindowManagerTheForegroundIsUnknown) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto fg = make_x11_foreground(server.display());
    TestWindow window(server.display());
    window.set_utf8_title("Plain");
    window.map();
    EXPECT_EQ(fg->active_window(), std::nullopt) << "no _NET_ACTIVE_WINDOW on the root";
    EXPECT_EQ(fg->window_pid(window.id()), self_pid()) << "the owner through the X-Resource extension";
}

TEST(X11Foreground, TitlesOwnersAndVanishedWindows) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto fg = make_x11_foreground(server.display());
    TestWindow window(server.display());

    struct Case {
        const char* name;
        std::optional<std::string> utf8, latin1;
        std::string title;
    };
    const Case cases[] = {
        {"no title at all", std::nullopt, std::nullopt, ""},
        {"legacy name in Latin-1", std::nullopt, std::string("Caf\xe9 menu"), "Café menu"},
        {"the EWMH name wins", "한국어 제목 - Google Chrome", std::string("ignored"), "한국어 제목 - Google Chrome"},
    };
    window.claim_active(window.id());
    for (const auto& c : cases) {
        if (c.latin1) window.set_latin1_name(*c.latin1);
        if (c.utf8) window.set_utf8_title(*c.utf8);
        EXPECT_EQ(fg->active_window(), (WindowRef{window.id(), c.title})) << c.name;
    }
    EXPECT_EQ(fg->window_pid(window.id()), self_pid());

    window.claim_active(0);
    EXPECT_EQ(fg->active_window(), std::nullopt) << "the active window is briefly none while the focus moves";

    std::uint64_t gone = window.id();
    window.claim_active(gone);
    window.destroy();
    EXPECT_EQ(fg->active_window(), std::nullopt) << "_NET_ACTIVE_WINDOW naming a window that is gone";
    EXPECT_EQ(fg->window_pid(gone), 0u) << "a gone window's id still names its client: never trusted";
    EXPECT_EQ(fg->window_pid(0), 0u);
}

TEST(X11Foreground, NoDisplayMeansUnknown) {
    auto fg = make_x11_foreground(":999999");
    EXPECT_EQ(fg->active_window(), std::nullopt);
    EXPECT_EQ(fg->window_pid(0x400001), 0u);
}

TEST(X11Foreground, FollowsTheWindowManagersActiveWindow) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    ASSERT_TRUE(server.start_window_manager());
    auto fg = make_x11_foreground(server.display());

    TestWindow first(server.display());
    first.set_utf8_title("First - Google Chrome");
    EXPECT_EQ(show_and_wait(*fg, first), (WindowRef{first.id(), "First - Google Chrome"}));

    TestWindow second(server.display());
    second.set_utf8_title("Second");
    EXPECT_EQ(show_and_wait(*fg, second), (WindowRef{second.id(), "Second"}));
    second.set_utf8_title("Second, renamed");
    EXPECT_EQ(fg->active_window(), (WindowRef{second.id(), "Second, renamed"}));

    // The whole description through the real process facade: this test program owns the window.
    lookup::SourceReader reader(*fg, linux_process_facade(), nullptr);
    auto source = reader.get_source();
    EXPECT_EQ(source.title, "Second, renamed");
    EXPECT_EQ(source.process, executable_path().filename().string());
    EXPECT_EQ(source.url, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
