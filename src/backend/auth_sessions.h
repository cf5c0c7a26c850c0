#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "backend/auth_context.h"
#include "backend/auth_credentials.h"
#include "backend/auth_error.h"
#include "backend/auth_state_store.h"
#include "backend/backend_client.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/credential_store.h"

// The sessions of one process: two refresh-token families ("ui" for the management window,
// "capture" for the capture process), the transitions that replace a session (sign-in, sign-up,
// restore, sign-out) with their quiesce, the authentication back-off, the refresh with its reuse
// window, the session keeper and the observation of the guard. The account context itself (current,
// admission, generation, running operations) is the process's AuthRuntime.
namespace tarnwick::backend {

using base::json::Json;

namespace auth_state {
inline constexpr std::string_view NEED_LOGIN = "need_login";
inline constexpr std::string_view AUTHENTICATED = "authenticated";
inline constexpr std::string_view NEED_CONFIRM = "need_confirm";
inline constexpr std::string_view LOGIN_FAILED = "login_failed";
inline constexpr std::string_view OFFLINE_OR_UNAVAILABLE = "offline_or_unavailable";
inline constexpr std::string_view RATE_LIMITED = "rate_limited";
inline constexpr std::string_view REAUTH_REQUIRED = "reauth_required";
inline constexpr std::string_view WORK_UNRESOLVED = "work_unresolved";
inline constexpr std::string_view SIGNED_OUT = "signed_out";
}  // namespace auth_state

inline constexpr double KEEPER_TICK_S = 60;
inline constexpr double REFRESH_AHEAD_S = 300;
inline constexpr double REFRESH_REUSE_S = 10;
inline constexpr double KEEPER_STOP_JOIN_S = 2;
inline constexpr double QUIESCE_TIMEOUT_S = 5;
inline constexpr double SAVE_CLOSE_TIMEOUT_S = 12;
// The back-off ladder (seconds) and the bounds of its random factor.
inline constexpr double BACKOFF_LADDER_S[] = {15, 30, 60, 120};
inline constexpr double BACKOFF_FACTOR_MIN = 0.5;
inline constexpr double BACKOFF_FACTOR_MAX = 1.5;

// What the quiesce of a transition found. A restore over no session only stops the keeper.
struct QuiesceRecord {
    std::optional<bool> work_stopped;
    std::optional<bool> operations_drained;
    bool keeper_stopped = false;
    bool all() const { return work_stopped.value_or(true) && operations_drained.value_or(true) && keeper_stopped; }
    Json to_json() const;
};

// One family's session as the authentication service gave it.
struct FamilySession {
    std::string access_token;
    std::string refresh_token;
    std::optional<double> expires_at;  // UTC seconds
    std::string user_id;
    Json user_metadata = Json::object();
    ~FamilySession();  // the tokens are wiped before their memory is given back
};

using ClientFactory = std::function<std::shared_ptr<BackendClient>()>;
using CredentialStoreFactory = std::function<std::shared_ptr<platform::CredentialStore>()>;
// True only when the process's capture work is confirmed stopped.
using StopWork = std::function<bool()>;
// Called on the thread that found the session ended; hands any longer work to another thread.
using LoggedOutHandler = std::function<void(const std::string& trigger, const AuthError& error)>;
// The save close that stop_keeper runs first: true only when every save settled ("COMPLETED").
using SaveCloseHook = std::function<bool()>;

struct SessionSettings {
    ClientFactory client_factory;
    CredentialStoreFactory store_factory;  // none or a null store: unavailable
    std::shared_ptr<AuthStateStore> state_store;
    std::string project_id;
    std::string profile_sha256;
    platform::Clock* clock = &platform::system_clock();
    std::optional<std::uint64_t> seed;  // the back-off's random factor (tests)
    SaveCloseHook save_close;           // default: the process's save close
    // How long one credential-store call may take before it counts as unavailable (a Secret
    // Service call can hang on D-Bus or a prompt).
    std::chrono::milliseconds store_timeout = STORE_CALL_LIMIT;
    // Tests: runs just before a keeper thread is joined.
    std::function<void()> keeper_join_hook;
};

class SessionRuntime {
public:
    explicit SessionRuntime(SessionSettings settings);
    ~SessionRuntime();
    SessionRuntime(const SessionRuntime&) = delete;
    SessionRuntime& operator=(const SessionRuntime&) = delete;

    // ---- transitions (each under the transition lock)
    // Signs in both families with the same password; the user id. Throws AuthError.
    std::string sign_in(std::string_view email, std::string password);
    // The service's reply; without a session while the confirmation mail is pending. Throws AuthError.
    Json sign_up(std::string_view email, std::string password, std::optional<std::string> username = std::nullopt);
    // {"sent": true}. Throws AuthError.
    Json resend_signup(std::string_view email);
    // The user id, or none with the reason in the auth state; throws only "AUTH_FAMILY_INVALID".
    std::optional<std::string> restore_from_store(std::string_view family,
                                                  const std::optional<std::string>& expected_user = std::nullopt);
    // The sign-out report.
    Json sign_out_and_clear(StopWork stop_work = {});

    // {state, generation, authenticated, capture_ready}.
    Json auth_status();
    std::string last_state();
    std::recursive_mutex& auth_transition() { return transition_; }
    void set_auth_stop_handler(StopWork fn);
    std::string signup_username();
    double auth_backoff_remaining();
    std::optional<Json> last_cleanup();

    // ---- refresh, keeper, guard
    // Refreshes the session of `ctx` (else the calling thread's context); true when fresh.
    bool refresh(const std::string& trigger, ContextPtr ctx = nullptr);
    bool recover_auth(const std::string& trigger) { return refresh(trigger); }
    // Starts (or returns) the keeper "auth-keeper-<family>"; throws AuthError.
    void start_keeper(std::string_view family);
    // Runs the save close first (anything but completed: false at once), then stops the keeper.
    bool stop_keeper(double timeout_s = KEEPER_STOP_JOIN_S);
    // The runtime part only: sets the stop event and joins for at most the timeout.
    bool stop_keeper_thread(double timeout_s = KEEPER_STOP_JOIN_S);
    bool keeper_alive();
    bool observe_auth_guard(const std::string& trigger = "guard");
    void set_logged_out_handler(LoggedOutHandler fn);

    // The first steps of a local wipe (account deletion, local reset), under the transition lock:
    // quiesce with `stop_work` (the guard is written over a live session), invalidate, state
    // "signed_out". Returns what the quiesce found.
    QuiesceRecord quiesce_and_sign_out(StopWork stop_work);
    // Lets go of the session this process holds without ending it: the context is dropped and
    // admission closed, while the stored tokens and the markers stay and no guard is written, so the
    // next restore (this process's page or another process) takes the session over. A sign-in made
    // before this process's own restore uses it. False, with nothing changed, while work of the
    // session (an operation, a refresh or the keeper) still runs.
    bool leave_stored_session();
    // The marker store of this runtime.
    std::shared_ptr<AuthStateStore> state_store();

    // The family session held now (tests and the page's account view).
    std::optional<FamilySession> session(std::string_view family);
    AuthCredentials& credentials() { return *credentials_; }

private:
    struct Backoff;
    struct Keeper;

    Json login(bool signup, std::string_view email, std::string& password, const std::optional<std::string>& username);
    QuiesceRecord quiesce(const StopWork& stop_work);
    void invalidate();
    FamilySession check_reply(const Json& reply);
    void commit_sign_in(const std::shared_ptr<BackendClient>& ui_client, const Json& ui_reply,
                        const std::shared_ptr<BackendClient>& capture_client, const Json& capture_reply);
    bool release_prepare_guard(bool guard_before, Json& cleanup);
    void start_backoff(std::string_view where, std::optional<int> status);
    void clear_backoff();
    bool backoff_running();
    void set_state(std::string_view state);
    bool refresh_failed(const std::string& trigger, const ContextPtr& ctx, std::exception_ptr error,
                        bool& call_handler, std::optional<AuthError>& handler_error);
    // Sets the keeper's stop event; returns the logged-out handler to call once locks are let go.
    LoggedOutHandler signal_keeper_stop();
    void keeper_loop(ContextPtr ctx, std::shared_ptr<Keeper> keeper, platform::MonoTime first_tick);
    // Joins a keeper thread that has ended; the caller holds keeper_lock_.
    void join_ended_keeper(Keeper& keeper);

    SessionSettings settings_;
    platform::Clock& clock_;
    std::shared_ptr<AuthCredentials> credentials_;

    std::recursive_mutex mutex_;  // the fields below
    std::condition_variable_any cv_;
    std::recursive_mutex transition_;
    std::timed_mutex keeper_lock_;  // the keeper's start, stop and join; taken before mutex_
    std::mutex refresh_lock_;
    std::map<std::string, std::shared_ptr<BackendClient>> clients_;
    std::map<std::string, FamilySession> sessions_;
    int refresh_in_flight_ = 0;
    platform::MonoTime last_attempt_, last_success_;
    std::string last_state_{auth_state::NEED_LOGIN};
    StopWork stop_handler_;
    LoggedOutHandler logged_out_;
    std::shared_ptr<Keeper> keeper_;
    std::unique_ptr<Backoff> backoff_;
};

// The process's sessions: installed once by the process's start-up (or a test), never destroyed.
void install_session_runtime(SessionRuntime* runtime);
SessionRuntime* session_runtime();
// A session refresh for the calling thread's context; false when no runtime is installed.
bool recover_auth(const std::string& trigger, const ContextPtr& ctx = nullptr);

}  // namespace tarnwick::backend
