#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_starter.h"

namespace tarnwick::platform {

// The global keyboard: every key event of the session as it happens (the hook), synthetic key
// output, and the real state of a key. Keys are named by virtual-key numbers (65-90 letters,
// 48-57 digits, 160-165 the left/right Shift, Ctrl and Alt, ...), whatever the keyboard layout.

// One key event as the hook receives it.
struct HookEvent {
    std::optional<std::uint32_t> vk;  // none for a key without a virtual-key number
    std::optional<char32_t> ch;       // the key's character on the base level, when it has one
    bool press = true;
    bool injected = false;  // sent by a program (XTest), not typed
    MonoTime t{};           // the monotonic clock on arrival at the hook's thread
};

// Runs on the hook's own thread for every event (and on the thread of a state_in_step() read that
// found events not yet delivered); must return at once and never throw.
using HookSink = std::function<void(const HookEvent&)>;

class KeyState;

class KeyboardHook {
public:
    virtual ~KeyboardHook() = default;
    // Starts listening on the hook's own thread; false when it cannot (no display, no XInput 2.1).
    // At most once per object.
    virtual bool start(HookSink sink) = 0;
    // Stops listening and waits for the thread's end; safe when never started or already stopped.
    virtual void stop() = 0;
    // False before start, after stop, after the display connection broke, or when the thread ended.
    virtual bool is_running() const = 0;
    // The real key state in step with the events this hook delivered: undecided (none) when the
    // system had already seen key events that the sink had not yet been handed, since the state is
    // then newer than the events being judged. None: the hook has no such state.
    virtual KeyState* state_in_step() = 0;
};

// XInput2 raw key events on the root window, read on a thread of its own ("key-hook", started with
// `start`) with its own connection to $DISPLAY (or `display`). `injected` means the event came from
// an XTEST device.
std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(ThreadStarter start,
                                                     std::optional<std::string> display = std::nullopt,
                                                     Clock& clock = system_clock());

struct KeyStroke {
    std::uint32_t vk = 0;
    bool press = true;
    bool operator==(const KeyStroke&) const = default;
};

// Synthetic key output; any thread.
class KeyOutput {
public:
    virtual ~KeyOutput() = default;
    // Sends the strokes in order and flushes them to the display; false when any could not be sent.
    virtual bool send(const std::vector<KeyStroke>& strokes) = 0;
};

// The real state of a key now: true (down), false (up), none (cannot be told). Any thread.
class KeyState {
public:
    virtual ~KeyState() = default;
    virtual std::optional<bool> is_down(std::uint32_t vk) = 0;
};

// XTest on its own connection to $DISPLAY (or `display`).
std::unique_ptr<KeyOutput> make_xtest_key_output(std::optional<std::string> display = std::nullopt);
// QueryKeymap on its own connection to $DISPLAY (or `display`).
std::unique_ptr<KeyState> make_x11_key_state(std::optional<std::string> display = std::nullopt);

// A hook that a test drives: emit() calls the sink on the caller's thread as the hook thread would.
class FakeKeyboardHook : public KeyboardHook {
public:
    bool start(HookSink sink) override;
    void stop() override;
    bool is_running() const override;
    // A fake hook has no key state of its own: judged keys stay undecided.
    KeyState* state_in_step() override { return nullptr; }

    void emit(const HookEvent& event);
    void set_running(bool running);  // as after a lost connection

private:
    mutable std::mutex mutex_;
    HookSink sink_;
    bool running_ = false;
};

// Key output and key state that a test sets and reads; a key never set is undecided.
class FakeKeys : public KeyOutput, public KeyState {
public:
    bool send(const std::vector<KeyStroke>& strokes) override;
    std::optional<bool> is_down(std::uint32_t vk) override;

    void set_down(std::uint32_t vk, std::optional<bool> down);
    // Called after every send with the strokes; a test plays the foreground application in it.
    void on_send(std::function<void(const std::vector<KeyStroke>&)> hook);
    // Called on every is_down() before the answer is taken.
    void on_query(std::function<void(std::uint32_t vk)> hook);
    std::vector<KeyStroke> sent() const;
    int queries() const;

private:
    mutable std::mutex mutex_;
    std::vector<KeyStroke> sent_;
    std::vector<std::pair<std::uint32_t, std::optional<bool>>> state_;
    std::function<void(const std::vector<KeyStroke>&)> on_send_;
    std::function<void(std::uint32_t)> on_query_;
    int queries_ = 0;
};

}  // namespace tarnwick::platform
