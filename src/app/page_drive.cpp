/*
 * Serves the page's drive calls by turning positional JSON arguments into drive client calls, and
 * ties cached drive files to sign-in and sign-out. install builds the bridge, checks the names,
 * then adds the operations and the account hooks. Apart from the math script and the capture
 * revive, the operations run through drive_envelope, which handles session refresh, account
 * changes and exceptions. A sign-in starts a background prune that decides under the transition
 * lock and deletes after releasing it. The record of finished prunes and the default cover store
 * are shared by the whole process.
 */
#include "app/page_drive.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "app/page_api.h"
#include "app/page_assembly.h"
#include "app/page_detect.h"
#include "backend/auth_context.h"
#include "drive/drive_core.h"
#include "drive/drive_drop.h"
#include "drive/drive_thumbs.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "platform/fs.h"
#include "platform/pdf_render.h"

namespace tarnwick::app {

namespace {

// Carries a failed write of the pending mark out of PendingStore methods that return void and so
// have no other way to report it.
class PendingStoreUnwritable : public foundation::CodedError {
public:
    PendingStoreUnwritable()
        : CodedError("DRIVE_PENDING_UNWRITABLE", "PendingStoreUnwritable", foundation::ErrorFamily::runtime) {}
};

// Swallows logging failures, so a caller's result never depends on whether the log could be
// written.
void log_event(std::string_view kind, const Json& fields) {
    try {
        foundation::log::event(kind, fields);
    } catch (...) {
    }
}

// Called from catch blocks, some of which still have to return an answer; an exception escaping
// from here would replace that answer.
void log_caught(std::string_view where, const std::exception_ptr& error) {
    try {
        foundation::log::caught(where, error);
    } catch (...) {
    }
}

// The client reports a lost sign-in as ordinary JSON, {"error": "auth_required"}, not as an
// exception. The string check comes before get_ref because get_ref throws on any other JSON type.
bool is_auth_required(const Json& result) {
    if (!result.is_object()) return false;
    auto it = result.find("error");
    return it != result.end() && it->is_string() && it->get_ref<const std::string&>() == "auth_required";
}

// The sign-ins (account id, generation) whose other-account prune already ran in this process.
struct PrunedLogins {
    std::mutex mutex;
    // The generation is part of the key, so the same account prunes again after a new sign-in:
    // ("u1", 3) and ("u1", 4) each run once, while a second ("u1", 3) is skipped.
    std::set<std::pair<std::string, long long>> done;
};
// Allocated once and never freed, so no static destructor can destroy the mutex while a background
// thread still uses it at process exit.
PrunedLogins& pruned_logins() {
    static auto* pruned = new PrunedLogins;
    return *pruned;
}

// Built on the first thumbnail request that has no injected cover function, then shared by every
// bridge in the process. It is never destroyed.
drive::CoverThumbnails& process_covers() {
    static auto* covers = new drive::CoverThumbnails(drive::drive_server(), drive::cover_renderer(), platform::real_fs());
    return *covers;
}

// Adapts the drive client to the account code's store interface. It keeps only a reference, so the
// client must outlive the store.
class DrivePendingStore : public backend::supa::PendingStore {
public:
    explicit DrivePendingStore(drive::DriveClient& client) : client_(client) {}
    std::vector<std::string> list() override { return client_.delete_pending(); }
    void mark(const std::string& user_id) override {
        if (!client_.set_delete_pending(user_id, true)) throw PendingStoreUnwritable();
    }
    // An empty id is passed on as it is and clears the mark of every account, so a caller that
    // means one account must supply its id.
    void clear(const std::optional<std::string>& user_id) override {
        if (!client_.set_delete_pending(user_id, false)) throw PendingStoreUnwritable();
    }

private:
    drive::DriveClient& client_;
};

}  // namespace

// Both flags must be present and true: {"cleared": true} alone gives false. A flag of another JSON
// type makes value() throw, which also ends as false.
bool drive_forget_account(drive::DriveClient& client, const std::string& account_id) {
    try {
        Json r = client.forget_account(account_id);
        return r.is_object() && r.value("cleared", false) == true && r.value("settings_removed", false) == true;
    } catch (...) {
        log_caught("main.drive_forget_account", std::current_exception());
        return false;
    }
}

Json drive_delete_pending(drive::DriveClient& client, std::string_view op, const std::optional<std::string>& account_id) {
    if (op == "list") return client.delete_pending();
    if (op == "mark") {
        // Only marking insists on an id. For "clear" a missing id has a meaning of its own, so it
        // is let through below.
        if (!account_id) throw PageArgumentError();
        // A failed write comes back here as the answer, whereas DrivePendingStore turns the same
        // failure into an exception.
        return client.set_delete_pending(account_id, true);
    }
    if (op == "clear") return client.set_delete_pending(account_id, false);
    throw PageArgumentError();
}

std::shared_ptr<backend::supa::PendingStore> drive_pending_store(drive::DriveClient& client) {
    return std::make_shared<DrivePendingStore>(client);
}

// ---- DriveBridge

DriveBridge::DriveBridge(DriveBridgeDeps deps)
    : deps_(std::move(deps)), client_(deps_.client ? *deps_.client : drive::drive_client()) {}

// The bridge must be owned by a shared_ptr before install_operations runs, because that calls
// shared_from_this. An operation added there must also be listed in DRIVE_OPERATIONS, or its name
// escapes the clash check.
std::shared_ptr<DriveBridge> DriveBridge::install(PageHost& host, DriveBridgeDeps deps) {
    auto bridge = std::make_shared<DriveBridge>(std::move(deps));
    // Every name is checked before any is installed, so a clash leaves the host as it was.
    for (std::string_view name : DRIVE_OPERATIONS) {
        if (host.has(name)) {
            log_event("drive_bridge_name_clash", Json::object());  // names never reach the log
            throw PageHostError(std::string(DRIVE_NAME_CLASH) + std::string(name));
        }
    }
    bridge->install_operations(host);
    bridge->install_hooks();
    return bridge;
}

// An injected lock must be the very mutex that sign-in and sign-out take; with another one the
// prune's account check would exclude nothing.
std::recursive_mutex& DriveBridge::transition_lock() {
    if (deps_.transition_lock) return deps_.transition_lock();
    return deps_.api->transition_lock();
}

// Uses the monotonic clock, so a change of the wall clock cannot distort the figure; 0.25 seconds
// gives 250.0.
double DriveBridge::elapsed_ms(platform::MonoTime since) {
    platform::Clock& clock = deps_.clock ? *deps_.clock : platform::system_clock();
    return platform::seconds_between(since, clock.monotonic()) * 1000.0;
}

// Takes the sign-in context before running the operation and compares it afterwards. With nobody
// signed in, both the refresh and the stale check are skipped and the result goes out as it is.
nlohmann::json DriveBridge::drive_envelope(std::string_view name, bool retry, const Operation& op) {
    page_api::trace(name);
    try {
        // Not an account operation: a dialog may stay open while the account changes.
        backend::ContextPtr ctx = backend::auth_runtime().current();
        Json result = op();
        // At most one re-run, and only after the session was recovered. The operation then runs a
        // second time from its start, so whatever it does must bear repeating.
        if (retry && ctx && is_auth_required(result) && page_api::recover_session(ctx)) result = op();
        // If the account changed while the operation ran, its result belongs to the earlier
        // sign-in and is withheld. Effects the operation already had are not undone.
        if (ctx && !backend::completion_is_current(ctx)) return nlohmann::json(page_api::stale());
        // An error the operation reports inside its result, such as "no_window", still travels in
        // a success envelope; only exceptions become request_failed.
        return nlohmann::json(page_api::success(result));
    } catch (...) {
        log_caught(DRIVE_CAUGHT_WHERE, std::current_exception());
        return nlohmann::json(page_api::request_failed());
    }
}

// Calls `then` only with at least one path, which the relink operation relies on when it reads
// paths[0].
Json DriveBridge::pick(const platform::OpenFilesRequest& request, const std::function<Json(const Json& paths)>& then) {
    platform::FileDialogs& dialogs = deps_.dialogs ? *deps_.dialogs : platform::gtk_file_dialogs();
    platform::PickResult picked = dialogs.open_files(request);
    if (picked.outcome == platform::PickOutcome::no_window) return Json{{"error", "no_window"}};
    // Every outcome other than a real choice counts as cancelled, including a "picked" answer with
    // an empty list.
    if (picked.outcome != platform::PickOutcome::picked || picked.paths.empty()) return Json{{"cancelled", true}};
    return then(Json(picked.paths));
}

// Doubled braces print as single ones. For (1, 4, 0, 2) the prefix is followed by
// {"done":1,"total":4,"index":0,"count":2}) where the last bracket closes the call. Only integers
// are inserted, so nothing needs escaping.
std::string upload_progress_script(int done, int total, int index, int count) {
    return fmt::format("{}{{\"done\":{},\"total\":{},\"index\":{},\"count\":{}}})", UPLOAD_PROGRESS_SCRIPT, done,
                       total, index, count);
}

// Runs in the middle of an upload, so a failure is logged and dropped; a page that cannot be
// updated must not abort the transfer.
void DriveBridge::send_progress(int done, int total, int index, int count) {
    try {
        const auto& run_script = deps_.api->deps().run_script;
        if (!run_script) return;
        // The page is told only when it defines the function; a page that cannot be reached gets nothing.
        run_script(upload_progress_script(done, total, index, count));
    } catch (...) {
        log_caught("main.drive_progress", std::current_exception());
    }
}

Json DriveBridge::open_document(const std::string& document_id) {
    Json source = client_.document_source(document_id);
    if (!source.is_object() || source.contains("error")) return source;
    if (source.value("state", "") != "ok") {
        // The page learns the state but not where the file lies on this device.
        source.erase("path");
        return source;
    }
    std::string path = source.value("path", "");
    // The stored path is checked again just before it goes to the desktop's handler. One that
    // fails is reported as "missing", without naming it.
    if (!drive::is_local_pdf_path(path)) return Json{{"document_id", document_id}, {"state", "missing"}};
    // The bridge's own opener wins, then the page API's handler, and the platform's real one is
    // used only when both are null.
    platform::DefaultHandler* opener = deps_.opener ? deps_.opener : deps_.api->deps().url_handler;
    bool opened = (opener ? *opener : platform::real_default_handler()).open_file(path);
    // A handler that refused is not reported as opened.
    return Json{{"document_id", document_id}, {"state", "ok"}, {"opened", opened}};
}

void DriveBridge::install_operations(PageHost& host) {
    // Each operation holds the bridge: the host lives as long as the window, and so does the bridge.
    auto self = shared_from_this();
    // Lambdas capturing &c refer to the client object itself, not to this local name, so they stay
    // valid after the function returns. The client is not owned here and must outlive the host.
    auto& c = client_;
    // Wraps a body in drive_envelope under its name. The reference to host is used only while
    // installing; the stored handler owns its copies of the name, the body and the bridge pointer.
    auto plain = [&host, self](std::string_view name, bool retry, std::function<Json(const Json& params)> body) {
        std::string n(name);
        host.install(name, [self, n, retry, body = std::move(body)](const Json& params) -> nlohmann::json {
            return self->drive_envelope(n, retry, [&] { return body(params); });
        });
    };
    // Operations that open a dialog or hand a file to another program pass no_retry, because a
    // re-run after a session refresh would open it a second time.
    const bool retry = true, no_retry = false;

    plain("drive_enabled", retry, [&c](const Json&) -> Json { return c.enabled(); });
    plain("drive_list", retry, [&c](const Json&) { return c.list_drives(); });
    plain("drive_create", retry, [&c](const Json& p) { return c.create_drive(page_arg(p, 0)); });
    plain("drive_documents", retry, [&c](const Json& p) { return c.list_documents(text_arg(p, 0)); });
    plain("drive_upload", no_retry, [self, &c](const Json& p) {
        std::string drive_id = text_arg(p, 0);
        platform::OpenFilesRequest request{std::string(UPLOAD_DIALOG_TITLE), true,
                                           {{std::string(PDF_FILTER_LABEL), std::string(PDF_FILTER_PATTERN)}}};
        return self->pick(request, [&](const Json& paths) {
            return c.upload_documents(drive_id, paths, [&](int done, int total, int index, int count) {
                self->send_progress(done, total, index, count);
            });
        });
    });
    // Only paths that a drop onto this window handed to the page: the page cannot name other files.
    plain("drive_upload_paths", retry, [self, &c](const Json& p) {
        std::string drive_id = text_arg(p, 0);
        const Json& paths = page_arg(p, 1);
        // One path without a grant refuses the whole list, and nothing is uploaded. The exception
        // reaches the page as request_failed.
        if (!self->grants_.all_granted(paths)) throw PageArgumentError();
        return c.upload_documents(drive_id, paths, [&](int done, int total, int index, int count) {
            self->send_progress(done, total, index, count);
        });
    });
    plain("drive_popups", retry, [&c](const Json& p) { return c.list_popups(text_arg(p, 0)); });
    plain("drive_popup_create", retry,
          [&c](const Json& p) { return c.create_popup(text_arg(p, 0), page_arg(p, 1), page_arg(p, 2)); });
    plain("drive_popup_update", retry,
          [&c](const Json& p) { return c.update_popup(text_arg(p, 0), page_arg(p, 1), page_arg(p, 2)); });
    plain("drive_popup_activate", retry, [&c](const Json& p) { return c.activate_popup(text_arg(p, 0)); });
    plain("drive_popup_deactivate", retry, [&c](const Json& p) { return c.deactivate_popup(text_arg(p, 0)); });
    plain("drive_ai_status", retry, [&c](const Json&) { return c.ai_status(); });
    plain("drive_delete", retry, [&c](const Json& p) { return c.delete_drive(text_arg(p, 0)); });
    plain("drive_restore", retry, [&c](const Json& p) { return c.restore_drive(text_arg(p, 0)); });
    plain("drive_deleted_list", retry, [&c](const Json&) { return c.list_deleted_drives(); });
    plain("drive_purge", retry, [&c](const Json& p) { return c.purge_drive(text_arg(p, 0)); });
    plain("drive_rename", retry, [&c](const Json& p) { return c.rename_drive(text_arg(p, 0), page_arg(p, 1)); });
    plain("drive_document_open", no_retry, [self](const Json& p) { return self->open_document(text_arg(p, 0)); });
    plain("drive_document_relink", retry,
          [&c](const Json& p) { return c.relink_document(text_arg(p, 0), text_arg(p, 1)); });
    plain("drive_document_relink_pick", no_retry, [self, &c](const Json& p) {
        std::string document_id = text_arg(p, 0);
        platform::OpenFilesRequest request{std::string(RELINK_DIALOG_TITLE), false,
                                           {{std::string(PDF_FILTER_LABEL), std::string(PDF_FILTER_PATTERN)}}};
        return self->pick(request, [&](const Json& paths) {
            return c.relink_document(document_id, paths[0].get<std::string>());
        });
    });
    // Installed directly instead of through plain so that the finished envelope can be timed and
    // logged. The time includes a session refresh and the second run, if there was one.
    host.install("drive_thumbnail", [self](const Json& params) -> nlohmann::json {
        platform::Clock& clock = self->deps_.clock ? *self->deps_.clock : platform::system_clock();
        platform::MonoTime started = clock.monotonic();
        nlohmann::json env = self->drive_envelope("drive_thumbnail", true, [&]() -> Json {
            std::string document_id = text_arg(params, 0);
            return self->deps_.thumbnail ? self->deps_.thumbnail(document_id) : process_covers().thumbnail(document_id);
        });
        // This value is logged whenever the envelope carries no data object with a string state.
        std::string status = "stale";
        if (auto data = env.find("data"); data != env.end() && data->is_object() && data->contains("state") &&
                                          (*data)["state"].is_string())
            status = (*data)["state"].get<std::string>();
        log_event("drive_thumbnail", Json{{"status", status}, {"ms", self->elapsed_ms(started)}});
        return env;
    });
    plain("drive_document_delete", retry, [&c](const Json& p) { return c.delete_document(text_arg(p, 0)); });
    plain("drive_popup_delete", retry, [&c](const Json& p) { return c.delete_popup(text_arg(p, 0)); });
    plain("drive_document_map", retry, [&c](const Json& p) { return c.document_map(text_arg(p, 0)); });
    plain("drive_unplaced", retry, [&c](const Json& p) { return c.unplaced_threads(text_arg(p, 0)); });
    plain("drive_thread", retry, [&c](const Json& p) { return c.thread_messages(text_arg(p, 0)); });
    // The script's text itself, without an envelope: the page puts it into a script element.
    host.install("drive_math_lib", [self](const Json&) -> nlohmann::json {
        page_api::trace("drive_math_lib");
        std::string text;
        try {
            text = self->deps_.math_script ? self->deps_.math_script() : page_assembly::source();
        } catch (...) {
            log_caught("main.drive_math_lib", std::current_exception());
            // Drops any partial text, so the page receives either the whole script or an empty
            // string.
            text.clear();
        }
        // Records the length but not the text; an empty script counts as failed even when no
        // exception was thrown.
        log_event("drive_math_lib", Json{{"outcome", text.empty() ? "failed" : "ready"}, {"chars", text.size()}});
        return text;
    });
    plain("drive_detect", retry, [&c](const Json&) { return Json{{"on", c.ai_detect_on()}}; });
    // Only JSON true and false switch the AI talk; anything else is refused, never read as a truth value.
    plain("drive_detect_set", retry, [&c](const Json& p) {
        Json on = page_arg(p, 0);
        if (!on.is_boolean()) throw PageArgumentError();
        return c.set_ai_detect(on.get<bool>());
    });
    host.install("drive_capture_revive", [self](const Json&) -> nlohmann::json {
        PageApi& api = *self->deps_.api;
        return nlohmann::json(page_api::wrap("drive_capture_revive", [&]() -> Json {
            // A running child is left as it is. The state is read after the possible start, so the
            // answer describes what the page will now find.
            if (!api.supervisor().is_running()) api.start_authenticated_capture(false);
            return detect_state(api);
        }));
    });
}

// True means the attachment was requested for every target, not that the elements exist; that is
// reported through `attached`. If the second target throws, the first may already be attached
// although the answer is false.
bool DriveBridge::attach_drop(platform::WebWindow& window,
                              const std::function<void(std::string_view selector, bool attached)>& attached) {
    try {
        if (!client_.enabled()) return false;
        for (std::string_view selector : DROP_TARGETS) {
            std::function<void(bool)> heard;
            // The selector is a view into the constant DROP_TARGETS array, so the callback may
            // safely keep it after the loop ends.
            if (attached) heard = [attached, selector](bool ok) { attached(selector, ok); };
            // The handler receives a pointer to grants_, where drive_upload_paths later looks up
            // dropped paths, so the bridge must outlive the window's handler.
            drive::attach(window, selector, std::move(heard), platform::real_fs(), &grants_);
        }
        return true;
    } catch (...) {
        log_caught(drive::DROP_CAUGHT_WHERE, std::current_exception());
        return false;
    }
}

// ---- the account hooks

void DriveBridge::clear_page_cache() {
    try {
        client_.clear_page_cache();
    } catch (...) {
        log_caught("main.drive_bridge.clear_page_cache", std::current_exception());
    }
}

void DriveBridge::install_hooks() {
    // The bridge holds the page API and the page API holds these hooks. A strong pointer here
    // would close that circle and neither would ever be freed.
    std::weak_ptr<DriveBridge> weak = weak_from_this();
    AccountHooks hooks;
    hooks.session_ended = [weak] {
        if (auto self = weak.lock()) self->clear_page_cache();
    };
    hooks.signed_in = [weak](const backend::ContextPtr& ctx) {
        if (auto self = weak.lock()) self->start_prune(ctx);
    };
    deps_.api->set_account_hooks(std::move(hooks));
}

// The step keeps the sign-in context alive but not the bridge; if the bridge is gone by then, it
// does nothing. A thread that cannot be started is logged and does not disturb the sign-in.
void DriveBridge::start_prune(const backend::ContextPtr& ctx) {
    std::weak_ptr<DriveBridge> weak = weak_from_this();
    try {
        // A background step of the page API: the window's close waits for it like for the others.
        deps_.api->start_background(DRIVE_PRUNE_THREAD, [weak, ctx](PageApi&) {
            if (auto self = weak.lock()) self->prune_after_sign_in(ctx);
        });
    } catch (...) {
        log_caught("main.drive_bridge.prune_start", std::current_exception());
    }
}

// Two independent stages, each with its own catch, so a failed prune does not keep interrupted
// uploads from being cleaned.
void DriveBridge::prune_after_sign_in(const backend::ContextPtr& ctx) {
    platform::Clock& clock = deps_.clock ? *deps_.clock : platform::system_clock();
    platform::MonoTime started = clock.monotonic();
    try {
        CaptureAccounts accounts;
        {
            // Decided under the transition lock, so that a sign-in or sign-out in progress is seen.
            std::lock_guard transition(transition_lock());
            // This return leaves the whole function, so an outdated sign-in skips the upload
            // cleaning as well.
            if (!ctx || !backend::completion_is_current(ctx)) return;
            {
                auto& pruned = pruned_logins();
                std::lock_guard lock(pruned.mutex);
                // The sign-in is recorded before any work is done. A prune that then fails or
                // finds capture busy is not repeated for this generation, and a repeated call also
                // skips the upload cleaning.
                if (!pruned.done.emplace(ctx->user_id, ctx->generation).second) return;
            }
            // Copied while the lock is held; the file removal below runs without it, so a sign-in
            // or sign-out need not wait for the disk.
            accounts = deps_.api->supervisor().capture_accounts();
        }
        if (accounts.unknown) {
            // A capture process this window did not start (the resident one that opened it) may
            // serve any account: no folder is removed. This device's own upload marks are cleaned
            // all the same.
            log_event("drive_cache_prune", Json{{"outcome", "busy"}, {"count", 0}, {"ms", elapsed_ms(started)}});
        } else {
            // The capture child may still serve the account it was started for.
            std::vector<std::string> keep{ctx->user_id};
            // With "u2" signed in and a child started for "u1", both folders are kept. If the
            // child serves "u2" too, the list holds it once.
            if (accounts.owned_user && *accounts.owned_user != ctx->user_id) keep.push_back(*accounts.owned_user);
            // The account can change once the lock is released, which would make the keep list
            // outdated; the callback lets the client find that out during the removal.
            std::size_t removed =
                client_.prune_other_accounts(keep, [ctx] { return backend::completion_is_current(ctx); });
            log_event("drive_cache_prune", Json{{"outcome", "ok"}, {"count", removed}, {"ms", elapsed_ms(started)}});
        }
    } catch (...) {
        log_caught("main.drive_bridge.prune", std::current_exception());
    }
    // Documents an earlier run of this device left half uploaded count against the quota.
    try {
        // Checked again because the prune may have taken long enough for the account to change.
        if (backend::completion_is_current(ctx)) client_.clean_interrupted_uploads();
    } catch (...) {
        log_caught("main.drive_bridge.clean_uploads", std::current_exception());
    }
}

bool DriveBridge::wait_idle(std::chrono::milliseconds timeout) { return deps_.api->wait_background(timeout); }

// The record is shared by the process, so this resets it for every bridge, not just one.
void DriveBridge::reset_pruned_for_tests() {
    auto& pruned = pruned_logins();
    std::lock_guard lock(pruned.mutex);
    pruned.done.clear();
}

}  // namespace tarnwick::app
