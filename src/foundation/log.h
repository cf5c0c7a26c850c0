#pragma once
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarnwick::platform {
class Env;
class Clock;
class FileSystem;
class ProcessProbe;
class StdStreamTap;
}  // namespace tarnwick::platform

namespace tarnwick::foundation::log {

// The allow-listed diagnostics log. Fields are a JSON object; anything outside the allow-lists is
// dropped when the record is built, so callers may pass what they have.

// Opens the session files for this process's role ("ui", "capture"; others become "app").
// Returns the status record. A second call after success only returns the status.
base::json::Json setup(std::string_view role);

// Writes one record; true when it reached both files. Before setup: false and nothing else.
bool event(std::string_view kind, const base::json::Json& fields = base::json::Json::object());

// Records kind "caught" with `where` hashed and the failure's class name; once per operation id.
bool caught(std::string_view where, const std::exception& error,
            const base::json::Json& fields = base::json::Json::object());
bool caught(std::string_view where, std::exception_ptr error, const base::json::Json& fields = base::json::Json::object());

struct FatalResult {
    bool recorded = false;
    std::optional<std::string> error_code;  // none when recorded, else "FATAL_LOG_WRITE_FAILED"
};
// Records kind "fatal" with error_code "FATAL".
FatalResult fatal(std::string_view where, std::exception_ptr error, const base::json::Json& fields = base::json::Json::object());

// {ready, error_code, retention, role, session_id}.
base::json::Json status();

// The variable through which a child process joins its parent's session.
inline constexpr std::string_view QZ_LOG_SESSION = "QZ_LOG_SESSION";

// What setup uses in place of the real process, so that a test can run the whole log in its own
// process without giving up its standard streams. Unset members keep the real ones.
struct TestSeams {
    std::optional<std::filesystem::path> folder;  // the log folder, instead of choosing one
    const platform::Env* env = nullptr;
    platform::Clock* clock = nullptr;
    platform::FileSystem* fs = nullptr;
    platform::ProcessProbe* probe = nullptr;
    platform::StdStreamTap* tap = nullptr;  // must outlive the process
    bool replace_cpp_streams = true;
    std::size_t rotate_bytes = 0;  // 0: the real rotation size
    // Receives the QZ_LOG_SESSION export instead of the process environment.
    std::function<void(const std::string& name, const std::string& value)> export_variable;
};
// Takes effect at the next setup.
void use_for_tests(TestSeams seams);
// Closes and forgets the logger and gives the C++ streams back, so that setup runs anew.
void reset_for_tests();
// Records every write still waiting at the standard-stream descriptors.
void drain_std_streams();

}  // namespace tarnwick::foundation::log
