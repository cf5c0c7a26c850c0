#pragma once
#include <chrono>
#include <thread>

namespace tarnwick::testing {

// Waits (real time, bounded) until pred holds: for work that other threads finish.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace tarnwick::testing
