#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backend/auth_error.h"

// The account every backend call runs for, the admission of one operation against it, and the test
// that a result is still current. One runtime per process.
namespace tarnwick::backend {

class BackendClient;
class AuthStateStore;

inline constexpr std::array<std::string_view, 2> FAMILIES{"ui", "capture"};

// Made only by the runtime when a session is established. Compared by identity: an equal object
// made by an earlier sign-in is not current. No printed form shows the client.
struct AuthContext {
    std::string user_id;
    long long generation = 0;
    std::shared_ptr<BackendClient> client;
    std::string family;
};
using ContextPtr = std::shared_ptr<const AuthContext>;

// The state of the process's authentication runtime that every subsystem touches. The sign-in,
// restore and sign-out flows drive it through establish / invalidate / wait_drained.
ContextPtr auth_context();

class AuthRuntime {
public:
    // A new current context with admission open (generation = the present account generation).
    ContextPtr establish(std::string user_id, std::shared_ptr<BackendClient> client, std::string family);
    // Closes admission; the current context stays but is no longer current.
    void close_admission();
    // Closes admission, drops the current context and increments the generation; returns the new one.
    long long invalidate();
    // Waits until no operation runs; false when `timeout` passed first.
    bool wait_drained(std::chrono::milliseconds timeout);

    ContextPtr current();
    bool admission_open();
    long long generation();
    int operations();
    bool is_current(const ContextPtr& ctx);

    // The marker store of the guard checks; made from the user-local state folder on first use
    // unless a test or the runtime set one.
    void set_state_store(std::shared_ptr<AuthStateStore> store);
    std::shared_ptr<AuthStateStore> state_store();

private:
    friend class AuthOperation;
    friend ContextPtr auth_context();
    std::recursive_mutex mutex_;
    std::condition_variable_any drained_;
    ContextPtr current_;
    bool admission_ = false;
    long long generation_ = 0;
    int operations_ = 0;
    std::shared_ptr<AuthStateStore> store_;
};

// The process's runtime: created on first use, never destroyed (detached call threads use it).
AuthRuntime& auth_runtime();

// The context bound to this thread by a running operation (even when no longer current), else the
// current context while admission is open, else none.
ContextPtr auth_context();
// True only for the very current object while admission is open.
bool completion_is_current(const ContextPtr& ctx);

// Scoped admission of one operation: chooses the given context, else the bound one, else the
// current one; throws AuthError "AUTH_ADMISSION_CLOSED" when it is not current. Binds it to this
// thread for the guard's lifetime (operations nest) and counts the operation.
class AuthOperation {
public:
    explicit AuthOperation(ContextPtr ctx = nullptr);
    ~AuthOperation();
    AuthOperation(const AuthOperation&) = delete;
    AuthOperation& operator=(const AuthOperation&) = delete;
    const ContextPtr& context() const noexcept { return chosen_; }

private:
    ContextPtr previous_;
    ContextPtr chosen_;
};

// Runs fn inside an operation of ctx: "AUTH_ADMISSION_CLOSED" when ctx is not current at the start,
// "AUTH_STALE_COMPLETION" (result dropped) when it stopped being current while fn ran.
template <typename Fn>
auto run_in_context(const ContextPtr& ctx, Fn&& fn) -> std::invoke_result_t<Fn&> {
    if (!ctx) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    AuthOperation op(ctx);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        fn();
        if (!completion_is_current(op.context())) throw AuthError(auth_code::AUTH_STALE_COMPLETION);
    } else {
        auto result = fn();
        if (!completion_is_current(op.context())) throw AuthError(auth_code::AUTH_STALE_COMPLETION);
        return result;
    }
}

// Wraps fn so that each call runs inside an operation of the context bound or current at the call.
template <typename Fn>
auto auth_worker(Fn fn) {
    return [fn = std::move(fn)](auto&&... args) mutable {
        AuthOperation op;
        return fn(std::forward<decltype(args)>(args)...);
    };
}

// The backend client of auth_context(), or none.
std::shared_ptr<BackendClient> get_client();
// The context client through which table and procedure calls go: get_client() at the moment of the
// call; AuthError "AUTH_ADMISSION_CLOSED" when there is none.
std::shared_ptr<BackendClient> context_client();
// The user id of auth_context(); "AUTH_ADMISSION_CLOSED" when none.
std::string get_user_id();
// The e-mail claim of the current context's access token, read locally; none when unusable.
std::optional<std::string> current_email();
// True when a context is current and the guard does not exist; any error gives false.
bool auth_guard_allows_current();
// "closed" (no current context, or the guard exists), "allowed", or "unknown" when the check failed.
std::string auth_guard_state();

}  // namespace tarnwick::backend
