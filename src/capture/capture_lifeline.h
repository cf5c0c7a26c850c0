#pragma once
#include <functional>
#include <string_view>

#include "platform/env.h"

// The capture process's half of "kill on close": a capture process started by the management window
// holds the read end of the window's lifeline pipe and must end when the window is gone, even where
// the parent-death signal did not reach it.
namespace tarnwick::capture {

inline constexpr std::string_view LIFELINE_THREAD = "capture-lifeline";

// In a process started by DetectLauncher: starts the detached thread "capture-lifeline", which calls
// `on_parent_gone` once when the window's end of the lifeline closes, and answers true. The default
// ends the process at once, as the window's kill-on-close guard would. In a process started by hand
// (no lifeline): nothing, false. The capture role calls it once, early in its start-up.
bool follow_parent_lifeline(std::function<void()> on_parent_gone = {},
                            const platform::Env& env = platform::process_env());

}  // namespace tarnwick::capture
