/*
 * Holds the account context that backend work runs under and decides whether work may start and
 * whether its result still counts. Establishing makes a context current; AuthOperation checks it,
 * counts itself and binds it to its thread, and get_client and get_user_id read the bound context
 * first. To end a session, close admission or invalidate first, then wait for the count to reach
 * zero. The runtime's mutex guards the context, the admission flag, the generation and the count.
 */
#include "backend/auth_context.h"

#include "backend/auth_state_store.h"
#include "backend/backend_client.h"
#include "foundation/digest.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace tarnwick::backend {
namespace {

// The context bound by the innermost running operation of this thread.
thread_local ContextPtr t_bound;

}  // namespace

// Does not raise the generation: the new context carries the number left by the last invalidate.
// An earlier context stops being current at once because its pointer differs.
ContextPtr AuthRuntime::establish(std::string user_id, std::shared_ptr<BackendClient> client, std::string family) {
    std::lock_guard lock(mutex_);
    auto ctx = std::make_shared<const AuthContext>(AuthContext{std::move(user_id), generation_, std::move(client),
                                                               std::move(family)});
    current_ = ctx;
    admission_ = true;
    return ctx;
}

void AuthRuntime::close_admission() {
    std::lock_guard lock(mutex_);
    admission_ = false;
}

// Running operations are not stopped; they keep their context alive, but is_current now refuses
// it. At generation 3 this returns 4, the number the next established context carries.
long long AuthRuntime::invalidate() {
    std::lock_guard lock(mutex_);
    admission_ = false;
    current_.reset();
    return ++generation_;
}

// Does not close admission itself, so without a prior close_admission or invalidate new operations
// can keep the count above zero. The wait releases the mutex, which ending operations need to
// lower the count.
bool AuthRuntime::wait_drained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, timeout, [this] { return operations_ == 0; });
}

ContextPtr AuthRuntime::current() {
    std::lock_guard lock(mutex_);
    return current_;
}

bool AuthRuntime::admission_open() {
    std::lock_guard lock(mutex_);
    return admission_;
}

long long AuthRuntime::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

int AuthRuntime::operations() {
    std::lock_guard lock(mutex_);
    return operations_;
}

bool AuthRuntime::is_current(const ContextPtr& ctx) {
    std::lock_guard lock(mutex_);
    return ctx && admission_ && ctx == current_;
}

void AuthRuntime::set_state_store(std::shared_ptr<AuthStateStore> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
}

std::shared_ptr<AuthStateStore> AuthRuntime::state_store() {
    std::lock_guard lock(mutex_);
    if (!store_) store_ = std::make_shared<AuthStateStore>(foundation::resolve_paths().state);
    return store_;
}

AuthRuntime& auth_runtime() {
    static auto* runtime = new AuthRuntime();  // used by detached call threads: never destroyed
    return *runtime;
}

// A bound context wins even after invalidation, so a running operation keeps seeing the account it
// was admitted with.
ContextPtr auth_context() {
    if (t_bound) return t_bound;
    AuthRuntime& rt = auth_runtime();
    std::lock_guard lock(rt.mutex_);
    return rt.admission_ ? rt.current_ : nullptr;
}

bool completion_is_current(const ContextPtr& ctx) { return auth_runtime().is_current(ctx); }

AuthOperation::AuthOperation(ContextPtr ctx) : previous_(t_bound) {
    AuthRuntime& rt = auth_runtime();
    std::lock_guard lock(rt.mutex_);
    // A nested operation takes the outer context before the current one, so after an account
    // change it is refused instead of switching accounts midway.
    ContextPtr chosen = ctx ? ctx : (previous_ ? previous_ : rt.current_);
    // The check and the count share one lock: once admission is closed, an operation is either
    // already counted for wait_drained or refused. A throw here leaves the count untouched, and no
    // destructor runs to lower it.
    if (!chosen || !rt.admission_ || chosen != rt.current_) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    ++rt.operations_;
    chosen_ = std::move(chosen);
    t_bound = chosen_;
}

AuthOperation::~AuthOperation() {
    // Restores the outer binding of this thread, so the guard must end on the thread that made it.
    t_bound = previous_;
    AuthRuntime& rt = auth_runtime();
    std::lock_guard lock(rt.mutex_);
    --rt.operations_;
    rt.drained_.notify_all();
}

std::shared_ptr<BackendClient> get_client() {
    ContextPtr ctx = auth_context();
    return ctx ? ctx->client : nullptr;
}

std::shared_ptr<BackendClient> context_client() {
    auto client = get_client();
    if (!client) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    return client;
}

std::string get_user_id() {
    ContextPtr ctx = auth_context();
    if (!ctx) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    return ctx->user_id;
}

std::optional<std::string> current_email() {
    try {
        // Reads the runtime directly, so it ignores a bound context and still answers after
        // close_admission.
        ContextPtr ctx = auth_runtime().current();
        if (!ctx || !ctx->client) return std::nullopt;
        auto auth = platform::header_value(ctx->client->rest_headers(), contract::HEADER_AUTHORIZATION);
        if (!auth || auth->size() < 7 || !platform::iequals(std::string_view(*auth).substr(0, 7), "bearer "))
            return std::nullopt;
        std::string token = auth->substr(7);
        auto first = token.find('.');
        if (first == std::string::npos) return std::nullopt;
        auto second = token.find('.', first + 1);
        if (second == std::string::npos) return std::nullopt;
        // The payload lies between the two dots: in "aaa.bbb.ccc" first is 3 and second is 7, so 7
        // - 3 - 1 = 3 characters are decoded.
        auto payload = foundation::base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
        if (!payload) return std::nullopt;
        auto claims = base::json::parse(*payload);
        if (!claims || !claims->is_object()) return std::nullopt;
        auto it = claims->find("email");
        if (it == claims->end() || !it->is_string()) return std::nullopt;
        std::string email = it->get<std::string>();
        std::size_t n = foundation::text::length(email);
        if (n < 1 || n > 254) return std::nullopt;
        return email;
    } catch (...) {
        return std::nullopt;
    }
}

bool auth_guard_allows_current() {
    try {
        ContextPtr ctx = auth_runtime().current();
        if (!completion_is_current(ctx)) return false;
        return !auth_runtime().state_store()->read(marker_kind::REAUTH_REQUIRED).has_value();
    } catch (...) {
        return false;
    }
}

std::string auth_guard_state() {
    try {
        if (!completion_is_current(auth_runtime().current())) return "closed";
        return auth_runtime().state_store()->present(marker_kind::REAUTH_REQUIRED) ? "closed" : "allowed";
    } catch (...) {
        return "unknown";
    }
}

}  // namespace tarnwick::backend
