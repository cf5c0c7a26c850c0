#pragma once
#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace tarnwick::testing {

// A monotonic clock that moves `step` at every reading, so budgets run out without sleeping;
// `readings` tells how often it was asked.
class StepClock : public platform::Clock {
public:
    std::chrono::nanoseconds step{0};
    std::atomic<long long> readings{0};
    platform::MonoTime monotonic() override {
        ++readings;
        return now_ += step;
    }
    platform::UtcTime utc_now() override { return {}; }

private:
    platform::MonoTime now_{};
};

}  // namespace tarnwick::testing
