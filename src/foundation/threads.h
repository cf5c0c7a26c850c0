#pragma once
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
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

// A flag threads wait on (a manual-reset event inside one process): stop and exit requests.
class ThreadEvent {
public:
    void set();
    void clear();
    bool is_set() const;
    // True as soon as the flag is set; false when `timeout` passed first.
    bool wait_for(std::chrono::nanoseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace tarnwick::foundation
