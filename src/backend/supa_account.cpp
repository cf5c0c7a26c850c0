/*
 * Removes an account's traces from the device after a confirmed deletion, after a session refusal
 * that implies one, or as a reset that does not ask the server. delete_account reads the reply
 * through classify_delete_reply; an unclear outcome leaves a hint in AccountLocal, where later
 * refusals set the gone signal that settle_deleted_account acts on. Hints, signal and callbacks
 * share one mutex, while whole operations hold the runtime's transition lock. Both wipe and reset
 * quiesce work first and remove markers only once the credentials are verified absent.
 */
#include "backend/supa_account.h"

#include <algorithm>

#include "backend/embed_client.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/paths.h"

namespace tarnwick::backend::supa {

namespace {

// True for empty input as well, so callers must fix the length themselves; health_file_name passes
// pieces of 32 characters.
bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decides by name alone which files may be deleted, so it is kept narrow. A finished file has
// exactly 8 + 32 + 5 = 45 characters, and uppercase hex does not match.
bool health_file_name(std::string_view name) {
    constexpr std::string_view prefix = "capture-", suffix = ".json";
    if (name.size() == prefix.size() + 32 + suffix.size() && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - suffix.size()) == suffix && lower_hex(name.substr(prefix.size(), 32)))
        return true;
    // The health file's temporaries: "." + instance + "-" + at least one more character.
    return name.size() >= 35 && name[0] == '.' && lower_hex(name.substr(1, 32)) && name[33] == '-';
}

// Only a JSON true counts. A missing member, the string "true" or a record that is not an object
// gives false, so an unclear cleanup result is not taken as confirmation.
bool is_true(const Json& j, const char* key) { return j.is_object() && j.value(key, Json(false)) == Json(true); }

// The members both result records end with.
Json local_state_record(const QuiesceRecord& q, bool key_removed, std::size_t runtime_files) {
    // An unset work_stopped or operations_drained is reported as true; only an explicit false
    // shows up as a failure.
    return Json{{"optional_key_removed", key_removed},
                {"runtime_files_removed", runtime_files},
                {"work_stopped", q.work_stopped.value_or(true)},
                {"operations_drained", q.operations_drained.value_or(true)},
                {"keeper_stopped", q.keeper_stopped}};
}

Json send_delete(const ContextPtr& ctx, const std::string& password) {
    JsonRequest request;
    request.url = contract::function_url(ctx->client->supabase_url(), contract::FN_DELETE_ACCOUNT);
    request.body = Json{{"password", password}, {"app_version", app_version()}};
    request.ctx = ctx;
    request.deadline = Deadline::after(DELETE_TIMEOUT_S);
    request.phase_timeout = DELETE_TIMEOUT_S;
    Json record = request_json(request);
    // A reference into the request's own JSON, so that the wipe overwrites the string held there
    // and not a copy.
    std::string& body_password = request.body["password"].get_ref<std::string&>();
    foundation::wipe(body_password);
    return record;
}

}  // namespace

Json wipe_deleted_accounts(SessionRuntime& runtime, const std::vector<std::string>& user_ids, bool inferred,
                           const StopWork& stop_work, ForgetLocal forget_local) {
    // delete_account and settle_deleted_account already hold this lock when they call, so it must
    // be one that the same thread can take again.
    std::lock_guard transition(runtime.auth_transition());
    AccountLocal& local = account_local();
    // Work stops before anything is removed, so that running operations do not use or recreate
    // what the next steps delete.
    QuiesceRecord q = runtime.quiesce_and_sign_out(stop_work);
    // Three outcomes: null when there is no callback to run, true when it succeeded for all ids,
    // false when one failed or threw. Null does not make the wipe incomplete below.
    Json local_files = nullptr;
    if (!forget_local) forget_local = local.forget_local();
    if (forget_local) {
        bool all = true;
        for (const auto& id : user_ids) {
            // Caught per id, so that one account's failure does not keep the others' files from
            // being removed.
            try {
                if (forget_local(id) != true) all = false;
            } catch (const std::exception& e) {
                foundation::log::caught("supa.delete_account.local_files", e);
                all = false;
            }
        }
        local_files = all;
    }
    Json cleanup = runtime.credentials().cleanup("NOT_ATTEMPTED");
    bool key_removed = runtime.credentials().drop_optional_key();
    bool tokens_absent = is_true(cleanup, "credentials_absent_verified");
    bool markers_removed = false;
    if (tokens_absent) {
        // Only with every token confirmed gone may the markers that block a restore go.
        try {
            markers_removed = runtime.state_store()->reset_all();
        } catch (...) {
            markers_removed = false;
        }
    }
    // Drops the hints of all users, not just those in user_ids, and with them the gone signal.
    // Otherwise settle_deleted_account could find the same settlement due again.
    local.clear_hints();
    std::size_t runtime_files = delete_capture_health_files(local.runtime_dir());
    bool complete = local_files != Json(false) && tokens_absent && markers_removed && q.all();
    foundation::log::event(inferred ? "account_delete_inferred" : "account_deleted",
                           Json{{"success", true}, {"cleanup_incomplete", !complete}});
    Json result = local_state_record(q, key_removed, runtime_files);
    result.update(Json{{"deleted", true},
                       {"inferred", inferred},
                       {"local_files_removed", local_files},
                       {"credentials_absent_verified", tokens_absent},
                       {"markers_removed", markers_removed}});
    return result;
}

// Separates outcomes that leave the deletion open (NETWORK, which makes delete_account keep a
// hint) from definite ones. A failure record with one of the listed reasons is open, because the
// server may have acted before the reply was lost or spoiled. A 200 counts as DELETED only with
// "status": "deleted" in the body; any other 200 is FAILED.
std::string classify_delete_reply(const Json& record) {
    if (!is_wire(record)) {
        std::string r = record.is_object() ? record.value("reason", "") : "";
        for (auto n : {reason::NETWORK_UNAVAILABLE, reason::PHASE_TIMEOUT, reason::CALLER_TIMEOUT,
                       reason::MALFORMED_RESPONSE, reason::RESPONSE_TOO_LARGE})
            if (r == n) return std::string(delete_answer::NETWORK);
        return std::string(delete_answer::FAILED);
    }
    int status = record.value("http_status", 0);
    // Data that is not an object is read as an empty one, so member finds nothing and the status
    // alone decides. A 502 with an HTML page thus becomes NETWORK, while a 500 with {"error": "x"}
    // becomes FAILED.
    const Json data = record.contains("data") && record["data"].is_object() ? record["data"] : Json::object();
    auto member = [&data](const char* k) {
        auto it = data.find(k);
        return it != data.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    if (status == 200 && member("status") == "deleted") return std::string(delete_answer::DELETED);
    if (status == 401) return std::string(delete_answer::UNAUTHORIZED);
    if (status == 403 && member("error") == "wrong_password") return std::string(delete_answer::WRONG_PASSWORD);
    if (status == 429) return std::string(delete_answer::RATE_LIMITED);
    // 500 and above without the function's own error member: a gateway answered, not the function.
    if (status >= 500 && !member("error")) return std::string(delete_answer::NETWORK);
    return std::string(delete_answer::FAILED);
}

// ---- the runtime fields

void AccountLocal::set_account_local(ForgetLocal forget_local, std::shared_ptr<PendingStore> pending) {
    std::lock_guard lock(mutex_);
    forget_local_ = std::move(forget_local);
    pending_ = std::move(pending);
    // Makes the next hint access read the new store. Hints already in memory stay and are merged
    // with what it lists.
    loaded_ = false;
}

ForgetLocal AccountLocal::forget_local() {
    std::lock_guard lock(mutex_);
    return forget_local_;
}

void AccountLocal::set_runtime_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    runtime_dir_ = std::move(dir);
}

// An explicitly set folder wins. The lock is released before the paths are resolved, and a failure
// there gives an empty path, for which delete_capture_health_files does nothing.
std::filesystem::path AccountLocal::runtime_dir() {
    {
        std::lock_guard lock(mutex_);
        if (runtime_dir_) return *runtime_dir_;
    }
    try {
        return foundation::resolve_paths().runtime;
    } catch (...) {
        return {};
    }
}

// The caller must hold mutex_. Ids are added to the set, not assigned over it, so hints marked
// before a store was installed or while it was unreadable survive the load.
void AccountLocal::load_locked() {
    if (loaded_ || !pending_) return;
    try {
        for (const auto& id : pending_->list())
            if (!id.empty()) hints_.insert(id);
        loaded_ = true;
    } catch (const std::exception& e) {
        foundation::log::caught("supa.delete_hint.read", e);  // tried again next time
    }
}

// The caller must hold mutex_ and has already changed hints_. "mark" needs a user id, since it is
// dereferenced unchecked; any other op clears, with no id meaning all.
void AccountLocal::write_locked(const char* op, const std::optional<std::string>& user_id) {
    if (!pending_) return;
    try {
        if (std::string_view(op) == "mark") pending_->mark(*user_id);
        else pending_->clear(user_id);
    } catch (const std::exception& e) {
        foundation::log::caught("supa.delete_hint.write", e);
    }
}

std::set<std::string> AccountLocal::hints() {
    std::lock_guard lock(mutex_);
    load_locked();
    return hints_;
}

bool AccountLocal::has_hint(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    load_locked();
    return hints_.count(user_id) > 0;
}

void AccountLocal::mark_hint(const std::string& user_id) {
    if (user_id.empty()) return;
    std::lock_guard lock(mutex_);
    load_locked();
    // Only a newly added id is written, so repeated unanswered deletions for one user do not
    // rewrite the store.
    if (hints_.insert(user_id).second) write_locked("mark", user_id);
}

void AccountLocal::clear_hints(const std::optional<std::string>& user_id) {
    std::lock_guard lock(mutex_);
    // Loading first matters: in a fresh process the set would still look empty, nothing would
    // count as changed and the stored hints would remain.
    load_locked();
    bool changed = false;
    if (user_id) {
        changed = hints_.erase(*user_id) > 0;
    } else {
        changed = !hints_.empty();
        hints_.clear();
    }
    if (changed) write_locked("clear", user_id);
    // The signal has meaning only while a hint exists. With hints A and B, clearing A keeps the
    // signal; clearing B as well resets it.
    if (hints_.empty()) gone_ = std::string(gone::NONE);
}

std::string AccountLocal::gone_signal() {
    std::lock_guard lock(mutex_);
    return gone_;
}

void AccountLocal::forget_gone_signal() {
    std::lock_guard lock(mutex_);
    gone_ = std::string(gone::NONE);
}

// No user id comes with the refusal, so it cannot be tied to a hinted account, and even
// "user_not_found" gives only ask here. Other codes leave the signal as it was.
void AccountLocal::sign_in_refused(std::string_view server_code) {
    std::lock_guard lock(mutex_);
    load_locked();
    if (!hints_.empty() && (server_code == "invalid_credentials" || server_code == "user_not_found"))
        gone_ = std::string(gone::ASK);
}

void AccountLocal::sign_in_committed() { clear_hints(); }

void AccountLocal::session_accepted(const std::string& user_id) { clear_hints(user_id); }

// Overwrites the previous signal in every case. With a hint for A, a refresh of B refused as
// "user_not_found" gives none, the same refusal for A gives certain, and a restore refused with
// another code gives ask whichever user it names.
std::string AccountLocal::session_refused(std::string_view by, const std::string& user_id, std::string_view server_code) {
    std::lock_guard lock(mutex_);
    load_locked();
    bool hinted = by == "restore" ? !hints_.empty() : hints_.count(user_id) > 0;
    if (!hinted) gone_ = std::string(gone::NONE);
    else gone_ = std::string(server_code == "user_not_found" ? gone::CERTAIN : gone::ASK);
    return gone_;
}

std::optional<std::string_view> AccountLocal::logged_out_code() {
    std::lock_guard lock(mutex_);
    if (gone_ == gone::CERTAIN) return auth_code::ACCOUNT_DELETE_INFERRED;
    if (gone_ == gone::ASK) return auth_code::ACCOUNT_CLEANUP_OFFER;
    return std::nullopt;
}

void AccountLocal::reset_for_tests() {
    std::lock_guard lock(mutex_);
    forget_local_ = {};
    pending_.reset();
    runtime_dir_.reset();
    hints_.clear();
    loaded_ = false;
    gone_ = std::string(gone::NONE);
}

AccountLocal& account_local() {
    static auto* record = new AccountLocal();
    return *record;
}

void set_account_local(ForgetLocal forget_local, std::shared_ptr<PendingStore> pending) {
    account_local().set_account_local(std::move(forget_local), std::move(pending));
}

// ---- operations

Json delete_account(SessionRuntime& runtime, std::string password, StopWork stop_work, ForgetLocal forget_local) {
    // Declared before the lock and the first throw, so its destructor runs on every way out, as
    // the last of the locals.
    WipeOnExit wipe_password(password);
    std::lock_guard transition(runtime.auth_transition());
    AccountLocal& local = account_local();
    ContextPtr ctx = auth_context();
    if (!ctx || !ctx->client || !completion_is_current(ctx)) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    if (password.empty()) throw AuthError(auth_code::ACCOUNT_DELETE_FAILED);
    const std::string user_id = ctx->user_id;

    std::string answer = classify_delete_reply(send_delete(ctx, password));
    if (answer == delete_answer::UNAUTHORIZED) {
        // Read before the refresh, so it tells whether an earlier deletion was left open, whatever
        // the refresh does to the hints.
        bool hinted = local.has_hint(user_id);
        if (!runtime.refresh("account_delete", ctx)) {
            // The case of a deletion that worked but whose reply was lost: the first try timed out
            // and left a hint, this try gets 401, and the refresh is refused with
            // "user_not_found". The signal is then certain and the device is wiped without a
            // "deleted" reply. Without that certainty nothing is wiped.
            if (hinted && local.gone_signal() == gone::CERTAIN)
                return wipe_deleted_accounts(runtime, {user_id}, true, stop_work, std::move(forget_local));
            // With a hint and a context that is still current, the refresh failed without ending
            // the session, so the outcome stays open; otherwise the user has to sign in again.
            throw AuthError(hinted && completion_is_current(ctx) ? auth_code::ACCOUNT_DELETE_NO_RESPONSE
                                                                 : auth_code::AUTH_REAUTH_REQUIRED);
        }
        // The request is repeated once, under the context the refresh produced, since the old one
        // carries the token that was refused.
        ContextPtr fresh = auth_context();
        answer = classify_delete_reply(send_delete(fresh ? fresh : ctx, password));
    }
    // A second "unauthorized" keeps its own name: it neither leaves nor drops a hint, and it is
    // logged as what it was before it fails as a plain failure.
    if (answer == delete_answer::NETWORK) local.mark_hint(user_id);
    else if (answer != delete_answer::UNAUTHORIZED) local.clear_hints(user_id);

    // All failures leave here, before the wipe, so the local data is touched only after DELETED.
    if (answer != delete_answer::DELETED) {
        foundation::log::event("account_delete_failed", Json{{"auth_code", answer}});
        if (answer == delete_answer::WRONG_PASSWORD) throw AuthError(auth_code::ACCOUNT_DELETE_WRONG_PASSWORD);
        if (answer == delete_answer::RATE_LIMITED) throw AuthError(auth_code::ACCOUNT_DELETE_RATE_LIMITED);
        if (answer == delete_answer::NETWORK) throw AuthError(auth_code::ACCOUNT_DELETE_NO_RESPONSE);
        throw AuthError(auth_code::ACCOUNT_DELETE_FAILED);
    }
    return wipe_deleted_accounts(runtime, {user_id}, false, stop_work, std::move(forget_local));
}

// Certain needs no confirmation, and `confirmed` has no effect unless the signal is ask. A current
// context blocks the wipe, because it would sign out an account in use.
std::optional<Json> settle_deleted_account(SessionRuntime& runtime, StopWork stop_work, bool confirmed) {
    std::lock_guard transition(runtime.auth_transition());
    AccountLocal& local = account_local();
    std::set<std::string> hinted = local.hints();
    if (hinted.empty() || completion_is_current(auth_runtime().current())) return std::nullopt;
    std::string signal = local.gone_signal();
    if (!(signal == gone::CERTAIN || (signal == gone::ASK && confirmed))) return std::nullopt;
    return wipe_deleted_accounts(runtime, std::vector<std::string>(hinted.begin(), hinted.end()), true, stop_work);
}

// Takes no transition lock, so the answer is a snapshot that may be outdated when the user
// replies; settle_deleted_account checks the same conditions again under the lock.
bool account_cleanup_offered() {
    AccountLocal& local = account_local();
    return local.gone_signal() == gone::ASK && !local.hints().empty() &&
           !completion_is_current(auth_runtime().current());
}

// Unlike the wipe, this stops at the first unconfirmed step. By then work is already quiesced and
// the optional key dropped, so a throw does not mean that nothing changed. The deletion hints are
// left alone.
Json reset_local_state(SessionRuntime& runtime, StopWork stop_work) {
    std::lock_guard transition(runtime.auth_transition());
    QuiesceRecord q = runtime.quiesce_and_sign_out(stop_work);
    Json cleanup = runtime.credentials().cleanup("NOT_ATTEMPTED");
    bool key_removed = runtime.credentials().drop_optional_key();
    // Must come before reset_all: the markers block a restore, and removing them while tokens may
    // remain could bring the old session back.
    if (!is_true(cleanup, "credentials_absent_verified"))
        throw AuthError(auth_code::AUTH_RESET_CREDENTIALS_UNCONFIRMED, cleanup);
    bool removed = false;
    try {
        removed = runtime.state_store()->reset_all();
    } catch (...) {
        removed = false;
    }
    if (!removed) throw AuthError(auth_code::AUTH_RESET_MARKER_FAILED, cleanup);
    std::size_t runtime_files = delete_capture_health_files(account_local().runtime_dir());
    Json result = local_state_record(q, key_removed, runtime_files);
    result.update(Json{{"reset", true}, {"credentials_absent_verified", true}, {"markers_removed", true}});
    return result;
}

std::size_t delete_capture_health_files(const std::filesystem::path& runtime_dir, platform::FileSystem& fs) {
    std::size_t count = 0;
    try {
        if (runtime_dir.empty()) return 0;
        // lstat does not follow links, so a link in place of the folder or of a file shows up as a
        // link and is passed over. The type check on each entry also leaves a directory with a
        // matching name in place.
        auto dir = fs.lstat(runtime_dir);
        if (!dir || dir->type != platform::FileStatus::Type::directory) return 0;
        for (const auto& name : fs.list_directory(runtime_dir)) {
            if (!health_file_name(name)) continue;
            auto st = fs.lstat(runtime_dir / name);
            if (!st || st->type != platform::FileStatus::Type::file) continue;
            if (fs.remove_file(runtime_dir / name)) ++count;
        }
    } catch (...) {
    }
    return count;
}

}  // namespace tarnwick::backend::supa
