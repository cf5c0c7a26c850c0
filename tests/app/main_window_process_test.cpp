// test-labels: display process
// The real program under Xvfb with openbox: it opens the management window titled "TARNWICK"; a
// second start brings that window forward and exits 0; closing the window through the window
// manager runs the close (nothing unfinished here) and the program exits 0.
#include <gtest/gtest.h>
// After gtest: Xlib defines None, a name gtest uses.
#include <X11/Xlib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/foreground.h"
#include "platform/window_system.h"
#include "support/child_process.h"
#include "support/exclusive_turn.h"
#include "support/temp_dir.h"
#include "support/ui_instance.h"
#include "support/x_server.h"

namespace tarnwick::testing {
namespace {


std::optional<std::uint64_t> window_of(platform::WindowSystem& ws, long pid) {
    for (int i = 0; i < 500; ++i) {
        for (const auto& w : ws.top_windows())
            if (w.title == "TARNWICK" && ws.window_pid(w.id) == static_cast<std::uint32_t>(pid)) return w.id;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Asks the window manager to close the window, as its close button does.
void request_close(const std::string& display, std::uint64_t id) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

TEST(ManagementWindowProcess, OpensIsBroughtForwardByASecondStartAndCloses) {
    tarnwick::testing::ExclusiveTurn ui_turn{"ui-mutex"};  // one real window of this user at a time
    PrivateXServer x("1280x900x24");
    ASSERT_FALSE(x.display().empty());
    ASSERT_TRUE(x.start_window_manager());
    TempDir dir;
    // The child inherits this test's environment (set before any thread of ours runs).
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("LOCALAPPDATA", dir.path().string().c_str(), 1);
    ::setenv("LSAN_OPTIONS", window_role_leak_options(dir).c_str(), 1);
    auto ws = platform::make_x11_window_system(x.display());
    // Another window role on the machine makes ours a duplicate start: wait for it, and start again
    // when one slipped in between.
    std::unique_ptr<ChildProcess> started;
    std::optional<std::uint64_t> id;
    for (int attempt = 0; attempt < 4 && !id; ++attempt) {
        ASSERT_TRUE(wait_until_ui_instance_free());
        started = std::make_unique<ChildProcess>(tarnwick_program());
        id = window_of(*ws, started->pid());
    }
    ASSERT_TRUE(id) << "no window titled TARNWICK of the program";
    ChildProcess& first = *started;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "TARNWICK" / "webview"));

    // Another window takes the front, then a second start brings ours back.
    TestWindow other(x.display());
    other.set_utf8_title("other");
    other.map();
    other.request_activation();
    auto fg = platform::make_x11_foreground(x.display());
    for (int i = 0; i < 100; ++i) {
        if (auto a = fg->active_window(); a && a->id == other.id()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto second = run_to_end(tarnwick_program(), {}, {}, std::chrono::seconds(20));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    auto active = fg->active_window();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, *id);

    request_close(x.display(), *id);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<int> status{-1};
    std::thread waiter([&] { status = first.wait(); });
    while (status == -1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (status == -1) first.kill_hard();
    waiter.join();
    EXPECT_EQ(status.load(), 0) << "a close with nothing unfinished completes and the program ends";
}

}  // namespace
}  // namespace tarnwick::testing
