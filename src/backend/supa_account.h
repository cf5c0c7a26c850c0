#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth_sessions.h"
#include "base/json.h"
#include "platform/fs.h"

// Account deletion and the local reset: removing this device's traces of an account. Deletion asks
// the Edge Function "delete-account" (the password checked again) and wipes the device only after
// it answered "deleted"; an unanswered request leaves a deletion hint for that user, and a later
// refusal of that account's session decides. The local reset clears the same local state without
// touching the server. Everything here runs in the management window, under the transition lock.
namespace tarnwick::backend::supa {

inline constexpr double DELETE_TIMEOUT_S = 30;  // the request's deadline and phase time-out

// The gone signal: how a refused session of a hinted account is read.
namespace gone {
inline constexpr std::string_view NONE = "none";
inline constexpr std::string_view CERTAIN = "certain";  // the service said user_not_found: wipe
inline constexpr std::string_view ASK = "ask";          // any other refusal: offer the cleanup
}  // namespace gone

// The answers of one deletion request.
namespace delete_answer {
inline constexpr std::string_view DELETED = "deleted";
inline constexpr std::string_view UNAUTHORIZED = "unauthorized";
inline constexpr std::string_view WRONG_PASSWORD = "wrong_password";
inline constexpr std::string_view RATE_LIMITED = "rate_limited";
inline constexpr std::string_view NETWORK = "network";
inline constexpr std::string_view FAILED = "failed";
}  // namespace delete_answer

// (user id) → true when that account's local drive files were removed.
using ForgetLocal = std::function<bool(const std::string& user_id)>;

// Where the deletion hints outlive the process (the management window backs it with the drive
// settings file). Calls may throw; a failure is logged and memory stays authoritative.
class PendingStore {
public:
    virtual ~PendingStore() = default;
    virtual std::vector<std::string> list() = 0;
    virtual void mark(const std::string& user_id) = 0;
    virtual void clear(const std::optional<std::string>& user_id) = 0;  // none: all
};

// The answer of a bounded delete-account request (a wire or failure record).
std::string classify_delete_reply(const Json& record);

// The runtime fields of deletion: hints, the gone signal and the installed callbacks. The session
// runtime reports refusals and acceptances here (the hook points below).
class AccountLocal {
public:
    void set_account_local(ForgetLocal forget_local, std::shared_ptr<PendingStore> pending);
    ForgetLocal forget_local();
    // The user-local runtime folder of the capture health files (default: the resolved one).
    void set_runtime_dir(std::optional<std::filesystem::path> dir);
    std::filesystem::path runtime_dir();

    std::set<std::string> hints();
    bool has_hint(const std::string& user_id);
    void mark_hint(const std::string& user_id);
    // One user's hint, or all of them.
    void clear_hints(const std::optional<std::string>& user_id = std::nullopt);
    std::string gone_signal();

    // ---- hook points of the session runtime
    // Back to none: at the start of every sign-in attempt that reaches the service's preparation,
    // and when a restore or refresh fails otherwise than by a refused token.
    void forget_gone_signal();
    // A refused password sign-in: "invalid_credentials" or "user_not_found" while any hint exists → ask.
    void sign_in_refused(std::string_view server_code);
    // A committed sign-in drops every hint.
    void sign_in_committed();
    // A successful restore or refresh drops that user's hint.
    void session_accepted(const std::string& user_id);
    // The authentication service refused a session: by a restore (any hint counts) or a refresh (a
    // hint for that user). Returns the new gone signal.
    std::string session_refused(std::string_view by, const std::string& user_id, std::string_view server_code);
    // What a refused refresh hands to the logged-out handler: "ACCOUNT_DELETE_INFERRED" (certain),
    // "ACCOUNT_CLEANUP_OFFER" (ask), or none.
    std::optional<std::string_view> logged_out_code();

    // Tests start over.
    void reset_for_tests();

private:
    void load_locked();
    void write_locked(const char* op, const std::optional<std::string>& user_id);

    std::recursive_mutex mutex_;
    ForgetLocal forget_local_;
    std::shared_ptr<PendingStore> pending_;
    std::optional<std::filesystem::path> runtime_dir_;
    std::set<std::string> hints_;
    bool loaded_ = false;
    std::string gone_{gone::NONE};
};

// The process's record: created on first use, never destroyed.
AccountLocal& account_local();
// Installs both callbacks (either may be none).
void set_account_local(ForgetLocal forget_local, std::shared_ptr<PendingStore> pending);

// The account wipe result. Throws AuthError "AUTH_ADMISSION_CLOSED", "ACCOUNT_DELETE_WRONG_PASSWORD",
// "ACCOUNT_DELETE_RATE_LIMITED", "ACCOUNT_DELETE_NO_RESPONSE", "ACCOUNT_DELETE_FAILED" or
// "AUTH_REAUTH_REQUIRED"; a refused deletion changes nothing locally.
Json delete_account(SessionRuntime& runtime, std::string password, StopWork stop_work = {},
                    ForgetLocal forget_local = {});
// The wipe of deleted accounts (a confirmed deletion, or `inferred` from a refused session of a
// hinted account), under the transition lock; every step runs even when an earlier one failed.
// Without `forget_local` the installed callback removes the local drive files.
Json wipe_deleted_accounts(SessionRuntime& runtime, const std::vector<std::string>& user_ids, bool inferred,
                           const StopWork& stop_work = {}, ForgetLocal forget_local = {});
// The inferred wipe of every hinted user when a settlement is due (gone signal "certain", or "ask"
// and confirmed); none and nothing changes otherwise, or while a context is current.
std::optional<Json> settle_deleted_account(SessionRuntime& runtime, StopWork stop_work = {}, bool confirmed = false);
// True when the page should ask whether to clear this device's data of a hinted account.
bool account_cleanup_offered();
// The local reset result. Throws AuthError "AUTH_RESET_CREDENTIALS_UNCONFIRMED" (markers and guard
// kept) or "AUTH_RESET_MARKER_FAILED", with the cleanup outcome.
Json reset_local_state(SessionRuntime& runtime, StopWork stop_work = {});

// Deletes the capture health files and their temporaries in `runtime_dir` (regular files only, no
// links; nothing when the folder is not a folder or is a link); the count deleted. Never throws.
std::size_t delete_capture_health_files(const std::filesystem::path& runtime_dir,
                                        platform::FileSystem& fs = platform::real_fs());

}  // namespace tarnwick::backend::supa
