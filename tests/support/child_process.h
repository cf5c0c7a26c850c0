#pragma once
#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::testing {

// What a child process left behind: its exit code (or the signal that ended it) and everything it
// wrote to its standard output and standard error.
struct ChildResult {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out, err;
};

// Runs this test executable again, with `extra_env` added to its environment, and waits for it
// (killing it after `timeout`). The child recognises its task from the environment before any test
// runs.
ChildResult run_self(const std::map<std::string, std::string>& extra_env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes straight to a file descriptor, past every stream of the C and C++ libraries.
void write_fd(int fd, std::string_view bytes);

}  // namespace tarnwick::testing
