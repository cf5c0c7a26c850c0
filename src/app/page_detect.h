#pragma once
#include <memory>
#include <string_view>

#include "app/page_account.h"
#include "app/page_api.h"

// The page operations on the optional custom-AI key (its status, storing and removing it with the
// cooperative restart of the capture child) and on detection (status poll, on, off).
namespace tarnwick::app {

inline constexpr std::string_view CAPTURE_RESTART_UNRESOLVED = "CAPTURE_RESTART_UNRESOLVED";
// The thread of the process's one app gate read, started by the first status poll after a sign-in.
inline constexpr std::string_view APP_GATE_THREAD = "app-gate";

namespace restart_state {
inline constexpr std::string_view DRAIN_UNRESOLVED = "drain_unresolved";
inline constexpr std::string_view UNOWNED_OR_UNKNOWN_CHILD = "unowned_or_unknown_child";
inline constexpr std::string_view AWAITING_VERIFIED_CHILD_ACK = "awaiting_verified_child_ack";
// The own child stopped, but the new one could not be started: detection is off until it is
// switched on again.
inline constexpr std::string_view CHILD_START_FAILED = "child_start_failed";
}  // namespace restart_state

// {custom_ai, translation, translation_observation}.
Json capability_projection(backend::OptionalCredentials& producer);
// Stops the own child cooperatively and starts it again for the current account: {state, worker_effective}.
Json restart_capture(PageApi& api, bool watch, std::optional<bool> resume_watching);
// The capture status the page polls. Throws AuthError "AUTH_REAUTH_REQUIRED" when the guard closed
// this window's session.
Json detect_state(PageApi& api);

// Installs credential_status, set_optional_credentials, remove_optional_credentials, detect_status,
// detect_start and detect_stop.
void install_detect_operations(PageHost& host, const std::shared_ptr<PageApi>& api);

// Runs a page operation that needs the transition lock: the lock is taken before the operation is
// admitted, so a transition draining running operations never waits for one that waits for it.
page_api::OrderedJson wrap_locked(PageApi& api, std::string_view name, const page_api::Operation& op,
                                  page_api::WrapOptions options);

}  // namespace tarnwick::app
