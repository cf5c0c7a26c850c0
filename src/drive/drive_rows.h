#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "base/json.h"
#include "foundation/text.h"
#include "platform/clock.h"

// Small readers of backend rows and of times that the drive service's files share.
namespace tarnwick::drive::drive_rows {

// The drive's tables.
inline constexpr const char* DRIVES = "drive_drives";
inline constexpr const char* DOCUMENTS = "drive_documents";
inline constexpr const char* TOC = "drive_toc";
inline constexpr const char* PAGES = "drive_pages";
inline constexpr const char* POPUPS = "drive_popups";
inline constexpr const char* THREADS = "drive_threads";
inline constexpr const char* MESSAGES = "drive_messages";

using base::json::Json;

using platform::seconds_between;
inline long long ms_since(platform::Clock& clock, platform::MonoTime start) {
    return static_cast<long long>(seconds_between(start, clock.monotonic()) * 1000);
}

// A text member of a row; "" when absent or not text.
inline std::string text_of(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// An integer member of a row; 0 when absent or not an integer.
inline long long int_of(const Json& row, const char* key) {
    if (!row.is_object()) return 0;
    auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<long long>() : 0;
}
// A member as it stands; null when absent.
inline Json member(const Json& row, const char* key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
}

// A user's text trimmed; a value that is not text is empty.
inline std::string trimmed(const Json& value) {
    return value.is_string() ? foundation::text::trim(value.get<std::string>()) : std::string();
}
// 1 to `max` characters.
inline bool length_within(const std::string& text, std::size_t max) {
    std::size_t n = foundation::text::length(text);
    return n >= 1 && n <= max;
}

}  // namespace tarnwick::drive::drive_rows
