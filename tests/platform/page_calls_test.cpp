// How a web window runs its page calls: each on a thread of its own, so calls that wait for
// minutes never hold up a short one; a bounded number in flight, refused past it; a call that
// could only start after the page gave up on it never runs; ids that only grow.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/threads.h"
#include "platform/page_calls.h"
#include "support/eventually.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A gate the blocking calls wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ += 1;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// An upload, a file dialog and two cover renders hold their calls; a status poll still answers
// while all four are held.
TEST(PageCalls, AShortCallAnswersWhileFourBlockingCallsAreHeld) {
    PageCallRunner runner(foundation::start_thread, system_clock());
    Gate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(runner.start(100, 20000ms, [&gate] { gate.wait(); }));
    ASSERT_TRUE(eventually([&] { return gate.entered() == 4; }, 60s));

    Gate answered;
    std::atomic<bool> blockers_held_meanwhile{false};
    ASSERT_TRUE(runner.start(100, 20000ms, [&] {
        blockers_held_meanwhile = !gate.is_open() && gate.entered() == 4;
        answered.open();
    }));
    EXPECT_TRUE(eventually([&] { return answered.is_open(); }, 60s));  // bound for "does not hang" only
    EXPECT_TRUE(blockers_held_meanwhile);
    EXPECT_FALSE(gate.is_open());

    gate.open();
    EXPECT_TRUE(eventually([&] { return runner.in_flight() == 0; }, 60s));
}

TEST(PageCalls, PastTheLimitsACallIsRefusedAtOnceAndNothingOfItRuns) {
    PageCallRunner runner(foundation::start_thread, system_clock(), PageCallLimits{2, 100});
    Gate gate;
    std::atomic<int> ran{0};
    auto held = [&] {
        ran += 1;
        gate.wait();
    };
    // Two calls fill the count; by bytes, 60 + 50 would pass 100.
    ASSERT_TRUE(runner.start(60, std::nullopt, held));
    EXPECT_FALSE(runner.start(50, std::nullopt, held));
    EXPECT_FALSE(runner.start(101, std::nullopt, held));
    ASSERT_TRUE(runner.start(40, std::nullopt, held));
    EXPECT_FALSE(runner.start(0, std::nullopt, held));  // the count
    ASSERT_TRUE(eventually([&] { return gate.entered() == 2; }, 60s));
    EXPECT_EQ(runner.in_flight(), 2);

    gate.open();
    ASSERT_TRUE(eventually([&] { return runner.in_flight() == 0; }, 60s));
    EXPECT_EQ(ran.load(), 2);  // the refused calls never ran, not even once room was free
    // Room again once the calls ended.
    Gate again;
    ASSERT_TRUE(runner.start(100, std::nullopt, [&] { again.open(); }));
    EXPECT_TRUE(eventually([&] { return again.is_open(); }, 60s));
}

// Threads that start only when the test says so, on a clock the test moves: what a loaded machine
// can do to a call between its arrival and its start.
class LateStarts {
public:
    ThreadStarter starter() {
        return [this](std::string, std::function<void()> body) {
            return std::thread([this, body = std::move(body)] {
                go.wait();
                body();
            });
        };
    }
    Gate go;
};

TEST(PageCalls, ACallThatCouldOnlyStartAfterThePageGaveUpNeverRuns) {
    FakeClock clock;
    LateStarts late;
    PageCallRunner runner(late.starter(), clock);
    std::atomic<int> expired_ran{0}, in_time_ran{0}, unbounded_ran{0};
    ASSERT_TRUE(runner.start(10, 20000ms, [&] { expired_ran += 1; }));
    clock.advance(1s);
    ASSERT_TRUE(runner.start(10, 20000ms, [&] { in_time_ran += 1; }));
    ASSERT_TRUE(runner.start(10, std::nullopt, [&] { unbounded_ran += 1; }));
    clock.advance(19500ms);  // the first call's page gave up 0.5 s ago; the second's waits 0.5 s more
    late.go.open();

    ASSERT_TRUE(eventually([&] { return runner.in_flight() == 0; }, 60s));
    EXPECT_EQ(expired_ran.load(), 0);
    EXPECT_EQ(in_time_ran.load(), 1);
    EXPECT_EQ(unbounded_ran.load(), 1);
}

// What is built from a call's message counts against the bytes in flight: a call that would pass
// them holds what it held, and what it held is free again when it ends.
TEST(PageCalls, AGrownCallCountsAgainstTheBoundAndFreesAllOfIt) {
    PageCallRunner runner(foundation::start_thread, system_clock(), PageCallLimits{4, 100});
    auto first = runner.admit(10);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->grow(60));
    EXPECT_EQ(first->bytes(), 60u);
    auto second = runner.admit(30);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->grow(41)) << "60 + 41 would pass 100";
    EXPECT_EQ(second->bytes(), 30u);
    EXPECT_FALSE(runner.admit(11));
    Gate done;
    ASSERT_TRUE(runner.run(std::move(*first), [&](PageCallRunner::Slot& slot) {
        EXPECT_EQ(slot.bytes(), 60u);
        done.open();
    }));
    EXPECT_TRUE(eventually([&] { return done.is_open() && runner.in_flight() == 1; }, 60s));
    EXPECT_TRUE(second->grow(100)) << "the first call's 60 are free again";
}

// Inside a call the page's deadline can be asked again when the operation is about to act: after
// a wait past it, the call knows the page gave up.
TEST(PageCalls, TheDeadlineHoldsWhileTheCallRuns) {
    FakeClock clock;
    EXPECT_FALSE(page_call_expired()) << "outside a call";
    bool before = true, after = false, ran = false;
    EXPECT_TRUE(run_page_call(clock, clock.monotonic() + 500ms, [&] {
        before = page_call_expired();
        clock.advance(500ms);  // waited for a lock
        after = page_call_expired();
    }));
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_FALSE(page_call_expired()) << "the deadline ends with the call";
    EXPECT_FALSE(run_page_call(clock, clock.monotonic(), [&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(run_page_call(clock, std::nullopt, [&] { ran = !page_call_expired(); }));
    EXPECT_TRUE(ran);
}

TEST(PageCalls, AStarterThatFailsRefusesTheCallAndFreesItsRoom) {
    int tries = 0;
    PageCallRunner runner(
        [&tries](std::string, std::function<void()>) -> std::thread {
            tries += 1;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        },
        system_clock(), PageCallLimits{1, 10});
    EXPECT_FALSE(runner.start(10, std::nullopt, [] {}));
    EXPECT_FALSE(runner.start(10, std::nullopt, [] {}));
    EXPECT_EQ(tries, 2);  // the first refusal left its slot free for the second try
    EXPECT_EQ(runner.in_flight(), 0);
}

TEST(PageCallIds, OnlyGrowingNumbersOfTheBridgeScriptPass) {
    struct Case {
        const char* id;
        bool admitted;
    };
    const Case sequence[] = {
        {"1", true},  {"1", false},  // a replay
        {"2", true},  {"5", true},   // a gap: a call the page never sent is no harm
        {"3", false},                // below the last one
        {"05", false}, {"", false}, {"6a", false}, {"-7", false}, {" 7", false},
        {"1000000000000000", false},  // 16 digits
        // A made-up id far ahead would shut out every later call of the page: refused.
        {"999999999999999", false}, {"70", false},
        {"69", true},  // MAX_STEP above the last
        {"70", true},
    };
    PageCallIds ids;
    for (const auto& c : sequence) EXPECT_EQ(ids.admit(c.id), c.admitted) << c.id;
    ids.reset();  // a new document numbers from 1 again
    EXPECT_TRUE(ids.admit("1"));
    EXPECT_FALSE(ids.admit("1"));
}

}  // namespace
}  // namespace tarnwick::platform
