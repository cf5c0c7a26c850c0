#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/foreground.h"
#include "platform/linux/xcb_util.h"
#include "platform/window_system.h"

namespace tarnwick::platform {
namespace {

// XCB rather than Xlib: errors come back with the request instead of going to the process-wide
// Xlib error handler (which the GUI toolkit owns, and whose default ends the process on a vanished
// window), and a broken connection is a state to test, never an exit.

using xcb::Reply;

// The longest title read, in bytes: far beyond what any derived form keeps (300 characters).
constexpr std::uint32_t TITLE_LIMIT_LONGS = 16 * 1024;
// WM_CLASS is two short names: 1 KiB is ample.
constexpr std::uint32_t CLASS_LIMIT_LONGS = 256;

using xcb::latin1_to_utf8;

class X11Foreground : public Foreground {
public:
    explicit X11Foreground(std::optional<std::string> display) : display_(std::move(display)) {}
    ~X11Foreground() override {
        if (conn_ != nullptr) xcb_disconnect(conn_);
    }

    std::optional<WindowRef> active_window() override {
        std::lock_guard lock(mutex_);
        if (!connected()) return std::nullopt;
        auto active = property(root_, atoms_.net_active_window, XCB_ATOM_WINDOW, 1);
        if (!active || active->format != 32 || xcb_get_property_value_length(active.p) < 4) return std::nullopt;
        xcb_window_t id = 0;
        std::memcpy(&id, xcb_get_property_value(active.p), sizeof id);
        if (id == XCB_WINDOW_NONE) return std::nullopt;  // briefly 0 while the focus moves
        auto title = window_title(id);
        if (!title) return std::nullopt;  // the window is already gone
        return WindowRef{id, std::move(*title)};
    }

    std::uint32_t window_pid(std::uint64_t id) override {
        if (id == 0 || id > 0xFFFFFFFFu) return 0;
        std::lock_guard lock(mutex_);
        if (!connected()) return 0;
        auto window = static_cast<xcb_window_t>(id);
        bool gone = false;
        if (std::uint32_t pid = server_pid(window, gone); pid != 0 || gone) return pid;
        // A client on another machine, or a server without the extension: what the window says.
        auto pid = property(window, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 1);
        if (!pid || pid->format != 32 || xcb_get_property_value_length(pid.p) < 4) return 0;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_property_value(pid.p), sizeof value);
        return value;
    }

    std::uint32_t client_pid(std::uint64_t id) override {
        if (id == 0 || id > 0xFFFFFFFFu) return 0;
        std::lock_guard lock(mutex_);
        if (!connected()) return 0;
        bool gone = false;
        return server_pid(static_cast<xcb_window_t>(id), gone);
    }

    std::vector<std::string> window_class(std::uint64_t id) override {
        std::vector<std::string> names;
        if (id == 0 || id > 0xFFFFFFFFu) return names;
        std::lock_guard lock(mutex_);
        if (!connected()) return names;
        auto value = property(static_cast<xcb_window_t>(id), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, CLASS_LIMIT_LONGS);
        if (!value || value->format != 8) return names;
        const auto* data = static_cast<const char*>(xcb_get_property_value(value.p));
        const std::string_view all(data, static_cast<std::size_t>(xcb_get_property_value_length(value.p)));
        // Two names, each ended by a NUL (a last one without it is taken as well).
        for (std::size_t start = 0; start < all.size() && names.size() < 2;) {
            std::size_t end = all.find('\0', start);
            if (end == std::string_view::npos) end = all.size();
            names.push_back(latin1_to_utf8(all.data() + start, end - start));
            start = end + 1;
        }
        return names;
    }

    std::uint64_t window_client(std::uint64_t id) override {
        if (id == 0 || id > 0xFFFFFFFFu) return 0;
        std::lock_guard lock(mutex_);
        if (!connected()) return 0;
        // Every id a client makes carries the client's bits outside the server's resource mask.
        const std::uint32_t mask = xcb_get_setup(conn_)->resource_id_mask;
        return static_cast<std::uint32_t>(id) & ~mask;
    }

    std::optional<std::uint64_t> primary_owner() override {
        std::lock_guard lock(mutex_);
        if (!connected()) return std::nullopt;
        Reply owner(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, XCB_ATOM_PRIMARY), nullptr));
        if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
        return owner->owner;
    }

protected:
    struct Atoms {
        xcb_atom_t net_active_window = XCB_ATOM_NONE;
        xcb_atom_t net_wm_name = XCB_ATOM_NONE;
        xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
        xcb_atom_t utf8_string = XCB_ATOM_NONE;
        xcb_atom_t compound_text = XCB_ATOM_NONE;
        xcb_atom_t net_client_list = XCB_ATOM_NONE;
        xcb_atom_t net_wm_state = XCB_ATOM_NONE;
        xcb_atom_t net_wm_state_hidden = XCB_ATOM_NONE;
    };

    // Opens the connection when there is none or the last one broke.
    bool connected() {
        if (conn_ != nullptr && xcb_connection_has_error(conn_) == 0) return true;
        if (conn_ != nullptr) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
        }
        const char* display = display_ ? display_->c_str() : std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return false;
        int screen_number = 0;
        xcb_connection_t* conn = xcb_connect(display, &screen_number);
        if (xcb_connection_has_error(conn) != 0) {
            xcb_disconnect(conn);
            return false;
        }
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) {
            xcb_disconnect(conn);
            return false;
        }
        conn_ = conn;
        root_ = screens.data->root;
        intern_atoms();
        res_usable_ = query_res();
        return xcb_connection_has_error(conn_) == 0;
    }

    void intern_atoms() {
        const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_NAME",   "_NET_WM_PID",
                               "UTF8_STRING",        "COMPOUND_TEXT",  "_NET_CLIENT_LIST",
                               "_NET_WM_STATE",      "_NET_WM_STATE_HIDDEN"};
        xcb_atom_t* slots[] = {&atoms_.net_active_window, &atoms_.net_wm_name,    &atoms_.net_wm_pid,
                               &atoms_.utf8_string,       &atoms_.compound_text,  &atoms_.net_client_list,
                               &atoms_.net_wm_state,      &atoms_.net_wm_state_hidden};
        constexpr int count = sizeof names / sizeof names[0];
        xcb_intern_atom_cookie_t cookies[count];
        for (int i = 0; i < count; ++i)
            cookies[i] = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
        for (int i = 0; i < count; ++i) {
            Reply reply(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
            *slots[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        }
    }

    // The pid the server has for the client that made `window` (X-Resource); 0 when the extension
    // cannot say. `gone` is set when the window does not exist: the server names the client by the
    // id's client bits alone, so a window that is gone would name whichever client holds those bits
    // now, and the existence check, sent after the query, must succeed for the pid to count.
    std::uint32_t server_pid(xcb_window_t window, bool& gone) {
        gone = false;
        if (!res_usable_) return 0;
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        auto ids_cookie = xcb_res_query_client_ids(conn_, 1, &spec);
        auto attributes_cookie = xcb_get_window_attributes(conn_, window);
        Reply ids(xcb_res_query_client_ids_reply(conn_, ids_cookie, nullptr));
        Reply attributes(xcb_get_window_attributes_reply(conn_, attributes_cookie, nullptr));
        if (!attributes) {
            gone = true;
            return 0;
        }
        if (!ids) return 0;
        auto it = xcb_res_query_client_ids_ids_iterator(ids.p);
        for (; it.rem > 0; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
            if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
            if (std::uint32_t pid = *xcb_res_client_id_value_value(it.data); pid != 0) return pid;
        }
        return 0;
    }

    // QueryClientIds needs version 1.2 of the extension.
    bool query_res() {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_res_id);
        if (ext == nullptr || ext->present == 0) return false;
        Reply version(xcb_res_query_version_reply(conn_, xcb_res_query_version(conn_, 1, 2), nullptr));
        return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }

    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                             std::uint32_t longs) {
        if (name == XCB_ATOM_NONE) return {};
        auto cookie = xcb_get_property(conn_, 0, window, name, type, 0, longs);
        Reply reply(xcb_get_property_reply(conn_, cookie, nullptr));
        if (reply && reply->type == XCB_ATOM_NONE) return {};  // the property does not exist
        return reply;
    }

    // The title, empty when the window has none; none when the window is gone.
    std::optional<std::string> window_title(xcb_window_t window) {
        auto net = xcb_get_property(conn_, 0, window, atoms_.net_wm_name, atoms_.utf8_string, 0, TITLE_LIMIT_LONGS);
        auto legacy = xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                       TITLE_LIMIT_LONGS);
        xcb_generic_error_t* error = nullptr;
        Reply net_reply(xcb_get_property_reply(conn_, net, &error));
        std::free(error);
        if (!net_reply) {  // the window is gone (or the connection broke)
            xcb_discard_reply(conn_, legacy.sequence);
            return std::nullopt;
        }
        Reply legacy_reply(xcb_get_property_reply(conn_, legacy, nullptr));
        if (net_reply && net_reply->type == atoms_.utf8_string && net_reply->format == 8) {
            auto* data = static_cast<const char*>(xcb_get_property_value(net_reply.p));
            return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(net_reply.p)));
        }
        if (!legacy_reply || legacy_reply->type == XCB_ATOM_NONE || legacy_reply->format != 8) return std::string();
        auto* data = static_cast<const char*>(xcb_get_property_value(legacy_reply.p));
        auto size = static_cast<std::size_t>(xcb_get_property_value_length(legacy_reply.p));
        if (legacy_reply->type == atoms_.utf8_string) return std::string(data, size);
        // STRING is Latin-1; compound text starts in Latin-1 too, and a title that switches character
        // sets through escape sequences is rare enough that its other sets are read as Latin-1 as well.
        return latin1_to_utf8(data, size);
    }

    const std::optional<std::string> display_;
    std::mutex mutex_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    Atoms atoms_;
    bool res_usable_ = false;
};

// The window system on the foreground reader's connection code: one connection per object, so
// that a thread of its own (the raising of the program's window) never shares one.
class X11WindowSystem : public WindowSystem, private X11Foreground {
public:
    explicit X11WindowSystem(std::optional<std::string> display) : X11Foreground(std::move(display)) {}

    std::vector<TopWindow> top_windows() override {
        std::lock_guard lock(mutex_);
        std::vector<TopWindow> out;
        if (!connected()) return out;
        auto list = property(root_, atoms_.net_client_list, XCB_ATOM_WINDOW, 1u << 16);
        if (!list || list->format != 32) return out;
        auto count = static_cast<std::size_t>(xcb_get_property_value_length(list.p)) / sizeof(xcb_window_t);
        auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.p));
        for (std::size_t i = 0; i < count; ++i) {
            auto title = window_title(ids[i]);
            if (!title) continue;  // gone meanwhile
            TopWindow window{ids[i], std::move(*title), false, minimised(ids[i])};
            Reply attributes(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, ids[i]), nullptr));
            window.visible = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !window.minimised;
            out.push_back(std::move(window));
        }
        return out;
    }

    std::uint32_t window_pid(std::uint64_t id) override { return X11Foreground::window_pid(id); }

    bool bring_to_front(std::uint64_t id) override {
        if (id == 0 || id > 0xFFFFFFFFu) return false;
        auto window = static_cast<xcb_window_t>(id);
        {
            std::lock_guard lock(mutex_);
            if (!connected()) return false;
            Reply attributes(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
            if (!attributes) return false;  // gone
            if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) xcb_map_window(conn_, window);
            // A pager's activation request (source 2): the window manager restores a minimised
            // window and moves the focus, which focus-stealing rules grant to pagers.
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = atoms_.net_active_window;
            message.data.data32[0] = 2;
            message.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(conn_, 0, root_,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
            xcb_flush(conn_);
        }
        // The window manager answers asynchronously: watch the active window for a moment.
        for (int i = 0; i < 40; ++i) {
            if (auto active = active_window(); active && active->id == id) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

private:
    bool minimised(xcb_window_t window) {
        auto state = property(window, atoms_.net_wm_state, XCB_ATOM_ATOM, 64);
        if (!state || state->format != 32) return false;
        auto count = static_cast<std::size_t>(xcb_get_property_value_length(state.p)) / sizeof(xcb_atom_t);
        auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.p));
        for (std::size_t i = 0; i < count; ++i)
            if (atoms[i] == atoms_.net_wm_state_hidden) return true;
        return false;
    }
};

}  // namespace

std::unique_ptr<WindowSystem> make_x11_window_system(std::optional<std::string> display) {
    return std::make_unique<X11WindowSystem>(std::move(display));
}

std::unique_ptr<Foreground> make_x11_foreground() { return std::make_unique<X11Foreground>(std::nullopt); }
std::unique_ptr<Foreground> make_x11_foreground(std::string display) {
    return std::make_unique<X11Foreground>(std::move(display));
}

}  // namespace tarnwick::platform
