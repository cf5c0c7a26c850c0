#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/capture_supervisor.h"
#include "app/page_host.h"
#include "backend/auth_sessions.h"
#include "backend/runtime_credentials.h"
#include "backend/supa_account.h"
#include "capture/detect_signal.h"
#include "capture/ui_theme.h"
#include "base/json.h"
#include "platform/default_handler.h"
#include "platform/env.h"
#include "platform/fs.h"

// The page operations before and around sign-in (appearance, fonts, the page's error counter,
// feedback, restore, sign-in, sign-up, user name, sign-out, deletion, local reset) and the routines
// that keep the capture child in step with the signed-in account.
namespace tarnwick::app {

using base::json::Json;

class CustomPopupBuilder;

inline constexpr std::string_view UI_FONTS_UNAVAILABLE = "UI_FONTS_UNAVAILABLE";
inline constexpr std::string_view PAGE_ARGUMENTS_INVALID = "PAGE_ARGUMENTS_INVALID";
inline constexpr int UI_ERROR_CAP = 50;
inline constexpr double STOP_WAIT_S = 5.0;
inline constexpr double STOP_POLL_S = 0.05;
inline constexpr std::string_view AUTH_STOP_THREAD = "auth-stop";
inline constexpr std::string_view PREWARM_THREAD = "capture-prewarm";

// The texts the page shows when the session ends under it.
inline constexpr std::string_view LEFT_DELETED = "계정이 삭제됐어요.";
inline constexpr std::string_view LEFT_EXPIRED = "로그인이 만료되었습니다. 다시 로그인해 주세요.";

// Page arguments that do not fit the operation (answered as "REQUEST_FAILED", never with text).
class PageArgumentError : public foundation::CodedError {
public:
    PageArgumentError() : CodedError(PAGE_ARGUMENTS_INVALID, "PageArgumentError", foundation::ErrorFamily::value) {}
};

// The positional argument `i` of a page call (null when absent).
Json page_arg(const Json& params, std::size_t i);
// A text argument; PageArgumentError otherwise (null too unless `nullable`).
std::string text_arg(const Json& params, std::size_t i);
std::optional<std::string> optional_text_arg(const Json& params, std::size_t i);

// What the page operations use; members left empty take the process's own.
struct PageDeps {
    backend::SessionRuntime* sessions = nullptr;  // none: backend::session_runtime()
    CaptureSupervisor* supervisor = nullptr;      // required
    capture::DetectSignal* detect = nullptr;      // none: capture::detect_signal()
    capture::ui_theme::ThemeEvent* theme = nullptr;
    // Calls a page function (by name, with positional arguments) asynchronously; false when the
    // page cannot be reached. The web window provides it.
    std::function<bool(const std::string& function, const Json& arguments)> call_page;
    // Runs a script of the host's own in the page asynchronously; false when the page cannot be
    // reached. The web window provides it.
    std::function<bool(const std::string& script)> run_script;
    // The font list of the page assembly; throws on failure.
    std::function<Json()> read_fonts;
    // Part of feedback: the sender (none: the backend's feedback client).
    std::function<Json(std::string_view text)> send_feedback;
    // The drive's account-local routines for deletion and settlement.
    backend::supa::ForgetLocal forget_local;
    std::shared_ptr<backend::supa::PendingStore> pending_deletions;
    // The optional key producer's store and environment.
    backend::CredentialStoreOpener open_key_store;
    const platform::Env* env = nullptr;  // none: the process environment
    std::string profile_sha256;
    // The boot marks "login" and "first_poll" (none: not recorded).
    std::function<void(std::string_view stage)> boot_mark;
    // Sets the reload event (none: the process's reload event).
    std::function<void()> signal_reload;
    platform::DefaultHandler* url_handler = nullptr;  // none: the real default handler
    platform::FileSystem* fs = nullptr;               // none: the real file system
    std::shared_ptr<CustomPopupBuilder> builder;      // none: one is made
    // How long the stop routine waits for capture processes to end.
    double stop_wait_s = STOP_WAIT_S;
};

// Steps other parts of the window tie to the account's life. Each runs after the step it follows
// and never changes that step's result or failure.
struct AccountHooks {
    // After a sign-out, a local reset and the logged-out handler, whether they succeeded or failed.
    std::function<void()> session_ended;
    // After the after-login step returned normally, with the account context then current.
    std::function<void(const backend::ContextPtr& ctx)> signed_in;
};

// The page API object of one window: its dependencies, the optional key producer and the routines
// shared by the account, detection and custom-popup operations.
class PageApi : public std::enable_shared_from_this<PageApi> {
public:
    explicit PageApi(PageDeps deps);

    backend::SessionRuntime& sessions();
    CaptureSupervisor& supervisor() { return *deps_.supervisor; }
    capture::DetectSignal& detect();
    const PageDeps& deps() const { return deps_; }
    CustomPopupBuilder& builder() { return *deps_.builder; }
    std::recursive_mutex& transition_lock();

    // True only when the capture child is confirmed stopped and no capture process runs.
    bool stop_auth_work();
    // The steps after a session stands: the after-login result.
    Json after_login();
    // A page loaded again while this process's session still stands (its web process ended, say):
    // the after-login result that session last gave, else the after-login steps again (the keeper
    // and the capture child go on as they are). Nothing is restored or quiesced, and the guard is
    // only read: none while no session is current or the guard is there.
    std::optional<Json> standing_login();
    // Starts the capture child for the current account (the transition lock taken without waiting);
    // the launcher's status record.
    Json start_authenticated_capture(bool watch, std::optional<bool> resume_watching = std::nullopt);
    void on_logged_out(const std::string& trigger, const backend::AuthError& failure);
    void prewarm_capture(backend::ContextPtr ctx);
    void settle_deleted();
    // The optional key producer, told the current account and bound (under the transition lock).
    std::shared_ptr<backend::OptionalCredentials> optional_producer();
    void signal_reload();
    void boot_mark(std::string_view stage);
    // Makes stop_auth_work the session runtime's stop handler.
    void register_stop_handler();
    // Waits until the background steps (prewarm, "auth-stop", the app gate read) have ended; false when `timeout`
    // passed first. The window's close and tests use it before their dependencies go.
    bool wait_background(std::chrono::milliseconds timeout);
    // Installs the hooks once; false (the first ones stay) when hooks were installed already.
    bool set_account_hooks(AccountHooks hooks);
    // Runs the session_ended hook (its failure is its own business).
    void session_ended();

    // Runs `body` on a detached thread counted as a background step (wait_background waits for
    // it); throws when the thread cannot be started.
    void start_background(std::string_view name, std::function<void(PageApi&)> body);

private:
    Json after_login_steps();

    PageDeps deps_;
    std::mutex producer_mutex_;
    std::shared_ptr<backend::OptionalCredentials> producer_;
    // The count of background steps, shared with their threads: a thread lets go of its step and
    // of this object before it counts itself out, so once a wait sees none running, nothing of
    // theirs runs or holds the page API any more.
    struct Background {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
    };
    std::shared_ptr<Background> background_ = std::make_shared<Background>();
    std::mutex hooks_mutex_;
    std::optional<AccountHooks> hooks_;
    // The last after-login result and the session it was given for (by identity; held weakly, so
    // that a session that ended is not kept alive by it).
    std::mutex standing_mutex_;
    std::weak_ptr<const backend::AuthContext> standing_ctx_;
    Json standing_result_;
};

// Installs get_ui_theme, set_ui_theme, ui_fonts, ui_error, send_feedback, login, sign_in, sign_up,
// resend_confirmation, set_username, sign_out, delete_account, forget_deleted_account and
// reset_local_state.
void install_account_operations(PageHost& host, const std::shared_ptr<PageApi>& api);

// The process's page-script error counter (tests start over).
void reset_ui_error_count_for_tests();

}  // namespace tarnwick::app
