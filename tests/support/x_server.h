#pragma once
#include <cstdint>
#include <string>

namespace tarnwick::testing {

// An Xvfb server of the test's own, on a display number the server picks, so that window-manager
// and focus state never meet another test's. Stopped (SIGTERM, then SIGKILL) at scope end.
class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& screen = "800x600x24");  // width x height x depth
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& display() const { return display_; }  // ":N"; empty when it did not start
    // Runs openbox on the display; true once it manages the screen.
    bool start_window_manager();

private:
    long server_pid_ = -1, wm_pid_ = -1;
    std::string display_;
};

// Asks the window manager on `display` (an Xlib Display*) to activate `window`, as a pager does:
// the manager honours it without checking the user's last input time. Flushed, not synced.
void request_activation(void* display, std::uint64_t window);

// A top-level window made through Xlib on its own connection.
class TestWindow {
public:
    explicit TestWindow(const std::string& display);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    std::uint64_t id() const { return window_; }
    void set_utf8_title(const std::string& title);    // _NET_WM_NAME
    void set_latin1_name(const std::string& latin1);  // WM_NAME as STRING
    void map();
    // Asks the window manager to activate the window, as a pager does.
    void request_activation();
    void destroy();
    // Writes _NET_ACTIVE_WINDOW on the root as a window manager would (0 for none).
    void claim_active(std::uint64_t window);
    void sync();

private:
    void* display_ = nullptr;
    std::uint64_t window_ = 0;
};

}  // namespace tarnwick::testing
