#include "support/clipboard_managers.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace tarnwick::testing {
namespace {

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// GSettings from a key file in the private HOME: every plugin of MATE's settings daemon but the
// clipboard's is off, so it changes nothing else of the display.
void mate_plugins_off(const std::filesystem::path& config) {
    const char* others[] = {"a11y-keyboard", "a11y-settings", "background", "datetime", "housekeeping",
                            "keybindings", "keyboard", "media-keys", "mouse", "mpris", "rfkill",
                            "smartcard", "sound", "typing-break", "xrandr", "xrdb", "xsettings"};
    std::string keyfile;
    for (const char* plugin : others)
        keyfile += std::string("[org/mate/settings-daemon/plugins/") + plugin + "]\nactive=false\n\n";
    keyfile += "[org/mate/settings-daemon/plugins/clipboard]\nactive=true\n";
    write_file(config / "glib-2.0" / "settings" / "keyfile", keyfile);
}

}  // namespace

const std::vector<ManagerInfo>& desktop_clipboard_managers() {
    static const std::vector<ManagerInfo> all = {
        {ManagerKind::xfsettingsd, "xfsettingsd", "/usr/bin/xfsettingsd"},
        {ManagerKind::mate_settings, "mate_settings_daemon", "/usr/bin/mate-settings-daemon"},
        {ManagerKind::xfce4_clipman, "xfce4_clipman", "/usr/bin/xfce4-clipman"},
    };
    return all;
}

DesktopClipboardManager::DesktopClipboardManager(ManagerKind kind, const std::string& display) {
    const auto& home = home_.path();
    std::string env = "DISPLAY=" + shell_quoted(display) + " HOME=" + shell_quoted(home.string()) +
                      " XDG_CONFIG_HOME=" + shell_quoted((home / "config").string()) +
                      " XDG_CACHE_HOME=" + shell_quoted((home / "cache").string()) +
                      " XDG_DATA_HOME=" + shell_quoted((home / "data").string()) + " NO_AT_BRIDGE=1";
    std::string command;
    // A bus of its own also for clipman (its settings are on D-Bus): with none, a bus could be
    // started for it that outlives the test.
    bus_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                          std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
    auto address = bus_->read_line();
    if (!address || address->empty()) return;
    env += " DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(*address);
    switch (kind) {
        case ManagerKind::xfsettingsd:
            // Its other helpers (keyboard, pointers, displays) act on this display only.
            command = "xfsettingsd --disable-wm-check";
            break;
        case ManagerKind::mate_settings:
            mate_plugins_off(home / "config");
            env += " GSETTINGS_BACKEND=keyfile";
            command = "mate-settings-daemon";
            break;
        case ManagerKind::xfce4_clipman:
            command = "xfce4-clipman";
            break;
    }
    manager_ = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec env " + env + " " + command + " >" +
                                                      shell_quoted((home / "manager.log").string()) + " 2>&1"});
}

DesktopClipboardManager::~DesktopClipboardManager() {
    if (manager_) {
        ::kill(static_cast<pid_t>(manager_->pid()), SIGTERM);
        manager_->wait();
    }
    if (bus_) {
        ::kill(static_cast<pid_t>(bus_->pid()), SIGTERM);
        bus_->wait();
    }
}

std::string DesktopClipboardManager::log() const {
    std::ifstream in(home_.path() / "manager.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tarnwick::testing
