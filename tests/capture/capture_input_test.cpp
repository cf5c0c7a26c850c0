#include "capture/capture_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/env.h"
#include "support/eventually.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The input side on fakes, as the process makes it; nothing started.
struct InputFixture {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared{env, [] { return true; }};
    GestureLog quiet = [](std::string_view, const base::json::Json&) {};
    KeyGestures gestures{platform::system_clock(), quiet};
    platform::FakeKeyboardHook hook;
    platform::FakeKeys keys;
    platform::FakeClipboard clipboard;
    platform::FakeForeground foreground;
    PendingQueue<CaptureSnapshot> lookup_queue{LOOKUP_QUEUE_LIMIT};
    std::unique_ptr<CaptureInput> input = std::make_unique<CaptureInput>(CaptureInputDeps{
        .shared = shared,
        .gestures = gestures,
        .platform = {hook, keys, keys, clipboard, foreground, platform::system_clock()},
        .lookup_queue = lookup_queue,
        .gui_put = {},
        .is_terminal = [](std::uint64_t) { return false; },
        .own_window = [](std::uint64_t, std::string_view) { return false; },
        .current_context = [] { return backend::ContextPtr(); },
        .is_current = [](const backend::ContextPtr&) { return true; },
        .ai_ready = {},
        .ai_fire = {},
        .log = quiet,
    });
};

// The whole input side on fakes, with its real threads: a tap from the hook becomes a snapshot on
// the lookup queue; the hook and the workers stop as the close asks.
TEST(CaptureInput, FromTheHookToTheLookupQueueAndDown) {
    InputFixture f;
    platform::FakeKeyboardHook& hook = f.hook;
    platform::FakeClipboard& clipboard = f.clipboard;
    auto& lookup_queue = f.lookup_queue;
    CaptureInput& input = *f.input;
    f.foreground.set_active(platform::WindowRef{7, "Doc"});
    clipboard.set_clipboard("earlier");
    f.keys.on_send([&](const std::vector<platform::KeyStroke>&) { clipboard.set_clipboard("serendipity"); });
    EXPECT_FALSE(input.keys_worker_alive());
    ASSERT_TRUE(input.start());
    EXPECT_TRUE(input.hook_running());
    EXPECT_TRUE(input.keys_worker_alive());

    auto t = std::chrono::steady_clock::now();
    hook.emit({VK_LCONTROL, std::nullopt, true, false, t});
    hook.emit({VK_LMENU, std::nullopt, true, false, t + 10ms});
    hook.emit({VK_LMENU, std::nullopt, false, false, t + 60ms});
    hook.emit({VK_LCONTROL, std::nullopt, false, false, t + 70ms});
    std::optional<CaptureSnapshot> snapshot;
    ASSERT_TRUE(eventually([&] { return (snapshot = lookup_queue.get(10ms)).has_value(); }));
    EXPECT_EQ(snapshot->text, "serendipity");
    EXPECT_EQ(clipboard.clipboard(), "earlier");
    lookup_queue.task_done();

    input.stop_hook();
    EXPECT_FALSE(input.hook_running());
    input.stop_workers();
    input.join();
    EXPECT_FALSE(input.keys_worker_alive());
}


// An exit during a slow session restore: the cleanup stops and joins while the boot thread is
// still to start the workers and the hook. Whichever comes first, nothing runs afterwards (a hook
// started after the cleanup would stay on for good) and the thread objects are never raced.
TEST(CaptureInput, ACloseDuringTheBootLeavesNothingRunning) {
    {
        InputFixture f;  // the boot comes after the cleanup
        f.input->stop_hook();
        f.input->stop_workers();
        f.input->join();
        f.input->start_snapshot_worker();
        EXPECT_FALSE(f.input->start_keys_and_hook());
        EXPECT_FALSE(f.hook.is_running());
        EXPECT_FALSE(f.input->keys_worker_alive());
    }
    for (int round = 0; round < 50; ++round) {
        InputFixture f;
        std::thread boot([&] {
            f.input->start_snapshot_worker();
            f.input->start_keys_and_hook();
        });
        f.input->stop_hook();
        f.input->stop_workers();
        f.input->join();
        boot.join();
        f.input->join();  // what the boot may have started after the first join ends at once
        EXPECT_FALSE(f.hook.is_running()) << "round " << round;
        EXPECT_FALSE(f.input->keys_worker_alive()) << "round " << round;
    }
}

}  // namespace
}  // namespace tarnwick::capture
