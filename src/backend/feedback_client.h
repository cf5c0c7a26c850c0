#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "backend/auth_context.h"
#include "base/json.h"
#include "platform/clock.h"

// The signed-in user's short feedback message, sent to the Edge Function "send-feedback" under the
// bounded transport, with one session refresh when the function refuses the token. The text is
// never logged; only its length and the outcome are.
namespace tarnwick::backend::feedback_client {

using base::json::Json;

inline constexpr std::size_t MAX_CHARS = 2000;  // of the untrimmed text
inline constexpr double TIMEOUT_S = 15;          // the whole operation and each request's phase
inline constexpr double RESEND_MIN_REMAINING_S = 10;
inline constexpr double REFRESH_WAIT_S = 5;

namespace code {
inline constexpr std::string_view FEEDBACK_TEXT_INVALID = "FEEDBACK_TEXT_INVALID";
inline constexpr std::string_view AUTH_ADMISSION_CLOSED = "AUTH_ADMISSION_CLOSED";
inline constexpr std::string_view FEEDBACK_NETWORK = "FEEDBACK_NETWORK";
inline constexpr std::string_view FEEDBACK_UNAVAILABLE = "FEEDBACK_UNAVAILABLE";
inline constexpr std::string_view FEEDBACK_RATE_LIMITED = "FEEDBACK_RATE_LIMITED";
inline constexpr std::string_view FEEDBACK_FAILED = "FEEDBACK_FAILED";
}  // namespace code

// The code of one result of the bounded request (a wire or failure record); empty when sent.
std::string classify(const Json& record);

struct SendOptions {
    platform::Clock* clock = &platform::system_clock();
    // One session refresh of the context (default: the process's session runtime).
    std::function<bool(const ContextPtr&)> refresh;
};

// {"ok": true, "data": {"status": "sent"}} or {"ok": false, "msg": code}; never raises for server or
// transport failures.
Json send(std::string_view text, const SendOptions& options = {});

}  // namespace tarnwick::backend::feedback_client
