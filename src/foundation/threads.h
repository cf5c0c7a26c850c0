#pragma once
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::foundation {

// Called with the thread's name when a thread body lets an exception escape; the log installs one
// that records a "fatal" event. The thread then ends and the process lives on.
using ThreadFatalHook = void (*)(std::string_view thread_name, std::exception_ptr error);
void set_thread_fatal_hook(ThreadFatalHook hook);

// The one way the program starts a thread: the design's name (kept whole for logs, cut to 15 bytes
// for the OS), and a catch-all around the body.
std::thread start_thread(std::string name, std::function<void()> body);
// The same, detached.
void start_detached(std::string name, std::function<void()> body);

// The design name of the calling thread ("main" for a thread not started through start_thread).
std::string current_thread_name();

}  // namespace tarnwick::foundation
