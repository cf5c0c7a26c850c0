// test-labels: display
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "foundation/threads.h"
#include "platform/keyboard.h"
#include "support/eventually.h"
#include "support/x_server.h"

namespace tarnwick::platform {
namespace {

using testing::eventually;
using testing::PrivateXServer;

// Sends keys through the XTest output to an X server each test starts for itself, and checks what
// the keyboard hook and the key-state readers report about them. The hook passes each event to a
// Recorder's sink, while the test thread polls snapshots of the record until the expected events
// are in. A hook is started once with its sink, gives definite key states only while running, and
// is stopped at the end. Displays that do not exist cover the failing paths, where starting and
// sending return false and a key state is unknown, not "up".
constexpr std::uint32_t VK_C = 67, VK_LCONTROL = 162, VK_LMENU = 164;

// The sink can be called on a thread the hook started while the test thread reads, so both sides
// take the mutex.
struct Recorder {
    std::mutex mutex;
    std::vector<HookEvent> events;
    HookSink sink() {
        return [this](const HookEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    // Returns a snapshot, so the caller can count and index events without holding the lock while
    // more arrive.
    std::vector<HookEvent> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Covers one whole run of a hook: start, a refused second start, six events in order, then stop.
TEST(X11KeyboardHook, RawKeysFromTheWholeSessionWithTheirMarks) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto hook = make_x11_keyboard_hook(foundation::start_thread, server.display());
    auto out = make_xtest_key_output(server.display());
    Recorder recorder;
    EXPECT_FALSE(hook->is_running());
    ASSERT_TRUE(hook->start(recorder.sink()));
    EXPECT_TRUE(hook->is_running());
    EXPECT_FALSE(hook->start(recorder.sink())) << "one start per hook";

    const auto before = std::chrono::steady_clock::now();
    // Both modifiers are up again before C goes down, so C is typed plain and its press must carry
    // the character 'c'.
    ASSERT_TRUE(out->send({{VK_LCONTROL, true}, {VK_LMENU, true}, {VK_LMENU, false}, {VK_LCONTROL, false},
                           {VK_C, true}, {VK_C, false}}));
    // Waiting for at least six and then requiring exactly six also catches a duplicate that has
    // arrived by then.
    ASSERT_TRUE(eventually([&] { return recorder.copy().size() >= 6; }));
    auto events = recorder.copy();
    ASSERT_EQ(events.size(), 6u);
    const std::uint32_t vks[] = {VK_LCONTROL, VK_LMENU, VK_LMENU, VK_LCONTROL, VK_C, VK_C};
    const bool presses[] = {true, true, false, false, true, false};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].vk, vks[i]) << i;
        EXPECT_EQ(events[i].press, presses[i]) << i;
        EXPECT_TRUE(events[i].injected) << "XTest keys come from the XTEST device";
        EXPECT_GE(events[i].t, before);
        if (i > 0) {
            EXPECT_GE(events[i].t, events[i - 1].t) << "stamped in arrival order";
        }
    }
    EXPECT_EQ(events[4].ch, U'c');
    // A modifier press yields no character, which is reported as an empty optional.
    EXPECT_EQ(events[0].ch, std::nullopt);

    hook->stop();
    EXPECT_FALSE(hook->is_running());
    hook->stop();  // twice is harmless
}

// A tap typed faster than the hook hands its events on (XTest, or a fast hand on a busy machine):
// the state read while judging a press must not already show the later release, or the press is
// taken for one whose release was missed and the tap is lost. Whatever the read answers, every key
// event the server made before it has reached the sink by then.
TEST(X11KeyboardHook, ItsKeyStateIsNeverAheadOfTheEventsItDelivered) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto hook = make_x11_keyboard_hook(foundation::start_thread, server.display());
    auto out = make_xtest_key_output(server.display());
    Recorder recorder;
    ASSERT_NE(hook->state_in_step(), nullptr);
    EXPECT_EQ(hook->state_in_step()->is_down(VK_LCONTROL), std::nullopt) << "not started";
    ASSERT_TRUE(hook->start(recorder.sink()));
    // The fault this guards against depends on timing, so the tap is repeated to give it many
    // chances to show.
    for (int round = 0; round < 20; ++round) {
        const std::size_t before = recorder.copy().size();
        ASSERT_TRUE(out->send({{VK_LCONTROL, true}, {VK_LMENU, true}}));  // both reached the server
        const auto ctrl = hook->state_in_step()->is_down(VK_LCONTROL);
        // There is no polling here on purpose: the state read itself must have pushed both presses
        // to the sink. With 4 events recorded before the round, at least 6 must be there now.
        EXPECT_GE(recorder.copy().size(), before + 2) << round;
        // Either true or unknown is accepted; only a definite "up" would contradict the press just
        // delivered.
        EXPECT_NE(ctrl, std::optional<bool>(false)) << round;
        ASSERT_TRUE(out->send({{VK_LMENU, false}, {VK_LCONTROL, false}}));
        const auto released = hook->state_in_step()->is_down(VK_LCONTROL);
        EXPECT_GE(recorder.copy().size(), before + 4) << round;
        EXPECT_NE(released, std::optional<bool>(true)) << round;
    }
    // With nothing on the way, the answer is the state itself.
    ASSERT_TRUE(out->send({{VK_LCONTROL, true}}));
    // An unknown answer compares unequal to true, so polling goes on until the hook gives a
    // definite "down".
    ASSERT_TRUE(eventually([&] { return hook->state_in_step()->is_down(VK_LCONTROL) == true; }));
    ASSERT_TRUE(out->send({{VK_LCONTROL, false}}));
    ASSERT_TRUE(eventually([&] { return hook->state_in_step()->is_down(VK_LCONTROL) == false; }));
    hook->stop();
    EXPECT_EQ(hook->state_in_step()->is_down(VK_LCONTROL), std::nullopt) << "stopped";
}

// The server is held by pointer so that it can be ended in the middle of the test. The hook must
// notice the loss by itself, and stop() must still be callable afterwards.
TEST(X11KeyboardHook, EndsRunningWhenTheDisplayGoesAway) {
    auto server = std::make_unique<PrivateXServer>();
    ASSERT_FALSE(server->display().empty());
    auto hook = make_x11_keyboard_hook(foundation::start_thread, server->display());
    Recorder recorder;
    ASSERT_TRUE(hook->start(recorder.sink()));
    server.reset();  // the X server ends: an I/O error on the hook's connection
    EXPECT_TRUE(eventually([&] { return !hook->is_running(); }));
    hook->stop();
}

// Making a hook for a display that cannot be opened succeeds; the failure shows only in start(),
// and stop() is still allowed after it.
TEST(X11KeyboardHook, NoDisplayNoHook) {
    auto hook = make_x11_keyboard_hook(foundation::start_thread, ":999999");
    Recorder recorder;
    EXPECT_FALSE(hook->start(recorder.sink()));
    EXPECT_FALSE(hook->is_running());
    hook->stop();
}

TEST(X11KeyState, SeesKeysHeldThroughXTestAndIsUnknownWithoutADisplay) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto out = make_xtest_key_output(server.display());
    auto state = make_x11_key_state(server.display());
    EXPECT_EQ(state->is_down(VK_LCONTROL), false);
    ASSERT_TRUE(out->send({{VK_LCONTROL, true}}));
    // Read straight after send() with no polling, so the key must have taken effect on the server
    // by the time send() returns.
    EXPECT_EQ(state->is_down(VK_LCONTROL), true);
    EXPECT_EQ(state->is_down(VK_C), false);
    ASSERT_TRUE(out->send({{VK_LCONTROL, false}}));
    EXPECT_EQ(state->is_down(VK_LCONTROL), false);
    EXPECT_EQ(state->is_down(0xFFFF), std::nullopt) << "a key without a keycode cannot be told";

    auto nowhere = make_x11_key_state(":999999");
    EXPECT_EQ(nowhere->is_down(VK_LCONTROL), std::nullopt);
    EXPECT_FALSE(make_xtest_key_output(":999999")->send({{VK_C, true}}));
}

}  // namespace
}  // namespace tarnwick::platform
