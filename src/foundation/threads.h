#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
    // While it lives, its call runs after each set(), on the setting thread: lets a wait on something
    // else (a queue's condition) end on the flag too. Test is_set() under that wait's own lock and
    // take the same lock in the call, and no set() between the test and the sleep is missed.
    class Listener {
    public:
        Listener() = default;
        Listener(Listener&& other) noexcept;
        Listener& operator=(Listener&& other) noexcept;
        ~Listener();

    private:
        friend class ThreadEvent;
        Listener(const ThreadEvent* event, std::uint64_t id) : event_(event), id_(id) {}
        const ThreadEvent* event_ = nullptr;
        std::uint64_t id_ = 0;
    };

    void set();
    void clear();
    bool is_set() const;
    // True as soon as the flag is set; false when `timeout` passed first.
    bool wait_for(std::chrono::nanoseconds timeout) const;
    // `wake` must be quick and must not set or listen to this event.
    [[nodiscard]] Listener listen(std::function<void()> wake) const;

private:
    void forget(std::uint64_t id) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
    // Held while the calls run, so a Listener never ends during its own call.
    mutable std::mutex listeners_mutex_;
    mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
    mutable std::uint64_t next_listener_ = 1;
};

}  // namespace tarnwick::foundation
