/*
 * Tests named threads, the hook that receives an exception escaping from one, and an event that
 * wakes waiters and calls listeners. Thread results are read only after join, which makes them
 * visible to the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "foundation/threads.h"

namespace tarnwick::foundation {
namespace {

std::mutex g_mutex;
std::string g_seen_name;
std::string g_seen_what;

void record(std::string_view name, std::exception_ptr error) {
    std::lock_guard lock(g_mutex);
    // Copied into a string, since the view need not outlive this call.
    g_seen_name = name;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        g_seen_what = e.what();
    }
}

TEST(Threads, NamedAndCaughtWhileTheProcessLivesOn) {
    set_thread_fatal_hook(&record);
    std::string inner_name;
    auto ok = start_thread("capture-snapshot-worker", [&] { inner_name = current_thread_name(); });
    ok.join();
    // At 23 characters the name exceeds the 15 that Linux keeps for a thread, so it can't come
    // from the kernel's copy.
    EXPECT_EQ(inner_name, "capture-snapshot-worker") << "the design name is kept whole";

    auto failing = start_thread("c30-transport", [] { throw std::runtime_error("boom"); });
    failing.join();
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_seen_name, "c30-transport");
    EXPECT_EQ(g_seen_what, "boom");
    // The hook is shared by the whole process, so it is removed before other tests run.
    set_thread_fatal_hook(nullptr);
}

TEST(ThreadEvent, WakesAWaiterAndStaysSetUntilCleared) {
    ThreadEvent event;
    EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(1)));
    std::atomic<bool> woke{false};
    auto waiter = start_thread("event-waiter", [&] { woke = event.wait_for(std::chrono::seconds(30)); });
    // This may run before the waiter starts waiting; the flag stays set, so both orders pass.
    event.set();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(event.wait_for(std::chrono::nanoseconds(0))) << "a set flag is seen by every later wait";
    event.clear();
    EXPECT_FALSE(event.is_set());
}

TEST(ThreadEvent, ListenersRunOnEachSetUntilTheyEnd) {
    ThreadEvent event;
    int calls = 0;
    {
        auto listener = event.listen([&] { ++calls; });
        auto moved = std::move(listener);  // a moved-from listener ends nothing
        event.set();
        event.clear();
        event.set();
        // Read with no wait or lock, so listeners have to run inside set() on the calling thread.
        EXPECT_EQ(calls, 2);
    }
    event.set();
    EXPECT_EQ(calls, 2) << "a listener that ended is never called again";
}

}  // namespace
}  // namespace tarnwick::foundation
