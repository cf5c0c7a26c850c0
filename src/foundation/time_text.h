#pragma once
#include <string>

#include "platform/clock.h"

namespace tarnwick::foundation {

// A UTC instant in the ISO date and time form the backend stores: date, "T", time with
// microseconds, and the offset "+00:00" ("2026-12-16T06:30:00.123456+00:00").
std::string iso_utc(platform::UtcTime t);

}  // namespace tarnwick::foundation
