#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// A top-level window as the window manager lists it.
struct TopWindow {
    std::uint64_t id = 0;
    std::string title;  // UTF-8, possibly empty
    bool visible = false;
    bool minimised = false;
};

// The top-level windows of the desktop, for finding and raising the program's own window.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The managed top-level windows in the window manager's order; empty without a display or
    // window manager.
    virtual std::vector<TopWindow> top_windows() = 0;
    // The id of the process that owns the window; 0 when unknown or the window is gone.
    virtual std::uint32_t window_pid(std::uint64_t id) = 0;
    // Restores a minimised window, maps a hidden one and asks the window manager to activate it;
    // true when it is the active window afterwards.
    virtual bool bring_to_front(std::uint64_t id) = 0;
};

// X11 on a connection of its own to $DISPLAY (or `display`): `_NET_CLIENT_LIST`, the title as the
// foreground reader takes it, the owner from the X-Resource extension, `_NET_ACTIVE_WINDOW` requests.
std::unique_ptr<WindowSystem> make_x11_window_system(std::optional<std::string> display = std::nullopt);

// Windows a test sets.
class FakeWindowSystem : public WindowSystem {
public:
    std::vector<TopWindow> top_windows() override;
    std::uint32_t window_pid(std::uint64_t id) override;
    bool bring_to_front(std::uint64_t id) override;
    void add(TopWindow window, std::uint32_t pid);
    void clear();
    // Whether bring_to_front succeeds (default true).
    void set_activation_works(bool works);
    std::vector<std::uint64_t> brought_forward() const;
    int listings() const;

private:
    mutable std::mutex mutex_;
    std::vector<TopWindow> windows_;
    std::map<std::uint64_t, std::uint32_t> pids_;
    std::vector<std::uint64_t> brought_;
    bool works_ = true;
    int listings_ = 0;
};

}  // namespace tarnwick::platform
