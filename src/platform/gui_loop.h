#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// The main thread's event loop of the capture process: timers and a run that ends when quit. The
// GTK windows of the process (cards, pills, the close box) live on the same loop.
namespace tarnwick::platform {

class GuiLoop {
public:
    virtual ~GuiLoop() = default;
    // Calls `tick` every `period` while it returns true (the first call one period from now).
    virtual void every(std::chrono::milliseconds period, std::function<bool()> tick) = 0;
    // Runs until quit(); a quit before run() makes run() return at once.
    virtual void run() = 0;
    virtual void quit() = 0;
};

// The GLib main loop of the default context (g_timeout_add): works with and without a display.
std::unique_ptr<GuiLoop> make_glib_gui_loop();

// Timers a test fires by hand.
class FakeGuiLoop : public GuiLoop {
public:
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override {
        timers.push_back({period, std::move(tick)});
    }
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
    struct Timer {
        std::chrono::milliseconds period;
        std::function<bool()> tick;
    };
    std::vector<Timer> timers;
    bool ran = false, quitted = false;
};

}  // namespace tarnwick::platform
