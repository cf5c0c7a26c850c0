#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/postgrest.h"
#include "base/json.h"
#include "drive/drive_core.h"
#include "platform/env.h"

// The drive service's ground floor: the backend adapter every drive call goes through, the
// translation of backend failures into the drive's fixed codes, and the two wrappers that make every
// public drive operation answer a record instead of throwing.
namespace tarnwick::drive {

using base::json::Json;

// The drive service's constants (time-outs in seconds).
inline constexpr double RPC_TIMEOUT = 15;
inline constexpr double UPLOAD_RPC_TIMEOUT = 60;
inline constexpr std::size_t UPLOAD_PAGE_BATCH = 200;
inline constexpr std::size_t UPLOAD_BATCH_CHARS = 2'000'000;
inline constexpr double UPLOAD_RETRY_WAITS[] = {2, 6};
inline constexpr double UPLOAD_RETRY_BUDGET_S = 180;
inline constexpr double EDGE_TIMEOUT = 30;
inline constexpr double DRIVE_ROW_TTL = 3;
inline constexpr std::size_t ROWS_PAGE = 1000;
inline constexpr double ACTIVE_TTL = 30;
inline constexpr double DOCS_TTL = 30;
inline constexpr int BACKFILL_WORKERS = 2;
inline constexpr std::size_t BACKFILL_BATCH = 100;
inline constexpr double COPY_FAIL_MEMO_S = 86'400;
inline constexpr std::string_view QUOTA_SCOPES[] = {"minute", "day", "provider"};
inline constexpr std::size_t MAP_THREADS_MAX = 500;
inline constexpr std::size_t UNPLACED_MAX = 200;
inline constexpr std::size_t MAP_SNIPPET_CHARS = 80;

// What one row of each drive table can hold, for the reads' reply bounds (backend::postgrest::
// rows_bound): texts at the drive's own limits, each character at most 6 bytes of JSON, every other
// member within MEMBER_BYTES. A reply past its rows' bound fails as too large instead of being built.
namespace row_bytes {
using backend::postgrest::MEMBER_BYTES;
using backend::postgrest::text_bytes;
// Ids, counts or stamps only.
inline constexpr std::size_t IDS = 2 * MEMBER_BYTES;
// id, owner, kind, a name of 40 characters and three stamps.
inline constexpr std::size_t DRIVE = text_bytes(DRIVE_NAME_MAX) + 6 * MEMBER_BYTES;
// A drive as listed: with its count of documents, its newest document's stamp and its one active
// popup's name.
inline constexpr std::size_t DRIVE_LISTED = DRIVE + text_bytes(POPUP_NAME_MAX) + 4 * MEMBER_BYTES;
// A document: a file name of 200 and a title of 300 characters, ids, counts, status, digest, stamps
// and its count of table-of-contents entries.
inline constexpr std::size_t DOCUMENT = text_bytes(FILE_NAME_MAX) + text_bytes(DOC_TITLE_MAX) + 10 * MEMBER_BYTES;
// A table-of-contents entry: a title of 120 characters, order, level and pages.
inline constexpr std::size_t TOC = text_bytes(TOC_TITLE_MAX) + 6 * MEMBER_BYTES;
// A page: its number and a text of at most 20,000 characters.
inline constexpr std::size_t PAGE = text_bytes(PAGE_CHARS_LIMIT) + 2 * MEMBER_BYTES;
// A popup: a name of 40 and a prompt of 300 characters, ids, the active flag and stamps.
inline constexpr std::size_t POPUP = text_bytes(POPUP_NAME_MAX) + text_bytes(POPUP_PROMPT_MAX) + 6 * MEMBER_BYTES;
// A thread: the selection asked about (2,000 characters), mode, page, ids and stamp.
inline constexpr std::size_t THREAD = text_bytes(SELECTION_MAX) + 6 * MEMBER_BYTES;
// A message: a question of 500 characters or an answer as one Edge reply carried it (at most
// EDGE_RESPONSE_LIMIT bytes, so as many characters), its role, model, ids and stamp.
inline constexpr std::size_t MESSAGE = text_bytes(backend::EDGE_RESPONSE_LIMIT) + 6 * MEMBER_BYTES;
}  // namespace row_bytes
inline constexpr double SETTING_TTL = 60;
inline constexpr double SETTING_STATS_S = 600;

// The messages a drive procedure refuses with (code "P0001"); each is a drive code as it stands,
// but "not_authenticated", which is "auth_required".
inline constexpr std::string_view PROCEDURE_CODES[] = {
    "not_authenticated",     "drive_not_found",         "not_found",          "page_count_out_of_range",
    "batch_size_out_of_range", "batch_shape_invalid",   "document_not_found", "page_no_out_of_range",
    "page_text_too_long",    "pages_incomplete",        "toc_invalid",        "thread_turn_limit",
    "user_text_quota_exceeded",
};

// A failure record: {"error": code}.
Json failure(std::string_view code);
// The code of a failure record; empty for any other record.
std::string failure_code(const Json& result);

// Every backend call of the drive goes through the process's one adapter (tests replace it).
class Backend {
public:
    virtual ~Backend() = default;
    // The account context when one exists and is still current, else none.
    virtual backend::ContextPtr ctx();
    // The signed-in account's id; AuthError "AUTH_ADMISSION_CLOSED" when there is no context.
    virtual std::string user_id();
    // One table request on the current context's client (same AuthError when there is none), its
    // reply within `bound`.
    virtual backend::TableResult table(const backend::postgrest::Request& request, backend::postgrest::ReplyBound bound);
    // A procedure through the bounded call with this call's own time-out, never re-sent: the reply's
    // JSON (null for an empty or 204 reply); BackendError for 4xx/5xx. With no current context it
    // throws AuthError "AUTH_ADMISSION_CLOSED" and sends nothing.
    virtual Json rpc(std::string_view name, const Json& params, double timeout_s, backend::postgrest::ReplyBound bound);
    // A session refresh with trigger "drive"; true when the session is fresh.
    virtual bool recover();
    // An Edge Function through the bounded transport under ctx: POST of `body` plus app_version,
    // deadline and phase time-out both `timeout_s`, a call key of its own (two calls never join one
    // run). The transport's wire or failure record, unchanged.
    virtual Json edge(std::string_view fn, const Json& body, double timeout_s, const backend::ContextPtr& ctx);

    // Runs fn bound to ctx; AuthError "AUTH_STALE_COMPLETION" when ctx stopped being current.
    template <typename Fn>
    auto run_in_context(const backend::ContextPtr& ctx, Fn&& fn) {
        return backend::run_in_context(ctx, std::forward<Fn>(fn));
    }
};

Backend& backend_adapter();
// Tests: replaces the adapter (none restores the real one). Not for use while drive calls run.
void set_backend_adapter(std::shared_ptr<Backend> adapter);

// The drive code of a failure thrown by a backend call; `forbidden` is the code of a permission
// refusal.
std::string error_code(const std::exception& error, std::string_view forbidden = "server_error");
std::string error_code(std::exception_ptr error, std::string_view forbidden = "server_error");
// True when a failure came from this process's own computation: its code is "server_error" and it
// is no drive failure and carries neither a code nor an HTTP reply.
bool local_failure(const std::exception& error, std::string_view code);

// The drive guard: auth_required without running `operation` when no context is current; a thrown
// failure becomes its drive code (logged under "drive_server.<name>" unless it is a DriveError).
Json guarded(std::string_view name, const std::function<Json()>& operation);
// For the AI talk's operations: an auth_required answer while signed in asks for a session refresh
// and, when the session is fresh again, runs the operation once more.
Json recovering(const std::function<Json()>& operation);

// Whether the drive is on: always in the packaged program, otherwise only with QZ_DEVELOPER_MODE "1".
bool enabled(const platform::Env& env = platform::process_env(), std::optional<bool> packaged = std::nullopt);

}  // namespace tarnwick::drive
