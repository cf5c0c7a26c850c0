/*
 * Connects the page's account calls to the session runtime and keeps the capture child in step
 * with whoever is signed in. An operation checks its positional arguments, registers the stop
 * routine where a session may end, does its session work and answers a JSON envelope. Successful
 * restores and sign-ins meet in after_login, which finds the profile, starts the session keeper
 * and warms up capture on a counted background thread. Session loss runs the other way: the
 * runtime calls on_logged_out, which stops capture in the background and tells the page. The
 * recursive transition lock orders capture starts against account changes.
 */
#include "app/page_account.h"

#include <atomic>
#include <iostream>
#include <chrono>
#include <thread>
#include <utility>

#include "app/custom_popup_builder.h"
#include "app/detect_launcher.h"
#include "app/page_api.h"
#include "backend/feedback_client.h"
#include "backend/reload_signal.h"
#include "backend/supa_library.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace tarnwick::app {

using backend::AuthError;
namespace auth_code = backend::auth_code;
namespace supa = backend::supa;

namespace {

// Process-wide, so the cap holds across page reloads. The counter is allocated once and not freed,
// which keeps it valid for threads that still run while static objects are destroyed at exit.
std::atomic<int>& ui_error_count() {
    static auto* count = new std::atomic<int>(0);
    return *count;
}

// Converts the ordered envelope into the plain JSON type that the host's handlers return.
nlohmann::json to_page(const page_api::OrderedJson& envelope) { return nlohmann::json(envelope); }

nlohmann::json small_failure(std::string_view msg) { return Json{{"ok", false}, {"msg", msg}}; }

// Runs `op` and answers its own small envelope; every failure becomes {"ok": false, "msg": code}.
nlohmann::json own_envelope(std::string_view name, std::string_view failure_msg, std::string_view where,
                            const std::function<Json()>& op) {
    page_api::trace(name);
    try {
        return op();
    } catch (...) {
        // Logging gets its own guard: if it throws too, the page still receives the failure
        // envelope. The exception's text goes to the log, while the page sees just the fixed code.
        try {
            foundation::log::caught(where, std::current_exception());
        } catch (...) {
        }
        return small_failure(failure_msg);
    }
}

// The text before the first at sign of an e-mail address.
std::string local_part(std::string_view email) {
    // Without an at sign, find gives npos and substr keeps the whole text; "ann@home" gives "ann".
    // A text that starts with the sign gives an empty name, which sign_up treats as no name to
    // propose.
    auto at = email.find('@');
    return foundation::text::trim(email.substr(0, at));
}

}  // namespace

// Never throws for a short or non-array argument list; the null it returns leaves the decision to
// the caller.
Json page_arg(const Json& params, std::size_t i) {
    if (params.is_array() && i < params.size()) return params[i];
    return nullptr;
}

// A missing argument arrives here as null, so it is refused just like a number or an object. An
// empty string passes.
std::string text_arg(const Json& params, std::size_t i) {
    Json v = page_arg(params, i);
    if (!v.is_string()) throw PageArgumentError();
    return v.get<std::string>();
}

// Absent and explicit null both mean "not given"; a value of another type is still an error, not
// treated as absent.
std::optional<std::string> optional_text_arg(const Json& params, std::size_t i) {
    Json v = page_arg(params, i);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw PageArgumentError();
    return v.get<std::string>();
}

void reset_ui_error_count_for_tests() { ui_error_count() = 0; }

// ---- PageApi

PageApi::PageApi(PageDeps deps) : deps_(std::move(deps)) {
    // Guarantees that builder() can dereference its pointer for the whole life of this object. The
    // supervisor has no such fallback and must be supplied.
    if (!deps_.builder) deps_.builder = std::make_shared<CustomPopupBuilder>();
}

// An injected runtime wins over the process's own. With neither, the AuthError ends the calling
// operation before it touches any session state.
backend::SessionRuntime& PageApi::sessions() {
    if (deps_.sessions) return *deps_.sessions;
    auto* runtime = backend::session_runtime();
    if (!runtime) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    return *runtime;
}

capture::DetectSignal& PageApi::detect() { return deps_.detect ? *deps_.detect : capture::detect_signal(); }

// Recursive because the capture start holds it while calling optional_producer, which takes it
// again on the same thread. It belongs to the session runtime, so this call throws when there is
// none.
std::recursive_mutex& PageApi::transition_lock() { return sessions().auth_transition(); }

void PageApi::signal_reload() {
    if (deps_.signal_reload)
        deps_.signal_reload();
    else
        backend::reload_signal::signal_reload();
}

// Recording a boot stage is optional, and its failure must not change the outcome of the operation
// that reached the stage.
void PageApi::boot_mark(std::string_view stage) {
    try {
        if (deps_.boot_mark) deps_.boot_mark(stage);
    } catch (...) {
    }
}

void PageApi::register_stop_handler() {
    // Held weakly so that the runtime's stored handler does not keep a closed window's object
    // alive. Once the object is gone the handler answers false, meaning that the stop is not
    // confirmed.
    std::weak_ptr<PageApi> self = weak_from_this();
    sessions().set_auth_stop_handler([self] {
        auto api = self.lock();
        return api && api->stop_auth_work();
    });
}

bool PageApi::stop_auth_work() {
    // Watching is switched off before the child is stopped. The polling below then waits for
    // capture processes to end, since the stop result alone does not show that none runs.
    detect().send_watch(false);
    StopResult stop = supervisor().stop(false);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deps_.stop_wait_s);
    bool running = true;
    // The check comes before the deadline test, so even a zero wait looks once. With the defaults
    // of 5.0 s and 0.05 s this makes at most about 100 checks, and it blocks the calling thread
    // meanwhile.
    for (;;) {
        try {
            running = supervisor().is_running();
        } catch (...) {
            // A failed query counts as still running, so an unknown state can never be reported as
            // stopped.
            running = true;
        }
        if (!running || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(STOP_POLL_S));
    }
    // Both are needed: a stop that was not confirmed gives false even when no process is found,
    // and so does a process that outlives the wait.
    return stop.stopped && !running;
}

std::shared_ptr<backend::OptionalCredentials> PageApi::optional_producer() {
    // Lock order is the transition lock first, then producer_mutex_. Keep it in new code that
    // needs both, or two threads can block each other.
    std::lock_guard transition(transition_lock());
    backend::ContextPtr ctx = backend::auth_runtime().current();
    if (!ctx || !backend::completion_is_current(ctx)) throw std::runtime_error(std::string(page_api::REQUEST_FAILED));
    // A producer already bound to the builder is preferred; otherwise this object's own is made on
    // first use and kept. The store opener and environment are therefore read once, at that
    // creation.
    std::shared_ptr<backend::OptionalCredentials> producer = builder().bound_credentials();
    {
        std::lock_guard lock(producer_mutex_);
        if (!producer) {
            if (!producer_) {
                auto open = deps_.open_key_store ? deps_.open_key_store
                                                 : backend::CredentialStoreOpener([] { return platform::make_secret_service_store(); });
                producer_ = std::make_shared<backend::OptionalCredentials>(
                    open, deps_.env ? *deps_.env : platform::process_env());
            }
            producer = producer_;
        }
    }
    // Done on each call, reused producer or not, so that it knows the current account's generation
    // before anyone asks it for a token.
    producer->account_changed(ctx->generation);
    // This object may own the producer, and the producer holds the observer. A strong pointer in
    // the lambda would close that circle and neither would be freed.
    std::weak_ptr<PageApi> self = weak_from_this();
    producer->bind_child_observer(
        [self]() -> Json {
            auto api = self.lock();
            if (!api) return Json::object();
            return status_json(api->supervisor().status());
        },
        deps_.profile_sha256);
    builder().bind_credentials(producer);
    return producer;
}

Json PageApi::start_authenticated_capture(bool watch, std::optional<bool> resume_watching) {
    // The context is read before the lock and checked under it, so an account change between the
    // two steps ends in AUTH_ADMISSION_CLOSED rather than a child started for the earlier account.
    backend::ContextPtr ctx = backend::auth_runtime().current();
    // Does not wait: a start requested while another thread holds the transition fails at once
    // with AUTH_TRANSITION_BUSY.
    std::unique_lock transition(transition_lock(), std::try_to_lock);
    if (!transition.owns_lock()) throw AuthError(auth_code::AUTH_TRANSITION_BUSY);
    if (!ctx || !backend::completion_is_current(ctx)) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    auto producer = optional_producer();
    backend::GenerationToken token = producer->generation_token();
    // Only the child's own environment block carries these; this process's stays as it is.
    CaptureHandOver hand_over{ctx->user_id, token.to_text(), resume_watching.value_or(watch) ? "1" : "0"};
    CaptureChildStatus status = supervisor().start_with(watch, hand_over);
    // The token is tied to the instance just started, and just when the status says that child is
    // owned. The same token went into the hand-over, so both sides name the same generation.
    if (status.owned) producer->expect_child(token, status.instance);
    return status_json(status);
}

// The first caller wins. A second set is dropped whole, not merged, and the caller learns it from
// the false.
bool PageApi::set_account_hooks(AccountHooks hooks) {
    std::lock_guard lock(hooks_mutex_);
    if (hooks_) return false;
    hooks_ = std::move(hooks);
    return true;
}

void PageApi::session_ended() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks_mutex_);
        // The hook is copied under the mutex and called after it is released, so a hook may call
        // back into this object without blocking on hooks_mutex_.
        if (hooks_) hook = hooks_->session_ended;
    }
    if (!hook) return;
    try {
        hook();
    } catch (...) {
    }
}

Json PageApi::after_login() {
    Json out = after_login_steps();
    {
        std::lock_guard lock(standing_mutex_);
        // The result is remembered before the hook runs, so a failing hook cannot lose it. A
        // need_profile answer is stored as well; set_username calls after_login again and replaces
        // it.
        standing_ctx_ = backend::auth_runtime().current();
        standing_result_ = out;
    }
    std::function<void(const backend::ContextPtr&)> hook;
    {
        std::lock_guard lock(hooks_mutex_);
        if (hooks_) hook = hooks_->signed_in;
    }
    if (hook) {
        try {
            // The context is read anew here and may be null if the session ended since the steps
            // returned, so a hook has to cope with that.
            hook(backend::auth_runtime().current());
        } catch (...) {
        }
    }
    return out;
}

std::optional<Json> PageApi::standing_login() {
    backend::ContextPtr ctx = backend::auth_runtime().current();
    if (!ctx || !backend::completion_is_current(ctx)) return std::nullopt;
    // A session the guard already ends is not handed to the page; the restore says why.
    if (!backend::auth_guard_allows_current()) return std::nullopt;
    {
        std::lock_guard lock(standing_mutex_);
        // Compared by identity, so a new session for the same user does not get the older answer.
        // An expired weak pointer locks to null and cannot match, because ctx was checked above.
        if (standing_ctx_.lock() == ctx) return standing_result_;
        standing_result_ = Json();
    }
    // Called outside the block above because after_login takes standing_mutex_ itself, and that
    // mutex is not recursive.
    return after_login();
}

Json PageApi::after_login_steps() {
    std::weak_ptr<PageApi> self = weak_from_this();
    auto& rt = sessions();
    // Set before the keeper starts, so that a session loss the keeper finds already has somewhere
    // to go.
    rt.set_logged_out_handler([self](const std::string& trigger, const AuthError& failure) {
        if (auto api = self.lock()) api->on_logged_out(trigger, failure);
    });
    rt.start_keeper("ui");
    std::optional<Json> profile = supa::get_profile();
    bool rejected = false;
    std::string suggested = rt.signup_username();
    // A name given at sign-up is tried once when no profile exists. Refusal is not an error of the
    // login: the page gets need_profile with username_rejected true and the suggested name to
    // edit.
    if (!profile && !foundation::text::trim(suggested).empty()) {
        try {
            profile = supa::ensure_profile(foundation::text::trim(suggested));
        } catch (const std::exception& e) {
            foundation::log::caught("main.profile_from_signup", e);
            rejected = true;
        }
    }
    if (!profile) {
        return Json{{"need_profile", true}, {"suggested_username", suggested}, {"username_rejected", rejected}};
    }
    backend::ContextPtr ctx = backend::auth_runtime().current();
    // Capture is warmed up just for accounts with a profile, and off this thread so that the login
    // answer does not wait for it. The context is captured now, letting the thread notice if the
    // account has changed.
    start_background(PREWARM_THREAD, [ctx](PageApi& api) { api.prewarm_capture(ctx); });
    Json out{{"username", supa::member(*profile, "username")}};
    if (auto email = backend::current_email()) out["email"] = *email;
    return out;
}

void PageApi::start_background(std::string_view name, std::function<void(PageApi&)> body) {
    // Counted before the thread is created; otherwise wait_background could see zero while a step
    // is about to start. The local copy keeps the counter alive for the failure path too.
    std::shared_ptr<Background> count = background_;
    {
        std::lock_guard lock(count->mutex);
        ++count->running;
    }
    struct CountedOut {
        Background& count;
        ~CountedOut() {
            // The notification is sent with the mutex held, so a waiter cannot miss it between
            // testing the count and going to sleep.
            std::lock_guard lock(count.mutex);
            --count.running;
            count.done.notify_all();
        }
    };
    try {
        // shared_from_this needs a PageApi owned by a shared_ptr. If it or the thread creation
        // throws, the handler below takes the count back before passing the failure on.
        foundation::start_detached(std::string(name), [count, self = shared_from_this(), body = std::move(body)]() mutable {
            // Destroyed in reverse: the step, then the hold on this object, then the count.
            CountedOut out{*count};
            // Both captures are moved into locals because the closure itself outlives this body.
            // Left inside it, they would still hold the page object after the count had dropped.
            // The exchange with nullptr leaves the captured function surely empty.
            auto api = std::move(self);
            auto step = std::exchange(body, nullptr);
            step(*api);
        });
    } catch (...) {
        CountedOut out{*count};
        throw;
    }
}

bool PageApi::wait_background(std::chrono::milliseconds timeout) {
    std::unique_lock lock(background_->mutex);
    // Returns at once when nothing runs. The predicate also covers spurious wake-ups and is tested
    // a last time at the timeout.
    return background_->done.wait_for(lock, timeout, [this] { return background_->running == 0; });
}

void PageApi::prewarm_capture(backend::ContextPtr ctx) {
    try {
        // Waits for the lock, unlike the start routine's own try. Being recursive, the mutex then
        // lets that try succeed on this thread. The context check follows the wait because the
        // account may have changed during it.
        std::lock_guard transition(transition_lock());
        if (!backend::completion_is_current(ctx)) return;
        backend::run_in_context(ctx, [&] { return start_authenticated_capture(false); });
    } catch (const std::exception& e) {
        foundation::log::caught("main.prewarm_capture", e);
    } catch (...) {
    }
}

void PageApi::settle_deleted() {
    try {
        auto settled = supa::settle_deleted_account(sessions(), [this] { return stop_auth_work(); });
        // When there was no deletion to settle, capture still has to end, since this runs in place
        // of the plain stop after a logout.
        if (!settled) stop_auth_work();
    } catch (const std::exception& e) {
        foundation::log::caught("main.settle_deleted", e);
    }
}

namespace {
// Runs the session_ended hook when the step it guards ends, by return or by failure.
struct SessionEndedAfter {
    PageApi& api;
    ~SessionEndedAfter() { api.session_ended(); }
};
}  // namespace

void PageApi::on_logged_out(const std::string&, const AuthError& failure) {
    // Declared first so that its destructor runs last, also when starting the background step
    // throws.
    SessionEndedAfter ended{*this};
    foundation::log::event("ui_logged_out", Json{{"error_code", auth_code::AUTH_REAUTH_REQUIRED}});
    bool deleted = failure.code() == auth_code::ACCOUNT_DELETE_INFERRED;
    bool offer = failure.code() == auth_code::ACCOUNT_CLEANUP_OFFER;
    // Stopping can block for up to stop_wait_s, so it must not hold up the caller or the notice to
    // the page.
    start_background(AUTH_STOP_THREAD, [deleted](PageApi& api) {
        if (deleted)
            api.settle_deleted();
        else
            api.stop_auth_work();
    });
    bool reached = false;
    if (deps_.call_page) {
        try {
            reached = deps_.call_page("leaveApp", Json::array({deleted ? LEFT_DELETED : LEFT_EXPIRED}));
            // The offer follows leaveApp and is skipped when that call did not reach the page. If
            // the offer itself fails, reached turns false and the missing notice is logged.
            if (reached && offer && !deleted) reached = deps_.call_page("offerAccountCleanup", Json::array());
        } catch (...) {
            reached = false;
        }
    }
    if (!reached) foundation::log::event("auth_ui_notice_unavailable");
}

// ---- operations

void install_account_operations(PageHost& host, const std::shared_ptr<PageApi>& api) {
    using page_api::WrapOptions;
    const WrapOptions transition{false, true};
    const WrapOptions no_retry{false, false};

    host.install("get_ui_theme", [api](const Json&) -> nlohmann::json {
        return own_envelope("get_ui_theme", capture::ui_theme::code::UI_THEME_UNAVAILABLE, "main.ui_theme", [&] {
            auto* theme = api->deps().theme;
            return theme ? capture::ui_theme::page_get_ui_theme(*theme) : capture::ui_theme::page_get_ui_theme();
        });
    });
    host.install("set_ui_theme", [api](const Json& params) -> nlohmann::json {
        return own_envelope("set_ui_theme", capture::ui_theme::code::UI_THEME_UNAVAILABLE, "main.ui_theme", [&] {
            auto* theme = api->deps().theme;
            Json mode = page_arg(params, 0);
            return theme ? capture::ui_theme::page_set_ui_theme(mode, *theme)
                         : capture::ui_theme::page_set_ui_theme(mode);
        });
    });
    host.install("ui_fonts", [api](const Json&) -> nlohmann::json {
        return own_envelope("ui_fonts", UI_FONTS_UNAVAILABLE, "main.ui_fonts", [&] {
            auto started = std::chrono::steady_clock::now();
            if (!api->deps().read_fonts) throw std::runtime_error(std::string(UI_FONTS_UNAVAILABLE));
            Json fonts = api->deps().read_fonts();
            // Null means no fonts and becomes an empty list, so the page can rely on an array.
            // Another non-array value is a failure.
            if (fonts.is_null()) fonts = Json::array();
            if (!fonts.is_array()) throw std::runtime_error(std::string(UI_FONTS_UNAVAILABLE));
            // The records carry their base64 text under "data" (page_assembly::fonts).
            std::size_t chars = 0;
            for (const auto& font : fonts)
                if (auto data = font.is_object() ? font.find("data") : font.end(); data != font.end() && data->is_string())
                    chars += data->get_ref<const std::string&>().size();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            foundation::log::event("ui_fonts", Json{{"count", fonts.size()}, {"chars", chars}, {"ms", ms.count()}});
            return Json{{"ok", true}, {"data", std::move(fonts)}};
        });
    });
    host.install("ui_error", [](const Json& params) -> nlohmann::json {
        return own_envelope("ui_error", page_api::REQUEST_FAILED, "main.ui_error", [&] {
            Json kind = page_arg(params, 0);
            int count = 0;
            auto& counter = ui_error_count();
            int seen = counter.load();
            do {
                // With a cap of 50, the 50th report is logged with count 50 and the 51st is
                // answered as dropped, without a log entry. A failed exchange reloads `seen`, so
                // the cap is tested again and two threads cannot take the same number.
                if (seen >= UI_ERROR_CAP) return Json{{"ok", true}, {"data", {{"dropped", true}}}};
                count = seen + 1;
            } while (!counter.compare_exchange_weak(seen, count));
            // Just the two known kinds reach the log, as "js.error" or "js.rejection". Other input
            // is logged as "js.other", which keeps page-supplied text out.
            std::string where = "js.other";
            if (kind.is_string() && (kind == "error" || kind == "rejection")) where = "js." + kind.get<std::string>();
            foundation::log::event("ui_js_error", Json{{"where", where}, {"count", count}});
            return Json{{"ok", true}, {"data", {{"count", count}}}};
        });
    });
    host.install("send_feedback", [api](const Json& params) -> nlohmann::json {
        return own_envelope("send_feedback", page_api::REQUEST_FAILED, "main.send_feedback", [&] {
            Json text = page_arg(params, 0);
            // Input that is not text is passed on as an empty message rather than refused here.
            std::string value = text.is_string() ? text.get<std::string>() : std::string();
            if (!text.is_string()) value.clear();
            if (api->deps().send_feedback) return api->deps().send_feedback(value);
            return backend::feedback_client::send(value);
        });
    });

    host.install("login", [api, transition](const Json&) -> nlohmann::json {
        auto env = page_api::wrap("login", [&]() -> Json {
            auto& rt = api->sessions();
            api->register_stop_handler();
            // Must come before the settlement below, which relies on the local routines handed
            // over here.
            supa::set_account_local(api->deps().forget_local, api->deps().pending_deletions);
            // A page loaded again in this running window is no start: the session it left stands.
            if (auto standing = api->standing_login()) return *standing;
            std::optional<std::string> user;
            // Retries just while the state is offline or unavailable: attempts start after pauses
            // of 0, 300 and 600 ms, 900 ms in all. A user or a different state ends the loop, as
            // waiting would not change the answer.
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (attempt == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(600));
                user = rt.restore_from_store("ui");
                if (user || rt.last_state() != backend::auth_state::OFFLINE_OR_UNAVAILABLE) break;
            }
            if (user) return api->after_login();
            std::string state = rt.last_state();
            Json out{{"need_login", true}, {"auth_state", state}};
            // Deletion is considered just when the stored session needs a new sign-in; being
            // offline says nothing about the account. The page gets at most one of the two flags,
            // with a settled deletion taking precedence.
            if (state == backend::auth_state::REAUTH_REQUIRED) {
                auto settled = supa::settle_deleted_account(rt, [a = api.get()] { return a->stop_auth_work(); });
                if (settled)
                    out["account_deleted"] = true;
                else if (supa::account_cleanup_offered())
                    out["account_cleanup_offer"] = true;
            }
            return out;
        }, transition);
        // Outside the wrapped step, so the stage is marked for failed logins as well as successful
        // ones.
        api->boot_mark("login");
        return to_page(env);
    });

    host.install("sign_in", [api, transition](const Json& params) -> nlohmann::json {
        auto env = page_api::wrap("sign_in", [&]() -> Json {
            std::string email = text_arg(params, 0);
            std::string password = text_arg(params, 1);
            auto& rt = api->sessions();
            api->register_stop_handler();
            rt.sign_in(email, std::move(password));
            foundation::wipe(password);
            return api->after_login();
        }, transition);
        nlohmann::json out = to_page(env);
        // Added after wrapping because a failed sign-in has no result object of its own to carry
        // the flag. An envelope without "ok" counts as failed.
        if (!out.value("ok", false) && supa::account_cleanup_offered()) out["account_cleanup_offer"] = true;
        return out;
    });

    host.install("sign_up", [api, transition](const Json& params) -> nlohmann::json {
        return to_page(page_api::wrap("sign_up", [&]() -> Json {
            std::string email = text_arg(params, 0);
            std::string password = text_arg(params, 1);
            std::string username = foundation::text::trim(optional_text_arg(params, 2).value_or(""));
            auto& rt = api->sessions();
            api->register_stop_handler();
            Json reply = rt.sign_up(email, std::move(password),
                                    username.empty() ? std::nullopt : std::optional<std::string>(username));
            foundation::wipe(password);
            // No access token means no session yet, so neither a profile nor the after-login steps
            // are possible until the address is confirmed.
            if (!reply.is_object() || !reply.contains("access_token")) return Json{{"need_confirm", true}};
            // A name the backend refuses leaves no profile: after_login then offers the name form.
            if (!username.empty() || !local_part(email).empty()) {
                try {
                    // The typed name wins, already trimmed; left blank, the part before the at
                    // sign is tried instead.
                    supa::ensure_profile(username.empty() ? local_part(email) : username);
                } catch (const std::exception& e) {
                    foundation::log::caught("main.profile_from_signup", e);
                }
            }
            return api->after_login();
        }, transition));
    });

    host.install("resend_confirmation", [api, transition](const Json& params) -> nlohmann::json {
        return to_page(page_api::wrap("resend_confirmation", [&]() -> Json {
            return api->sessions().resend_signup(text_arg(params, 0));
        }, transition));
    });

    host.install("set_username", [api, no_retry](const Json& params) -> nlohmann::json {
        return to_page(page_api::wrap("set_username", [&]() -> Json {
            std::string name = foundation::text::trim(text_arg(params, 0));
            supa::ensure_profile(name);
            // Runs the steps again now that a profile exists, which gives the page its username
            // and starts the capture warm-up that the need_profile answer had left out.
            return api->after_login();
        }, no_retry));
    });

    host.install("sign_out", [api, transition](const Json&) -> nlohmann::json {
        return to_page(page_api::wrap("sign_out", [&]() -> Json {
            // Created before the work, so the session_ended hook runs after the sign-out whether
            // it returns or throws.
            SessionEndedAfter ended{*api};
            auto stop = [a = api.get()] { return a->stop_auth_work(); };
            api->register_stop_handler();
            return api->sessions().sign_out_and_clear(stop);
        }, transition));
    });

    host.install("delete_account", [api, transition](const Json& params) -> nlohmann::json {
        return to_page(page_api::wrap("delete_account", [&]() -> Json {
            std::string password = text_arg(params, 0);
            auto stop = [a = api.get()] { return a->stop_auth_work(); };
            api->register_stop_handler();
            Json result = supa::delete_account(api->sessions(), std::move(password), stop, api->deps().forget_local);
            foundation::wipe(password);
            return result;
        }, transition));
    });

    host.install("forget_deleted_account", [api, transition](const Json&) -> nlohmann::json {
        return to_page(page_api::wrap("forget_deleted_account", [&]() -> Json {
            auto settled =
                supa::settle_deleted_account(api->sessions(), [a = api.get()] { return a->stop_auth_work(); }, true);
            if (!settled) throw AuthError(auth_code::ACCOUNT_CLEANUP_NOT_OFFERED);
            return *settled;
        }, transition));
    });

    host.install("reset_local_state", [api, transition](const Json&) -> nlohmann::json {
        return to_page(page_api::wrap("reset_local_state", [&]() -> Json {
            // As with sign-out, the hook follows the reset even when the reset fails partway.
            SessionEndedAfter ended{*api};
            auto stop = [a = api.get()] { return a->stop_auth_work(); };
            api->register_stop_handler();
            return supa::reset_local_state(api->sessions(), stop);
        }, transition));
    });
}

}  // namespace tarnwick::app
