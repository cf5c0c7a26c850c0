#include "foundation/time_text.h"

#include <fmt/format.h>

#include <chrono>

namespace tarnwick::foundation {

std::string iso_utc(platform::UtcTime t) {
    using namespace std::chrono;
    auto us = floor<microseconds>(t);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> tod{us - day};
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

}  // namespace tarnwick::foundation
