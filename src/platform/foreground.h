#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// The window in front: its id and its title as read at that moment (UTF-8, possibly empty).
struct WindowRef {
    std::uint64_t id = 0;
    std::string title;
    bool operator==(const WindowRef&) const = default;
};

// What the program needs to know about the window being read. Every call may come from any thread.
class Foreground {
public:
    virtual ~Foreground() = default;
    // The foreground window and its title; none when there is none or it cannot be told.
    virtual std::optional<WindowRef> active_window() = 0;
    // The id of the process that owns the window; 0 when unknown or the window is gone.
    virtual std::uint32_t window_pid(std::uint64_t id) = 0;
    // The window's class names (WM_CLASS: instance, then class), as the window gives them; empty
    // when it has none or is gone.
    virtual std::vector<std::string> window_class(std::uint64_t id) = 0;
    // The X client that made a window (or any other resource): the same for every resource of one
    // client, even one already gone; 0 when it cannot be told.
    virtual std::uint64_t window_client(std::uint64_t id) = 0;
    // The process of the X client that made a live window, as the X server knows it (never what the
    // window claims of itself); 0 when it cannot be told (the window is gone, the client is remote,
    // or the server cannot say). A program may make windows from more than one connection.
    virtual std::uint32_t client_pid(std::uint64_t id) = 0;
    // The window that owns the PRIMARY selection (what the user selected last, anywhere); none
    // when nobody owns it or that cannot be told.
    virtual std::optional<std::uint64_t> primary_owner() = 0;
};

// X11 through EWMH on its own connection to $DISPLAY (src/platform/linux/foreground_x11.cpp): the
// active window from `_NET_ACTIVE_WINDOW`, its title from `_NET_WM_NAME` else `WM_NAME`, the owner
// from the X-Resource extension else `_NET_WM_PID`, the client from the id's client bits (the
// server's resource base), the client's process from the X-Resource extension alone. Without a display, a window manager or a live
// window every answer is "unknown", never a failure; a lost connection is opened again on next use.
std::unique_ptr<Foreground> make_x11_foreground();
// The same on a named display (":1") in place of $DISPLAY.
std::unique_ptr<Foreground> make_x11_foreground(std::string display);

// Answers that a test sets.
class FakeForeground : public Foreground {
public:
    std::optional<WindowRef> active_window() override;
    std::uint32_t window_pid(std::uint64_t id) override;
    std::vector<std::string> window_class(std::uint64_t id) override;
    // A window's client is itself unless set.
    std::uint64_t window_client(std::uint64_t id) override;
    // 0 unless set.
    std::uint32_t client_pid(std::uint64_t id) override;
    std::optional<std::uint64_t> primary_owner() override;

    void set_active(std::optional<WindowRef> window);
    void set_pid(std::uint64_t id, std::uint32_t pid);
    void set_class(std::uint64_t id, std::vector<std::string> names);
    void set_client(std::uint64_t id, std::uint64_t client);
    void set_client_pid(std::uint64_t id, std::uint32_t pid);
    void set_primary_owner(std::optional<std::uint64_t> window);
    // Called on every active_window() after the answer is taken; a test may change the answer in it.
    void on_active_read(std::function<void(FakeForeground&)> hook);
    int active_reads() const;

private:
    mutable std::mutex mutex_;
    std::optional<WindowRef> active_;
    std::map<std::uint64_t, std::uint32_t> pids_;
    std::map<std::uint64_t, std::vector<std::string>> classes_;
    std::map<std::uint64_t, std::uint64_t> clients_;
    std::map<std::uint64_t, std::uint32_t> client_pids_;
    std::optional<std::uint64_t> primary_owner_;
    std::function<void(FakeForeground&)> hook_;
    int reads_ = 0;
};

}  // namespace tarnwick::platform
