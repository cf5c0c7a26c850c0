#pragma once
#include <functional>
#include <string_view>

#include "backend/auth_context.h"
#include "backend/embed_client.h"

// How a lookup source asks for the session to be recovered after the server refused it as
// unauthenticated: a session refresh of the process's session runtime (backend::recover_auth),
// unless a test replaced it.
namespace tarnwick::lookup {

inline constexpr double RECOVERY_WAIT_S = 5;

// Returns true when the session was recovered. `trigger` names who asks ("lookup_rpc", "translation").
using SessionRecovery = std::function<bool(std::string_view trigger)>;
// Replaces the recovery (none: the session runtime's again).
void set_session_recovery(SessionRecovery recovery);

// Runs the installed recovery on the process-wide transport set with the call key ("auth_recovery"),
// so that concurrent sources share one, waiting at most 5 s and never past the deadline. False when
// it failed (also without a session runtime) or ctx is no longer current.
bool recover_session(std::string_view trigger, const backend::Deadline& deadline, const backend::ContextPtr& ctx);

}  // namespace tarnwick::lookup
