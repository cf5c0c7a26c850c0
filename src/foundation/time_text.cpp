/*
 * Writes UTC instants as fixed-width ISO text and reads ISO date-times back as seconds since the
 * epoch. Parsing takes the date and time from fixed positions, then walks through the optional
 * fraction and offset, and accepts the text only when nothing is left over.
 */
#include "foundation/time_text.h"

#include <fmt/format.h>

#include <chrono>

namespace tarnwick::foundation {

std::string iso_utc(platform::UtcTime t) {
    using namespace std::chrono;
    // Rounds towards the past, also before 1970, so the time of day is never negative: half a
    // second before the epoch is 1969-12-31 at 23:59:59.500000.
    auto us = floor<microseconds>(t);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> tod{us - day};
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::optional<double> parse_iso_seconds(std::string_view t) {
    // Gives none instead of reading past the end, so fixed positions can be tried on text of any
    // length.
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         s = digits(17, 2);
    // The separators are indexed only after the seconds were read, which proves that 19 characters
    // exist.
    if (!y || !mo || !d || !h || !mi || !s || t.size() < 19 || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    // Second 60 is let through for leap seconds and runs on into the next minute: 23:59:60 equals
    // 00:00:00 of the next day.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::size_t pos = 19;
    double frac = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            frac += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A point needs at least one digit after it.
        if (pos == start) return std::nullopt;
    }
    int offset_s = 0;
    if (pos < t.size()) {
        if (t[pos] == 'Z' || t[pos] == 'z') {
            ++pos;
        } else if (t[pos] == '+' || t[pos] == '-') {
            int sign = t[pos] == '-' ? -1 : 1;
            auto oh = digits(pos + 1, 2);
            if (!oh) return std::nullopt;
            // Steps over the sign and the two hour digits; minutes may follow with or without a
            // colon.
            pos += 3;
            int om = 0;
            if (pos < t.size()) {
                if (t[pos] == ':') ++pos;
                auto m = digits(pos, 2);
                if (!m) return std::nullopt;
                om = *m;
                pos += 2;
            }
            offset_s = sign * (*oh * 3600 + om * 60);
        } else {
            return std::nullopt;
        }
    }
    if (pos != t.size()) return std::nullopt;
    using namespace std::chrono;
    const auto day = sys_days{year{*y} / month{static_cast<unsigned>(*mo)} / static_cast<unsigned>(*d)};
    const double base = static_cast<double>(day.time_since_epoch().count()) * 86400 + *h * 3600 + *mi * 60 + *s;
    // Local time is ahead of UTC by a positive offset, so it is subtracted:
    // 1970-01-01T09:00:00+09:00 has an offset of 32400 and gives 0.
    return base + frac - offset_s;
}

}  // namespace tarnwick::foundation
