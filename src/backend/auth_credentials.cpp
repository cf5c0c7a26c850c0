/*
 * Keeps session tokens in a credential store and sorts backend errors into codes for the sign-in
 * flows. A store from bounded_store runs each call on a detached thread with a timeout and opens
 * the real store inside that call. AuthCredentials confirms saves and removals by reading back,
 * and when cleanup can't show that the tokens are gone it writes the reauthentication marker.
 * Secrets read only for such checks are wiped on scope exit. The error functions at the end don't
 * touch the store and build on the backend error's code and status.
 */
#include "backend/auth_credentials.h"

#include <condition_variable>
#include <system_error>

#include "backend/auth_error.h"
#include "backend/backend_error.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "platform/http.h"

namespace tarnwick::backend {
namespace {

using base::json::Json;
namespace markers = foundation::c10_config_support;

void wipe_answer(bool&) {}
void wipe_answer(std::optional<std::string>& secret) { wipe_secret(secret); }

// Runs fn on a detached thread and waits at most timeout for it. Giving up does not stop fn: a
// write or removal may still take effect after the caller has seen CredentialStoreUnavailable.
template <typename R>
R abandonable(std::chrono::milliseconds timeout, std::function<R()> fn) {
    struct State {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
        std::optional<R> value;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    foundation::start_detached("credential-store", [state, fn = std::move(fn)] {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value = fn();
        } catch (...) {
            error = std::current_exception();
        }
        // Taken only after fn has ended; held during the call, it would keep the waiting caller
        // from timing out.
        std::lock_guard lock(state->mutex);
        // Nobody takes a late answer: a secret read for a caller that gave up is wiped here.
        if (state->abandoned && value) wipe_answer(*value);
        state->value = std::move(value);
        state->error = error;
        state->done = true;
        state->done_cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // The abandoned flag is set under the mutex the worker publishes with, so a late worker sees
    // it and wipes its answer. The predicate also covers a worker that finished before the wait
    // began.
    if (!state->done_cv.wait_for(lock, timeout, [&] { return state->done; })) {
        state->abandoned = true;
        throw platform::CredentialStoreUnavailable();
    }
    if (state->error) {
        try {
            std::rethrow_exception(state->error);
        } catch (const platform::CredentialStoreUnavailable&) {
            throw;
        } catch (...) {
            // Errors of other types are folded into this one, so a failed call looks the same to
            // the caller as a timed-out one.
            throw platform::CredentialStoreUnavailable();
        }
    }
    return std::move(*state->value);
}

const BackendError* as_backend(const std::exception& e) { return dynamic_cast<const BackendError*>(&e); }

bool code_in(const std::string& code, std::initializer_list<std::string_view> list) {
    for (auto c : list)
        if (code == c) return true;
    return false;
}

}  // namespace

void wipe_secret(std::string& secret) { foundation::wipe(secret); }

void wipe_secret(std::optional<std::string>& secret) {
    if (secret) foundation::wipe(*secret);
}

// Declared after the string it watches, the guard is destroyed first and wipes memory that still
// exists, on return and on exception alike.
WipeOnExit::~WipeOnExit() {
    if (text_) wipe_secret(*text_);
    if (optional_) wipe_secret(*optional_);
}

std::string_view token_account(std::string_view family) {
    if (family == "ui") return credential_account::SESSION_UI;
    if (family == "capture") return credential_account::SESSION_CAPTURE;
    throw AuthError(auth_code::AUTH_FAMILY_INVALID);
}

GuardedCredentialStore::GuardedCredentialStore(std::shared_ptr<platform::CredentialStore> inner,
                                               std::chrono::milliseconds timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

std::optional<std::string> GuardedCredentialStore::read(std::string_view service, std::string_view account) {
    auto inner = inner_;
    // The thread may outlast the caller and this object, so it gets its own copies of the text
    // behind the views and a share of inner instead of this.
    return abandonable<std::optional<std::string>>(
        timeout_, [inner, s = std::string(service), a = std::string(account)] { return inner->read(s, a); });
}

void GuardedCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    auto inner = inner_;
    // The lambda is mutable so that WipeOnExit can overwrite its copy of the secret, also when the
    // inner write throws. The returned true is a placeholder for a call without a result.
    abandonable<bool>(timeout_, [inner, s = std::string(service), a = std::string(account),
                                 v = std::string(secret)]() mutable {
        WipeOnExit wipe(v);
        inner->write(s, a, v);
        return true;
    });
}

void GuardedCredentialStore::remove(std::string_view service, std::string_view account) {
    auto inner = inner_;
    abandonable<bool>(timeout_, [inner, s = std::string(service), a = std::string(account)] {
        inner->remove(s, a);
        return true;
    });
}

namespace {
// Opens the store for each call, so a store that cannot be opened fails that call only.
class OpeningStore : public platform::CredentialStore {
public:
    explicit OpeningStore(std::function<std::shared_ptr<platform::CredentialStore>()> open) : open_(std::move(open)) {}
    std::optional<std::string> read(std::string_view service, std::string_view account) override {
        return store()->read(service, account);
    }
    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        store()->write(service, account, secret);
    }
    void remove(std::string_view service, std::string_view account) override { store()->remove(service, account); }

private:
    std::shared_ptr<platform::CredentialStore> store() {
        std::shared_ptr<platform::CredentialStore> s = open_ ? open_() : nullptr;
        if (!s) throw platform::CredentialStoreUnavailable();
        return s;
    }
    std::function<std::shared_ptr<platform::CredentialStore>()> open_;
};
}  // namespace

// The opening store sits inside the guarded one, so opening runs on the detached thread and counts
// against the same timeout as the call.
std::shared_ptr<platform::CredentialStore> bounded_store(
    std::function<std::shared_ptr<platform::CredentialStore>()> open, std::chrono::milliseconds timeout) {
    return std::make_shared<GuardedCredentialStore>(std::make_shared<OpeningStore>(std::move(open)), timeout);
}

AuthCredentials::AuthCredentials(std::shared_ptr<platform::CredentialStore> store,
                                 std::shared_ptr<AuthStateStore> markers, std::string service)
    : store_(std::move(store)), markers_(std::move(markers)), service_(std::move(service)) {}

std::optional<std::string> AuthCredentials::read_token(std::string_view family) {
    std::string_view account = token_account(family);
    try {
        return store_->read(service_, account);
    } catch (const platform::CredentialStoreUnavailable&) {
        throw AuthError(auth_code::AUTH_CREDENTIAL_STORE_UNAVAILABLE);
    }
}

// True only when the refresh token read back equals the one written; the access token must be
// present but is not stored. False does not prove that nothing was stored, since the reading back
// may be what failed.
bool AuthCredentials::save_token(std::string_view family, const SessionTokens& session) {
    try {
        if (session.access_token.empty() || session.refresh_token.empty()) return false;
        std::string_view account = token_account(family);
        store_->write(service_, account, session.refresh_token);
        std::optional<std::string> back = store_->read(service_, account);
        WipeOnExit wipe(back);
        return back == session.refresh_token;
    } catch (...) {
        return false;
    }
}

void AuthCredentials::take_back_token(std::string_view family, const std::string& token) {
    try {
        std::string_view account = token_account(family);
        std::optional<std::string> held = store_->read(service_, account);
        WipeOnExit wipe(held);
        // Removes only the given token, so a different one saved in the meantime stays.
        if (held == token) store_->remove(service_, account);
    } catch (...) {
    }
}

Json AuthCredentials::cleanup(std::string_view remote, const std::optional<std::string>& family) {
    std::vector<std::string_view> accounts;
    try {
        if (family) accounts.push_back(token_account(*family));
    } catch (...) {
    }
    if (!family)
        accounts = {credential_account::SESSION_UI, credential_account::SESSION_CAPTURE,
                    credential_account::SESSION_LEGACY};
    // An unknown family leaves the list empty, so absent starts false and the guard gets written.
    bool absent = !accounts.empty();
    for (auto account : accounts) {
        try {
            // A failed removal is ignored because the read below decides: only an answered read
            // without a value keeps absent true.
            store_->remove(service_, account);
        } catch (...) {
        }
        try {
            std::optional<std::string> left = store_->read(service_, account);
            WipeOnExit wipe(left);
            if (left) absent = false;
        } catch (...) {
            absent = false;
        }
    }
    bool guard_verified = false;
    // Written only when the removal is unproven. After a complete removal the block below still
    // reads the marker, so the outcome also reports a guard left from earlier.
    if (!absent) guard_verified = write_guard();
    if (!guard_verified) {
        try {
            auto raw = markers_->read(marker_kind::REAUTH_REQUIRED);
            guard_verified = raw && markers::classify_marker(std::optional<std::string_view>(*raw),
                                                             marker_kind::REAUTH_REQUIRED)
                                            .status == markers::status::REAUTH_REQUIRED;
        } catch (...) {
        }
    }
    Json outcome = markers::cleanup_outcome(Json(absent), Json(guard_verified), remote).to_json();
    // Locked only for storing the outcome, so slow store calls do not hold up last_cleanup.
    std::lock_guard lock(mutex_);
    last_cleanup_ = outcome;
    return outcome;
}

// The final read decides, whatever the removal did. A store that fails on either read gives false
// and is logged as a failed cleanup.
bool AuthCredentials::drop_optional_key() {
    bool absent = false;
    try {
        std::optional<std::string> key = store_->read(service_, credential_account::OPTIONAL_KEY);
        WipeOnExit wipe(key);
        if (key) {
            try {
                store_->remove(service_, credential_account::OPTIONAL_KEY);
            } catch (...) {
            }
        }
        absent = !store_->read(service_, credential_account::OPTIONAL_KEY).has_value();
    } catch (...) {
        absent = false;
    }
    if (!absent) foundation::log::event("optional_key_cleanup_failed", Json{{"error_code", "unknown"}});
    return absent;
}

bool AuthCredentials::write_guard() {
    try {
        return markers_->write_verified(marker_kind::REAUTH_REQUIRED, AuthStateStore::guard_value());
    } catch (...) {
        return false;
    }
}

// Errs towards present: a marker store that can't be read counts as guarded, where
// guard_known_present answers false.
bool AuthCredentials::guard_present() {
    try {
        return markers_->present(marker_kind::REAUTH_REQUIRED);
    } catch (...) {
        return true;
    }
}

bool AuthCredentials::guard_known_present() {
    try {
        return markers_->present(marker_kind::REAUTH_REQUIRED);
    } catch (...) {
        return false;
    }
}

std::optional<Json> AuthCredentials::last_cleanup() {
    std::lock_guard lock(mutex_);
    return last_cleanup_;
}

// Lower-cases the code to match lists such as the one with "pgrst301". An error of another kind
// gives an empty code, which matches none of them.
std::string server_code(const std::exception& error) {
    if (const auto* b = as_backend(error)) return foundation::text::to_lower(b->server_code());
    return {};
}

std::optional<int> server_status(const std::exception& error) {
    if (const auto* b = as_backend(error)) return b->status();
    return std::nullopt;
}

// 23503 is PostgreSQL's foreign-key violation, which other tables can raise too; only the details
// text shows that the missing row is a profile or user.
bool account_gone_error(const std::exception& error) {
    const auto* b = as_backend(error);
    if (!b || b->server_code() != "23503") return false;
    const std::string details = b->details().value_or("");
    return details.find("is not present in table \"profiles\"") != std::string::npos ||
           details.find("is not present in table \"users\"") != std::string::npos;
}

bool looks_auth_error(const std::exception& error) {
    if (server_status(error) == 401) return true;
    std::string code = server_code(error);
    if (code_in(code, {"401", "pgrst301", "pgrst303", "bad_jwt", "jwt_expired", "user_not_found", "refresh_token_not_found",
                       "refresh_token_already_used", "session_not_found"}))
        return true;
    return account_gone_error(error);
}

// Narrower than looks_auth_error: a plain 401 or an expired access token does not mean that the
// refresh token was refused. The code user_banned counts only here.
bool refresh_refused(const std::exception& error) {
    return code_in(server_code(error), {"refresh_token_not_found", "refresh_token_already_used", "session_not_found",
                                        "user_banned", "user_not_found"});
}

// Retryable counts only for the auth service; a retryable error from another service is not taken
// for a network failure on that ground.
bool network_failure(const std::exception& error) {
    if (dynamic_cast<const platform::HttpError*>(&error)) return true;
    if (dynamic_cast<const std::system_error*>(&error)) return true;
    const auto* b = as_backend(error);
    return b && b->service() == BackendError::Service::auth && b->retryable();
}

bool auth_rate_limited(const std::exception& error) {
    return server_status(error) == 429 || server_code(error) == "over_request_rate_limit";
}

// A status from 500 to 599 counts for any service. A retryable auth error satisfies
// network_failure as well, so the order in which a caller asks decides how it is treated.
bool auth_server_unavailable(const std::exception& error) {
    auto s = server_status(error);
    if (s && *s >= 500 && *s <= 599) return true;
    const auto* b = as_backend(error);
    return b && b->service() == BackendError::Service::auth && b->retryable();
}

std::optional<std::string_view> mail_rate_limit_code(const std::exception& error) {
    std::string code = server_code(error);
    // Tested before the status because a request limit may also carry 429: this code with 429
    // gives AUTH_REQUEST_RATE_LIMIT, while 429 with no code gives AUTH_EMAIL_RATE_LIMIT.
    if (code == "over_request_rate_limit") return auth_code::AUTH_REQUEST_RATE_LIMIT;
    if (code == "over_email_send_rate_limit" || server_status(error) == 429) return auth_code::AUTH_EMAIL_RATE_LIMIT;
    return std::nullopt;
}

std::string_view signup_failure_code(const std::exception& error) {
    std::string code = server_code(error);
    if (code == "weak_password") return auth_code::AUTH_SIGNUP_WEAK_PASSWORD;
    if (code == "user_already_exists" || code == "email_exists") return auth_code::AUTH_SIGNUP_EMAIL_EXISTS;
    if (code == "email_address_invalid" || code == "validation_failed") return auth_code::AUTH_SIGNUP_EMAIL_INVALID;
    // Rate limits come after the specific refusals, and AUTH_SIGNUP_FAILED takes what is left.
    if (auto mail = mail_rate_limit_code(error)) return *mail;
    return auth_code::AUTH_SIGNUP_FAILED;
}

std::string_view signin_failure_code(const std::exception& error) {
    return server_code(error) == "email_not_confirmed" ? auth_code::AUTH_EMAIL_NOT_CONFIRMED
                                                       : auth_code::AUTH_LOGIN_FAILED;
}

// Network failures are tested first, so a retryable auth error is logged as "network" even when it
// has a code of its own. A kind of "x" gives the event "auth_x_failed".
void log_auth_failure(std::string_view kind, const std::exception& error) {
    try {
        // The log's own allow-list turns codes it does not know into "other".
        std::string code = network_failure(error) ? "network" : server_code(error);
        if (code.empty()) code = "other";
        foundation::log::event("auth_" + std::string(kind) + "_failed", Json{{"auth_code", code}});
    } catch (...) {
    }
}

}  // namespace tarnwick::backend
