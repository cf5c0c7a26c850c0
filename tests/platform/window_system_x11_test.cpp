// test-labels: display
// The X11 window system under Xvfb with openbox: the managed windows with their titles and owners,
// the search for the running management window, and raising it with an activation request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/single_instance.h"
#include "platform/foreground.h"
#include "platform/window_system.h"
#include "support/x_server.h"

namespace tarnwick::platform {
namespace {

using testing::PrivateXServer;
using testing::TestWindow;

bool eventually_active(Foreground& fg, std::uint64_t id) {
    for (int i = 0; i < 100; ++i) {
        if (auto active = fg.active_window(); active && active->id == id) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls until the window manager lists the window, asking it to activate the window now and then
// (under Xvfb, openbox lists a freshly mapped window reliably only once asked).
bool eventually_listed(WindowSystem& ws, TestWindow& window) {
    auto id = window.id();
    for (int i = 0; i < 250; ++i) {
        if (i % 25 == 0) window.request_activation();
        for (const auto& w : ws.top_windows())
            if (w.id == id) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(X11WindowSystem, FindsTheRealWindowTitledTarnwickAndBringsItForward) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    ASSERT_TRUE(server.start_window_manager());
    auto ws = make_x11_window_system(server.display());
    auto fg = make_x11_foreground(server.display());

    TestWindow app_window(server.display());
    app_window.set_utf8_title("TARNWICK");
    app_window.map();
    TestWindow near_miss(server.display());
    near_miss.set_utf8_title("TARNWICK AI");
    near_miss.map();
    TestWindow other(server.display());
    other.set_utf8_title("Other");
    other.map();
    ASSERT_TRUE(eventually_listed(*ws, app_window));
    ASSERT_TRUE(eventually_listed(*ws, other));
    EXPECT_EQ(ws->window_pid(app_window.id()), static_cast<std::uint32_t>(::getpid()));

    // The test process owns the window; the searching process is another one of the same program.
    auto me = linux_process_facade().self();
    ASSERT_TRUE(me);
    FakeProcessFacade processes;
    processes.set(*me);
    auto searcher = *me;
    searcher.pid = 1;
    processes.set(searcher);
    processes.set_self_pid(1);
    EXPECT_EQ(app::find_running_window(*ws, processes, processes.self()), app_window.id());

    auto stranger = searcher;
    stranger.absolute_exe_path = "/opt/elsewhere/tarnwick";
    processes.set(stranger);
    EXPECT_EQ(app::find_running_window(*ws, processes, processes.self()), std::nullopt)
        << "another installation's executable";

    other.request_activation();
    ASSERT_TRUE(eventually_active(*fg, other.id()));
    EXPECT_TRUE(ws->bring_to_front(app_window.id()));
    EXPECT_TRUE(eventually_active(*fg, app_window.id()));
}

TEST(X11WindowSystem, WithoutAWindowManagerNothingIsListedOrRaised) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ws = make_x11_window_system(server.display());
    TestWindow window(server.display());
    window.set_utf8_title("TARNWICK");
    window.map();
    window.sync();
    EXPECT_TRUE(ws->top_windows().empty()) << "no _NET_CLIENT_LIST without a window manager";
    EXPECT_FALSE(ws->bring_to_front(window.id()));
    EXPECT_FALSE(ws->bring_to_front(0));
    EXPECT_TRUE(make_x11_window_system(std::string(":999"))->top_windows().empty()) << "no such display";
}

}  // namespace
}  // namespace tarnwick::platform
