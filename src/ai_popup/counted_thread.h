#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "foundation/threads.h"

namespace tarnwick::ai_popup {

// Starts a detached thread (the program's one thread starter) that `running` counts from now until
// its body has returned, for owners that wait for their threads; `running` must outlive it.
inline void start_counted(std::string name, std::atomic<int>& running, std::function<void()> body) {
    ++running;
    try {
        foundation::start_detached(std::move(name), [&running, body = std::move(body)] {
            struct Done {
                std::atomic<int>& n;
                ~Done() { --n; }
            } done{running};
            body();
        });
    } catch (...) {
        --running;
        throw;
    }
}

}  // namespace tarnwick::ai_popup
