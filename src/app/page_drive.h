#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_account.h"
#include "app/page_host.h"
#include "backend/supa_account.h"
#include "drive/drive_client.h"
#include "drive/drive_drop.h"
#include "platform/clock.h"
#include "platform/default_handler.h"
#include "platform/file_dialog.h"
#include "platform/web_window.h"

// The management page's drive: the 30 `drive_*` page operations over the drive facade, with the
// drive's own envelope, the file dialogs, the upload progress sent to the page, and the hooks that
// tie the page-copy cache to the account's life (cleared after a session ends, other accounts'
// copies pruned after each sign-in).
namespace tarnwick::app {

// The names every drive page operation is installed under, in the page's order.
inline constexpr std::string_view DRIVE_OPERATIONS[] = {
    "drive_enabled", "drive_list", "drive_create", "drive_documents", "drive_upload", "drive_upload_paths",
    "drive_popups", "drive_popup_create", "drive_popup_update", "drive_popup_activate", "drive_popup_deactivate",
    "drive_ai_status", "drive_delete", "drive_restore", "drive_deleted_list", "drive_purge", "drive_rename",
    "drive_document_open", "drive_document_relink", "drive_document_relink_pick", "drive_thumbnail",
    "drive_document_delete", "drive_popup_delete", "drive_document_map", "drive_unplaced", "drive_thread",
    "drive_math_lib", "drive_detect", "drive_detect_set", "drive_capture_revive"};

inline constexpr std::string_view DRIVE_PRUNE_THREAD = "drive-cache-prune";
inline constexpr std::string_view PDF_FILTER_LABEL = "PDF (*.pdf)";
inline constexpr std::string_view PDF_FILTER_PATTERN = "*.pdf";
inline constexpr std::string_view UPLOAD_DIALOG_TITLE = "올릴 PDF 선택";
inline constexpr std::string_view RELINK_DIALOG_TITLE = "다시 연결할 PDF 선택";
// The start of the failure that a name clash at install stops start-up with; the name follows.
inline constexpr std::string_view DRIVE_NAME_CLASH = "drive_bridge name clash: ";
// The script that hands the page one upload progress: this, the progress JSON, then ")".
inline constexpr std::string_view UPLOAD_PROGRESS_SCRIPT = "typeof driveUploadProgress==='function'&&driveUploadProgress(";
// Where the bridge's failures are recorded (by kind only).
inline constexpr std::string_view DRIVE_CAUGHT_WHERE = "main.drive_bridge";
// The page elements that take dropped files; the page never re-creates them.
inline constexpr std::string_view DROP_TARGETS[] = {"#content", "#dialog"};

struct DriveBridgeDeps {
    std::shared_ptr<PageApi> api;                    // required: capture supervision, page calls
    drive::DriveClient* client = nullptr;            // none: drive::drive_client()
    platform::FileDialogs* dialogs = nullptr;        // none: the GTK file chooser
    platform::DefaultHandler* opener = nullptr;      // none: the page API's, else the real one
    // The cover of a document ({"state", "png"?}); none: the process's covers.
    std::function<Json(std::string_view document_id)> thumbnail;
    // The math script's text; none: the page assembly's.
    std::function<std::string()> math_script;
    // The authentication transition lock; none: the page API's.
    std::function<std::recursive_mutex&()> transition_lock;
    platform::Clock* clock = nullptr;                // none: the system clock
};

class DriveBridge : public std::enable_shared_from_this<DriveBridge> {
public:
    explicit DriveBridge(DriveBridgeDeps deps);

    // Installs every drive operation into `host` and the account hooks into the page API. A name
    // the host already holds stops start-up: PageHostError "drive_bridge name clash: " followed by
    // the name (one of DRIVE_OPERATIONS), with the event "drive_bridge_name_clash" recorded;
    // nothing is installed then.
    static std::shared_ptr<DriveBridge> install(PageHost& host, DriveBridgeDeps deps);

    // The management window's attachment of the file-drop handler to DROP_TARGETS once its page has
    // loaded: only when the drive is enabled. `attached` (may be empty) hears, per element, whether
    // it existed. A failure is recorded under "main.drive_drop". True when the window was asked.
    bool attach_drop(platform::WebWindow& window,
                     const std::function<void(std::string_view selector, bool attached)>& attached = {});

    // Waits until no prune (nor any other background step of the page API) runs; false when
    // `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Tests: the process forgets which sign-ins were pruned.
    static void reset_pruned_for_tests();

    // The prune after a sign-in, as the "drive-cache-prune" thread runs it.
    void prune_after_sign_in(const backend::ContextPtr& ctx);

private:
    using Operation = std::function<Json()>;
    // The drive envelope: one re-run after a successful session refresh when `retry`.
    nlohmann::json drive_envelope(std::string_view name, bool retry, const Operation& op);
    void install_operations(PageHost& host);
    void install_hooks();
    void clear_page_cache();
    void start_prune(const backend::ContextPtr& ctx);
    Json pick(const platform::OpenFilesRequest& request, const std::function<Json(const Json& paths)>& then);
    Json open_document(const std::string& document_id);
    void send_progress(int done, int total, int index, int count);
    std::recursive_mutex& transition_lock();
    double elapsed_ms(platform::MonoTime since);

    DriveBridgeDeps deps_;
    drive::DriveClient& client_;
    // The paths drops onto this window handed to the page: what drive_upload_paths accepts.
    drive::DropGrants grants_;
};

// The script for one upload progress: {"done", "total", "index", "count"} in that order.
std::string upload_progress_script(int done, int total, int index, int count);

// `_drive_forget_account`: the account's local drive files (page copies and settings section);
// true only when both were removed. Never throws.
bool drive_forget_account(drive::DriveClient& client, const std::string& account_id);
// `_drive_delete_pending`: op "list" answers the marked ids; "mark" and "clear" set or clear the
// mark (clear without an id clears every account) and answer whether the file took it. Any other op
// throws PageArgumentError.
Json drive_delete_pending(drive::DriveClient& client, std::string_view op, const std::optional<std::string>& account_id);
// The backend client's pending-deletion store over the drive settings file.
std::shared_ptr<backend::supa::PendingStore> drive_pending_store(drive::DriveClient& client);

}  // namespace tarnwick::app
