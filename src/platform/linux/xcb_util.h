#pragma once
// Small pieces shared by the XCB clients of the platform layer (keyboard, clipboard). XCB rather
// than Xlib: a broken connection is a state to test, never the process-wide Xlib I/O error handler
// (which the GUI toolkit owns and which ends the process).
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::platform::xcb {

// Owns one reply (or event) that XCB allocated.
template <typename T>
struct Reply {
    T* p = nullptr;
    Reply() = default;
    explicit Reply(T* reply) : p(reply) {}
    Reply(Reply&& o) noexcept : p(o.p) { o.p = nullptr; }
    Reply& operator=(Reply&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { std::free(p); }
    T* operator->() const { return p; }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// One connection and the root window of its screen.
struct Connection {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_screen_t* screen = nullptr;

    Connection() = default;
    Connection(Connection&& o) noexcept { *this = std::move(o); }
    Connection& operator=(Connection&& o) noexcept {
        std::swap(conn, o.conn);
        std::swap(root, o.root);
        std::swap(screen, o.screen);
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (conn != nullptr) xcb_disconnect(conn);
    }
    bool ok() const { return conn != nullptr && xcb_connection_has_error(conn) == 0; }
};

// Connects to `display`, or $DISPLAY; none when there is no display to reach.
inline std::optional<Connection> connect(const std::optional<std::string>& display) {
    const char* name = display ? display->c_str() : std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::nullopt;
    int screen_number = 0;
    Connection c;
    c.conn = xcb_connect(name, &screen_number);
    if (xcb_connection_has_error(c.conn) != 0) return std::nullopt;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.conn));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return std::nullopt;
    c.screen = screens.data;
    c.root = screens.data->root;
    return c;
}

// STRING properties (and the legacy window name) are Latin-1.
inline std::string latin1_to_utf8(const char* data, std::size_t size) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline xcb_atom_t intern(xcb_connection_t* conn, const std::string& name) {
    Reply reply(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// True when the checked request succeeded.
inline bool succeeded(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(conn, cookie);
    if (error == nullptr) return true;
    std::free(error);
    return false;
}

}  // namespace tarnwick::platform::xcb
