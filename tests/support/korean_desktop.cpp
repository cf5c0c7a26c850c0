#include "support/korean_desktop.h"

#include <X11/Xatom.h>
#include <gio/gio.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <unordered_map>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/process_tree.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<KoreanDesktopKind>& korean_desktops() {
    // GTK lists xim for ko by name, so it picks xim there with GTK_IM_MODULE unset, ibus and fcitx5
    // installed or not.
    static const std::vector<KoreanDesktopKind> kinds = {
        {"xim_no_server", "xim", "ko_KR.UTF-8", {}, InputDaemon::none, false, {}},
        {"xim_ibus", "xim", "ko_KR.UTF-8", {{"XMODIFIERS", "@im=ibus"}}, InputDaemon::ibus, false, {"Shift_L", "space"}},
        {"ibus_module", "ibus", "ko_KR.UTF-8", {{"GTK_IM_MODULE", "ibus"}, {"XMODIFIERS", "@im=ibus"}}, InputDaemon::ibus,
         false, {"Shift_L", "space"}},
        {"fcitx5_module", "fcitx", "ko_KR.UTF-8", {{"GTK_IM_MODULE", "fcitx"}, {"XMODIFIERS", "@im=fcitx"}},
         InputDaemon::fcitx5, false, {"Control_L", "space"}},
        {"simple_no_modules", "gtk-im-context-simple", "C.UTF-8", {}, InputDaemon::none, true, {}},
        {"simple_forced", "gtk-im-context-simple", "ko_KR.UTF-8", {{"GTK_IM_MODULE", "gtk-im-context-simple"}},
         InputDaemon::none, false, {}},
    };
    return kinds;
}

namespace {

// fcitx5 with only what a GTK program and an X session need of it, and its Hangul engine after
// the Latin keyboard: it starts in Latin, Ctrl+space switches.
constexpr const char* FCITX5_ADDONS = "dbus,dbusfrontend,xcb,xim,keyboard,hangul";
constexpr const char* FCITX5_PROFILE = R"([Groups/0]
Name=Default
Default Layout=us
DefaultIM=hangul

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=hangul
Layout=

[GroupOrder]
0=Default
)";

// The names of the XIM servers that run on `display` (XIM_SERVERS on the root: "@server=<name>").
std::vector<std::string> xim_servers(const std::string& display) {
    std::vector<std::string> out;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "XIM_SERVERS", False), 0, 1024, False, XA_ATOM,
                           &type, &format, &items, &after, &data) == Success &&
        format == 32 && data != nullptr) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < items; ++i)
            if (char* name = XGetAtomName(d, atoms[i])) {
                out.emplace_back(name);
                XFree(name);
            }
    }
    if (data != nullptr) XFree(data);
    XCloseDisplay(d);
    return out;
}

// The pid of the process that owns `name` on the session bus, 0 when none does.
long session_name_owner(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<long>(pid);
}

// The process group of `pid` from /proc (-1 when it is gone).
long process_group(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    long ppid = 0, pgrp = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return -1;
    return pgrp;
}

// The live processes of process group `group`.
std::vector<long> group_members(long group) {
    std::vector<long> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const long pid = std::stol(name);
        if (process_group(pid) == group && process_runs(pid)) out.push_back(pid);
    }
    return out;
}

// The first code point of each character of a UTF-8 text (what AT-SPI counts as characters).
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80 && !out.empty())
            out.back() += static_cast<char>(c);
        else
            out.emplace_back(1, static_cast<char>(c));
    }
    return out;
}

}  // namespace

KoreanDesktop::KoreanDesktop(const KoreanDesktopKind& kind) : kind_(kind) {
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "data");
    if (kind_.daemon == InputDaemon::fcitx5) write_file(dir_ / "config" / "fcitx5" / "profile", FCITX5_PROFILE);
    if (kind_.no_modules) write_file(dir_ / "immodules.cache", "");
}

KoreanDesktop::~KoreanDesktop() { end_daemon(); }

std::map<std::string, std::string> KoreanDesktop::program_env() const {
    // A variable set to nothing counts as unset for GTK and Xlib alike, whatever the test inherited.
    std::map<std::string, std::string> env{{"LANG", kind_.lang}, {"LC_ALL", ""},     {"LC_CTYPE", ""},
                                           {"GTK_IM_MODULE", ""}, {"XMODIFIERS", ""}, {"QT_IM_MODULE", ""},
                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
    for (const auto& [k, v] : kind_.variables) env[k] = v;
    if (kind_.no_modules) env["GTK_IM_MODULE_FILE"] = (dir_ / "immodules.cache").string();
    return env;
}

std::map<std::string, std::string> KoreanDesktop::daemon_env() const {
    auto env = program_env();
    env["DISPLAY"] = display_;
    env["HOME"] = dir_.path().string();
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    // The engines read their settings through GSettings: the defaults, with nothing shared.
    env["GSETTINGS_BACKEND"] = "memory";
    return env;
}

std::string KoreanDesktop::start(const std::string& display) {
    display_ = display;
    std::vector<std::string> argv;
    if (kind_.daemon == InputDaemon::ibus) {
        // As a session starts it (its XIM front end too), without a panel or a settings process.
        // Its settings in memory (the settings process a desktop runs keeps them in dconf, on the
        // session bus the tests share).
        argv = {"/usr/bin/ibus-daemon", "--xim", "--panel=disable", "--emoji-extension=disable",
                "--config=/usr/libexec/ibus-memconf"};
    } else if (kind_.daemon == InputDaemon::fcitx5) {
        turn_.emplace("fcitx5");
        argv = {"/usr/bin/fcitx5", "-D", "--disable=all", std::string("--enable=") + FCITX5_ADDONS};
    } else {
        return {};
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : environment_with(daemon_env())) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Its own process group, so that what it starts and lets go of (ibus's XIM front end) is found.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::string("cannot start ") + argv[0];
    pid_ = pid;
    return kind_.daemon == InputDaemon::ibus ? wait_ibus() : wait_fcitx5();
}

std::string KoreanDesktop::wait_ibus() {
    // Its bus is up once it takes an engine; the engine then serves every new input context.
    ChildResult chosen;
    const bool engine = eventually([&] {
        chosen = run_to_end("/usr/bin/ibus", {"engine", "hangul"}, daemon_env(), 20s);
        return chosen.exit_code == 0 && process_runs(pid_);
    }, 60s);
    if (!engine) return "ibus took no Hangul engine: " + chosen.err + read_file(dir_ / "daemon.log");
    const bool xim = eventually([&] {
        auto servers = xim_servers(display_);
        return std::find(servers.begin(), servers.end(), "@server=ibus") != servers.end();
    }, 60s);
    if (!xim) return "ibus's XIM front end did not come up: " + read_file(dir_ / "daemon.log");
    return {};
}

std::string KoreanDesktop::wait_fcitx5() {
    // It serves once it owns its name on the session bus (asked without starting anything: a
    // client such as fcitx5-remote would have the bus start another fcitx5 of its own).
    const bool up = eventually([&] { return session_name_owner("org.fcitx.Fcitx5") == pid_ && process_runs(pid_); }, 60s);
    if (!up) return "fcitx5 did not come up: " + read_file(dir_ / "daemon.log");
    return {};
}

void KoreanDesktop::end_daemon() {
    if (pid_ <= 0) return;
    const long group = pid_;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_; }, 20s)) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    }
    pid_ = -1;
    // Its components end with its bus; whatever of its group is left ends now, each by its pid.
    if (eventually([&] { return group_members(group).empty(); }, 10s)) return;
    for (long member : group_members(group)) ::kill(static_cast<pid_t>(member), SIGTERM);
    if (eventually([&] { return group_members(group).empty(); }, 10s)) return;
    for (long member : group_members(group)) ::kill(static_cast<pid_t>(member), SIGKILL);
}

std::string field_picture_fault(XProbe& probe, std::uint64_t window, const AccessibleNode& field, std::size_t composing) {
    const XProbe::Geometry g = probe.geometry(window);
    const std::vector<std::uint32_t> pixels = probe.pixels(window);
    if (pixels.empty()) return "the window's pixels cannot be read";
    auto at = [&](int sx, int sy) -> std::optional<std::uint32_t> {
        const int x = sx - g.x, y = sy - g.y;
        if (x < 0 || y < 0 || x >= g.width || y >= g.height) return std::nullopt;
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(g.width) + static_cast<std::size_t>(x)];
    };
    // The field's own colour: what covers most of its inside (its border and focus ring left out).
    std::unordered_map<std::uint32_t, int> counts;
    for (int y = field.y + 4; y < field.y + field.height - 4; ++y)
        for (int x = field.x + 4; x < field.x + field.width - 4; ++x)
            if (auto p = at(x, y)) ++counts[*p];
    if (counts.empty()) return "the field is not on the window";
    const std::uint32_t ground =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    // Ink: a pixel far from the field's colour (the cores of a glyph's strokes, not its faint edges).
    auto ink = [&](int sx, int sy) {
        auto p = at(sx, sy);
        if (!p) return false;
        auto channel = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); };
        int distance = 0;
        for (int shift : {16, 8, 0}) distance += std::abs(channel(*p, shift) - channel(ground, shift));
        return distance > 150;
    };
    auto ink_in = [&](int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += ink(x, y) ? 1 : 0;
        return n;
    };

    const auto chars = characters(field.text);
    if (chars.size() != field.characters.size()) return "the field's characters have no places";
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto& box = field.characters[i];
        if (chars[i] == " ") continue;
        if (box.width <= 0 || box.height <= 0) return "character " + std::to_string(i) + " has no place";
        if (ink_in(box.x, box.y, box.x + box.width, box.y + box.height) < 3)
            return "character " + std::to_string(i) + " (" + chars[i] + ") is not on the screen";
    }
    if (!chars.empty()) {
        // Past the caret, for a few characters' width (a search field's clear button stays out).
        const auto& last = field.characters.back();
        const int from = last.x + last.width + 3;
        const int to = std::min(from + 4 * std::max(last.width, 8), field.x + field.width - 32);
        if (to > from && ink_in(from, field.y + 4, to, field.y + field.height - 4) > 0)
            return "something stands past the text (an older picture, or the placeholder)";
    }
    for (std::size_t i = composing; i < chars.size(); ++i) {
        const auto& box = field.characters[i];
        bool underlined = false;
        // A line across most of its box, under the glyph's strokes (the lowest quarter and below).
        for (int y = box.y + box.height * 3 / 4; y <= box.y + box.height + 3 && !underlined; ++y)
            underlined = ink_in(box.x, y, box.x + box.width, y + 1) * 10 >= box.width * 7;
        if (!underlined)
            return "character " + std::to_string(i) + " (" + chars[i] + ") is not shown as being composed: no line under " +
                   std::to_string(box.width) + "x" + std::to_string(box.height) + "+" + std::to_string(box.x - g.x) + "+" +
                   std::to_string(box.y - g.y) + " in the window";
    }
    return {};
}

std::string wait_field_shows(XProbe& probe, std::uint64_t window, const std::function<std::optional<AccessibleNode>()>& find,
                             const std::string& text, std::size_t composing, std::chrono::milliseconds limit) {
    std::string seen = "no such field";
    const bool shown = eventually([&] {
        auto field = find();
        if (!field) return false;
        if (field->text != text) {
            seen = "the field holds \"" + field->text + "\"";
            return false;
        }
        seen = field_picture_fault(probe, window, *field, composing);
        return seen.empty();
    }, limit);
    return shown ? std::string() : seen;
}

const std::vector<KeyStep>& suri_steps() {
    static const std::vector<KeyStep> steps = {
        {"t", "\xE3\x85\x85", 0},              // ㅅ
        {"n", "\xEC\x88\x98", 0},              // 수
        {"f", "\xEC\x88\xA0", 0},              // 술
        {"l", "\xEC\x88\x98\xEB\xA6\xAC", 1},  // 수리: 리 being composed
    };
    return steps;
}

std::vector<KeyStep> letter_steps(const std::string& word) {
    std::vector<KeyStep> steps;
    for (std::size_t i = 0; i < word.size(); ++i) steps.push_back({std::string(1, word[i]), word.substr(0, i + 1)});
    return steps;
}

std::string type_watching(XProbe& probe, std::uint64_t window, const std::function<std::optional<AccessibleNode>()>& find,
                          const std::string& before, const std::vector<KeyStep>& steps) {
    const std::size_t held = characters(before).size();
    for (const KeyStep& step : steps) {
        probe.key(step.key);
        const std::size_t composing = step.composing == std::string::npos ? step.composing : held + step.composing;
        std::string fault = wait_field_shows(probe, window, find, before + step.text, composing);
        if (!fault.empty()) return "after " + step.key + ": " + fault;
    }
    return {};
}

}  // namespace tarnwick::testing
