#pragma once
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/auth_context.h"
#include "base/json.h"

// The frame of every page operation: runs it in the right mode and wraps what comes back in the
// page result envelope, so that the page sees one shape for every outcome and never a failure's
// text or a result of an account that is no longer signed in.
namespace tarnwick::app::page_api {

using base::json::Json;
using base::json::OrderedJson;

inline constexpr std::string_view STALE_MSG = "AUTH_STALE_COMPLETION";
inline constexpr std::string_view REQUEST_FAILED = "REQUEST_FAILED";
inline constexpr std::string_view SAVE_NOT_CONFIRMED = "SAVE_NOT_CONFIRMED";
inline constexpr std::string_view SERVER_CONTRACT_UNAVAILABLE = "server_contract_unavailable";
// Where a failure of a page operation is recorded.
inline constexpr std::string_view CAUGHT_WHERE = "main.auth_bridge";

struct WrapOptions {
    bool retry_auth = true;        // one session recovery and a second run after an auth failure
    bool auth_transition = false;  // transition mode: under the transition lock, no account check
};

// What the frame needs of the session machinery; the defaults are the process's session runtime.
struct Seams {
    // The process-wide authentication transition lock.
    std::function<std::recursive_mutex&()> transition_lock;
    // One session recovery of the context's family; true when the session is fresh again.
    std::function<bool(const backend::ContextPtr&)> recover;
};
// Replaces the seams for tests (members left empty keep the defaults).
void set_seams_for_tests(Seams seams);

using Operation = std::function<Json()>;

// Runs `op` and answers its envelope; never throws. `name` is the page operation's name.
OrderedJson wrap(std::string_view name, const Operation& op, WrapOptions options = {});

// The envelopes themselves.
OrderedJson success(const Json& data);
OrderedJson success(const Json& data, long long account_generation);
OrderedJson stale();
// The failure envelope of a caught failure, by its kind only (AuthError, SaveError, anything else).
OrderedJson failure(const std::exception_ptr& error);
// {"ok": false, "msg": "REQUEST_FAILED", "error_class": "request"}.
OrderedJson request_failed();

// One session recovery of family "ui" for `ctx` through the frame's seams; true when the session
// is fresh again. Never throws.
bool recover_session(const backend::ContextPtr& ctx);
// The console trace line "[api] <name>" of one page operation.
void trace(std::string_view name);

}  // namespace tarnwick::app::page_api
