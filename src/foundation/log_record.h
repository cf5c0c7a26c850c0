#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/clock.h"

namespace tarnwick::foundation::log {

// The twelve event names stored as themselves; any other name is stored as kind "event" with its
// hash in `event_id`.
inline constexpr std::array<std::string_view, 12> KINDS = {
    "start", "exit",    "caught", "fatal", "save_worker_died", "text",
    "event", "capture", "lookup", "save",  "http_config",      "rotate"};

// The logger roles; any other role becomes "app".
inline constexpr std::array<std::string_view, 7> ROLES = {"app",  "ui",   "capture",    "check_identity",
                                                          "test", "demo", "maintenance"};

// What the logger adds to every record.
struct RecordContext {
    std::string_view role;
    std::string_view session_id;
    std::int64_t pid = 0;
    platform::UtcTime now;
    std::string_view event_id = {};  // the name's hash when the caller has it already
};

// The record of one event as one compact ASCII JSON line (no line end): only what the allow-lists
// admit, in the fixed member order. Every other field of `fields` is dropped.
std::string build_record(std::string_view name, const base::json::Json& fields, const RecordContext& context);
// The same, appended to `line`.
void append_record(std::string& line, std::string_view name, const base::json::Json& fields,
                   const RecordContext& context);

// The stored form of an identifier: the first 24 lower-case hex digits of the SHA-256 of the
// value's text (a text as itself, any other value as its compact JSON).
std::string hash_id(const base::json::Json& value);
// The same for a text in hand.
std::string hash_text(std::string_view text);

// An ASCII letter or "_", then up to 63 ASCII letters, digits or "_".
bool is_identifier(std::string_view text);

// `role` when it is one of ROLES, else "app".
std::string_view normalize_role(std::string_view role);

// ISO 8601 in UTC with microseconds (left out when zero) and the offset "+00:00".
std::string format_utc(platform::UtcTime time);

// A session id: the UTC start as yyyymmddThhmmssZ, the process id and 12 hex digits, joined by "-".
std::string make_session_id(platform::UtcTime start, std::int64_t pid, std::string_view hex12);
bool is_session_id(std::string_view text);

// The class name a record gives a failure: a coded failure's kind, else the last identifier of the
// type's readable name ("std::out_of_range" gives "out_of_range"); "Exception" when there is none.
std::string exception_class_name(const std::exception& error);
std::string exception_class_name(std::exception_ptr error);
// The last identifier of a readable type name: template arguments dropped, the last "::" part kept.
std::string last_identifier(std::string_view type_name);

}  // namespace tarnwick::foundation::log
