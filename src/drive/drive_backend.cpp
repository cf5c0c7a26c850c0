/*
 * Carries the drive's calls to the backend through one replaceable adapter and turns what they
 * throw into short code strings. guarded asks the adapter for a current context, runs the
 * operation and makes a failure record of a thrown error, with error_code choosing the code from
 * the exception's type, the reply's code and the HTTP status. recovering reads the record an
 * operation returned and may run it once more after a session refresh. The adapter sits in a
 * process-wide slot under a mutex.
 */
#include "drive/drive_backend.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "backend/auth_error.h"
#include "backend/auth_sessions.h"
#include "backend/backend_error.h"
#include "backend/embed_client.h"
#include "backend/service_contract.h"
#include "backend/server_gate.h"
#include "backend/supa.h"
#include "drive/drive_core.h"
#include "foundation/build_info.h"
#include "foundation/log.h"
#include "platform/http.h"

namespace tarnwick::drive {
namespace {

// One download range of page texts is the largest reply the program reads: it fits the bound of
// every reply without being cut to it.
static_assert(2 + BACKFILL_BATCH * (row_bytes::PAGE + 1) <= backend::postgrest::REPLY_MAX);

std::mutex adapter_mutex;
std::shared_ptr<Backend>& adapter_slot() {
    static auto* slot = new std::shared_ptr<Backend>(std::make_shared<Backend>());  // never destroyed
    return *slot;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string text_member(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json failure(std::string_view code) { return Json{{"error", std::string(code)}}; }

std::string failure_code(const Json& result) { return text_member(result, "error"); }

backend::ContextPtr Backend::ctx() {
    backend::ContextPtr ctx = backend::auth_context();
    return backend::completion_is_current(ctx) ? ctx : nullptr;
}

std::string Backend::user_id() { return backend::get_user_id(); }

backend::TableResult Backend::table(const backend::postgrest::Request& request, backend::postgrest::ReplyBound bound) {
    return backend::context_client()->execute(request, bound);
}

Json Backend::rpc(std::string_view name, const Json& params, double timeout_s, backend::postgrest::ReplyBound bound) {
    if (!ctx()) throw backend::AuthError(backend::auth_code::AUTH_ADMISSION_CLOSED);
    // Backend and HTTP failures are rethrown before the runtime_error handler can see them, so
    // they keep their type, which error_code depends on, even when the session has ended
    // meanwhile.
    try {
        return backend::supa::rpc_bounded(name, params, timeout_s, bound, /*idempotent=*/false);
    } catch (const backend::BackendError&) {
        throw;
    } catch (const platform::HttpError&) {
        throw;
    } catch (const std::runtime_error&) {
        // The bounded call found no client: the session ended between the check and the call.
        if (!backend::get_client()) throw backend::AuthError(backend::auth_code::AUTH_ADMISSION_CLOSED);
        throw;
    }
}

bool Backend::recover() { return backend::recover_auth("drive"); }

Json Backend::edge(std::string_view fn, const Json& body, double timeout_s, const backend::ContextPtr& ctx) {
    static std::atomic<std::uint64_t> calls{0};
    // Unlike rpc, a missing session is answered here with a failure record, not an exception.
    if (!ctx || !ctx->client) return backend::failure(backend::reason::NO_SESSION, "no_db");
    backend::JsonRequest request;
    request.url = backend::contract::function_url(ctx->client->supabase_url(), fn);
    request.body = body;
    // Set after the body is copied, so it replaces an app_version the caller supplied.
    request.body["app_version"] = backend::app_version();
    request.ctx = ctx;
    request.deadline = backend::Deadline::after(timeout_s);
    request.phase_timeout = timeout_s;
    // The counter makes the key unique: two calls of one function get, say, ["drive", fn, 1] and
    // ["drive", fn, 2]. It is atomic because calls may come from several threads.
    request.key = Json::array({"drive", std::string(fn), ++calls});
    return backend::request_json(request);
}

// The lock covers only the lookup. The reference shares no ownership and is used after the lock is
// released, so it must not outlive a swap of the slot.
Backend& backend_adapter() {
    std::lock_guard lock(adapter_mutex);
    return *adapter_slot();
}

void set_backend_adapter(std::shared_ptr<Backend> adapter) {
    std::lock_guard lock(adapter_mutex);
    adapter_slot() = adapter ? std::move(adapter) : std::make_shared<Backend>();
}

std::string error_code(const std::exception& error, std::string_view forbidden) {
    if (const auto* drive = dynamic_cast<const DriveError*>(&error)) return drive->code();
    if (const auto* http = dynamic_cast<const platform::HttpError*>(&error)) {
        // Every transport kind is the network's, but a reply refused for its size.
        if (http->kind() != platform::HttpErrorKind::too_large) return "network_unavailable";
        return "server_error";
    }
    if (dynamic_cast<const backend::AuthError*>(&error)) return "auth_required";

    const auto* described = dynamic_cast<const backend::server_gate::ClassifiableFailure*>(&error);
    if (!described) return "server_error";
    backend::server_gate::FailureFacts facts = described->failure_facts();
    std::string code = text_member(facts.fields, "code");
    std::string message = text_member(facts.fields, "message");
    std::string details = text_member(facts.fields, "details");
    // All three texts are replaced together, so a message is never judged against a code from the
    // other source.
    if (code.empty() && facts.reply_json) {
        code = text_member(*facts.reply_json, "code");
        message = text_member(*facts.reply_json, "message");
        details = text_member(*facts.reply_json, "details");
    }
    const int status = facts.status.value_or(0);

    // Only the sign-in codes are compared in lower case; the database codes below must match
    // exactly as they came.
    const std::string own = lower(code);
    if (status == 401 || own == "401" || own == "pgrst301" || own == "bad_jwt" || own == "jwt_expired" ||
        own == "session_not_found")
        return "auth_required";
    if (auto reason = backend::server_gate::memory().exception_reason(error)) return *reason;
    // A foreign key violation counts as a lost account only when its details name profiles or
    // users; for another table it falls through to the checks below.
    if (code == "23503" && (details.find("is not present in table \"profiles\"") != std::string::npos ||
                            details.find("is not present in table \"users\"") != std::string::npos))
        return "auth_required";  // the account is gone
    if (code == "P0001") {
        // Must come before the loop: PROCEDURE_CODES also holds this message and would return it
        // untranslated. A message outside the list becomes server_error, so free text never leaves
        // as a code.
        if (message == "not_authenticated") return "auth_required";
        for (std::string_view known : PROCEDURE_CODES)
            if (message == known) return message;
        return "server_error";
    }
    // A permission refusal means different things to different callers, so they choose its code:
    // with forbidden "not_found", a 42501 that gets this far answers "not_found".
    if (code == "42501") return std::string(forbidden);
    if (code == "23505") return "conflict";
    // Reached only when no code above decided, so a 429 reply carrying 23505 is a conflict, not a
    // quota failure.
    if (status == 429) return "quota_exceeded";
    return "server_error";
}

std::string error_code(std::exception_ptr error, std::string_view forbidden) {
    try {
        // Rethrowing recovers the exception's real type for the casts in the other overload; a
        // null pointer or a non-standard exception ends as server_error.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_code(e, forbidden);
    } catch (...) {
    }
    return "server_error";
}

bool local_failure(const std::exception& error, std::string_view code) {
    if (code != "server_error") return false;
    if (dynamic_cast<const foundation::CodedError*>(&error)) return false;  // drive, auth and backend codes
    if (dynamic_cast<const platform::HttpError*>(&error)) return false;
    if (dynamic_cast<const backend::server_gate::ClassifiableFailure*>(&error)) return false;
    return true;
}

Json guarded(std::string_view name, const std::function<Json()>& operation) {
    if (!backend_adapter().ctx()) return failure("auth_required");
    try {
        return operation();
    } catch (const DriveError& e) {
        return failure(e.code());
    } catch (const std::exception& e) {
        // No forbidden code is passed, so a permission refusal becomes server_error here; an
        // operation that wants another answer has to translate it itself.
        std::string code = error_code(e);
        foundation::log::caught(std::string("drive_server.") + std::string(name), e, Json{{"code", code}});
        return failure(code);
    } catch (...) {
        foundation::log::caught(std::string("drive_server.") + std::string(name), std::current_exception(),
                                Json{{"code", "server_error"}});
        return failure("server_error");
    }
}

Json recovering(const std::function<Json()>& operation) {
    // The operation must tolerate a second run, since whatever it did before answering
    // auth_required is done again.
    Json first = operation();
    if (failure_code(first) != "auth_required" || !backend_adapter().ctx()) return first;
    bool restored = false;
    try {
        restored = backend_adapter().recover();
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.recover", e);
    }
    // The second answer is final even if it is auth_required again, so there is at most one
    // refresh. A refresh that threw counts as not restored.
    return restored ? operation() : first;
}

bool enabled(const platform::Env& env, std::optional<bool> packaged) {
    // An explicit packaged value overrides the build's flag. Otherwise only the exact text "1"
    // switches the drive on; "true" does not.
    if (packaged.value_or(foundation::is_packaged())) return true;
    return env.get("QZ_DEVELOPER_MODE").value_or("") == "1";
}

}  // namespace tarnwick::drive
