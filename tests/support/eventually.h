#pragma once
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace tarnwick::testing {

// Waits (real time, bounded) until pred holds: for work that other threads or processes finish.
// The pause between looks grows from 2 ms to 50 ms, so a predicate that asks a server does not
// flood it. A look that throws counts as "not yet" (a connection the server just closed); only the
// last look's exception reaches the caller.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(2);
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (pred()) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return pred();
}

}  // namespace tarnwick::testing
