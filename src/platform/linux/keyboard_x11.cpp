#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/keyboard.h"
#include "platform/linux/xcb_util.h"

namespace tarnwick::platform {
namespace {

using xcb::Reply;

// The one table between X keysyms and virtual-key numbers. Letters are named by their lower-case
// keysym (the base level of the key); both directions read this table.
struct VkName {
    std::uint32_t keysym;
    std::uint32_t vk;
};
constexpr VkName NAMED_KEYS[] = {
    {0xff08, 8},    // BackSpace
    {0xff09, 9},    // Tab
    {0xff0d, 13},   // Return
    {0xff13, 19},   // Pause
    {0xffe5, 20},   // Caps_Lock
    {0xff1b, 27},   // Escape
    {0x0020, 32},   // space
    {0xff55, 33},   // Prior
    {0xff56, 34},   // Next
    {0xff57, 35},   // End
    {0xff50, 36},   // Home
    {0xff51, 37},   // Left
    {0xff52, 38},   // Up
    {0xff53, 39},   // Right
    {0xff54, 40},   // Down
    {0xff61, 44},   // Print
    {0xff63, 45},   // Insert
    {0xffff, 46},   // Delete
    {0xffeb, 91},   // Super_L
    {0xffec, 92},   // Super_R
    {0xff67, 93},   // Menu
    {0xff7f, 144},  // Num_Lock
    {0xff14, 145},  // Scroll_Lock
    {0xffe1, 160},  // Shift_L
    {0xffe2, 161},  // Shift_R
    {0xffe3, 162},  // Control_L
    {0xffe4, 163},  // Control_R
    {0xffe9, 164},  // Alt_L
    {0xffea, 165},  // Alt_R
    {0xff7e, 165},  // Mode_switch (Alt_R on some layouts)
    {0xfe03, 165},  // ISO_Level3_Shift (AltGr)
    {0x003b, 186},  // semicolon
    {0x003d, 187},  // equal
    {0x002c, 188},  // comma
    {0x002d, 189},  // minus
    {0x002e, 190},  // period
    {0x002f, 191},  // slash
    {0x0060, 192},  // grave
    {0x005b, 219},  // bracketleft
    {0x005c, 220},  // backslash
    {0x005d, 221},  // bracketright
    {0x0027, 222},  // apostrophe
};

std::optional<std::uint32_t> vk_of_keysym(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return keysym - 'a' + 65;
    if (keysym >= 'A' && keysym <= 'Z') return keysym - 'A' + 65;
    if (keysym >= '0' && keysym <= '9') return keysym;
    if (keysym >= 0xffbe && keysym <= 0xffd5) return keysym - 0xffbe + 112;  // F1..F24
    for (const auto& k : NAMED_KEYS)
        if (k.keysym == keysym) return k.vk;
    return std::nullopt;
}

std::optional<std::uint32_t> keysym_of_vk(std::uint32_t vk) {
    if (vk >= 65 && vk <= 90) return vk - 65 + 'a';
    if (vk >= 48 && vk <= 57) return vk;
    if (vk >= 112 && vk <= 135) return vk - 112 + 0xffbe;
    for (const auto& k : NAMED_KEYS)
        if (k.vk == vk) return k.keysym;
    return std::nullopt;
}

// The character of a keysym: Latin-1 keysyms are their code point, Unicode keysyms carry theirs.
std::optional<char32_t> char_of_keysym(std::uint32_t keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<char32_t>(keysym);
    if ((keysym & 0xff000000u) == 0x01000000u) return static_cast<char32_t>(keysym & 0x00ffffffu);
    return std::nullopt;
}

// The base-level keysym of every keycode, read from the server.
class Keymap {
public:
    bool load(xcb_connection_t* conn) {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        min_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply reply(xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, min_, static_cast<std::uint8_t>(count)), nullptr));
        if (!reply) return false;
        const int per = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        keysyms_.assign(256, 0);
        for (int i = 0; i < count && per > 0; ++i) keysyms_[min_ + i] = syms[i * per];
        return true;
    }
    std::uint32_t keysym(std::uint32_t keycode) const { return keycode < keysyms_.size() ? keysyms_[keycode] : 0; }
    // The first keycode whose base level carries the virtual key.
    std::optional<std::uint8_t> keycode_of(std::uint32_t vk) const {
        auto sym = keysym_of_vk(vk);
        if (!sym) return std::nullopt;
        for (std::size_t kc = min_; kc < keysyms_.size(); ++kc)
            if (keysyms_[kc] != 0 && vk_of_keysym(keysyms_[kc]) == vk) return static_cast<std::uint8_t>(kc);
        return std::nullopt;
    }

private:
    std::uint32_t min_ = 8;
    std::vector<std::uint32_t> keysyms_;
};

bool xinput_2_1(xcb_connection_t* conn, std::uint8_t& opcode) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
    if (ext == nullptr || ext->present == 0) return false;
    opcode = ext->major_opcode;
    Reply version(xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr));
    return version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
}

// Raw events are only delivered for an event mask on the root window; the hook never grabs.
class X11KeyboardHook : public KeyboardHook, public KeyState {
public:
    X11KeyboardHook(ThreadStarter start, std::optional<std::string> display, Clock& clock)
        : start_(std::move(start)), display_(std::move(display)), clock_(clock) {}
    ~X11KeyboardHook() override { stop(); }

    bool start(HookSink sink) override {
        std::lock_guard lock(mutex_);
        if (started_) return false;
        started_ = true;
        auto c = xcb::connect(display_);
        if (!c) return false;
        conn_ = std::move(*c);
        if (!xinput_2_1(conn_.conn, opcode_)) return false;
        if (!keymap_.load(conn_.conn)) return false;
        read_xtest_devices();
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } masks[2];
        masks[0].head = {XCB_INPUT_DEVICE_ALL_MASTER, 1};
        masks[0].mask = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
        masks[1].head = {XCB_INPUT_DEVICE_ALL, 1};
        masks[1].mask = XCB_INPUT_XI_EVENT_MASK_HIERARCHY;
        static_assert(sizeof masks[0] == 8);
        if (!xcb::succeeded(conn_.conn, xcb_input_xi_select_events_checked(
                                            conn_.conn, conn_.root, 2,
                                            reinterpret_cast<const xcb_input_event_mask_t*>(masks))))
            return false;
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        sink_ = std::move(sink);
        running_ = true;
        thread_ = start_("key-hook", [this] { loop(); });
        return true;
    }

    void stop() override {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            if (wake_[1] >= 0) {
                char byte = 1;
                [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
            }
            thread = std::move(thread_);
        }
        if (thread.joinable()) thread.join();
        std::lock_guard lock(mutex_);
        running_ = false;
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    bool is_running() const override { return running_.load() && !conn_broken_.load(); }

    KeyState* state_in_step() override { return this; }

    // The keymap read on the hook's own connection: the server sends every raw event it made before
    // the reply ahead of it, so once the reply is here those events are queued on this connection.
    // They are handed to the sink at once (the hook thread waits meanwhile), and any key event
    // among them makes the answer undecided.
    std::optional<bool> is_down(std::uint32_t vk) override {
        if (!is_running()) return std::nullopt;
        std::lock_guard lock(deliver_mutex_);
        auto keycode = keymap_.keycode_of(vk);
        if (!keycode) return std::nullopt;
        Reply reply(xcb_query_keymap_reply(conn_.conn, xcb_query_keymap(conn_.conn), nullptr));
        bool newer = false;
        while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(conn_.conn)) {
            Reply<xcb_generic_event_t> event(raw);
            newer = handle(event.get()) || newer;
        }
        // Nothing is left queued: the hook thread's poll wakes for whatever comes next.
        if (!reply || newer) return std::nullopt;
        return (reply->keys[*keycode / 8] & (1u << (*keycode % 8))) != 0;
    }

private:
    void loop() {
        struct Done {
            std::atomic<bool>& running;
            ~Done() { running = false; }
        } done{running_};
        const int xfd = xcb_get_file_descriptor(conn_.conn);
        for (;;) {
            {
                std::lock_guard lock(deliver_mutex_);
                while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_.conn)) {
                    Reply<xcb_generic_event_t> event(raw);
                    handle(event.get());
                }
            }
            if (xcb_connection_has_error(conn_.conn) != 0) {
                conn_broken_ = true;
                return;
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
                conn_broken_ = true;
                return;
            }
        }
    }

    // True for a key event handed to the sink. Under deliver_mutex_.
    bool handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            keymap_.load(conn_.conn);
            return false;
        }
        if (type != XCB_GE_GENERIC) return false;
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension != opcode_) return false;
        if (ge->event_type == XCB_INPUT_HIERARCHY) {
            read_xtest_devices();
            return false;
        }
        if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return false;
        auto* key = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
        HookEvent out;
        out.t = clock_.monotonic();
        const std::uint32_t keysym = keymap_.keysym(key->detail);
        out.vk = vk_of_keysym(keysym);
        out.ch = char_of_keysym(keysym);
        out.press = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
        out.injected = is_xtest(key->sourceid);
        sink_(out);
        return true;
    }

    // The XTEST slave devices (one per master) send every synthetic event.
    void read_xtest_devices() {
        xtest_devices_.clear();
        Reply reply(xcb_input_xi_query_device_reply(
            conn_.conn, xcb_input_xi_query_device(conn_.conn, XCB_INPUT_DEVICE_ALL), nullptr));
        if (!reply) return;
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
             xcb_input_xi_device_info_next(&it)) {
            std::string name(xcb_input_xi_device_info_name(it.data),
                             static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
            if (name.find("XTEST") != std::string::npos) xtest_devices_.push_back(it.data->deviceid);
        }
    }

    bool is_xtest(std::uint16_t device) const {
        for (auto d : xtest_devices_)
            if (d == device) return true;
        return false;
    }

    const ThreadStarter start_;
    const std::optional<std::string> display_;
    Clock& clock_;
    std::mutex mutex_;
    // Held while events are taken from the connection and handed to the sink, by the hook thread
    // and by a key-state read.
    std::mutex deliver_mutex_;
    bool started_ = false;
    xcb::Connection conn_;
    std::uint8_t opcode_ = 0;
    Keymap keymap_;
    std::vector<std::uint16_t> xtest_devices_;
    HookSink sink_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> running_{false};
    std::atomic<bool> conn_broken_{false};
    std::thread thread_;
};

// XTest output and the key state share the keymap logic; each object has its own connection,
// opened again when it broke.
class X11Keys : public KeyOutput, public KeyState {
public:
    explicit X11Keys(std::optional<std::string> display) : display_(std::move(display)) {}

    bool send(const std::vector<KeyStroke>& strokes) override {
        std::lock_guard lock(mutex_);
        if (!connected(true)) return false;
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto& s : strokes) {
            auto keycode = keymap_.keycode_of(s.vk);
            if (!keycode) return false;
            cookies.push_back(xcb_test_fake_input_checked(conn_->conn,
                                                          s.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode,
                                                          XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
        }
        bool ok = true;
        for (auto c : cookies) ok = xcb::succeeded(conn_->conn, c) && ok;  // waits: the keys reached the server
        return ok && conn_->ok();
    }

    std::optional<bool> is_down(std::uint32_t vk) override {
        std::lock_guard lock(mutex_);
        if (!connected(false)) return std::nullopt;
        auto keycode = keymap_.keycode_of(vk);
        if (!keycode) return std::nullopt;
        Reply reply(xcb_query_keymap_reply(conn_->conn, xcb_query_keymap(conn_->conn), nullptr));
        if (!reply) return std::nullopt;
        return (reply->keys[*keycode / 8] & (1u << (*keycode % 8))) != 0;
    }

private:
    bool connected(bool need_xtest) {
        if (!conn_ || !conn_->ok()) {
            conn_ = xcb::connect(display_);
            if (!conn_ || !keymap_.load(conn_->conn)) {
                conn_.reset();
                return false;
            }
            const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_->conn, &xcb_test_id);
            has_xtest_ = ext != nullptr && ext->present != 0;
        }
        return !need_xtest || has_xtest_;
    }

    const std::optional<std::string> display_;
    std::mutex mutex_;
    std::optional<xcb::Connection> conn_;
    Keymap keymap_;
    bool has_xtest_ = false;
};

}  // namespace

std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(ThreadStarter start, std::optional<std::string> display,
                                                     Clock& clock) {
    return std::make_unique<X11KeyboardHook>(std::move(start), std::move(display), clock);
}

std::unique_ptr<KeyOutput> make_xtest_key_output(std::optional<std::string> display) {
    return std::make_unique<X11Keys>(std::move(display));
}

std::unique_ptr<KeyState> make_x11_key_state(std::optional<std::string> display) {
    return std::make_unique<X11Keys>(std::move(display));
}

}  // namespace tarnwick::platform
