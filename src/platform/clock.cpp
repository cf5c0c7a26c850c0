#include "platform/clock.h"

namespace tarnwick::platform {
namespace {
class SystemClock final : public Clock {
public:
    MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& system_clock() {
    static auto* clock = new SystemClock();  // used by detached threads: never destroyed
    return *clock;
}

FakeClock::FakeClock()
    : mono_(std::chrono::hours(1000)),
      utc_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) {}

MonoTime FakeClock::monotonic() {
    std::lock_guard lock(mutex_);
    return mono_;
}

UtcTime FakeClock::utc_now() {
    std::lock_guard lock(mutex_);
    return utc_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    mono_ += by;
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

void FakeClock::set_utc(UtcTime t) {
    std::lock_guard lock(mutex_);
    utc_ = t;
}

}  // namespace tarnwick::platform
