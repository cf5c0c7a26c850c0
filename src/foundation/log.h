#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace tarnwick::foundation::log {

// The allow-listed diagnostics log. Fields are a JSON object; anything outside the allow-lists is
// dropped when the record is built, so callers may pass what they have.

// Opens the session files for this process's role ("ui", "capture"; others become "app").
// Returns the status record. A second call after success only returns the status.
json::Json setup(std::string_view role);

// Writes one record; true when it reached both files. Before setup: false and nothing else.
bool event(std::string_view kind, const json::Json& fields = json::Json::object());

// Records kind "caught" with `where` hashed and the failure's class name; once per operation id.
bool caught(std::string_view where, const std::exception& error,
            const json::Json& fields = json::Json::object());
bool caught(std::string_view where, std::exception_ptr error, const json::Json& fields = json::Json::object());

struct FatalResult {
    bool recorded = false;
    std::optional<std::string> error_code;  // none when recorded, else "FATAL_LOG_WRITE_FAILED"
};
// Records kind "fatal" with error_code "FATAL".
FatalResult fatal(std::string_view where, std::exception_ptr error, const json::Json& fields = json::Json::object());

// {ready, error_code, retention, role, session_id}.
json::Json status();

}  // namespace tarnwick::foundation::log
