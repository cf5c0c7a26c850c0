/*
 * Checks how a window is judged to be a terminal from what a probe tells about its process: pid,
 * window class, executable, arguments and whether it holds a pty master. One helper turns a
 * made-up program into a probe, and a table of such programs runs through is_terminal_window. The
 * same helper can count pty lookups, which shows when the names alone have settled the verdict. A
 * window whose process cannot be named, and a probe that throws or is empty, count as a terminal.
 */
#include "capture/terminal_window.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwick::capture {
namespace {

// One window's program as the probe sees it.
struct Program {
    std::uint32_t pid = 42;
    std::vector<std::string> wm_class;
    std::string exe;
    // nullopt means the command line could not be had, which differs from an empty list.
    std::optional<std::vector<std::string>> args;
    // nullopt means the descriptors could not be read, false that they were read and no pty master
    // was found.
    std::optional<bool> pty;
};

// The lambdas hold p by reference, so the Program must outlive the returned probe. They ignore the
// id they are given, which is why the tests can pass any window id.
TerminalProbe probe_of(const Program& p, int* pty_scans = nullptr) {
    return TerminalProbe{
        .window_pid = [&p](std::uint64_t) { return p.pid; },
        .window_class = [&p](std::uint64_t) { return p.wm_class; },
        .exe_path = [&p](std::uint32_t) { return p.exe; },
        .arguments = [&p](std::uint32_t) { return p.args; },
        .pty_master = [&p, pty_scans](std::uint32_t) {
            if (pty_scans != nullptr) ++*pty_scans;
            return p.pty;
        },
    };
}

TEST(TerminalWindow, WhatMakesAWindowATerminal) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* name;
        Program program;
        bool terminal;
    };
    const Case cases[] = {
        {"xterm by its executable", {42, {"xterm", "XTerm"}, "/usr/bin/xterm", Args{"xterm"}, true}, true},
        {"GNOME Console, no pty seen", {42, {}, "/usr/bin/kgx", Args{"kgx"}, false}, true},
        {"Ptyxis", {42, {}, "/usr/bin/ptyxis", Args{"ptyxis"}, false}, true},
        {"ghostty", {42, {}, "/usr/bin/ghostty", Args{"ghostty"}, false}, true},
        {"yakuake", {42, {}, "/usr/bin/yakuake", Args{"yakuake"}, false}, true},
        {"cool-retro-term", {42, {}, "/usr/bin/cool-retro-term", Args{"cool-retro-term"}, false}, true},
        {"urxvt's daemon", {42, {}, "/usr/bin/urxvtd", Args{"urxvtd", "-q"}, false}, true},
        {"Terminator, a Python script",
         {42, {}, "/usr/bin/python3.11", Args{"/usr/bin/python3", "/usr/bin/terminator", "-u"}, false}, true},
        {"Guake with interpreter options",
         {42, {}, "/usr/bin/python3.11", Args{"python3", "-u", "-O", "/usr/bin/guake.py"}, false}, true},
        {"Guake as a module", {42, {}, "/usr/bin/python3", Args{"python3", "-m", "guake.main"}, false}, true},
        {"a Python program that is not one",
         {42, {}, "/usr/bin/python3.11", Args{"python3", "/usr/bin/meld"}, false}, false},
        {"code on an interpreter's command line",
         {42, {}, "/usr/bin/python3", Args{"python3", "-c", "terminator"}, false}, false},
        {"a terminal by WM_CLASS only", {42, {"Alacritty", "Alacritty"}, "/opt/a/bin/a", Args{"a"}, false}, true},
        {"a terminal by WM_CLASS with no pid", {0, {"kitty", "kitty"}, "", std::nullopt, std::nullopt}, true},
        {"an unknown emulator holding a pty master", {42, {"Weird", "Weird"}, "/opt/w/w", Args{"w"}, true}, true},
        {"an editor", {42, {"gedit", "Gedit"}, "/usr/bin/gedit", Args{"gedit"}, false}, false},
        {"a browser whose descriptors cannot be read",
         {42, {"chromium", "Chromium"}, "/usr/lib/chromium/chromium", Args{"chromium"}, std::nullopt}, false},
        {"a window whose process is unknown", {0, {"gedit", "Gedit"}, "", std::nullopt, false}, true},
        {"a process that cannot be named", {42, {}, "", std::nullopt, false}, true},
        {"names are compared lower-cased", {42, {}, "/usr/bin/XTerm", Args{"XTerm"}, false}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_terminal_window(7, probe_of(c.program)), c.terminal) << c.name;
}

TEST(TerminalWindow, TheDescriptorsAreReadOnlyWhenNoNameTells) {
    int scans = 0;
    Program xterm{42, {}, "/usr/bin/xterm", std::vector<std::string>{"xterm"}, true};
    EXPECT_TRUE(is_terminal_window(7, probe_of(xterm, &scans)));
    // This program also holds a pty, so the verdict would be true either way; only the count shows
    // that the name decided it.
    EXPECT_EQ(scans, 0);
    Program editor{42, {}, "/usr/bin/gedit", std::vector<std::string>{"gedit"}, false};
    EXPECT_FALSE(is_terminal_window(7, probe_of(editor, &scans)));
    // The counter carries over from the xterm call, so 1 means the editor alone caused a scan.
    EXPECT_EQ(scans, 1);
}

TEST(TerminalWindow, AProbeThatFailsSendsNoKey) {
    TerminalProbe broken;
    // The pid callback throws, and the call must turn that into true instead of letting the
    // exception out.
    broken.window_pid = [](std::uint64_t) -> std::uint32_t { throw std::runtime_error("x"); };
    EXPECT_TRUE(is_terminal_window(7, broken));
    EXPECT_TRUE(is_terminal_window(7, TerminalProbe{}));
}

TEST(TerminalWindow, InterpreterScripts) {
    using Args = std::vector<std::string>;
    // The directory is dropped and the rest lower-cased, so /usr/bin/Terminator gives terminator.
    EXPECT_EQ(interpreter_script("python3.11", Args{"python3", "/usr/bin/Terminator"}), "terminator");
    // The option -w is passed over and the .pl ending removed.
    EXPECT_EQ(interpreter_script("perl5.36", Args{"perl", "-w", "/usr/local/bin/term.pl"}), "term");
    EXPECT_EQ(interpreter_script("python3", Args{"python3"}), "");
    EXPECT_EQ(interpreter_script("xterm", Args{"xterm", "/usr/bin/terminator"}), "") << "no interpreter";
    // After "--" no script name is taken, even though x follows.
    EXPECT_EQ(interpreter_script("python3", Args{"python3", "--", "x"}), "");
}

}  // namespace
}  // namespace tarnwick::capture
