#include "capture/capture_input.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/eventually.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The whole input side on fakes, with its real threads: a tap from the hook becomes a snapshot on
// the lookup queue; the hook and the workers stop as the close asks.
TEST(CaptureInput, FromTheHookToTheLookupQueueAndDown) {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared(env, [] { return true; });
    GestureLog quiet = [](std::string_view, const foundation::json::Json&) {};
    KeyGestures gestures(platform::system_clock(), quiet);
    platform::FakeKeyboardHook hook;
    platform::FakeKeys keys;
    platform::FakeClipboard clipboard;
    platform::FakeForeground foreground;
    foreground.set_active(platform::WindowRef{7, "Doc"});
    clipboard.set_clipboard("earlier");
    keys.on_send([&](const std::vector<platform::KeyStroke>&) { clipboard.set_clipboard("serendipity"); });
    PendingQueue<CaptureSnapshot> lookup_queue(LOOKUP_QUEUE_LIMIT);
    CaptureInput input(CaptureInputDeps{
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

}  // namespace
}  // namespace tarnwick::capture
