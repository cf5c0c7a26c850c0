#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the capture process needs of its own process: the interrupt signals as a flag, starting a
// detached program and leaving without running static destructors.
namespace tarnwick::platform {

// Installs SIGINT and SIGTERM handlers that only set a flag (the management window's console break
// is SIGINT to the process group). False when a handler could not be installed.
bool install_exit_signals();
// True once when a signal came since the last call (the flag is consumed).
bool take_exit_signal();
// Tests: raise the flag as a handler would.
void raise_exit_signal_for_tests();
// The handlers also wake `waker` (its signal descriptor), so the flag is seen at once. The waker is
// kept for the rest of the process: a handler may write to its descriptor at any moment.
class GuiWaker;
void wake_on_exit_signal(std::shared_ptr<GuiWaker> waker);

// A program started on its own: a new session (so no console break to our group reaches it, and no
// terminal), standard streams on /dev/null, `directory` as its working folder and exactly `env` as
// its environment (the caller builds the block; the parent's environment is never changed).
struct DetachedStart {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0]
    std::string arg0{};             // argv[0]; empty: the program
    std::filesystem::path directory;
    std::map<std::string, std::string> env;
};
// The child's pid; throws std::system_error when it cannot be started.
long start_detached_process(const DetachedStart& start);
// Waits for a child started here to end (so it leaves no zombie); its exit status, -1 on failure.
int wait_child(long pid);
// Stands for start_detached_process where tests record the request.
using DetachedStarter = std::function<long(const DetachedStart&)>;

// Leaves the process at once with `code`: no exit handlers, no static destructors (detached
// threads may still use process-wide objects).
[[noreturn]] void exit_immediately(int code);

}  // namespace tarnwick::platform
