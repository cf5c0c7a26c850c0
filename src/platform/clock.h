#pragma once
#include <chrono>
#include <mutex>

namespace tarnwick::platform {

using MonoTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

// The two clocks every time-based rule reads: monotonic for deadlines, retry times, memo ages and
// rate windows; UTC for time stamps, file names, heartbeats and token expiry.
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime monotonic() = 0;
    virtual UtcTime utc_now() = 0;
};

// The real clocks. Process-wide, never destroyed.
Clock& system_clock();

// A clock that only moves when a test moves it.
class FakeClock : public Clock {
public:
    FakeClock();
    MonoTime monotonic() override;
    UtcTime utc_now() override;
    void advance(std::chrono::nanoseconds by);  // moves both clocks
    void set_utc(UtcTime t);

private:
    std::mutex mutex_;
    MonoTime mono_;
    UtcTime utc_;
};

// Seconds as a double between two monotonic instants (b - a).
inline double seconds_between(MonoTime a, MonoTime b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace tarnwick::platform
