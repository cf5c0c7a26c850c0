#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foreground.h"
#include "platform/process_identity.h"

namespace tarnwick::capture {

// Which windows are terminal emulators. Ctrl+C there interrupts the program running in them instead
// of copying, so the copy sends no key and reads the PRIMARY selection.

// Terminal emulators by name, lower-case: executables, the scripts of those written for an
// interpreter, and WM_CLASS names. The one table of terminals.
inline constexpr auto TERMINAL_NAMES = std::to_array<std::string_view>({
    "alacritty", "aterm", "blackbox", "com.mitchellh.ghostty", "contour", "cool-retro-term", "deepin-terminal",
    "eterm", "foot", "footclient", "ghostty", "gnome-terminal", "gnome-terminal-server", "guake",
    "io.elementary.terminal", "kgx", "kitty", "konsole", "kterm", "lxterm", "lxterminal", "mate-terminal",
    "mlterm", "org.gnome.console", "org.gnome.ptyxis", "ptyxis", "ptyxis-agent", "qterminal", "rio", "rxvt",
    "rxvt-unicode", "sakura", "st", "st-256color", "stterm", "terminator", "terminology", "tilda", "tilix",
    "urxvt", "urxvtd", "uxterm", "wezterm", "wezterm-gui", "xfce4-terminal", "xterm", "yakuake", "zutty"});
// Interpreters whose script is the program (a version after the name, "python3.11", is ignored).
inline constexpr auto INTERPRETERS =
    std::to_array<std::string_view>({"python", "perl", "ruby", "node", "nodejs", "gjs", "lua"});

// `name` (lower-case) is a terminal emulator's.
bool is_terminal_name(std::string_view name);
// The script an interpreter's command line runs, as a lower-case name without folder or extension
// ("python3 -u /usr/bin/guake.py" gives "guake", "python3 -m terminatorlib.x" "terminatorlib");
// empty when the program is no interpreter or runs none.
std::string interpreter_script(std::string_view exe_name, const std::vector<std::string>& args);

// How a window's program is looked at; each answer "unknown" when it cannot be told.
struct TerminalProbe {
    std::function<std::uint32_t(std::uint64_t window)> window_pid;           // 0: unknown
    std::function<std::vector<std::string>(std::uint64_t window)> window_class;
    std::function<std::string(std::uint32_t pid)> exe_path;                  // absolute; empty: unknown
    std::function<std::optional<std::vector<std::string>>(std::uint32_t pid)> arguments;
    std::function<std::optional<bool>(std::uint32_t pid)> pty_master;
};
// The probe on the window system and /proc.
TerminalProbe system_terminal_probe(platform::Foreground& foreground, platform::ProcessFacade& processes);

// A window is a terminal when its WM_CLASS, its executable or its interpreter's script is in the
// table, or its process holds a pseudo-terminal master. A window whose process is unknown counts
// as one too: a key it should not get is worse than a selection read without one. Never raises.
bool is_terminal_window(std::uint64_t window, const TerminalProbe& probe);

}  // namespace tarnwick::capture
