// The window's background steps: a wait that sees none running means that nothing of theirs is
// left, neither the step (with what it holds) nor a hold on the page API.
#include "app/page_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fake_capture_supervisor.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundSteps, AStepAndItsHoldOnThePageApiAreGoneOnceAWaitSeesNoneRunning) {
    fakes::FakeCaptureSupervisor supervisor;
    PageDeps deps;
    deps.supervisor = &supervisor;
    auto api = std::make_shared<PageApi>(std::move(deps));
    std::weak_ptr<PageApi> weak = api;

    // What the step holds tells, as it is let go, whether the step was still counted then.
    std::promise<void> release;
    std::atomic<int> counted{-1};
    auto probe = std::shared_ptr<void>(nullptr, [&](void*) {
        counted = api->wait_background(0ms) ? 0 : 1;
    });
    api->start_background("test-step", [probe, gate = release.get_future().share()](PageApi&) { gate.wait(); });
    probe.reset();
    EXPECT_FALSE(api->wait_background(0ms)) << "a step that runs is counted";
    release.set_value();
    ASSERT_TRUE(api->wait_background(10s));
    EXPECT_EQ(counted.load(), 1) << "the step was let go while it was still counted";
    EXPECT_EQ(weak.use_count(), 1) << "the thread let go of the page API before the wait ended";
}

}  // namespace
}  // namespace tarnwick::app
