#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tarnwick::foundation {

// A UTC instant in the ISO date and time form the backend stores: date, "T", time with
// microseconds, and the offset "+00:00" ("2026-12-16T06:30:00.123456+00:00").
std::string iso_utc(platform::UtcTime t);

// Seconds since the epoch (with fraction) of an ISO 8601 date-time "YYYY-MM-DD[T ]hh:mm:ss[.f]"
// with an optional offset ("Z", "+hh:mm", "+hhmm", "+hh"); a time without an offset counts as UTC.
// None when the text is not one.
std::optional<double> parse_iso_seconds(std::string_view text);

}  // namespace tarnwick::foundation
