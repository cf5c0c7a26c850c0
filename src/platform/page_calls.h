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
// count and by the bytes of the calls' messages; past that a call is refused at once, never
// queued. A call whose thread did not start within the page's patience never runs: the page has
// already told the user it failed, and a retry must not make it happen twice. Ids only grow, so a
// replayed message runs nothing.
namespace tarnwick::platform {

// The largest page message read at all (a call's name, params and the envelope around them).
inline constexpr std::size_t PAGE_MESSAGE_MAX_BYTES = std::size_t{4} << 20;

struct PageCallLimits {
    int calls = 64;                            // calls running at once
    std::size_t bytes = std::size_t{64} << 20;  // the bytes of their messages together
};

class PageCallRunner {
public:
    PageCallRunner(ThreadStarter starter, Clock& clock, PageCallLimits limits = {});

    // Starts `job` on a thread of its own and answers true; false (nothing runs) when one more
    // call of `bytes` would pass the limits or no thread could be started. `patience`: how long
    // the page waits for the answer from now; when the thread starts later than that, `job` is
    // not run. Any thread.
    bool start(std::size_t bytes, std::optional<std::chrono::milliseconds> patience, std::function<void()> job);
    // Calls admitted and not yet ended.
    int in_flight() const;

private:
    struct State;
    std::shared_ptr<State> state_;  // the calls' threads hold it: they may outlive the window
};

// The ids of one page document's calls. The bridge script numbers them 1, 2, 3, ... in the order
// it posts them, and they arrive in that order; an id that is not such a number, or not above the
// last one admitted, is a replay or made up. GUI thread.
class PageCallIds {
public:
    bool admit(std::string_view id);
    // A new document: its script numbers from 1 again.
    void reset() { last_ = 0; }

private:
    unsigned long long last_ = 0;
};

}  // namespace tarnwick::platform
