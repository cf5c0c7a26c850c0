#pragma once
#include <functional>
#include <string>
#include <thread>

namespace tarnwick::platform {

// How a platform object starts its own thread: the program's one thread starter (name and
// catch-all, foundation::start_thread), handed in because the platform layer sits below it.
using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

}  // namespace tarnwick::platform
