#pragma once
#include <string>
#include <vector>

// Processes below a given one, read from /proc, for tests that end exactly one process of a real
// program (its web process, as a crash or the out-of-memory killer would end it).
namespace tarnwick::testing {

// The command name the kernel keeps for WebKitGTK's web process (15 characters).
inline constexpr const char* WEB_PROCESS_COMM = "WebKitWebProces";

// The kernel's command name of `pid` (at most 15 characters); empty when it is gone.
std::string process_comm(long pid);
// Whether `pid` exists and has not ended (a zombie waiting for its parent has ended; a stopped
// process still runs).
bool process_runs(long pid);
// Every process below `pid` (children, their children, ...), in pid order; not `pid` itself.
std::vector<long> descendants_of(long pid);
// The descendants of `pid` whose command name is `comm`.
std::vector<long> descendants_named(long pid, const std::string& comm);

}  // namespace tarnwick::testing
