#include "foundation/log.h"

// Placeholder until the log is written: every call behaves as before setup.
namespace tarnwick::foundation::log {

json::Json setup(std::string_view) { return status(); }
bool event(std::string_view, const json::Json&) { return false; }
bool caught(std::string_view, const std::exception&, const json::Json&) { return false; }
bool caught(std::string_view, std::exception_ptr, const json::Json&) { return false; }
FatalResult fatal(std::string_view, std::exception_ptr, const json::Json&) {
    return {false, std::string("FATAL_LOG_WRITE_FAILED")};
}
json::Json status() {
    return json::Json{{"ready", false}, {"error_code", nullptr}, {"retention", nullptr}, {"role", nullptr},
                      {"session_id", nullptr}};
}

}  // namespace tarnwick::foundation::log
