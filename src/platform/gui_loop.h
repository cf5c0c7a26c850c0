#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The main thread's event loop of the capture process: timers, a pump woken from other threads and
// a run that ends when quit. The GTK windows of the process (cards, pills, the close box) live on
// the same loop.
namespace tarnwick::platform {

// Makes the loop's pump run soon. Safe from any thread and from a signal handler.
class GuiWaker {
public:
    virtual ~GuiWaker() = default;
    virtual void wake() noexcept = 0;
    // A descriptor a signal handler may write to instead (8 bytes, an eventfd); -1 when none.
    virtual int signal_fd() const noexcept = 0;
};

// One pass of a pump: how long until the next pass unless woken first; none ends the pump.
using PumpPass = std::function<std::optional<std::chrono::milliseconds>()>;

class GuiLoop {
public:
    virtual ~GuiLoop() = default;
    // Calls `tick` every `period` while it returns true (the first call one period from now).
    virtual void every(std::chrono::milliseconds period, std::function<bool()> tick) = 0;
    // Runs `pass` `first` from now, then each time the wait it returned has passed, and at once
    // after a wake of waker(); wakes that come together give one pass. One pump a loop.
    virtual void pump(std::chrono::milliseconds first, PumpPass pass) = 0;
    // The pump's waker; it outlives the loop where others hold it.
    virtual std::shared_ptr<GuiWaker> waker() = 0;
    // Runs until quit(); a quit before run() makes run() return at once.
    virtual void run() = 0;
    virtual void quit() = 0;
};

// The GLib main loop of the default context (g_timeout_add; the waker is an eventfd in its poll
// set): works with and without a display.
std::unique_ptr<GuiLoop> make_glib_gui_loop();

// A waker that counts its wakes.
class CountingWaker : public GuiWaker {
public:
    void wake() noexcept override { wakes.fetch_add(1); }
    int signal_fd() const noexcept override { return -1; }  // wakes are counted, never written
    std::atomic<int> wakes{0};
};

// Timers a test fires by hand.
class FakeGuiLoop : public GuiLoop {
public:
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override {
        timers.push_back({period, std::move(tick)});
    }
    void pump(std::chrono::milliseconds first, PumpPass pass) override {
        next_pass = first;
        pump_pass = std::move(pass);
    }
    std::shared_ptr<GuiWaker> waker() override { return counting; }
    void run() override { ran = true; }
    void quit() override { quitted = true; }
    // Fires every live timer once; false when none is left.
    bool fire() {
        bool any = false;
        for (auto& t : timers) {
            if (!t.tick) continue;
            any = true;
            if (!t.tick()) t.tick = nullptr;
        }
        return any;
    }
    // Runs the pump once; false when it has ended.
    bool pass() {
        if (!pump_pass) return false;
        next_pass = pump_pass();
        if (!next_pass) pump_pass = nullptr;
        return next_pass.has_value();
    }
    struct Timer {
        std::chrono::milliseconds period;
        std::function<bool()> tick;
    };
    std::vector<Timer> timers;
    PumpPass pump_pass;
    std::optional<std::chrono::milliseconds> next_pass;
    std::shared_ptr<CountingWaker> counting = std::make_shared<CountingWaker>();
    bool ran = false, quitted = false;
};

}  // namespace tarnwick::platform
