// The reload event over in-memory named objects: auto reset, collapsing signals, and the waits that
// never spin when the event cannot be used.
#include "backend/reload_signal.h"

#include <gtest/gtest.h>

namespace tarnwick::backend::reload_signal {
namespace {

using namespace std::chrono_literals;

TEST(ReloadSignal, SignalsSetBeforeTheWaitCollapseIntoOne) {
    platform::FakeNamedObjects objects;
    ReloadSignal window(objects), capture(objects);
    EXPECT_TRUE(window.signal());
    EXPECT_TRUE(window.signal());
    EXPECT_TRUE(capture.wait(0ms));
    EXPECT_FALSE(capture.wait(0ms));
}

TEST(ReloadSignal, TheEventIsCreatedAutoResetAndNotSignalled) {
    platform::FakeNamedObjects objects;
    ReloadSignal capture(objects);
    EXPECT_FALSE(capture.wait(0ms));
    auto opened = objects.create_event(EVENT_NAME, platform::EventReset::manual);
    EXPECT_TRUE(opened->already_existed());
    EXPECT_EQ(opened->reset_kind(), platform::EventReset::automatic);
}

TEST(ReloadSignal, AnUnusableEventSleepsTheWholeTimeOutAndIsTriedAgainLater) {
    platform::FakeNamedObjects objects;
    objects.fail(EVENT_NAME);
    ReloadSignal capture(objects);
    EXPECT_FALSE(capture.signal());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture.wait(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // A fresh set of objects stands for the facility coming back: creation is tried at each use.
    platform::FakeNamedObjects healthy;
    ReloadSignal later(healthy);
    EXPECT_TRUE(later.signal());
    EXPECT_TRUE(later.wait(0ms));
}

TEST(ReloadSignal, ClosingTheHandleForgetsItAndTheNextUseOpensAgain) {
    platform::FakeNamedObjects objects;
    ReloadSignal window(objects), capture(objects);
    ASSERT_FALSE(window.wait(0ms));  // opens the window's handle
    ASSERT_TRUE(capture.signal());
    capture.close_handle();
    EXPECT_EQ(objects.open_handles(EVENT_NAME), 1);  // the window's handle keeps the signal alive
    EXPECT_TRUE(capture.wait(0ms));
    EXPECT_EQ(objects.open_handles(EVENT_NAME), 2);
}

}  // namespace
}  // namespace tarnwick::backend::reload_signal
