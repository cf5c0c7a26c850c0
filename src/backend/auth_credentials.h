#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth_state_store.h"
#include "base/json.h"
#include "platform/credential_store.h"

// The credential-store entries of the refresh tokens and the optional key, with verified writes and
// deletes, and the fixed classification of authentication and table failures.
namespace tarnwick::backend {

inline constexpr std::string_view CREDENTIAL_SERVICE = "TARNWICK";
namespace credential_account {
inline constexpr std::string_view SESSION_UI = "session_refresh_token_ui";
inline constexpr std::string_view SESSION_CAPTURE = "session_refresh_token_capture";
inline constexpr std::string_view SESSION_LEGACY = "session_refresh_token";  // only ever deleted
inline constexpr std::string_view OPTIONAL_KEY = "optional_custom_ai_key";
}  // namespace credential_account

// The entry of a family's refresh token; AuthError "AUTH_FAMILY_INVALID" for another family.
std::string_view token_account(std::string_view family);

// Overwrites a copy of a secret (a refresh token, a password) once it is no longer needed.
void wipe_secret(std::string& secret);
void wipe_secret(std::optional<std::string>& secret);

// Wipes a secret when the scope ends, however it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& secret) : text_(&secret) {}
    explicit WipeOnExit(std::optional<std::string>& secret) : optional_(&secret) {}
    ~WipeOnExit();
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string* text_ = nullptr;
    std::optional<std::string>* optional_ = nullptr;
};

struct SessionTokens {
    std::string access_token;
    std::string refresh_token;
    ~SessionTokens() {
        wipe_secret(access_token);
        wipe_secret(refresh_token);
    }
};

// How long a caller waits for one credential-store call.
inline constexpr std::chrono::milliseconds STORE_CALL_LIMIT{5000};

// A store whose calls run on a worker that the caller abandons after `timeout` (the Secret Service
// can hang on a prompt); an abandoned or failed call is unavailable.
class GuardedCredentialStore : public platform::CredentialStore {
public:
    GuardedCredentialStore(std::shared_ptr<platform::CredentialStore> inner,
                           std::chrono::milliseconds timeout = STORE_CALL_LIMIT);
    std::optional<std::string> read(std::string_view service, std::string_view account) override;
    void write(std::string_view service, std::string_view account, std::string_view secret) override;
    void remove(std::string_view service, std::string_view account) override;

private:
    std::shared_ptr<platform::CredentialStore> inner_;
    std::chrono::milliseconds timeout_;
};

// The store every reader of credentials uses: each call opens the store through `open` (none or a
// null store: unavailable) and runs, opening included, on a worker abandoned after `timeout`.
std::shared_ptr<platform::CredentialStore> bounded_store(
    std::function<std::shared_ptr<platform::CredentialStore>()> open, std::chrono::milliseconds timeout = STORE_CALL_LIMIT);

// The runtime's credential-store methods.
class AuthCredentials {
public:
    AuthCredentials(std::shared_ptr<platform::CredentialStore> store, std::shared_ptr<AuthStateStore> markers,
                    std::string service = std::string(CREDENTIAL_SERVICE));

    // The family's stored refresh token or none; AuthError "AUTH_CREDENTIAL_STORE_UNAVAILABLE".
    std::optional<std::string> read_token(std::string_view family);
    // True when both tokens are present, the refresh token was written and read back identically.
    bool save_token(std::string_view family, const SessionTokens& session);
    // Deletes the family's entry when it still holds `token` (a write that landed after its session
    // ended); errors are ignored.
    void take_back_token(std::string_view family, const std::string& token);
    // Deletes the family's token (or all three session entries) with read-back; writes the guard when
    // any remains. Returns the cleanup outcome record, also kept as last_cleanup().
    base::json::Json cleanup(std::string_view remote = "UNKNOWN",
                                   const std::optional<std::string>& family = std::nullopt);
    // Deletes the optional key; true when a read-back finds nothing.
    bool drop_optional_key();
    bool write_guard();
    // A failed read counts as present.
    bool guard_present();
    // A failed read counts as absent.
    bool guard_known_present();
    std::optional<base::json::Json> last_cleanup();

private:
    std::shared_ptr<platform::CredentialStore> store_;
    std::shared_ptr<AuthStateStore> markers_;
    std::string service_;
    std::mutex mutex_;
    std::optional<base::json::Json> last_cleanup_;
};

// ---- Failure classifiers: server code and HTTP status only, never the message.

// The error's code in lower case ("" when none), and its status.
std::string server_code(const std::exception& error);
std::optional<int> server_status(const std::exception& error);

bool account_gone_error(const std::exception& error);
bool looks_auth_error(const std::exception& error);
bool refresh_refused(const std::exception& error);
bool network_failure(const std::exception& error);
bool auth_rate_limited(const std::exception& error);
bool auth_server_unavailable(const std::exception& error);
std::optional<std::string_view> mail_rate_limit_code(const std::exception& error);
std::string_view signup_failure_code(const std::exception& error);
std::string_view signin_failure_code(const std::exception& error);
// Logs "auth_<kind>_failed" with auth_code "network" or the server code ("other" outside the list).
void log_auth_failure(std::string_view kind, const std::exception& error);

}  // namespace tarnwick::backend
