// test-labels: process
// The capture's GLib main loop: the pump runs at once when woken from another thread or by an exit
// signal, not only when its wait has passed, and a pass that answers none ends it.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/threads.h"
#include "platform/gui_loop.h"
#include "platform/process_control.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pump whose own wait is far longer than any bound below: every pass seen came from a wake.
constexpr auto LONG_WAIT = std::chrono::milliseconds(60'000);
constexpr auto DOES_NOT_HANG = 20s;

struct GlibPump : ::testing::Test {
    std::unique_ptr<GuiLoop> loop = make_glib_gui_loop();
    std::atomic<int> passes{0};
    // Ends the loop after `last` passes, or after DOES_NOT_HANG (the test then fails on the count).
    void run_until(int last) {
        loop->every(DOES_NOT_HANG, [this] {
            loop->quit();
            return false;
        });
        loop->pump(LONG_WAIT, [this, last]() -> std::optional<std::chrono::milliseconds> {
            if (++passes >= last) loop->quit();
            return LONG_WAIT;
        });
        loop->run();
    }
};

TEST_F(GlibPump, AWakeFromAnotherThreadRunsAPassAtOnce) {
    auto waker = loop->waker();
    std::thread other = foundation::start_thread("test-waker", [waker] {
        std::this_thread::sleep_for(50ms);
        waker->wake();
    });
    const auto start = Clock::now();
    run_until(1);
    other.join();
    EXPECT_EQ(passes, 1);
    EXPECT_LT(Clock::now() - start, DOES_NOT_HANG);
}

TEST_F(GlibPump, WakesThatComeTogetherGiveOnePass) {
    auto waker = loop->waker();
    for (int i = 0; i < 5; ++i) waker->wake();
    loop->every(300ms, [this] {
        loop->quit();
        return false;
    });
    loop->pump(LONG_WAIT, [this]() -> std::optional<std::chrono::milliseconds> {
        ++passes;
        return LONG_WAIT;
    });
    loop->run();
    EXPECT_EQ(passes, 1);
}

TEST_F(GlibPump, AnExitSignalWakesThePump) {
    ASSERT_TRUE(install_exit_signals());
    wake_on_exit_signal(loop->waker());
    take_exit_signal();
    std::thread other = foundation::start_thread("test-signal", [] {
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGTERM);
    });
    bool seen = false;
    loop->every(DOES_NOT_HANG, [this] {
        loop->quit();
        return false;
    });
    loop->pump(LONG_WAIT, [&]() -> std::optional<std::chrono::milliseconds> {
        seen = take_exit_signal();
        if (seen) loop->quit();
        return LONG_WAIT;
    });
    loop->run();
    other.join();
    wake_on_exit_signal(nullptr);
    EXPECT_TRUE(seen);
}

TEST_F(GlibPump, TheWaitAPassAnswersSchedulesTheNextAndNoneEndsThePump) {
    auto waker = loop->waker();
    loop->pump(1ms, [this]() -> std::optional<std::chrono::milliseconds> {
        if (++passes == 3) return std::nullopt;
        return 1ms;
    });
    // Long after the third pass: a wake finds no pump, then the loop ends.
    loop->every(200ms, [waker] {
        waker->wake();
        return false;
    });
    loop->every(400ms, [this] {
        loop->quit();
        return false;
    });
    loop->run();
    EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace tarnwick::platform
