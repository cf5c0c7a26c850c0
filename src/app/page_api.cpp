#include "app/page_api.h"

#include <iostream>

#include "backend/auth_credentials.h"
#include "backend/auth_error.h"
#include "backend/auth_sessions.h"
#include "backend/save_lifecycle.h"
#include "foundation/log.h"
#include "platform/page_calls.h"

namespace tarnwick::app::page_api {

namespace {

// Used while no session runtime is installed (a window without a backend, tests).
std::recursive_mutex& fallback_transition_lock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

std::recursive_mutex& default_transition_lock() {
    if (auto* runtime = backend::session_runtime()) return runtime->auth_transition();
    return fallback_transition_lock();
}

struct SeamSlot {
    std::mutex mutex;
    Seams seams;
};
SeamSlot& seam_slot() {
    static auto* slot = new SeamSlot;
    return *slot;
}

Seams current_seams() {
    Seams s;
    {
        std::lock_guard lock(seam_slot().mutex);
        s = seam_slot().seams;
    }
    if (!s.transition_lock) s.transition_lock = default_transition_lock;
    if (!s.recover) s.recover = [](const backend::ContextPtr& ctx) { return backend::recover_auth("ui", ctx); };
    return s;
}

Json member_or_null(const Json& record, const char* key) {
    if (record.is_object()) {
        auto it = record.find(key);
        if (it != record.end()) return *it;
    }
    return nullptr;
}

OrderedJson save_failure(const backend::SaveError& error) {
    const Json& outcome = error.outcome();
    Json error_code = member_or_null(outcome, "error_code");
    bool contract = error.code() == SERVER_CONTRACT_UNAVAILABLE ||
                    (error_code.is_string() && error_code.get<std::string>() == SERVER_CONTRACT_UNAVAILABLE);
    OrderedJson save = OrderedJson::object();
    for (const char* key : {"operation_id", "state", "attempt_count", "transport_active", "error_code"})
        save[key] = OrderedJson(member_or_null(outcome, key));
    OrderedJson env = OrderedJson::object();
    env["ok"] = false;
    env["msg"] = contract ? SERVER_CONTRACT_UNAVAILABLE : SAVE_NOT_CONFIRMED;
    env["error_class"] = "save";
    env["save"] = std::move(save);
    return env;
}

OrderedJson coded_failure(std::string_view msg, std::string_view error_class) {
    OrderedJson env = OrderedJson::object();
    env["ok"] = false;
    env["msg"] = msg;
    env["error_class"] = error_class;
    return env;
}

// Logs the failure by its kind (never its text) and builds its envelope; never throws.
OrderedJson fail(const std::exception_ptr& error) {
    try {
        foundation::log::caught(CAUGHT_WHERE, error);
    } catch (...) {
    }
    return failure(error);
}

bool is_auth_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return backend::looks_auth_error(e);
    } catch (...) {
        return false;
    }
}

}  // namespace

void trace(std::string_view name) {
    try {
        std::cout << "[api] " << name << '\n' << std::flush;
    } catch (...) {
    }
}

OrderedJson request_failed() { return coded_failure(REQUEST_FAILED, "request"); }

bool recover_session(const backend::ContextPtr& ctx) {
    try {
        return current_seams().recover(ctx);
    } catch (...) {
        return false;
    }
}

void set_seams_for_tests(Seams seams) {
    std::lock_guard lock(seam_slot().mutex);
    seam_slot().seams = std::move(seams);
}

OrderedJson success(const Json& data) {
    OrderedJson env = OrderedJson::object();
    env["ok"] = true;
    env["data"] = OrderedJson(data);
    return env;
}

OrderedJson success(const Json& data, long long account_generation) {
    OrderedJson env = success(data);
    env["account_generation"] = account_generation;
    return env;
}

OrderedJson stale() {
    OrderedJson env = OrderedJson::object();
    env["ok"] = false;
    env["msg"] = STALE_MSG;
    env["stale"] = true;
    return env;
}

OrderedJson failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const backend::AuthError& e) {
        return coded_failure(e.code(), "auth");
    } catch (const backend::SaveError& e) {
        return save_failure(e);
    } catch (...) {
        return request_failed();
    }
}

namespace {
// The page gave up on this call while it waited (for the transition lock, a session recovery):
// the operation no longer acts, so a retry of the user cannot make it happen twice. The page has
// shown its own time-out; the answer is the plain failure.
bool page_gave_up(std::string_view name, std::string_view where) {
    if (!platform::page_call_expired()) return false;
    try {
        foundation::log::event("ui_page_call_expired", Json{{"where", where}, {"op", name}});
    } catch (...) {
    }
    return true;
}
}  // namespace

OrderedJson wrap(std::string_view name, const Operation& op, WrapOptions options) {
    trace(name);
    Seams seams;
    try {
        seams = current_seams();
    } catch (...) {
        return fail(std::current_exception());
    }

    if (options.auth_transition) {
        try {
            std::lock_guard lock(seams.transition_lock());
            if (page_gave_up(name, "transition")) return request_failed();
            return success(op());
        } catch (...) {
            return fail(std::current_exception());
        }
    }

    try {
        backend::AuthOperation operation(backend::auth_runtime().current());
        const backend::ContextPtr& ctx = operation.context();
        Json data;
        if (page_gave_up(name, "operation")) return request_failed();
        try {
            data = op();
        } catch (...) {
            auto first = std::current_exception();
            if (!options.retry_auth || !is_auth_failure(first)) throw;
            bool recovered = false;
            try {
                recovered = seams.recover(ctx);
            } catch (...) {
            }
            if (!recovered) std::rethrow_exception(first);
            if (page_gave_up(name, "retry")) return request_failed();
            data = op();  // a failure of the second run is not retried
        }
        if (!backend::completion_is_current(ctx)) return stale();
        return success(data, ctx->generation);
    } catch (...) {
        return fail(std::current_exception());
    }
}

}  // namespace tarnwick::app::page_api
