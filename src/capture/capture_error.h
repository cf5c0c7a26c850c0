#pragma once
#include <string_view>

#include "foundation/errors.h"

namespace tarnwick::capture {

// A runtime kind of failure of the capture process's own state, control and health file.
class CaptureError : public foundation::CodedError {
public:
    explicit CaptureError(std::string_view code)
        : CodedError(code, "CaptureError", foundation::ErrorFamily::runtime) {}
};

namespace capture_code {
inline constexpr std::string_view PENDING_ACCOUNTING_UNDERFLOW = "PENDING_ACCOUNTING_UNDERFLOW";
inline constexpr std::string_view CONTROL_EVENTS_UNKNOWN = "CONTROL_EVENTS_UNKNOWN";
inline constexpr std::string_view CONTROL_PUBLISH_UNKNOWN = "CONTROL_PUBLISH_UNKNOWN";
inline constexpr std::string_view HEALTH_IDENTITY_REQUIRED = "HEALTH_IDENTITY_REQUIRED";
inline constexpr std::string_view HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED = "HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED";
inline constexpr std::string_view HEALTH_RETRY_TARGET_UNKNOWN_PRESERVED = "HEALTH_RETRY_TARGET_UNKNOWN_PRESERVED";
// No display: no input, so no lookup, save or reload worker could be made.
inline constexpr std::string_view WORKERS_UNAVAILABLE = "CAPTURE_WORKERS_UNAVAILABLE";
}  // namespace capture_code

}  // namespace tarnwick::capture
