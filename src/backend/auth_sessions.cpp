/*
 * Runs the life of a signed-in session made of two token families, ui and capture: sign-in,
 * restore from the credential store, refresh ahead of expiry, and sign-out. The transitions take
 * transition_, quiesce running work, clear memory, and publish a new session once its tokens are
 * stored. Refreshes are serialised by refresh_lock_ and do not take transition_, so a transition
 * can wait for them. A ContextPtr ties work to the session it began under and is checked again
 * after slow calls. While the guard marker is present, a restore refuses the stored tokens.
 */
#include "backend/auth_sessions.h"

#include "backend/supa_account.h"

#include <cmath>

#include "backend/backend_error.h"
#include "backend/save_execution.h"
#include "backend/server_gate.h"
#include "foundation/c10_config_support.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace tarnwick::backend {
namespace {

namespace marker = foundation::c10_config_support;
using platform::MonoTime;

// Keeps fractions down to the clock's tick, so 1.5 becomes 1500 ms. The 1e9 seconds of far_past
// are 1e18 ticks on a nanosecond clock, still below the 64-bit limit of about 9.2e18.
std::chrono::steady_clock::duration secs(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// "Far in the past" for the refresh rate window.
MonoTime far_past(platform::Clock& clock) { return clock.monotonic() - secs(1e9); }

// Set while this thread runs the logged-out handler: a refresh or a transition started from inside
// it would wait for the very refresh (or transition) that is calling it.
thread_local bool t_in_logged_out_handler = false;

// A missing member, a null and a value of another type all give none, so callers need a single
// test before using a field of a server reply.
std::optional<std::string> text_member(const Json& j, const char* k) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The user of a reply: its `user` member, else the reply itself when it is a user.
const Json& reply_user(const Json& reply) {
    // Static because a reference is returned. The other results point into the reply itself, which
    // must outlive them.
    static const Json none = Json::object();
    if (reply.is_object() && reply.contains("user") && reply["user"].is_object()) return reply["user"];
    if (reply.is_object() && reply.contains("id")) return reply;
    return none;
}

// One token is enough here. A reply carrying just one of the two still goes on to check_reply,
// which refuses it as incomplete instead of treating the sign-up as waiting for confirmation.
bool has_session(const Json& reply) {
    return reply.is_object() && (reply.contains("access_token") || reply.contains("refresh_token"));
}

// Copies the AuthError out, so its code can be read after the catch here has ended. A null pointer
// or another exception type gives none; login then classifies the failure by server code and
// status.
std::optional<AuthError> auth_error_of(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const AuthError& a) {
        return a;
    } catch (...) {
    }
    return std::nullopt;
}

// Rethrows the exception to hand it to fn as a std::exception. A null pointer or a foreign type
// yields the value-initialised result instead: false for a predicate, no status, an empty code.
// Such a failure therefore counts as neither refused, limited nor network, and login replaces its
// empty code with a general one.
template <typename Fn>
auto with_exception(std::exception_ptr e, Fn fn) -> decltype(fn(std::declval<const std::exception&>())) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fn(ex);
    } catch (...) {
    }
    return {};
}

// Runs the logged-out handler with the re-entry mark set; its failures stay inside.
void call_handler(const LoggedOutHandler& handler, const std::string& trigger, const AuthError& error) {
    if (!handler) return;
    t_in_logged_out_handler = true;
    try {
        handler(trigger, error);
    } catch (...) {
    }
    // Reached after a throwing handler too, since the exception is swallowed above. A mark left
    // set would make later refreshes on this thread return false and its sign-ins throw.
    t_in_logged_out_handler = false;
}

// Callers use this before taking transition_, because the handler may be running inside a refresh
// that a sign-out started while holding that lock. The mark is per thread, so work handed to
// another thread is not refused.
void refuse_inside_handler() {
    if (t_in_logged_out_handler) throw AuthError(auth_code::AUTH_TRANSITION_BUSY);
}

// Not owned. The mutex covers the pointer, not the runtime's lifetime, so whoever installs a
// runtime must keep it alive while callers may still use it and install null before destroying it.
SessionRuntime* g_runtime = nullptr;
std::mutex g_runtime_mutex;

}  // namespace

// Guarded by the runtime's mutex_ once construction is over. It outlives a session: invalidate
// leaves it alone, so signing out does not shorten a wait, and a successful sign-in, restore or
// refresh clears it.
struct SessionRuntime::Backoff {
    std::optional<MonoTime> until;
    int step = 0;
    std::mt19937_64 rng;
};

// The keeper's own mutex guards stop and ended, keeper_lock_ guards starting and joining the
// thread, and the runtime's mutex_ guards id. Where several are held, the order is keeper_lock_,
// mutex_, then this mutex. The condition variable serves both directions, waking the loop to stop
// and the stopper once the loop has ended.
struct SessionRuntime::Keeper {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool ended = false;
    std::thread::id id;
};

// Runs for copies as well, such as the one session() hands out, so each copy wipes its own tokens.
FamilySession::~FamilySession() {
    wipe_secret(access_token);
    wipe_secret(refresh_token);
}

// An unset optional is left out rather than written as false: an absent member means the step was
// not attempted, false means it failed.
Json QuiesceRecord::to_json() const {
    Json j = Json::object();
    if (work_stopped) j["work_stopped"] = *work_stopped;
    if (operations_drained) j["operations_drained"] = *operations_drained;
    j["keeper_stopped"] = keeper_stopped;
    return j;
}

SessionRuntime::SessionRuntime(SessionSettings settings)
    : settings_(std::move(settings)),
      clock_(*settings_.clock),
      // Every store call (the opening included) runs bounded: a hung Secret Service call ends as
      // unavailable instead of holding a transition.
      credentials_(std::make_shared<AuthCredentials>(
          bounded_store(settings_.store_factory, settings_.store_timeout),
          settings_.state_store)),
      last_attempt_(far_past(clock_)),
      last_success_(far_past(clock_)),
      backoff_(std::make_unique<Backoff>()) {
    // A fixed seed makes the random part of the back-off repeatable; otherwise the seed comes from
    // the system.
    backoff_->rng.seed(settings_.seed ? *settings_.seed : std::random_device{}());
    if (settings_.state_store) auth_runtime().set_state_store(settings_.state_store);
    if (!settings_.save_close) {
        // Default for settling saves before stop_keeper: work already stopped or complete needs no
        // wait, and otherwise anything but COMPLETED within the limit counts as not settled.
        settings_.save_close = [] {
            SaveStats st = save_works().stats();
            if (st.stopped || st.complete) return true;
            return save_close(SAVE_CLOSE_TIMEOUT_S)["state"] == "COMPLETED";
        };
    }
}

SessionRuntime::~SessionRuntime() {
    stop_keeper_thread(KEEPER_STOP_JOIN_S);
    std::lock_guard keeper_lock(keeper_lock_);
    std::lock_guard lock(mutex_);
    if (keeper_ && keeper_->thread.joinable()) keeper_->thread.detach();
}

// ---- state helpers

void SessionRuntime::set_state(std::string_view state) {
    std::lock_guard lock(mutex_);
    last_state_ = std::string(state);
}

std::string SessionRuntime::last_state() {
    std::lock_guard lock(mutex_);
    return last_state_;
}

std::optional<Json> SessionRuntime::last_cleanup() { return credentials_->last_cleanup(); }

// Quiesce copies the handler under the lock and calls it after release, so a handler replaced at
// that moment may still run once.
void SessionRuntime::set_auth_stop_handler(StopWork fn) {
    std::lock_guard lock(mutex_);
    stop_handler_ = std::move(fn);
}

void SessionRuntime::set_logged_out_handler(LoggedOutHandler fn) {
    std::lock_guard lock(mutex_);
    logged_out_ = std::move(fn);
}

std::optional<FamilySession> SessionRuntime::session(std::string_view family) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(family));
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

// The state text and the admission are read in separate steps. Admission comes from the auth
// runtime, not from last_state_, so the two can differ for a moment during a transition.
Json SessionRuntime::auth_status() {
    bool admitted = completion_is_current(auth_runtime().current());
    return Json{{"state", last_state()},
                {"generation", auth_runtime().generation()},
                {"authenticated", admitted},
                {"capture_ready", admitted}};
}

// Empty when there is no current session, when the session's family has no entry, or when the
// metadata holds no text under username.
std::string SessionRuntime::signup_username() {
    ContextPtr ctx = auth_runtime().current();
    std::lock_guard lock(mutex_);
    if (!ctx) return {};
    auto it = sessions_.find(ctx->family);
    if (it == sessions_.end()) return {};
    auto name = text_member(it->second.user_metadata, "username");
    return name ? foundation::text::trim(*name) : std::string();
}

// ---- back-off

bool SessionRuntime::backoff_running() {
    std::lock_guard lock(mutex_);
    return backoff_->until && clock_.monotonic() < *backoff_->until;
}

// For display and scheduling: a wait that has passed gives 0, and so does any failure, so callers
// never see a negative number or an exception.
double SessionRuntime::auth_backoff_remaining() {
    try {
        std::lock_guard lock(mutex_);
        if (!backoff_->until) return 0.0;
        double left = platform::seconds_between(clock_.monotonic(), *backoff_->until);
        return left > 0 ? left : 0.0;
    } catch (...) {
        return 0.0;
    }
}

void SessionRuntime::clear_backoff() {
    std::lock_guard lock(mutex_);
    backoff_->until.reset();
    backoff_->step = 0;
}

void SessionRuntime::start_backoff(std::string_view where, std::optional<int> status) {
    double wait = 0;
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        std::optional<double> remembered;
        // A wait remembered from the server is used for status 429 or when no status is known. A
        // 503, for example, ignores it and takes the ladder.
        if (!status || *status == 429) {
            try {
                remembered = server_gate::memory().auth_retry_after();
            } catch (...) {
            }
        }
        if (remembered) {
            wait = *remembered;
        } else {
            // The step counts waits since the last clear: step 0 takes the first rung, step 1 the
            // second, and steps past the table stay on its last entry. The random factor then
            // varies the rung, so 10 s with a factor of 0.9 waits 9 s.
            int index = std::min<int>(backoff_->step, static_cast<int>(std::size(BACKOFF_LADDER_S)) - 1);
            std::uniform_real_distribution<double> factor(BACKOFF_FACTOR_MIN, BACKOFF_FACTOR_MAX);
            wait = BACKOFF_LADDER_S[index] * factor(backoff_->rng);
        }
        count = ++backoff_->step;
        MonoTime end = clock_.monotonic() + secs(wait);
        // A running wait is extended but never shortened: with an end at 100, a new wait of 20 s
        // started at 60 would end at 80, so 100 stays.
        if (!backoff_->until || *backoff_->until < end) backoff_->until = end;
        last_state_ = std::string(auth_state::RATE_LIMITED);
    }
    foundation::log::event("auth_rate_limited", Json{{"where", where},
                                                     {"count", count},
                                                     {"ms", static_cast<long long>(std::llround(wait * 1000))},
                                                     {"http_status", status ? Json(*status) : Json(nullptr)}});
}

// ---- quiesce and invalidate

QuiesceRecord SessionRuntime::quiesce(const StopWork& stop_work) {
    QuiesceRecord q;
    AuthRuntime& rt = auth_runtime();
    // Admission closes first, so no new operation can join the ones being waited for below.
    // Closing it after the wait would let the count rise again.
    rt.close_admission();
    // With a live session the guard goes to disk before the waiting starts. If the process ends
    // midway, the next restore refuses the stored tokens.
    if (rt.current()) credentials_->write_guard();
    StopWork fn = stop_work;
    if (!fn) {
        std::lock_guard lock(mutex_);
        fn = stop_handler_;
    }
    if (fn) {
        try {
            // A handler that throws counts as work not stopped, and quiesce still goes on to drain
            // operations and stop the keeper.
            q.work_stopped = fn() == true;
        } catch (...) {
            q.work_stopped = false;
        }
    } else {
        q.work_stopped = true;
    }
    // Taken before the first wait, so both waits share one limit. With 10 s allowed and 7 s spent
    // on operations, refreshes get the remaining 3 s; with nothing left, the count is still tested
    // once.
    auto deadline = std::chrono::steady_clock::now() + secs(QUIESCE_TIMEOUT_S);
    bool ops = rt.wait_drained(std::chrono::duration_cast<std::chrono::milliseconds>(secs(QUIESCE_TIMEOUT_S)));
    bool refreshes;
    {
        std::unique_lock lock(mutex_);
        refreshes = cv_.wait_until(lock, deadline, [this] { return refresh_in_flight_ == 0; });
    }
    q.operations_drained = ops && refreshes;
    // The runtime part only: a transition must not depend on the saves settling.
    q.keeper_stopped = stop_keeper_thread(KEEPER_STOP_JOIN_S);
    return q;
}

QuiesceRecord SessionRuntime::quiesce_and_sign_out(StopWork stop_work) {
    // Ends the session in memory whether or not the work stopped; the record tells the caller.
    // Stored tokens are not deleted here.
    std::lock_guard transition(transition_);
    QuiesceRecord q = quiesce(stop_work);
    invalidate();
    set_state(auth_state::SIGNED_OUT);
    return q;
}

// The version that neither waits nor writes the guard: if an operation, a refresh or the keeper is
// still active it changes nothing and returns false. On success the stored tokens stay available
// for a later restore.
bool SessionRuntime::leave_stored_session() {
    std::lock_guard transition(transition_);
    {
        std::lock_guard lock(mutex_);
        if (auth_runtime().operations() > 0 || refresh_in_flight_ > 0) return false;
    }
    if (keeper_alive()) return false;
    invalidate();
    set_state(auth_state::NEED_LOGIN);
    return true;
}

std::shared_ptr<AuthStateStore> SessionRuntime::state_store() {
    return settings_.state_store ? settings_.state_store : auth_runtime().state_store();
}

// Drops the session from the auth runtime first, so contexts taken earlier stop being current,
// then clears the matching clients and tokens. last_state_ is left alone; callers set the state
// that fits their reason.
void SessionRuntime::invalidate() {
    auth_runtime().invalidate();
    std::lock_guard lock(mutex_);
    clients_.clear();
    sessions_.clear();
    // Without this reset, a new session's refresh made within REFRESH_REUSE_S of the old session's
    // last attempt would return that old result without asking the server.
    last_attempt_ = far_past(clock_);
    last_success_ = far_past(clock_);
}

FamilySession SessionRuntime::check_reply(const Json& reply) {
    const Json& user = reply_user(reply);
    auto user_id = text_member(user, "id");
    auto access = text_member(reply, "access_token");
    auto refresh = text_member(reply, "refresh_token");
    // Empty strings are refused like missing ones, before anything is stored or published.
    if (!user_id || user_id->empty() || !access || access->empty() || !refresh || refresh->empty())
        throw AuthError(auth_code::AUTH_RESPONSE_INCOMPLETE);
    if (reply.contains("user") && reply["user"].is_object()) {
        auto session_user = text_member(reply["user"], "id");
        if (session_user && *session_user != *user_id) throw AuthError(auth_code::AUTH_IDENTITY_MISMATCH);
    }
    FamilySession s;
    s.user_id = *user_id;
    s.access_token = *access;
    s.refresh_token = *refresh;
    if (reply.contains("expires_at") && reply["expires_at"].is_number()) s.expires_at = reply["expires_at"].get<double>();
    if (user.contains("user_metadata") && user["user_metadata"].is_object()) s.user_metadata = user["user_metadata"];
    return s;
}

// Takes back the guard that login wrote, on two conditions: it was not there before, and the
// cleanup proved the tokens gone. If a token might remain, the guard must stay, since it is what
// keeps a later restore from using that token. A failed clear is not an error; the guard stays and
// the record is unchanged.
bool SessionRuntime::release_prepare_guard(bool guard_before, Json& cleanup) {
    if (guard_before || cleanup.value("credentials_absent_verified", false) != true) return false;
    try {
        if (settings_.state_store->clear_guard_verified()) {
            // The record was made while the guard still existed, so it is corrected to match.
            cleanup["suppression_marker_verified"] = false;
            return true;
        }
    } catch (...) {
    }
    return false;
}

// ---- sign-in and sign-up

void SessionRuntime::commit_sign_in(const std::shared_ptr<BackendClient>& ui_client, const Json& ui_reply,
                                    const std::shared_ptr<BackendClient>& capture_client, const Json& capture_reply) {
    FamilySession ui = check_reply(ui_reply);
    FamilySession capture = check_reply(capture_reply);
    // Both families must belong to one user yet be separate sessions. Equal refresh tokens would
    // mean one shared session, where refreshing or signing out one family affects the other.
    if (ui.user_id != capture.user_id || ui.refresh_token == capture.refresh_token)
        throw AuthError(auth_code::AUTH_FAMILY_IDENTITY_MISMATCH);
    if (!credentials_->save_token("ui", {ui.access_token, ui.refresh_token}) ||
        !credentials_->save_token("capture", {capture.access_token, capture.refresh_token}))
        throw AuthError(auth_code::AUTH_CREDENTIAL_COMMIT_FAILED);
    try {
        // Both tokens are read again after both writes, which also shows that storing the second
        // left the first intact.
        std::optional<std::string> ui_back = credentials_->read_token("ui");
        WipeOnExit wipe_ui(ui_back);
        std::optional<std::string> capture_back = credentials_->read_token("capture");
        WipeOnExit wipe_capture(capture_back);
        if (ui_back != ui.refresh_token || capture_back != capture.refresh_token)
            throw AuthError(auth_code::AUTH_CREDENTIAL_READBACK_FAILED);
    } catch (const AuthError& e) {
        if (e.code() == auth_code::AUTH_CREDENTIAL_READBACK_FAILED) throw;
        throw AuthError(auth_code::AUTH_CREDENTIAL_READBACK_FAILED);
    }
    bool marked = false;
    try {
        // The order matters: the guard is cleared only if the project marker was written. Until
        // then the guard from the prepare step blocks a restore, so a commit that fails halfway
        // cannot bring back a half-stored login.
        marked = settings_.state_store->write_verified(
                     marker::kind::AUTH_PROJECT_ID,
                     AuthStateStore::project_value(settings_.project_id, settings_.profile_sha256)) &&
                 settings_.state_store->clear_guard_verified();
    } catch (...) {
        marked = false;
    }
    if (!marked) throw AuthError(auth_code::AUTH_MARKER_COMMIT_FAILED);
    ui_client->set_access_token(ui.access_token);
    capture_client->set_access_token(capture.access_token);
    // Clients, tokens, context and state change under one lock, so a reader holding it does not
    // see a context without its session. The ui family supplies the context.
    std::lock_guard lock(mutex_);
    clients_ = {{"ui", ui_client}, {"capture", capture_client}};
    sessions_ = {{"ui", ui}, {"capture", capture}};
    auth_runtime().establish(ui.user_id, ui_client, "ui");
    last_state_ = std::string(auth_state::AUTHENTICATED);
}

// Shared path of sign-in and sign-up, in four steps: write the guard, quiesce and drop the old
// session, sign in once per family, then commit. Returns the user id for a sign-in and the
// server's reply for a sign-up. The password is only borrowed; the public wrappers wipe it.
Json SessionRuntime::login(bool signup, std::string_view email_in, std::string& password,
                           const std::optional<std::string>& username) {
    refuse_inside_handler();
    std::lock_guard transition(transition_);
    // Refused by the back-off: nothing else changes, the gone signal included.
    if (!signup && backoff_running())
        throw AuthError(auth_code::AUTH_REQUEST_RATE_LIMIT, Json{{"stored_login_kept", true}});
    // Read before this login writes its own guard, or the two could not be told apart later. A
    // failed read counts as present, so in doubt the guard is kept.
    bool guard_before = credentials_->guard_present();

    // Prepare: nothing to clean up when this fails.
    supa::account_local().forget_gone_signal();
    auth_runtime().close_admission();
    try {
        AuthStateStore& store = *settings_.state_store;
        auto project = store.read(marker::kind::AUTH_PROJECT_ID);
        auto guard = store.read(marker::kind::REAUTH_REQUIRED);
        std::string ps = marker::classify_marker(project ? std::optional<std::string_view>(*project) : std::nullopt,
                                                 marker::kind::AUTH_PROJECT_ID, settings_.project_id)
                             .status;
        std::string gs = marker::classify_marker(guard ? std::optional<std::string_view>(*guard) : std::nullopt,
                                                 marker::kind::REAUTH_REQUIRED)
                             .status;
        // Anything else means another project's login or unknown content, which must not be
        // overwritten silently.
        if ((ps != marker::status::MISSING && ps != marker::status::COMPATIBLE_PROJECT) ||
            (gs != marker::status::MISSING && gs != marker::status::REAUTH_REQUIRED))
            throw AuthError(auth_code::AUTH_MARKER_RECONCILIATION_REQUIRED);
        // Written before the old session is torn down, so a process that ends during the sign-in
        // leaves a guard and not a restorable mix of old and new tokens.
        if (!store.write_verified(marker::kind::REAUTH_REQUIRED, AuthStateStore::guard_value()))
            throw AuthError(auth_code::AUTH_PREPARE_GUARD_FAILED);
    } catch (const AuthError&) {
        throw;
    } catch (...) {
        throw AuthError(auth_code::AUTH_MARKER_UNAVAILABLE);
    }
    // The empty argument makes quiesce use the registered stop handler.
    QuiesceRecord q = quiesce({});
    invalidate();
    if (!q.all()) throw AuthError(auth_code::AUTH_PREVIOUS_WORK_UNRESOLVED, q.to_json());

    std::string email = foundation::text::trim(email_in);
    std::shared_ptr<BackendClient> ui, capture;
    std::optional<FamilySession> ui_session, capture_session;
    try {
        ui = settings_.client_factory();
        Json reply;
        if (signup) {
            Json metadata = nullptr;
            if (username) {
                std::string name = foundation::text::trim(*username);
                if (!name.empty()) metadata = Json{{"username", name}};
            }
            reply = ui->sign_up(email, password, metadata);
            // A sign-up without tokens is either an address already in use, recognised by its
            // missing or empty identities, or an account waiting for confirmation. The second case
            // is a success: old credentials are cleaned up and the reply is returned with no
            // session established.
            if (!has_session(reply)) {
                const Json& user = reply_user(reply);
                if (!user.contains("identities") || !user["identities"].is_array() || user["identities"].empty())
                    throw AuthError(auth_code::AUTH_SIGNUP_EMAIL_EXISTS);
                Json cleanup = credentials_->cleanup("UNKNOWN");
                release_prepare_guard(guard_before, cleanup);
                set_state(auth_state::NEED_CONFIRM);
                return reply;
            }
        } else {
            reply = ui->sign_in_password(email, password);
        }
        // Declared outside the try, so the failure path can sign this session out at the server
        // when the capture sign-in or the commit fails.
        ui_session = check_reply(reply);
        credentials_->drop_optional_key();
        capture = settings_.client_factory();
        // A second password sign-in on its own client gives capture its own refresh token, as
        // commit_sign_in requires.
        Json capture_reply = capture->sign_in_password(email, password);
        capture_session = check_reply(capture_reply);
        commit_sign_in(ui, reply, capture, capture_reply);
        supa::account_local().sign_in_committed();
        clear_backoff();
        return signup ? reply : Json(ui_session->user_id);
    } catch (...) {
        // Saved first, because the sign-outs and checks below raise and catch exceptions of their
        // own.
        std::exception_ptr error = std::current_exception();
        auto local_sign_out = [](const std::shared_ptr<BackendClient>& client,
                                 const std::optional<FamilySession>& s) -> std::string {
            if (!client) return "UNKNOWN";
            if (!s) return "VERIFIED";  // nothing was established on this client
            try {
                client->sign_out_local(s->access_token);
                return "VERIFIED";
            } catch (...) {
                return "UNKNOWN";
            }
        };
        std::string ui_remote = local_sign_out(ui, ui_session);
        std::string capture_remote = local_sign_out(capture, capture_session);
        std::optional<AuthError> auth_copy = auth_error_of(error);
        if (!auth_copy) with_exception(error, [&](const std::exception& e) {
            log_auth_failure(signup ? "signup" : "signin", e);
            if (!signup) supa::account_local().sign_in_refused(server_code(e));
            return 0;
        });
        bool network = !auth_copy && with_exception(error, [](const std::exception& e) { return network_failure(e); });
        // Sign-ups are left out: one refused for its rate goes through the full cleanup and gets
        // its code from signup_failure_code.
        bool limited = !auth_copy && !signup &&
                       with_exception(error, [](const std::exception& e) { return auth_rate_limited(e); });
        if (network || limited) {
            bool released = false;
            // Stored tokens are not deleted on this path, so the guard this login wrote is taken
            // back to let a later restore use them. A guard that was there before stays.
            if (!guard_before) {
                try {
                    released = settings_.state_store->clear_guard_verified();
                } catch (...) {
                }
            }
            invalidate();
            Json outcome = {{"stored_login_kept", true}, {"prepare_guard_released", released}};
            // Being offline wins when both apply, so no back-off is started for a request that
            // failed on the network.
            if (limited && !network) {
                auto status = with_exception(error, [](const std::exception& e) { return server_status(e); });
                start_backoff("signin", status);
                throw AuthError(auth_code::AUTH_REQUEST_RATE_LIMIT, outcome);
            }
            set_state(auth_state::OFFLINE_OR_UNAVAILABLE);
            throw AuthError(auth_code::AUTH_NETWORK_UNAVAILABLE, outcome);
        }
        // Example: the password is refused on the ui client. That client has no session, which
        // counts as VERIFIED, but the capture client was never created and gives UNKNOWN, so the
        // combined result is UNKNOWN.
        std::string remote = ui_remote == "VERIFIED" && capture_remote == "VERIFIED" ? "VERIFIED" : "UNKNOWN";
        Json cleanup = credentials_->cleanup(remote);
        release_prepare_guard(guard_before, cleanup);
        invalidate();
        set_state(auth_state::LOGIN_FAILED);
        std::string code;
        if (auth_copy) {
            code = auth_copy->code();
        } else {
            code = with_exception(error, [signup](const std::exception& e) {
                return std::string(signup ? signup_failure_code(e) : signin_failure_code(e));
            });
            if (code.empty()) code = signup ? auth_code::AUTH_SIGNUP_FAILED : auth_code::AUTH_LOGIN_FAILED;
        }
        throw AuthError(code, cleanup);
    }
}

// The password arrives by value and this copy is wiped on return or throw; the caller's own copy
// is the caller's to wipe.
std::string SessionRuntime::sign_in(std::string_view email, std::string password) {
    WipeOnExit wipe(password);
    return login(false, email, password, std::nullopt).get<std::string>();
}

Json SessionRuntime::sign_up(std::string_view email, std::string password, std::optional<std::string> username) {
    WipeOnExit wipe(password);
    return login(true, email, password, username);
}

Json SessionRuntime::resend_signup(std::string_view email_in) {
    std::string email = foundation::text::trim(email_in);
    if (email.empty()) throw AuthError(auth_code::AUTH_SIGNUP_EMAIL_INVALID);
    refuse_inside_handler();
    std::lock_guard transition(transition_);
    try {
        // Uses a fresh client, so the request carries no token of the current session and leaves
        // that session alone.
        settings_.client_factory()->resend_signup(email);
        return Json{{"sent", true}};
    } catch (const std::exception& e) {
        log_auth_failure("resend", e);
        if (network_failure(e)) throw AuthError(auth_code::AUTH_NETWORK_UNAVAILABLE);
        if (auto mail = mail_rate_limit_code(e)) throw AuthError(*mail);
        std::string code = server_code(e);
        if (code == "email_address_invalid" || code == "validation_failed")
            throw AuthError(auth_code::AUTH_SIGNUP_EMAIL_INVALID);
        throw AuthError(auth_code::AUTH_RESEND_FAILED);
    }
}

// ---- restore

std::optional<std::string> SessionRuntime::restore_from_store(std::string_view family,
                                                              const std::optional<std::string>& expected_user) {
    // An unknown family throws; the expected failures below return none, with last_state_ giving
    // the reason. Called from the logged-out handler it returns none and leaves the state
    // untouched.
    if (family != "ui" && family != "capture") throw AuthError(auth_code::AUTH_FAMILY_INVALID);
    if (t_in_logged_out_handler) return std::nullopt;
    std::lock_guard transition(transition_);
    const std::string fam(family);
    QuiesceRecord q;
    bool holds;
    {
        // With no session, operation or refresh there is nothing to drain, so stopping a leftover
        // keeper is enough and the stop handler is not called.
        std::lock_guard lock(mutex_);
        holds = auth_runtime().current() || auth_runtime().operations() > 0 || refresh_in_flight_ > 0;
    }
    if (holds) {
        q = quiesce({});
    } else {
        q.keeper_stopped = stop_keeper_thread(KEEPER_STOP_JOIN_S);
    }
    invalidate();
    if (!q.all()) {
        set_state(auth_state::WORK_UNRESOLVED);
        return std::nullopt;
    }
    AuthStateStore& store = *settings_.state_store;
    try {
        auto project = store.read(marker::kind::AUTH_PROJECT_ID);
        std::string ps = marker::classify_marker(project ? std::optional<std::string_view>(*project) : std::nullopt,
                                                 marker::kind::AUTH_PROJECT_ID, settings_.project_id)
                             .status;
        // The project must be compatible and the marker's profile digest must equal the configured
        // one. A marker that is missing, unreadable or not valid JSON asks for a new sign-in too.
        auto parsed = project ? base::json::parse(*project) : std::nullopt;
        if (ps != marker::status::COMPATIBLE_PROJECT || !parsed ||
            text_member(*parsed, "profile_sha256") != settings_.profile_sha256) {
            set_state(auth_state::REAUTH_REQUIRED);
            return std::nullopt;
        }
    } catch (...) {
        set_state(auth_state::REAUTH_REQUIRED);
        return std::nullopt;
    }
    if (credentials_->guard_present()) {
        set_state(auth_state::REAUTH_REQUIRED);
        return std::nullopt;
    }
    std::optional<std::string> token;
    // Covers every exit from here on. On success the token is wiped earlier, as soon as the server
    // has exchanged it.
    WipeOnExit wipe_token(token);
    try {
        // Both tokens are read; the unchosen one is only checked for presence.
        std::optional<std::string> ui = credentials_->read_token("ui");
        WipeOnExit wipe_ui(ui);
        std::optional<std::string> capture = credentials_->read_token("capture");
        WipeOnExit wipe_capture(capture);
        if (!ui || !capture) {
            set_state(auth_state::NEED_LOGIN);
            return std::nullopt;
        }
        token = std::move(fam == "ui" ? ui : capture);
    } catch (...) {
        set_state(auth_state::OFFLINE_OR_UNAVAILABLE);
        return std::nullopt;
    }
    // Tested after the local checks, so a missing token or a guard is reported as such even during
    // a wait. From here on the server is asked.
    if (backoff_running()) {
        set_state(auth_state::RATE_LIMITED);
        return std::nullopt;
    }
    try {
        std::shared_ptr<BackendClient> client = settings_.client_factory();
        Json reply = client->refresh_session(*token);
        wipe_secret(token);
        FamilySession s = check_reply(reply);
        if (expected_user && s.user_id != *expected_user) throw AuthError(auth_code::AUTH_IDENTITY_MISMATCH);
        // The new refresh token is stored before the session is published. If it cannot be stored,
        // the restore fails instead of running a session that the next start could not resume.
        if (!credentials_->save_token(fam, {s.access_token, s.refresh_token}))
            throw AuthError(auth_code::AUTH_CREDENTIAL_COMMIT_FAILED);
        client->set_access_token(s.access_token);
        {
            std::lock_guard lock(mutex_);
            // One family is live after a restore. A later sign-out therefore finds no client for
            // the other and reports it as UNKNOWN.
            clients_ = {{fam, client}};
            sessions_ = {{fam, s}};
            auth_runtime().establish(s.user_id, client, fam);
            last_state_ = std::string(auth_state::AUTHENTICATED);
        }
        supa::account_local().session_accepted(s.user_id);
        clear_backoff();
        return s.user_id;
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        bool refused = with_exception(error, [](const std::exception& e) { return refresh_refused(e); });
        bool auth = auth_error_of(error).has_value();
        // The gone signal reads only a refusal of the token; any other failure clears it.
        if (refused)
            with_exception(error, [](const std::exception& e) {
                supa::account_local().session_refused("restore", "", server_code(e));
                return 0;
            });
        else
            supa::account_local().forget_gone_signal();
        // A refused token, or a reply that failed the checks here, makes the stored token useless,
        // so this family's entry is deleted and a new sign-in is needed. Network and rate failures
        // keep it for another try.
        if (refused || auth) {
            if (fam == "capture" && refused) credentials_->write_guard();
            credentials_->cleanup("UNKNOWN", fam);
            set_state(auth_state::REAUTH_REQUIRED);
            return std::nullopt;
        }
        bool limited = with_exception(error, [](const std::exception& e) {
            return auth_rate_limited(e) || auth_server_unavailable(e);
        });
        if (limited) {
            // No set_state here, because start_backoff sets RATE_LIMITED itself.
            start_backoff("restore", with_exception(error, [](const std::exception& e) { return server_status(e); }));
            return std::nullopt;
        }
        set_state(auth_state::OFFLINE_OR_UNAVAILABLE);
        return std::nullopt;
    }
}

// ---- sign-out

Json SessionRuntime::sign_out_and_clear(StopWork stop_work) {
    refuse_inside_handler();
    std::lock_guard transition(transition_);
    // An account whose deletion went unanswered gets one refresh first: when the service no longer
    // knows the user, the account is gone and the deletion's wipe runs instead.
    ContextPtr ctx = auth_runtime().current();
    // The conditions run left to right: the refresh is made only for a current session with a
    // deletion hint, and the gone signal is read only after that refresh has failed and updated
    // it.
    if (completion_is_current(ctx) && supa::account_local().has_hint(ctx->user_id) && !refresh("sign_out", ctx) &&
        supa::account_local().gone_signal() == supa::gone::CERTAIN)
        return supa::wipe_deleted_accounts(*this, {ctx->user_id}, true, stop_work);
    QuiesceRecord q = quiesce(stop_work);
    // Copied under the lock, because the remote sign-outs below are network calls and must not
    // hold up readers of the state.
    std::map<std::string, std::shared_ptr<BackendClient>> clients;
    std::map<std::string, FamilySession> sessions;
    {
        std::lock_guard lock(mutex_);
        clients = clients_;
        sessions = sessions_;
    }
    Json remote = Json::object();
    for (auto family : FAMILIES) {
        std::string fam(family);
        std::string result = "UNKNOWN";
        // The server is asked only once the keeper and all operations have ended; otherwise a
        // refresh still running could replace the token being signed out. A skipped or failed call
        // stays UNKNOWN and does not stop the local sign-out.
        if (q.keeper_stopped && q.operations_drained.value_or(false) && clients.count(fam) && sessions.count(fam)) {
            try {
                clients[fam]->sign_out_local(sessions[fam].access_token);
                result = "VERIFIED";
            } catch (...) {
            }
        }
        remote[fam] = result;
    }
    bool both = remote["ui"] == "VERIFIED" && remote["capture"] == "VERIFIED";
    // Runs after the remote calls, since their combined result is part of the cleanup record. One
    // UNKNOWN family makes the whole UNKNOWN.
    Json cleanup = credentials_->cleanup(both ? "VERIFIED" : "UNKNOWN");
    credentials_->drop_optional_key();
    invalidate();
    set_state(auth_state::SIGNED_OUT);
    // If it is unknown whether the next start is kept from restoring, the caller is warned that
    // the old login may come back.
    bool unknown_protection = cleanup.value("next_launch_restore_protection", "") == "UNKNOWN";
    return Json{{"cleanup", cleanup},
                {"quiesce", q.to_json()},
                {"remote_family_results", remote},
                {"scope", "local"},
                {"current_admission_closed", true},
                {"account_generation", auth_runtime().generation()},
                {"local_memory_cleared", true},
                {"warning", unknown_protection ? Json("RETAINED_LOGIN_MAY_RESTORE") : Json(nullptr)}};
}

// ---- refresh

bool SessionRuntime::refresh(const std::string& trigger, ContextPtr ctx) {
    // Inside the handler this thread may already hold refresh_lock_, so waiting for it could not
    // end.
    if (t_in_logged_out_handler) return false;
    if (!ctx) ctx = auth_context();
    // Held until the return, the handler call included. A second caller waits here and then
    // usually takes the first one's result through the reuse window below.
    std::unique_lock refresh_lock(refresh_lock_);
    if (!completion_is_current(ctx) || backoff_running()) return false;
    std::string refresh_token;
    WipeOnExit wipe_token(refresh_token);
    {
        std::lock_guard lock(mutex_);
        MonoTime now = clock_.monotonic();
        // Reuses a recent attempt's result. An attempt at 100 that succeeded at 101 gives true;
        // one at 200 that failed leaves the success at 101 and gives false. The window runs from
        // the attempt's start, so after a slow refresh a waiting caller may ask again.
        if (now - last_attempt_ < secs(REFRESH_REUSE_S)) return last_success_ >= last_attempt_;
        last_attempt_ = now;
        if (!completion_is_current(ctx)) return false;
        auto it = sessions_.find(ctx->family);
        if (it == sessions_.end()) return false;
        refresh_token = it->second.refresh_token;
        // Counted under mutex_ so quiesce cannot miss it. Each return after this point must call
        // done() exactly once: a missed call would make later quiesces time out.
        ++refresh_in_flight_;
    }
    auto done = [this] {
        std::lock_guard lock(mutex_);
        --refresh_in_flight_;
        cv_.notify_all();
    };
    std::optional<AuthError> handler_error;
    LoggedOutHandler handler;
    bool fresh = false;
    try {
        Json reply = ctx->client->refresh_session(refresh_token);
        wipe_secret(refresh_token);
        FamilySession s = check_reply(reply);
        // The session may have ended during the network call. Its result is then dropped without
        // storing the token or touching the state.
        if (!completion_is_current(ctx)) {
            done();
            return false;
        }
        // A refresh that answers for another user is handled like a refused one: the throw leads
        // to the path below that ends the session.
        if (s.user_id != ctx->user_id) throw AuthError(auth_code::AUTH_REFRESH_COMMIT_FAILED);
        // The store call may take seconds: it runs outside the runtime's lock, so the status and
        // the transitions never wait for it, and the session is committed only after it.
        bool stored = false;
        // While the guard is known to be present the new token stays in memory only, as storing it
        // would put back an entry the guard is meant to retire. A failed read counts as absent, so
        // a marker error does not lose the new token.
        if (!credentials_->guard_known_present()) {
            if (!credentials_->save_token(ctx->family, {s.access_token, s.refresh_token}))
                throw AuthError(auth_code::AUTH_REFRESH_COMMIT_FAILED);
            stored = true;
        }
        {
            std::lock_guard lock(mutex_);
            if (completion_is_current(ctx)) {
                ctx->client->set_access_token(s.access_token);
                sessions_.erase(ctx->family);  // the replaced session is wiped as it goes
                sessions_.emplace(ctx->family, s);
                last_success_ = clock_.monotonic();
                last_state_ = std::string(auth_state::AUTHENTICATED);
                fresh = true;
            }
        }
        if (!fresh) {
            // The session ended while the token was stored: what this refresh wrote goes again.
            if (stored) credentials_->take_back_token(ctx->family, s.refresh_token);
            done();
            return false;
        }
        supa::account_local().session_accepted(ctx->user_id);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        // A failure that belongs to an ended session must not change the state of the one that
        // followed.
        if (completion_is_current(ctx)) {
            bool refused = with_exception(error, [](const std::exception& e) { return refresh_refused(e); });
            if (refused || auth_error_of(error)) {
                // The session ends in this order: no new work, keeper told to stop, guard written,
                // then token deleted. With the guard first, a deletion that fails still leaves the
                // token blocked from restore.
                auth_runtime().close_admission();
                handler = signal_keeper_stop();
                credentials_->write_guard();
                credentials_->cleanup("UNKNOWN", ctx->family);
                set_state(auth_state::REAUTH_REQUIRED);
                if (refused)
                    with_exception(error, [&ctx](const std::exception& e) {
                        supa::account_local().session_refused("refresh", ctx->user_id, server_code(e));
                        return 0;
                    });
                else
                    supa::account_local().forget_gone_signal();
                // Built after the signal was updated above, so a deleted account is reported under
                // its own code instead of the general request to sign in again.
                handler_error.emplace(supa::account_local().logged_out_code().value_or(auth_code::AUTH_REAUTH_REQUIRED));
            } else if (with_exception(error, [](const std::exception& e) {
                           return auth_rate_limited(e) || auth_server_unavailable(e);
                       })) {
                start_backoff("refresh", with_exception(error, [](const std::exception& e) { return server_status(e); }));
            } else {
                set_state(auth_state::OFFLINE_OR_UNAVAILABLE);
            }
        }
    }
    done();
    if (fresh) {
        clear_backoff();
        return true;
    }
    // Still under the refresh lock, no longer counted in flight: a transition's quiesce never waits
    // for the handler, and the handler's own refresh or transition is refused (it hands work off).
    if (handler_error) call_handler(handler, trigger, *handler_error);
    return false;
}

// ---- keeper

void SessionRuntime::keeper_loop(ContextPtr ctx, std::shared_ptr<Keeper> keeper, MonoTime first_tick) {
    // With any clock but the system's, waiting time and clock time may run apart, so the loop
    // wakes at least every 5 ms to look at the clock again.
    bool real_clock = &clock_ == &platform::system_clock();
    for (MonoTime until = first_tick;; until = clock_.monotonic() + secs(KEEPER_TICK_S)) {
        {
            std::unique_lock kl(keeper->mutex);
            // Loops because a wait can wake early; only a stop request or reaching the tick ends
            // it.
            for (;;) {
                if (keeper->stop) break;
                MonoTime now = clock_.monotonic();
                if (now >= until) break;
                auto left = until - now;
                if (!real_clock) left = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5));
                keeper->cv.wait_for(kl, left);
            }
            if (keeper->stop) break;
        }
        // The keeper serves one session. When that ends the loop leaves by itself, even without a
        // stop request.
        if (!completion_is_current(ctx)) break;
        std::optional<double> expiry;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(ctx->family);
            if (it != sessions_.end()) expiry = it->second.expires_at;
        }
        double now_utc = std::chrono::duration<double>(clock_.utc_now().time_since_epoch()).count();
        // The result is ignored: a failed refresh sets its own state or back-off, and the next
        // tick tries again if the session is still current.
        if (expiry && *expiry - now_utc <= REFRESH_AHEAD_S) refresh("keeper", ctx);
    }
    std::lock_guard kl(keeper->mutex);
    // The last step on the shared state. Whoever sees ended under this mutex can join without a
    // long wait.
    keeper->ended = true;
    keeper->cv.notify_all();
}

void SessionRuntime::join_ended_keeper(Keeper& keeper) {
    if (!keeper.thread.joinable()) return;
    if (settings_.keeper_join_hook) settings_.keeper_join_hook();
    keeper.thread.join();
}

// Starts a keeper for the current session, which must belong to the given family. A keeper that is
// already running and not asked to stop is kept, so repeated calls are harmless.
void SessionRuntime::start_keeper(std::string_view family) {
    std::lock_guard keeper_lock(keeper_lock_);
    std::lock_guard lock(mutex_);
    ContextPtr ctx = auth_runtime().current();
    if (!completion_is_current(ctx) || ctx->family != family) throw AuthError(auth_code::AUTH_KEEPER_CONTEXT_INVALID);
    if (keeper_) {
        std::unique_lock kl(keeper_->mutex);
        if (!keeper_->ended) {
            if (!keeper_->stop) return;
            // The old thread was told to stop but has not finished, for instance after a timed-out
            // stop. A second keeper beside it is refused until it ends.
            throw AuthError(auth_code::AUTH_OLD_KEEPER_UNRESOLVED);
        }
        // Unlocked before the reset, which may destroy the keeper and this mutex with it.
        kl.unlock();
        join_ended_keeper(*keeper_);
        keeper_.reset();
    }
    auto keeper = std::make_shared<Keeper>();
    keeper_ = keeper;
    // Fixed before the thread starts, so a slow thread start does not delay the first tick.
    MonoTime first_tick = clock_.monotonic() + secs(KEEPER_TICK_S);
    keeper->thread = foundation::start_thread("auth-keeper-" + std::string(family),
                                              [this, ctx, keeper, first_tick] { keeper_loop(ctx, keeper, first_tick); });
    // Set while mutex_ is still held; stop_keeper_thread compares it under the same lock.
    keeper->id = keeper->thread.get_id();
}

// Only asks and does not wait, because a refresh can call it on the keeper's own thread, which
// cannot wait for itself. The handler is returned for the caller to run later, outside mutex_.
LoggedOutHandler SessionRuntime::signal_keeper_stop() {
    std::lock_guard lock(mutex_);
    if (keeper_) {
        std::lock_guard kl(keeper_->mutex);
        keeper_->stop = true;
        keeper_->cv.notify_all();
    }
    return logged_out_;
}

bool SessionRuntime::keeper_alive() {
    std::lock_guard lock(mutex_);
    if (!keeper_) return false;
    std::lock_guard kl(keeper_->mutex);
    return !keeper_->ended;
}

bool SessionRuntime::stop_keeper_thread(double timeout_s) {
    // One deadline covers both getting keeper_lock_ and waiting for the loop to end, so the call
    // does not take twice the limit.
    const auto deadline = std::chrono::steady_clock::now() + secs(timeout_s);
    auto ask_to_end = [](Keeper& keeper) {
        std::lock_guard kl(keeper.mutex);
        keeper.stop = true;
        keeper.cv.notify_all();
    };
    {
        std::lock_guard lock(mutex_);
        if (!keeper_) return true;
        // The keeper's own thread (a logged-out handler on it) can only ask itself to end.
        if (std::this_thread::get_id() == keeper_->id) {
            ask_to_end(*keeper_);
            return false;
        }
    }
    // Start, stop and join one caller at a time: two callers must never join one thread.
    std::unique_lock keeper_lock(keeper_lock_, std::defer_lock);
    // Even when another caller holds the lock too long, the keeper is still asked to stop.
    if (!keeper_lock.try_lock_until(deadline)) {
        std::lock_guard lock(mutex_);
        if (keeper_) ask_to_end(*keeper_);
        return false;
    }
    std::shared_ptr<Keeper> keeper;
    {
        std::lock_guard lock(mutex_);
        keeper = keeper_;  // another caller may have stopped it, or a new session started one
    }
    if (!keeper) return true;
    {
        std::unique_lock kl(keeper->mutex);
        keeper->stop = true;
        keeper->cv.notify_all();
        keeper->cv.wait_until(kl, deadline, [&] { return keeper->ended; });
        // After a timeout keeper_ stays in place with stop set, so a later stop or start can still
        // join the thread once it has ended.
        if (!keeper->ended) return false;
    }
    join_ended_keeper(*keeper);
    std::lock_guard lock(mutex_);
    if (keeper_ == keeper) keeper_.reset();
    return true;
}

// Settles the saves first and leaves the keeper running if they do not settle, so the session
// stays fresh for them. Transitions use stop_keeper_thread directly.
bool SessionRuntime::stop_keeper(double timeout_s) {
    try {
        if (settings_.save_close && !settings_.save_close()) return false;
    } catch (...) {
        return false;
    }
    return stop_keeper_thread(timeout_s);
}

// ---- guard observation

bool SessionRuntime::observe_auth_guard(const std::string& trigger) {
    ContextPtr ctx = auth_runtime().current();
    if (!completion_is_current(ctx)) return false;
    try {
        // Needs a positive sighting: an unreadable marker does not end a working session.
        if (!settings_.state_store->present(marker::kind::REAUTH_REQUIRED)) return false;
    } catch (...) {
        return false;
    }
    LoggedOutHandler handler;
    {
        std::unique_lock transition(transition_, std::try_to_lock);
        // Another transition is already deciding the session's fate. Returning false instead of
        // waiting leaves the guard to a later call.
        if (!transition.owns_lock()) return false;
        if (!completion_is_current(ctx)) return false;
        // A hinted account is refreshed first, so that a gone account is reported as gone; a refresh
        // that ended the session has already called the handler.
        if (supa::account_local().has_hint(ctx->user_id) && !refresh(trigger, ctx) && !completion_is_current(ctx))
            return true;
        // Reached even after a successful refresh: the guard still ends the session, and the
        // refresh served to learn whether the account is gone.
        auth_runtime().close_admission();
        handler = signal_keeper_stop();
        credentials_->cleanup("UNKNOWN", ctx->family);
        set_state(auth_state::REAUTH_REQUIRED);
    }
    // Called after transition_ is released, so other threads can start a transition while the
    // handler runs.
    call_handler(handler, trigger, AuthError(auth_code::AUTH_REAUTH_REQUIRED));
    return true;
}

// ---- process-wide

void install_session_runtime(SessionRuntime* runtime) {
    std::lock_guard lock(g_runtime_mutex);
    g_runtime = runtime;
}

SessionRuntime* session_runtime() {
    std::lock_guard lock(g_runtime_mutex);
    return g_runtime;
}

// Lets code without a runtime at hand ask for a refresh; with none installed the answer is false,
// the same as a failed refresh.
bool recover_auth(const std::string& trigger, const ContextPtr& ctx) {
    SessionRuntime* rt = session_runtime();
    return rt ? rt->refresh(trigger, ctx) : false;
}

}  // namespace tarnwick::backend
