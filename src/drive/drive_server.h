#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/auth_context.h"
#include "drive/drive_backend.h"
#include "drive/drive_local.h"
#include "drive/locator.h"
#include "drive/page_copy_cache.h"
#include "drive/toc_ai.h"
#include "drive/pdf_extract.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pdf_reader.h"

// The drive service on the backend: drives and documents, the upload of local PDFs in page batches,
// AI popups, and the page copies that keep the locator's documents in step with the drive. Every
// public operation answers a record ({"error": code} on failure) and never throws, but thumb_dir.
namespace tarnwick::drive {

// One page batch of an upload: the 0-based index of its first page and its number of pages.
struct UploadBatch {
    std::size_t first = 0;
    std::size_t count = 0;
    bool operator==(const UploadBatch&) const = default;
};
// Batches of at most UPLOAD_PAGE_BATCH pages whose characters stay within UPLOAD_BATCH_CHARS; the
// first page of a batch is always taken, whatever its length.
std::vector<UploadBatch> upload_batches(const std::vector<std::string>& pages);

// Whole days from an ISO 8601 time (offset optional, "Z" as UTC) until `now`, at least 0; 0 when
// the text is no such time.
int days_since(std::string_view iso_time, platform::UtcTime now);

// A ready document as the page copies and the locator know it.
struct DriveDocument {
    std::string document_id;
    std::string drive_id;
    std::string file_name;
    std::string text_sha256;
    int page_count = 0;
    std::string created_at;
};

class DriveServer {
public:
    using Progress = std::function<void(int done, int total)>;
    using ProgressOfMany = std::function<void(int done, int total, int index, int count)>;

    struct Deps {
        DriveLocal& local;
        PageCopyCache& copies;
        platform::PdfReader& reader;
        platform::FileSystem& fs;
        platform::Clock& clock;
        std::function<void(double seconds)> sleep;  // retry waits; none: the thread sleeps
        std::function<double()> jitter;             // a factor in [0.7, 1.3]; none: random
        Locator* locator = nullptr;                 // none: the process's locator
        // The foreground window's title for the page search; none: the X11 foreground window.
        std::function<std::optional<std::string>()> window_title = {};
        // Development runs: the environment that allows a proposed table of contents, and its
        // provider (none: the process environment, the installed provider).
        const platform::Env* env = nullptr;
        std::shared_ptr<TocProvider> toc_provider = {};
        // What takes the text of uploaded and relinked files; none: extract_pdf in this process
        // with `reader`, `fs` and `clock`.
        PdfExtractor* extractor = nullptr;
    };
    explicit DriveServer(Deps deps);

    // ---- drives and documents ----
    Json list_drives();
    Json create_drive(const Json& name);
    Json rename_drive(std::string_view drive_id, const Json& name);
    Json delete_drive(std::string_view drive_id);
    Json restore_drive(std::string_view drive_id);
    Json list_deleted_drives();
    Json purge_drive(std::string_view drive_id);
    Json list_documents(std::string_view drive_id);
    Json delete_document(std::string_view document_id);
    Json document_source(std::string_view document_id);
    Json source_path(std::string_view document_id);
    Json relink_document(std::string_view document_id, std::string_view path);
    // The signed-in account's cover folder (not created); DriveError "auth_required" before sign-in,
    // LocateError "user_local_path_required" when it is a link or not a folder.
    std::filesystem::path thumb_dir();

    // ---- upload ----
    Json upload_documents(std::string_view drive_id, const Json& paths, const ProgressOfMany& progress = {});
    Json upload_document(std::string_view drive_id, std::string_view path, const Progress& progress = {});
    // The window is closing: every running upload stops at its next step (a batch or the finish in
    // flight is waited for, a retry wait is cut short) and discards its unfinished document, and an
    // upload started from now on answers "upload_interrupted" at once. Waits until no upload runs,
    // at most `timeout_s`; true when none is left.
    bool interrupt_uploads(double timeout_s);
    // Trashes the documents that uploads on this device began for the signed-in account and never
    // finished or discarded (the process ended mid-upload, or the discard itself failed), except
    // those of uploads running now. Answers how many were settled; never throws.
    std::size_t clean_interrupted_uploads();

    // ---- AI popups ----
    Json list_popups(std::string_view drive_id);
    Json create_popup(std::string_view drive_id, const Json& name, const Json& prompt);
    Json update_popup(std::string_view popup_id, const Json& name, const Json& prompt);
    Json activate_popup(std::string_view popup_id);
    Json deactivate_popup(std::string_view popup_id);
    Json delete_popup(std::string_view popup_id);
    // The active popup's record with drive_name, null when none is active, or {"error": code}.
    Json active_popup();

    // ---- questions and the document map ----
    // A question about a copied passage in the setting of an AI popup's drive (mode "document" or
    // "selection_only"); the answered record, {status, reason?} or {"error": code[, scope]}.
    Json ask(const Json& popup_id, const Json& selection, const Json& mode);
    // A follow-up message on a thread: {status "ok", answer, model}, {status, reason?} or {"error": code}.
    Json ask_followup(const Json& thread_id, const Json& message);
    Json thread_messages(std::string_view thread_id);
    Json document_map(std::string_view document_id);
    Json unplaced_threads(std::string_view drive_id);

    // ---- AI talk and device settings ----
    Json ai_status();
    // True unless the signed-in account's "ai_detect" setting is "off".
    bool ai_detect_on();
    Json set_ai_detect(bool on);
    // "ai_popup_size" or "ai_detect" of the signed-in account; none for other keys, before sign-in,
    // when unset or when the settings file cannot be resolved.
    std::optional<std::string> get_setting(std::string_view key);
    Json set_setting(std::string_view key, const Json& value);

    // ---- page copies ----
    Json clear_page_cache();
    Json forget_account(std::string_view account_id);
    std::size_t prune_other_accounts(const std::vector<std::string>& keep, const std::function<bool()>& proceed = {});
    // Queues downloads of the documents' page copies (at most BACKFILL_WORKERS at a time).
    void backfill_async(const backend::ContextPtr& ctx, const std::string& account_id,
                        const std::vector<DriveDocument>& documents);
    Json prefetch_copies();
    // The drive's ready documents, kept DOCS_TTL unless `fresh`; .second: from the cache.
    std::pair<std::vector<DriveDocument>, bool> ready_docs(const std::string& account_id, std::string_view drive_id,
                                                           bool fresh = false);
    // Downloads one document's copy; true when written.
    bool backfill_one(const std::string& account_id, const DriveDocument& document);

    // Tests: waits until no download is queued or running (false after `timeout_s`).
    bool wait_backfill_idle(double timeout_s);
    // Tests: the most downloads that ran at once since the last call.
    int take_peak_downloads();

private:
    struct DriveRow {
        std::string id, kind, name;
    };
    std::optional<DriveRow> drive_row(std::string_view drive_id);
    void drives_changed();
    // Every row of the query, a page of at most ROWS_PAGE rows of at most `row_bytes` at a time.
    Json paged(const std::function<backend::postgrest::Query()>& query, std::size_t row_bytes);
    // The rows of one request: a list of objects within `bound`, else DriveError "server_error".
    Json rows(const backend::postgrest::Request& request, backend::postgrest::ReplyBound bound);
    Json list_drives_embedded();
    Json list_drives_plain();
    Json ensure_vocab_and(const std::function<Json()>& read);
    std::string source_state(const Json& paths, const std::string& document_id, std::string* path_out);
    void remember_path(const std::string& document_id, const std::string& path);
    Extraction extract(std::string_view path);
    Json upload_extraction(std::string_view drive_id, const Extraction& extraction, const Progress& progress);
    void send_batch(const std::string& document_id, const std::vector<std::string>& pages, const UploadBatch& batch,
                    double& budget, const backend::ContextPtr& ctx);
    // True when the discard went through (also when the row was no longer unfinished).
    bool discard_document(const std::string& document_id);
    // Keeps or drops the device's mark of an upload begun and not yet settled; failures are logged.
    void mark_uploading(const std::string& document_id, bool on);
    // The status of a document that is live and no longer "uploading"; none otherwise or when it
    // cannot be read.
    std::optional<std::string> finished_status(const std::string& document_id);
    void stop_if_interrupted();
    void keep_copy(const std::string& document_id, const std::vector<std::string>& pages, const std::string& fingerprint);
    void drop_copy(const std::string& document_id);
    Json popup_record(const Json& row);
    // Calls a popup switch-off or deletion procedure; true when it found the popup.
    bool popup_switch(const char* procedure, std::string_view popup_id);
    // The page hint search of a question in document mode.
    struct PageSearch {
        std::optional<LocateHit> hit;
        std::string reason;  // "client" for a hit, else why none was found
        bool popup_known = true;
    };
    PageSearch find_page(const backend::ContextPtr& ctx, const std::string& popup_id, const std::string& selection);
    std::optional<std::string> popup_drive(const std::string& popup_id);
    Locator& page_locator();
    std::string window_title();
    Json ask_once(const Json& popup_id, const Json& selection, const Json& mode);
    Json followup_once(const Json& thread_id, const Json& message);
    // The signed-in account's device settings (cached until the file changes).
    Json local_settings(const std::string& account);
    std::string now_iso();
    void wait(double seconds);
    double factor();
    void worker();

    Deps deps_;
    // Drive rows: (account, drive) -> (monotonic time, row or none), oldest first for trimming.
    std::mutex rows_mutex_;
    std::map<std::pair<std::string, std::string>, std::pair<platform::MonoTime, std::optional<DriveRow>>> drive_rows_;
    std::deque<std::pair<std::string, std::string>> drive_rows_order_;
    // Ready documents and the active popup, replaced whole.
    std::mutex docs_mutex_;
    std::map<std::pair<std::string, std::string>, std::pair<platform::MonoTime, std::vector<DriveDocument>>> docs_;
    struct Active {
        platform::MonoTime at;
        std::optional<FileStamp> stamp;
        Json record;
    };
    std::map<std::string, Active> active_;
    std::map<std::string, std::string> popup_drive_;
    std::atomic<int> embed_{0};  // 0 untried, 1 works, -1 fails

    // Downloads: one lock for the queue, the marks, the workers and the failure memory.
    struct Job {
        backend::ContextPtr ctx;
        std::string account_id;
        DriveDocument document;
    };
    std::mutex backfill_mutex_;
    std::set<std::string> marked_;
    std::deque<Job> queue_;
    int workers_ = 0;
    int running_ = 0;
    int peak_ = 0;
    int prefetching_ = 0;  // prefetch threads still reading
    std::map<std::tuple<std::string, std::string, std::string>, platform::MonoTime> copy_failed_;

    // Uploads running in this process, the documents they began, and the close's interruption.
    std::mutex uploads_mutex_;
    std::condition_variable uploads_cv_;
    int uploads_running_ = 0;
    std::set<std::string> uploading_;
    bool uploads_interrupted_ = false;

    // Device settings reader: the last answer, replaced whole under its lock, and read statistics.
    struct SettingsRead {
        std::optional<std::string> root;  // LOCALAPPDATA at the time
        std::filesystem::path path;
        FileStamp stamp;
        std::string account;
        Json settings;
        platform::MonoTime at;
        std::uint64_t writes = 0;
    };
    std::mutex settings_mutex_;
    std::optional<SettingsRead> settings_;
    long long stats_reads_ = 0;
    double stats_ms_ = 0;
    std::optional<platform::MonoTime> stats_start_;
};

// The ord of the table-of-contents entry a page belongs to: the last entry, in document order, whose
// page_start is at most `page_no`; none for a page number that is not an integer or before the first.
std::optional<int> map_branch(const Json& toc, const Json& page_no);

// The question result of an `ask-document` reply: the transport's wire or failure record made a
// drive result ({"error": code[, scope]} for failures; a 200 map with a text status as it came).
Json ask_document_reply(const Json& record);

// A question's selection as the map lists it: white-space runs made one space, ends trimmed, at
// most MAP_SNIPPET_CHARS characters.
std::string thread_snippet(std::string_view selection);

// The process's drive service (the process's settings file, page copies and PDF reader).
DriveServer& drive_server();

}  // namespace tarnwick::drive
