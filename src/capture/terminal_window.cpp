#include "capture/terminal_window.h"

#include <algorithm>

#include "foundation/text.h"
#include "platform/maintenance_os.h"
#include "platform/process_info.h"

namespace tarnwick::capture {
namespace {

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_interpreter(std::string_view exe_name) {
    // "python3", "python3.11", "perl5.36": the name without the version after it.
    const auto end = exe_name.find_last_not_of("0123456789.");
    const std::string_view bare = end == std::string_view::npos ? std::string_view() : exe_name.substr(0, end + 1);
    return std::find(INTERPRETERS.begin(), INTERPRETERS.end(), bare) != INTERPRETERS.end();
}

}  // namespace

bool is_terminal_name(std::string_view name) {
    return !name.empty() && std::find(TERMINAL_NAMES.begin(), TERMINAL_NAMES.end(), name) != TERMINAL_NAMES.end();
}

std::string interpreter_script(std::string_view exe_name, const std::vector<std::string>& args) {
    if (!is_interpreter(exe_name)) return {};
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-m" && i + 1 < args.size()) {  // a module: its top package
            std::string_view module = args[i + 1];
            return foundation::text::to_lower(module.substr(0, module.find('.')));
        }
        if (arg == "-c" || arg == "-e" || arg == "--") return {};  // code on the command line, or the end
        if (arg.starts_with('-')) continue;
        std::string name = foundation::text::to_lower(file_name(arg));
        for (std::string_view ext : {".py", ".pl", ".rb", ".js", ".lua"})
            if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
        return name;
    }
    return {};
}

TerminalProbe system_terminal_probe(platform::Foreground& foreground, platform::ProcessFacade& processes) {
    return TerminalProbe{
        .window_pid = [&foreground](std::uint64_t window) { return foreground.window_pid(window); },
        .window_class = [&foreground](std::uint64_t window) { return foreground.window_class(window); },
        .exe_path = [&processes](std::uint32_t pid) {
            auto identity = processes.query(pid);
            return identity ? identity->absolute_exe_path : std::string();
        },
        .arguments = [](std::uint32_t pid) { return platform::process_arguments(pid); },
        .pty_master = [](std::uint32_t pid) { return platform::holds_pty_master(pid); },
    };
}

bool is_terminal_window(std::uint64_t window, const TerminalProbe& probe) {
    try {
        if (probe.window_class) {
            for (const std::string& name : probe.window_class(window))
                if (is_terminal_name(foundation::text::to_lower(name))) return true;
        }
        const std::uint32_t pid = probe.window_pid ? probe.window_pid(window) : 0;
        if (pid == 0) return true;  // unknown: no key
        const std::string exe = probe.exe_path ? probe.exe_path(pid) : std::string();
        if (exe.empty()) return true;
        const std::string exe_name = foundation::text::to_lower(file_name(exe));
        if (is_terminal_name(exe_name)) return true;
        if (probe.arguments) {
            if (auto args = probe.arguments(pid)) {
                if (is_terminal_name(interpreter_script(exe_name, *args))) return true;
            }
        }
        // Last, as it reads every descriptor: what makes a program a terminal emulator.
        return probe.pty_master && probe.pty_master(pid).value_or(false);
    } catch (...) {
        return true;
    }
}

}  // namespace tarnwick::capture
