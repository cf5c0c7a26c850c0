#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// A test's own X connection for looking at focus and windows and for sending pointer input (XTest).
class XProbe {
public:
    explicit XProbe(const std::string& display);
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    std::uint64_t input_focus();    // XGetInputFocus
    std::uint64_t active_window();  // _NET_ACTIVE_WINDOW, 0 for none
    std::uint64_t selection_owner(const std::string& selection);  // XGetSelectionOwner, 0 for none
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool viewable = false;
    };
    Geometry geometry(std::uint64_t window);  // in root coordinates
    void move_pointer(int x, int y);
    void press(int button);
    void release(int button);
    void click(int button, int x, int y);
    // Press at `from`, move in single-pixel steps to `to`, release.
    void drag(int button, int fx, int fy, int tx, int ty);
    void sync();
    // `import -window root` (or the given window) into a PNG; true when the file was written.
    bool screenshot(const std::string& png_path, std::uint64_t window = 0);
    // The viewable windows, at any depth, whose _NET_WM_PID is `pid`, bottom to top.
    std::vector<std::uint64_t> windows_of_pid(long pid);
    // What the server holds of the window's pixels (XGetImage), as 0xRRGGBB row by row; empty when
    // the window is not viewable or not wholly on the screen.
    std::vector<std::uint32_t> pixels(std::uint64_t window);
    // The first viewable window whose _NET_WM_NAME (else WM_NAME) is `title`; 0 when there is none.
    std::uint64_t find_window(const std::string& title);
    // The root's children that are viewable, bottom to top.
    std::vector<std::uint64_t> viewable_windows();
    // The root's children, mapped or not, bottom to top.
    std::vector<std::uint64_t> top_windows();
    // Sets a CARDINAL/32 property on the root window (as a window manager would).
    void set_root_cardinals(const std::string& property, const std::vector<long>& values);
    // Asks a window to close as a window manager does (WM_DELETE_WINDOW).
    void send_delete(std::uint64_t window);
    // Asks the window manager to activate a managed window (_NET_ACTIVE_WINDOW), as a task bar does.
    void activate(std::uint64_t window);
    // Presses and releases a key by its keysym name ("Down", "Return").
    void key(const std::string& keysym);
    // Presses the keys in order and releases them in reverse ({"Shift_L", "space"}).
    void chord(const std::vector<std::string>& keysyms);
    // Types ASCII text key by key (letters, digits, space and the punctuation of one key press).
    void type(const std::string& text);

    // The windows the window manager manages (_NET_CLIENT_LIST), oldest first.
    std::vector<std::uint64_t> client_windows();
    std::string title(std::uint64_t window);  // _NET_WM_NAME, else WM_NAME; empty when none
    std::uint32_t pid(std::uint64_t window);  // _NET_WM_PID, 0 when unknown
    // The managed windows titled `title`.
    std::vector<std::uint64_t> clients_titled(const std::string& title);
    // The child of the root that holds `window` (its window manager's frame); 0 when unknown.
    std::uint64_t top_level_of(std::uint64_t window);

private:
    void* display_ = nullptr;
    std::string name_;
};

// Watches the root for mapped override-redirect windows (cards and pills), or with `any` for every
// window mapped on the root (window manager frames too), on a connection of its own, and tells
// when the server reported each one.
class MapWatch {
public:
    explicit MapWatch(const std::string& display, bool any = false);
    ~MapWatch();
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    struct Mapped {
        std::uint64_t window = 0;
        std::chrono::steady_clock::time_point seen;  // when the event was read
    };
    // The next override-redirect window mapped on the root; none by `timeout`.
    std::optional<Mapped> next(std::chrono::milliseconds timeout);
    void drain();  // forgets the events read so far

private:
    void* display_ = nullptr;
    bool any_ = false;
};

}  // namespace tarnwick::testing
