#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/thread_starter.h"

// How a web window runs the calls of its page. Each call gets a thread of its own, so a call that
// waits for minutes (an upload, a file dialog, a cover render, the builder) never holds up a short
// one (a status poll, a library read, a review save). What may be in flight at once is bounded by
// count and by what the host holds of the calls (their messages and what is built from them); past
// that a call is refused at once, never queued. A call that could only start or act after the
// page's patience ran out never acts: the page has already told the user it failed, and a retry
// must not make it happen twice. The page's bridge numbers what it posts, so a message it did not
// post in its order runs nothing.
namespace tarnwick::platform {

// The largest page message read at all (a call's name, params and the envelope around them), in
// bytes of its text; the engine's own copy is refused above as many UTF-16 units.
inline constexpr std::size_t PAGE_MESSAGE_MAX_BYTES = std::size_t{4} << 20;

// What the page's bridge may have posted that the window has not read yet: the GUI thread never
// has more than this before it at once, however fast the page posts. Past it a call is refused at
// once in the page, with the window's busy answer. In UTF-16 units of the messages' texts.
inline constexpr int PAGE_MESSAGES_IN_TRANSIT = 64;
inline constexpr std::size_t PAGE_UNITS_IN_TRANSIT = std::size_t{8} << 20;

struct PageCallLimits {
    int calls = 64;                            // calls running at once
    std::size_t bytes = std::size_t{64} << 20;  // what the host holds of them together
};

class PageCallRunner {
    struct State;

public:
    PageCallRunner(ThreadStarter starter, Clock& clock, PageCallLimits limits = {});

    // One call's place among those in flight, held until it is destroyed (the call's thread ends).
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();
        // The call now holds `bytes` (what was built from its message): false, holding what it held
        // before, when that would pass the runner's byte limit.
        bool grow(std::size_t bytes);
        std::size_t bytes() const { return bytes_; }

    private:
        friend class PageCallRunner;
        Slot(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
        std::shared_ptr<State> state_;
        std::size_t bytes_;
    };

    // A place for one more call holding `bytes`; none past the limits. Any thread.
    std::optional<Slot> admit(std::size_t bytes);
    // Runs `job` with its place on a thread of its own; false (nothing runs, the place is free
    // again) when no thread could be started. Any thread.
    bool run(Slot slot, std::function<void(Slot&)> job);
    // admit and run in one: `patience` is how long the page waits for the answer from now; `job`
    // runs under that deadline (page_call_expired) and not at all when its thread starts later.
    bool start(std::size_t bytes, std::optional<std::chrono::milliseconds> patience, std::function<void()> job);
    // Calls admitted and not yet ended.
    int in_flight() const;

private:
    std::shared_ptr<State> state_;  // the calls' threads hold it: they may outlive the window
};

// Runs `job` on this thread with `deadline` (none: the page waits without end) as the current
// page call's deadline on `clock`, unless it has passed already; false when `job` did not run.
bool run_page_call(Clock& clock, std::optional<MonoTime> deadline, const std::function<void()>& job);
// Inside run_page_call: whether the page has given up on the call now, so that an operation that
// waited (for a lock, a session recovery, a slow server) acts no more. False outside of it.
bool page_call_expired();

// The numbers the page's bridge gives the messages of one document. It numbers them 1, 2, 3, ...
// in the order it posts them, and they arrive in that order; a number that is not such a number,
// not above the last one admitted, or more than MAX_STEP above it, was not posted by it (a replay,
// or made up). GUI thread.
class PageCallIds {
public:
    static constexpr unsigned long long MAX_STEP = 64;
    bool admit(std::string_view id);
    // A new document: its script numbers from 1 again.
    void reset() { last_ = 0; }

private:
    unsigned long long last_ = 0;
};

}  // namespace tarnwick::platform
