#include "support/x_input.h"

#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarnwick::testing {
namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }
// A window may vanish between a look and a request; its errors must not end the test process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

XProbe::XProbe(const std::string& display) : name_(display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) throw std::runtime_error("XProbe: no display");
}

XProbe::~XProbe() { XCloseDisplay(dpy(display_)); }

std::uint64_t XProbe::input_focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &w, &revert);
    return w;
}

std::uint64_t XProbe::selection_owner(const std::string& selection) {
    Display* d = dpy(display_);
    return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
}

std::uint64_t XProbe::active_window() {
    Display* d = dpy(display_);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::uint64_t out = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        items == 1 && data != nullptr)
        out = *reinterpret_cast<Window*>(data);
    if (data != nullptr) XFree(data);
    return out;
}

XProbe::Geometry XProbe::geometry(std::uint64_t window) {
    Display* d = dpy(display_);
    XWindowAttributes a{};
    Geometry g;
    if (window == 0) return g;
    auto* old = XSetErrorHandler(ignore_x_error);
    const bool known = XGetWindowAttributes(d, window, &a) != 0;
    Window child = 0;
    if (known) XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    XSync(d, False);
    XSetErrorHandler(old);
    if (!known) return g;
    g.width = a.width;
    g.height = a.height;
    g.viewable = a.map_state == IsViewable;
    return g;
}

void XProbe::move_pointer(int x, int y) {
    XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
    sync();
}
void XProbe::press(int button) {
    XTestFakeButtonEvent(dpy(display_), static_cast<unsigned>(button), True, CurrentTime);
    sync();
}
void XProbe::release(int button) {
    XTestFakeButtonEvent(dpy(display_), static_cast<unsigned>(button), False, CurrentTime);
    sync();
}
void XProbe::click(int button, int x, int y) {
    move_pointer(x, y);
    press(button);
    release(button);
}
void XProbe::drag(int button, int fx, int fy, int tx, int ty) {
    move_pointer(fx, fy);
    press(button);
    int x = fx, y = fy;
    while (x != tx || y != ty) {
        x += (tx > x) - (tx < x);
        y += (ty > y) - (ty < y);
        move_pointer(x, y);
        ::usleep(5000);
    }
    release(button);
}

void XProbe::sync() { XSync(dpy(display_), False); }

bool XProbe::screenshot(const std::string& png_path, std::uint64_t window) {
    std::filesystem::remove(png_path);
    const std::string target = window == 0 ? std::string("root") : std::to_string(window);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/bin/import", "import", "-display", name_.c_str(), "-window", target.c_str(), png_path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(png_path);
}

namespace {
std::string window_title(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 8) {
        out.assign(reinterpret_cast<char*>(data), items);
    } else {
        char* name = nullptr;
        if (XFetchName(d, w, &name) != 0 && name != nullptr) {
            out = name;
            XFree(name);
        }
    }
    if (data != nullptr) XFree(data);
    return out;
}

Window find_titled(Display* d, Window w, const std::string& title) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable && window_title(d, w) == title) return w;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) found = find_titled(d, children[i], title);
    if (children != nullptr) XFree(children);
    return found;
}
}  // namespace

std::uint64_t XProbe::find_window(const std::string& title) {
    Display* d = dpy(display_);
    return find_titled(d, DefaultRootWindow(d), title);
}

std::vector<std::uint64_t> XProbe::top_windows() {
    Display* d = dpy(display_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<std::uint64_t> out;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return out;
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
}

std::vector<std::uint64_t> XProbe::viewable_windows() {
    std::vector<std::uint64_t> out;
    for (auto w : top_windows())
        if (geometry(w).viewable) out.push_back(w);
    return out;
}

namespace {

long window_pid(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        items == 1 && format == 32 && data != nullptr)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr) XFree(data);
    return pid;
}

int mask_shift(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1UL) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::vector<std::uint64_t> XProbe::windows_of_pid(long pid) {
    Display* d = dpy(display_);
    std::vector<std::uint64_t> out;
    // Depth first, children bottom to top: clients sit under the root, or inside a manager's frame.
    std::vector<Window> stack{DefaultRootWindow(d)};
    auto* old = XSetErrorHandler(ignore_x_error);
    while (!stack.empty()) {
        Window w = stack.back();
        stack.pop_back();
        if (w != DefaultRootWindow(d) && window_pid(d, w) == pid && geometry(w).viewable) out.push_back(w);
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) continue;
        for (unsigned i = count; i > 0; --i) stack.push_back(children[i - 1]);
        if (children != nullptr) XFree(children);
    }
    XSync(d, False);
    XSetErrorHandler(old);
    return out;
}

std::vector<std::uint32_t> XProbe::pixels(std::uint64_t window) {
    Display* d = dpy(display_);
    const Geometry g = geometry(window);
    const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
    std::vector<std::uint32_t> out;
    // XGetImage of a window asks for a viewable window wholly on the screen.
    if (!g.viewable || g.width <= 0 || g.height <= 0 || g.x < 0 || g.y < 0 || g.x + g.width > screen_w ||
        g.y + g.height > screen_h)
        return out;
    auto* old = XSetErrorHandler(ignore_x_error);
    XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height),
                              AllPlanes, ZPixmap);
    XSync(d, False);
    XSetErrorHandler(old);
    if (image == nullptr) return out;
    const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
    out.reserve(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height));
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const auto r = static_cast<std::uint32_t>((p & image->red_mask) >> rs);
            const auto gr = static_cast<std::uint32_t>((p & image->green_mask) >> gs);
            const auto b = static_cast<std::uint32_t>((p & image->blue_mask) >> bs);
            out.push_back((r << 16) | (gr << 8) | b);
        }
    XDestroyImage(image);
    return out;
}

void XProbe::set_root_cardinals(const std::string& property, const std::vector<long>& values) {
    Display* d = dpy(display_);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, property.c_str(), False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    sync();
}

void XProbe::send_delete(std::uint64_t window) {
    Display* d = dpy(display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    sync();
}

void XProbe::activate(std::uint64_t window) {
    request_activation(display_, window);
    sync();
}

void XProbe::key(const std::string& keysym) {
    Display* d = dpy(display_);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    sync();
}

void XProbe::chord(const std::vector<std::string>& keysyms) {
    Display* d = dpy(display_);
    std::vector<KeyCode> codes;
    for (const auto& k : keysyms) codes.push_back(XKeysymToKeycode(d, XStringToKeysym(k.c_str())));
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    sync();
}

void XProbe::type(const std::string& text) {
    for (char c : text) {
        if (c == ' ') {
            key("space");
        } else if (c == '?') {
            Display* d = dpy(display_);
            const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
            XTestFakeKeyEvent(d, shift, True, CurrentTime);
            key("slash");
            XTestFakeKeyEvent(d, shift, False, CurrentTime);
            sync();
        } else if (c == '.') {
            key("period");
        } else {
            key(std::string(1, c));
        }
    }
}

namespace {

std::vector<unsigned long> cardinals(Display* d, Window w, const char* property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 4096, False, type, &actual, &format, &items,
                           &after, &data) == Success &&
        format == 32 && data != nullptr) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + items);
    }
    if (data != nullptr) XFree(data);
    return out;
}

std::string text_property(Display* d, Window w, const char* property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 4096, False, type, &actual, &format, &items,
                           &after, &data) == Success &&
        format == 8 && data != nullptr)
        out.assign(reinterpret_cast<char*>(data), items);
    if (data != nullptr) XFree(data);
    return out;
}

}  // namespace

std::vector<std::uint64_t> XProbe::client_windows() {
    Display* d = dpy(display_);
    auto ids = cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
    return {ids.begin(), ids.end()};
}

std::string XProbe::title(std::uint64_t window) {
    Display* d = dpy(display_);
    std::string t = text_property(d, window, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    return t.empty() ? text_property(d, window, "WM_NAME", XA_STRING) : t;
}

std::uint32_t XProbe::pid(std::uint64_t window) {
    auto v = cardinals(dpy(display_), window, "_NET_WM_PID", XA_CARDINAL);
    return v.empty() ? 0 : static_cast<std::uint32_t>(v[0]);
}

std::vector<std::uint64_t> XProbe::clients_titled(const std::string& wanted) {
    std::vector<std::uint64_t> out;
    for (auto w : client_windows())
        if (title(w) == wanted) out.push_back(w);
    return out;
}

std::uint64_t XProbe::top_level_of(std::uint64_t window) {
    Display* d = dpy(display_);
    Window w = window;
    for (int i = 0; i < 32 && w != 0; ++i) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return 0;
        if (children != nullptr) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return 0;
}

MapWatch::MapWatch(const std::string& display, bool any) : any_(any) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) throw std::runtime_error("MapWatch: no display");
    Display* d = dpy(display_);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
}

MapWatch::~MapWatch() { XCloseDisplay(dpy(display_)); }

std::optional<MapWatch::Mapped> MapWatch::next(std::chrono::milliseconds timeout) {
    Display* d = dpy(display_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && (any_ || e.xmap.override_redirect))
                return Mapped{e.xmap.window, std::chrono::steady_clock::now()};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
}

void MapWatch::drain() {
    Display* d = dpy(display_);
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
    }
}

}  // namespace tarnwick::testing
