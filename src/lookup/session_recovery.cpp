/*
 * Recovers a refused session through the installed function or, when none is set, the session
 * runtime's own. The function is copied out of a mutex-guarded slot before it runs, so replacing
 * it never waits for a recovery in progress.
 */
#include "lookup/session_recovery.h"

#include <memory>
#include <mutex>
#include <string>

#include "backend/auth_sessions.h"

namespace tarnwick::lookup {
namespace {

struct Slot {
    std::mutex mutex;
    SessionRecovery recovery;
};

Slot& slot() {
    static auto* s = new Slot;  // read by slot threads: never destroyed
    return *s;
}

}  // namespace

void set_session_recovery(SessionRecovery recovery) {
    std::lock_guard lock(slot().mutex);
    slot().recovery = std::move(recovery);
}

bool recover_session(std::string_view trigger, const backend::Deadline& deadline, const backend::ContextPtr& ctx) {
    SessionRecovery recovery;
    {
        std::lock_guard lock(slot().mutex);
        recovery = slot().recovery;
    }
    std::string name(trigger);
    if (!recovery) recovery = [ctx](std::string_view t) { return backend::recover_auth(std::string(t), ctx); };
    // The closure owns its copies, so it does not depend on this call's locals.
    backend::Json r = backend::CALLS.call(
        [recovery, name] { return backend::Json{{"status", "ok"}, {"recovered", recovery(name)}}; }, ctx, deadline,
        RECOVERY_WAIT_S, backend::Json::array({"auth_recovery"}));
    // A failure record carries no true "recovered" member, so it reads as false.
    return r.is_object() && r.value("recovered", false) && backend::completion_is_current(ctx);
}

}  // namespace tarnwick::lookup
