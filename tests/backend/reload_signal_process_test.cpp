// test-labels: process
// The reload event between real processes: signals collapse, one waiter consumes one signal, and a
// signal set before any capture process waits is consumed by the first one that does.
#include <gtest/gtest.h>

#include "backend/reload_signal.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::backend::reload_signal {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class ReloadAcrossProcesses : public ::testing::Test {
protected:
    tarnwick::testing::TempDir tmp;
    std::filesystem::path root = tmp / "objects";
    std::unique_ptr<platform::NamedObjects> objects = platform::make_linux_named_objects(root, 41);
    ChildProcess child() { return ChildProcess(testing::helper_path("ui_events_child"), {root.string(), "41"}); }
};

TEST_F(ReloadAcrossProcesses, TwoSignalsBeforeTheWaitGiveOneReload) {
    ReloadSignal window(*objects);
    ChildProcess capture = child();
    ASSERT_EQ(capture.ask("wait 0"), "TIMEOUT");  // the capture process holds its handle
    ASSERT_TRUE(window.signal());
    ASSERT_TRUE(window.signal());
    EXPECT_EQ(capture.ask("wait 1000"), "SIGNALLED");
    EXPECT_EQ(capture.ask("wait 300"), "TIMEOUT");
}

TEST_F(ReloadAcrossProcesses, OneSignalWakesExactlyOneOfTwoWaiters) {
    ChildProcess first = child(), second = child();
    ASSERT_EQ(first.ask("wait 0"), "TIMEOUT");
    ASSERT_EQ(second.ask("wait 0"), "TIMEOUT");
    first.send("wait 3000");
    second.send("wait 3000");
    std::this_thread::sleep_for(200ms);  // both are waiting
    ReloadSignal window(*objects);
    ASSERT_TRUE(window.signal());
    auto a = first.read_line(), b = second.read_line();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a == "SIGNALLED") + (*b == "SIGNALLED"), 1) << *a << " " << *b;
}

TEST_F(ReloadAcrossProcesses, AStaleSignalIsConsumedByTheNextCaptureProcessOnce) {
    ReloadSignal window(*objects);
    ASSERT_TRUE(window.signal());  // no capture process runs
    ChildProcess capture = child();
    EXPECT_EQ(capture.ask("wait 1000"), "SIGNALLED");
    EXPECT_EQ(capture.ask("wait 0"), "TIMEOUT");
    // And the other way round: the capture side signals, the window's handle sees it.
    EXPECT_EQ(capture.ask("signal"), "OK");
    EXPECT_TRUE(window.wait(1000ms));
}

}  // namespace
}  // namespace tarnwick::backend::reload_signal
