/*
 * Carries out the drive's work on the backend's tables and procedures, and keeps local page
 * copies, source paths and short-lived caches in step with it. An upload runs through extraction,
 * a begin procedure, page batches with retries, a finish procedure and a local copy; a failure
 * after begin puts the document in the trash. For documents without a copy, prefetch_copies finds
 * them, backfill_async queues them and worker threads run backfill_one. Four mutexes guard
 * separate state: uploads_mutex_ the running uploads, docs_mutex_ the document lists and active
 * popups, rows_mutex_ the drive rows, backfill_mutex_ the copy queue. Methods that change a drive
 * or a popup's content or state call drives_changed afterwards, so later reads do not answer from
 * old entries.
 */
#include "drive/drive_server.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "backend/backend_error.h"
#include "backend/postgrest.h"
#include "backend/server_gate.h"
#include "drive/drive_rows.h"
#include "drive/pdf_worker.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/time_text.h"
#include "platform/http.h"

namespace tarnwick::drive {

namespace fs = std::filesystem;
using backend::postgrest::Query;
using backend::postgrest::rows_bound;
using backend::postgrest::SMALL_REPLY;
using namespace drive_rows;

namespace {


// The embedded count: [{"count": n}], {"count": n}, or [] for 0; any other shape is a fault.
long long embedded_count(const Json& value) {
    // Points into the caller's value instead of copying it, so the array form and the plain object
    // form share the one check below.
    const Json* holder = &value;
    if (value.is_array()) {
        if (value.empty()) return 0;
        if (value.size() != 1) throw DriveError("count_shape");
        holder = &value[0];
    }
    // An absent member arrives here as null and throws too. The throw is useful to list_drives and
    // list_documents: they catch it, turn embedded counting off and count rows themselves, so an
    // unexpected shape is not shown as a count of 0.
    if (!holder->is_object() || !holder->contains("count") || !(*holder)["count"].is_number_integer())
        throw DriveError("count_shape");
    return (*holder)["count"].get<long long>();
}

// Missing columns turn into "" or 0 without an error, so a query that feeds this must select these
// six columns. The status is not carried over: callers must filter on "ready" themselves, as
// ready_docs does in its query and prefetch_copies in its loop.
DriveDocument document_of(const Json& row) {
    DriveDocument d;
    d.document_id = text_of(row, "id");
    d.drive_id = text_of(row, "drive_id");
    d.file_name = text_of(row, "file_name");
    d.text_sha256 = text_of(row, "text_sha256");
    d.page_count = static_cast<int>(int_of(row, "page_count"));
    d.created_at = text_of(row, "created_at");
    return d;
}

// Whether a failure of one batch attempt may be tried again: a transport failure, or a server
// failure with a reply status of 500 to 599.
bool retryable(const std::exception& e) {
    std::string code = error_code(e);
    if (code == "network_unavailable") return true;
    if (code != "server_error") return false;
    if (const auto* b = dynamic_cast<const backend::BackendError*>(&e)) {
        // A server error without a status counts as 0, which lies outside the range and is not
        // retried. So 503 gives true, while 409 or no status at all gives false.
        int status = b->status().value_or(0);
        return status >= 500 && status <= 599;
    }
    return false;
}

// Gives the log a short kind in place of the exception's message, which may hold details of the
// request. Coded errors name their own kind, so they are asked first.
std::string type_name(const std::exception& e) {
    if (const auto* c = dynamic_cast<const foundation::CodedError*>(&e)) return std::string(c->kind());
    if (dynamic_cast<const platform::HttpError*>(&e)) return "HttpError";
    return "Exception";
}

// Throws when nobody is signed in, so that callers do not go on to insert a row or write a copy
// without an account.
std::string account_id() {
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx) throw DriveError("auth_required");
    return ctx->user_id;
}

}  // namespace

// Packs pages in order and greedily: a batch grows until the next page would pass the page limit
// or the character limit. With a limit of 100 characters and pages of 60, 30 and 20, the first
// batch takes two pages (90), since 110 would be too much, and the second starts at index 2 with
// one page.
std::vector<UploadBatch> upload_batches(const std::vector<std::string>& pages) {
    std::vector<UploadBatch> out;
    std::size_t i = 0;
    while (i < pages.size()) {
        // A batch starts with one page whatever its length. A page longer than the character limit
        // therefore travels alone, and the outer loop moves forward by at least one page each
        // time.
        UploadBatch b{i, 1};
        std::size_t chars = foundation::text::length(pages[i]);
        while (i + b.count < pages.size() && b.count < UPLOAD_PAGE_BATCH) {
            std::size_t next = foundation::text::length(pages[i + b.count]);
            if (chars + next > UPLOAD_BATCH_CHARS) break;
            chars += next;
            ++b.count;
        }
        out.push_back(b);
        i += b.count;
    }
    return out;
}

// Whole days passed, cut down and not rounded: 164160 seconds are 1.9 days and give 1. A time that
// cannot be parsed, or one that lies ahead because the clocks differ, gives 0, so a drive in the
// trash then shows its full number of days left.
int days_since(std::string_view iso_time, platform::UtcTime now) {
    auto t = foundation::parse_iso_seconds(iso_time);
    if (!t) return 0;
    double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
    double days = (now_s - *t) / 86400;
    return days <= 0 ? 0 : static_cast<int>(days);
}

DriveServer::DriveServer(Deps deps) : deps_(std::move(deps)) {}

std::string DriveServer::now_iso() { return foundation::iso_utc(deps_.clock.utc_now()); }

void DriveServer::wait(double seconds) {
    // A supplied sleep replaces the wait entirely, so an interruption does not cut it short. The
    // caller must check for one afterwards in either case, as send_batch does.
    if (deps_.sleep) return deps_.sleep(seconds);
    // A retry wait ends early when the window closes.
    std::unique_lock lock(uploads_mutex_);
    // The condition is tested before the first wait, so a flag that is already set returns at
    // once. The lock is released while waiting, which lets interrupt_uploads take it and set the
    // flag.
    uploads_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return uploads_interrupted_; });
}

// Turns the flag into an exception at the points between upload steps. After the begin procedure
// this exception passes through the catch in upload_extraction, which discards the half-sent
// document; before it there is nothing to discard.
void DriveServer::stop_if_interrupted() {
    std::lock_guard lock(uploads_mutex_);
    if (uploads_interrupted_) throw DriveError(code::UPLOAD_INTERRUPTED);
}

// Sets the flag, wakes the retry waits and then waits on the same condition variable for the
// running uploads to leave, which upload_document signals as it ends. False means that the time
// ran out with an upload still going. Nothing below clears the flag, so an upload begun later
// stops at its first check.
bool DriveServer::interrupt_uploads(double timeout_s) {
    std::unique_lock lock(uploads_mutex_);
    uploads_interrupted_ = true;
    uploads_cv_.notify_all();
    return uploads_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return uploads_running_ == 0; });
}

// A random multiplier spreads the retries of clients that failed at the same moment: a wait of 2
// seconds becomes 1.4 to 2.6. The generator belongs to the thread, so it needs no lock.
double DriveServer::factor() {
    if (deps_.jitter) return deps_.jitter();
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.7, 1.3)(rng);
}

// Checks the reply's shape once for the callers, which then index r[0] or loop over the rows as
// objects. One bad row fails the whole reply, since dropping it would give a list that is short
// without a sign. An empty array passes, and callers decide what that means.
Json DriveServer::rows(const backend::postgrest::Request& request, backend::postgrest::ReplyBound bound) {
    Json data = backend_adapter().table(request, bound).data;
    if (!data.is_array()) throw DriveError("server_error");
    for (const auto& r : data)
        if (!r.is_object()) throw DriveError("server_error");
    return data;
}

// Takes a function that builds the query, because each round adds its own offset and limit to a
// new one. The query must have a complete order, usually with the id as the last key; otherwise
// rows with equal keys could repeat or be skipped between two rounds.
Json DriveServer::paged(const std::function<Query()>& query, std::size_t row_bytes) {
    Json all = Json::array();
    for (std::size_t from = 0;;) {
        // A row range as offset and limit, the way the client libraries send it.
        Json part = rows(query().offset(from).limit(ROWS_PAGE).get(), rows_bound(ROWS_PAGE, row_bytes));
        // Ends on an empty part, not on a short one, because the server may cap replies below
        // ROWS_PAGE. The offset moves by what really came: with 250 rows and a cap of 100 the
        // offsets are 0, 100, 200 and 250, and the last reply is empty.
        if (part.empty()) return all;
        from += part.size();
        for (auto& r : part) all.push_back(std::move(r));
    }
}

// ---- drives ----

std::optional<DriveServer::DriveRow> DriveServer::drive_row(std::string_view drive_id) {
    // No value means that the drive does not exist for this user or is in the trash; the two are
    // not told apart.
    auto read = [&]() -> std::optional<DriveRow> {
        Json r = rows(Query(DRIVES).select("id,kind,name").eq("id", drive_id).is("deleted_at", "null").limit(1).get(),
                      rows_bound(1, row_bytes::DRIVE));
        if (r.empty()) return std::nullopt;
        return DriveRow{text_of(r[0], "id"), text_of(r[0], "kind"), text_of(r[0], "name")};
    };
    backend::ContextPtr ctx = backend_adapter().ctx();
    // Without a signed-in user there is no key to store the row under, so the read goes straight
    // to the backend and is not cached.
    if (!ctx) return read();
    // The lock is held across the backend read on purpose. Callers that ask at the same time wait
    // and find the stored row, and drives_changed cannot clear the cache between the read and the
    // store, which would let an old row in after the clearing. The read must therefore not take
    // this mutex itself.
    std::lock_guard lock(rows_mutex_);
    auto key = std::make_pair(ctx->user_id, std::string(drive_id));
    auto now = deps_.clock.monotonic();
    // The cached value may also be "not found", so that answer is repeated until DRIVE_ROW_TTL has
    // passed or the cache is cleared. The user is part of the key, which keeps one account from
    // being answered with another's row.
    if (auto it = drive_rows_.find(key); it != drive_rows_.end() && seconds_between(it->second.first, now) < DRIVE_ROW_TTL)
        return it->second.second;
    auto row = read();
    // A key enters the order list once, on its first insertion. Refreshing an expired row keeps
    // its old place, so eviction follows first insertion and not last use.
    if (!drive_rows_.count(key)) drive_rows_order_.push_back(key);
    drive_rows_[key] = {now, row};
    // Keeps at most 64 rows and drops from the front. The map and the order list must lose the
    // same key together, or the size check would no longer describe the map.
    while (drive_rows_order_.size() > 64) {
        drive_rows_.erase(drive_rows_order_.front());
        drive_rows_order_.pop_front();
    }
    return row;
}

// Empties the caches for all accounts and drives, because a single change can touch the drive row,
// its document list and the active popup together. The two locks are taken one after the other and
// not nested, so no lock order arises here.
void DriveServer::drives_changed() {
    {
        std::lock_guard lock(docs_mutex_);
        active_.clear();
        docs_.clear();
    }
    {
        std::lock_guard lock(rows_mutex_);
        drive_rows_.clear();
        drive_rows_order_.clear();
    }
    // The change on the server is already made, so a failed local write must not make it look
    // failed. Swallowing the exception also matters to popup_switch, which calls this from a
    // destructor, where an escaping exception would end the process.
    try {
        deps_.local.rewrite();  // moves the stamp: the other process drops its popup
    } catch (const std::exception&) {
    }
}

// Reads first and creates only when no vocab drive is in the list, so the usual case costs one
// read. After creating it the same read runs again, so the result has the shape the caller asked
// for, with the new drive's own id and time.
Json DriveServer::ensure_vocab_and(const std::function<Json()>& read) {
    Json drives = read();
    for (const auto& d : drives)
        if (text_of(d, "kind") == "vocab") return drives;
    backend_adapter().rpc("drive_ensure_vocab_v1", Json::object(), RPC_TIMEOUT, SMALL_REPLY);
    return read();
}

Json DriveServer::list_drives_embedded() {
    Json drives = ensure_vocab_and([&] {
        // One request brings the drives with three embedded lists. The filters that begin with
        // docs, last or pops narrow those lists and not the drives, so a drive without documents
        // or an active popup stays in the result with empty lists.
        backend::postgrest::Request request = Query(DRIVES)
                                                  .select("id,kind,name,created_at,docs:drive_documents(count),"
                                                          "last:drive_documents(created_at),pops:drive_popups(name)")
                                                  .is("deleted_at", "null")
                                                  .is("docs.deleted_at", "null")
                                                  .is("last.deleted_at", "null")
                                                  .is("pops.deleted_at", "null")
                                                  .is("pops.is_active", "true")
                                                  .order("created_at")
                                                  .order("id")
                                                  .get();
        // The newest live document only: ordering and limit of the embedded resource.
        request.path += "&last.order=created_at.desc&last.limit=1";
        return rows(request, rows_bound(ROWS_PAGE, row_bytes::DRIVE_LISTED));
    });
    Json out = Json::array();
    for (const auto& d : drives) {
        Json last = member(d, "last"), pops = member(d, "pops");
        std::string last_at = last.is_array() && !last.empty() ? text_of(last[0], "created_at") : "";
        // A drive without live documents takes its own creation time as last_at, so the field is
        // filled for an empty drive too. These keys must match those of list_drives_plain, since
        // list_drives passes on either result.
        out.push_back({{"drive_id", text_of(d, "id")},
                       {"kind", text_of(d, "kind")},
                       {"name", text_of(d, "name")},
                       {"document_count", embedded_count(member(d, "docs"))},
                       {"created_at", text_of(d, "created_at")},
                       {"active_popup_name",
                        pops.is_array() && !pops.empty() ? member(pops[0], "name") : Json(nullptr)},
                       {"last_at", last_at.empty() ? text_of(d, "created_at") : last_at}});
    }
    return out;
}

// Gives the same result as list_drives_embedded without embedded resources: three reads, joined in
// memory by drive id. It costs more, so list_drives turns to it when the embedded way has failed.
Json DriveServer::list_drives_plain() {
    Json drives = ensure_vocab_and([&] {
        return rows(Query(DRIVES).select("id,kind,name,created_at").is("deleted_at", "null").order("created_at").order("id").get(),
                    rows_bound(ROWS_PAGE, row_bytes::DRIVE));
    });
    // Paged because it brings one row per live document over all drives, which can exceed one
    // reply.
    Json documents = paged(
        [] { return Query(DOCUMENTS).select("drive_id,created_at").is("deleted_at", "null").order("created_at").order("id"); },
        row_bytes::IDS);
    Json popups = rows(Query(POPUPS).select("drive_id,name").is("deleted_at", "null").is("is_active", "true").get(),
                       rows_bound(ROWS_PAGE, row_bytes::POPUP));
    std::map<std::string, long long> counts;
    std::map<std::string, std::string> newest;
    for (const auto& doc : documents) {
        std::string drive = text_of(doc, "drive_id"), at = text_of(doc, "created_at");
        ++counts[drive];
        // The times are compared as text, which orders them correctly as long as the backend
        // writes them in one format. A drive seen for the first time has "" here, which is smaller
        // than any time, so its first document sets the value.
        if (at > newest[drive]) newest[drive] = at;
    }
    std::map<std::string, Json> active;
    // The first active popup of a drive wins and later ones are passed over, so the result holds
    // one name per drive.
    for (const auto& p : popups)
        if (!active.count(text_of(p, "drive_id"))) active[text_of(p, "drive_id")] = member(p, "name");
    Json out = Json::array();
    for (const auto& d : drives) {
        std::string id = text_of(d, "id");
        // Looking up an id without documents creates an entry of 0 in counts and "" in newest,
        // which are the wanted answers for an empty drive.
        out.push_back({{"drive_id", id},
                       {"kind", text_of(d, "kind")},
                       {"name", text_of(d, "name")},
                       {"document_count", counts[id]},
                       {"created_at", text_of(d, "created_at")},
                       {"active_popup_name", active.count(id) ? active[id] : Json(nullptr)},
                       {"last_at", newest[id].empty() ? text_of(d, "created_at") : newest[id]}});
    }
    return out;
}

Json DriveServer::list_drives() {
    return guarded("list_drives", [&]() -> Json {
        Json drives;
        // embed_ remembers across calls whether embedded counts work: below 0 they are not tried
        // again, and 1 records a success. list_documents shares it, so a failure in one method
        // also moves the other to plain counting.
        if (embed_.load() >= 0) {
            try {
                drives = list_drives_embedded();
                embed_.store(1);
            } catch (const std::exception& e) {
                std::string code = error_code(e);
                // Being signed out or offline says nothing about whether the server can embed
                // counts. These two are passed on without touching embed_, so a moment without
                // network does not cost the faster way from then on.
                if (code == "auth_required" || code == "network_unavailable") throw;
                embed_.store(-1);
                foundation::log::event("drive_count_fallback", {{"exc", type_name(e)}});
            }
        }
        // Null means that the embedded way was skipped or failed. An empty list from it is an
        // array and not null, so it is taken as the answer.
        if (drives.is_null()) drives = list_drives_plain();
        std::vector<Json> list(drives.begin(), drives.end());
        // Vocab drives come first, the rest by creation time. The sort is stable, so drives with
        // equal times keep the id order that the queries gave them.
        std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
            bool va = text_of(a, "kind") == "vocab", vb = text_of(b, "kind") == "vocab";
            if (va != vb) return va;
            return text_of(a, "created_at") < text_of(b, "created_at");
        });
        return Json{{"drives", Json(list)}};
    });
}

Json DriveServer::create_drive(const Json& name) {
    return guarded("create_drive", [&]() -> Json {
        std::string n = trimmed(name);
        // The length is checked on the trimmed text, and that text is also what is stored and
        // returned: "  Bio  " counts as 3 characters, and a name of spaces alone is refused before
        // any request is made.
        if (!length_within(n, DRIVE_NAME_MAX)) return failure("name_invalid");
        // The kind is fixed here, so this method cannot make a vocab drive; those come from the
        // procedure in ensure_vocab_and.
        Json r = rows(Query(DRIVES).insert(Json{{"user_id", account_id()}, {"kind", "study"}, {"name", n}}),
                      rows_bound(1, row_bytes::DRIVE));
        if (r.empty()) return failure("server_error");
        foundation::log::event("drive_create", {{"name_len", foundation::text::length(n)}});
        return Json{{"drive_id", text_of(r[0], "id")}, {"kind", "study"}, {"name", n}, {"document_count", 0}};
    });
}

Json DriveServer::rename_drive(std::string_view drive_id, const Json& name) {
    return guarded("rename_drive", [&]() -> Json {
        std::string n = trimmed(name);
        if (!length_within(n, DRIVE_NAME_MAX)) return failure("name_invalid");
        // The row is needed for its kind as well as its existence: a vocab drive keeps its name,
        // and the refusal uses the same code as a refused deletion.
        auto row = drive_row(drive_id);
        if (!row) return failure("drive_not_found");
        if (row->kind == "vocab") return failure("drive_not_deletable");
        // Repeats the deleted_at condition although the row was just looked up, because that
        // lookup may come from the cache. A drive that went to the trash meanwhile is then left
        // untouched.
        rows(Query(DRIVES).eq("id", drive_id).is("deleted_at", "null").update(Json{{"name", n}}), rows_bound(1, row_bytes::DRIVE));
        drives_changed();
        foundation::log::event("drive_rename", {{"name_len", foundation::text::length(n)}});
        return Json{{"drive_id", std::string(drive_id)}, {"name", n}};
    });
}

Json DriveServer::delete_drive(std::string_view drive_id) {
    return guarded("delete_drive", [&]() -> Json {
        auto row = drive_row(drive_id);
        if (!row) return failure("drive_not_found");
        if (row->kind == "vocab") return failure("drive_not_deletable");
        // The procedure removes the drive with its contents in one call and answers with how many
        // documents and popups went along. A count missing from the reply reads as 0. If the call
        // throws, the caches stay, as nothing is known to have changed.
        Json r = backend_adapter().rpc("drive_delete_drive_v1", {{"p_drive_id", std::string(drive_id)}}, RPC_TIMEOUT, SMALL_REPLY);
        drives_changed();
        long long documents = int_of(r, "documents"), popups = int_of(r, "popups");
        foundation::log::event("drive_delete", {{"what", "drive"}, {"documents", documents}, {"popups", popups}});
        return Json{{"drive_id", std::string(drive_id)}, {"deleted", true}, {"documents", documents}, {"popups", popups}};
    });
}

Json DriveServer::restore_drive(std::string_view drive_id) {
    return guarded("restore_drive", [&]() -> Json {
        Json r;
        try {
            r = backend_adapter().rpc("drive_restore_drive_v1", {{"p_drive_id", std::string(drive_id)}}, RPC_TIMEOUT, SMALL_REPLY);
        } catch (const std::exception& e) {
            // "not_found" is an expected answer, for example when the drive has already left the
            // trash, so it becomes a plain failure. Other errors go on to guarded.
            if (error_code(e) == "not_found") return failure("not_found");
            throw;
        }
        drives_changed();
        long long documents = int_of(r, "documents"), popups = int_of(r, "popups");
        foundation::log::event("drive_restore", {{"documents", documents}, {"popups", popups}});
        std::string id = text_of(r, "drive_id");
        // The id is taken from the reply and falls back to the one asked for, so the caller gets
        // an id in either case.
        return Json{{"drive_id", id.empty() ? std::string(drive_id) : id},
                    {"name", member(r, "name")},
                    {"restored", true},
                    {"documents", documents},
                    {"popups", popups}};
    });
}

Json DriveServer::list_deleted_drives() {
    return guarded("list_deleted_drives", [&]() -> Json {
        Json drives = rows(Query(DRIVES)
                               .select("id,name,deleted_at")
                               .eq("kind", "study")
                               .not_is("deleted_at", "null")
                               .is("purged_at", "null")
                               .order("deleted_at", true)
                               .order("id")
                               .get(),
                           rows_bound(ROWS_PAGE, row_bytes::DRIVE));
        std::map<std::string, long long> counts;
        // Without deleted drives there are no ids to filter on, so the documents are not asked for
        // at all.
        if (!drives.empty()) {
            std::vector<std::string> ids;
            std::map<std::string, std::string> stamps;
            for (const auto& d : drives) {
                ids.push_back(text_of(d, "id"));
                stamps[text_of(d, "id")] = text_of(d, "deleted_at");
            }
            Json docs = paged(
                [&] {
                    return Query(DOCUMENTS).select("drive_id,deleted_at").in("drive_id", ids).not_is("deleted_at", "null").order("id");
                },
                row_bytes::IDS);
            // Counts the documents that carry exactly the drive's own deletion time, that is,
            // those that went to the trash together with it. If a drive was deleted with 3
            // documents and a fourth had been deleted earlier on its own, the count is 3. The
            // times are compared as text, so both columns must be written alike.
            for (const auto& doc : docs)
                if (text_of(doc, "deleted_at") == stamps[text_of(doc, "drive_id")]) ++counts[text_of(doc, "drive_id")];
        }
        Json out = Json::array();
        auto now = deps_.clock.utc_now();
        for (const auto& d : drives) {
            int ago = days_since(text_of(d, "deleted_at"), now);
            // days_left stops at 0 for a drive that has outstayed its time but is not purged yet:
            // with a limit of 30 days, one deleted 31 days ago shows 0 and not -1.
            out.push_back({{"drive_id", text_of(d, "id")},
                           {"name", text_of(d, "name")},
                           {"deleted_at", text_of(d, "deleted_at")},
                           {"document_count", counts[text_of(d, "id")]},
                           {"days_ago", ago},
                           {"days_left", std::max(0, TRASH_DAYS - ago)}});
        }
        return Json{{"drives", out}, {"trash_days", TRASH_DAYS}};
    });
}

Json DriveServer::purge_drive(std::string_view drive_id) {
    return guarded("purge_drive", [&]() -> Json {
        // The ids are collected before the procedure runs, because the local cleaning below needs
        // them once the drive is gone. The query has no deleted_at condition, so documents in the
        // trash are cleaned up as well.
        Json docs = paged([&] { return Query(DOCUMENTS).select("id").eq("drive_id", drive_id).order("id"); }, row_bytes::IDS);
        Json r;
        try {
            r = backend_adapter().rpc("drive_purge_drive_v1", {{"p_drive_id", std::string(drive_id)}}, RPC_TIMEOUT, SMALL_REPLY);
        } catch (const std::exception& e) {
            if (error_code(e) == "not_found") return failure("not_found");
            throw;
        }
        // The purge on the server is complete by now, so trouble with the local file is logged and
        // not reported as a failed purge. The paths go in a single update, not one per document.
        try {
            deps_.local.update([&](Json& section) {
                for (const auto& d : docs) section["source_paths"].erase(text_of(d, "id"));
            });
        } catch (const std::exception& e) {
            foundation::log::caught("drive_server.purge_drive.source_paths", e);
        }
        for (const auto& d : docs) drop_copy(text_of(d, "id"));
        drives_changed();
        long long documents = int_of(r, "documents"), popups = int_of(r, "popups"), kept = int_of(r, "threads_kept");
        foundation::log::event("drive_purge", {{"documents", documents}, {"popups", popups}, {"count", kept}});
        return Json{{"documents", documents}, {"popups", popups}, {"threads_kept", kept},
                    {"drive_id", std::string(drive_id)}, {"purged", true}};
    });
}

// Answers "unknown" when no path is stored for the document, "missing" when one is stored but does
// not lead to a regular file, and "ok" otherwise. path_out is written for "ok" alone, so callers
// must look at the state before using it.
std::string DriveServer::source_state(const Json& paths, const std::string& document_id, std::string* path_out) {
    auto it = paths.find(document_id);
    if (it == paths.end() || !it->is_string()) return "unknown";
    std::string path = it->get<std::string>();
    // A stored path is checked again at each use, as it comes from a local file and not straight
    // from an upload. A path that fails the check is not passed to stat.
    if (!is_local_pdf_path(path)) return "missing";
    try {
        auto st = deps_.fs.stat(path);
        // A directory at that place counts as missing, and so does a stat that throws: the
        // document is shown without its source and the list goes on.
        if (!st || st->type != platform::FileStatus::Type::file) return "missing";
    } catch (const std::exception&) {
        return "missing";
    }
    if (path_out) *path_out = path;
    return "ok";
}

Json DriveServer::list_documents(std::string_view drive_id) {
    return guarded("list_documents", [&]() -> Json {
        if (!drive_row(drive_id)) return failure("drive_not_found");
        Json docs;
        std::map<std::string, long long> tocs;
        bool counted = false;
        if (embed_.load() >= 0) {
            try {
                docs = rows(Query(DOCUMENTS)
                                .select("id,file_name,doc_title,page_count,toc_source,status,created_at,drive_toc(count)")
                                .eq("drive_id", drive_id)
                                .is("deleted_at", "null")
                                .order("created_at")
                                .order("id")
                                .get(),
                            rows_bound(ROWS_PAGE, row_bytes::DOCUMENT));
                // A count of the wrong shape throws in the middle of this loop and leaves tocs
                // partly filled. That is why counted is set after the loop, and why the plain way
                // clears tocs before it counts.
                for (const auto& d : docs) tocs[text_of(d, "id")] = embedded_count(member(d, "drive_toc"));
                counted = true;
                embed_.store(1);
            } catch (const std::exception& e) {
                std::string code = error_code(e);
                if (code == "auth_required" || code == "network_unavailable") throw;
                embed_.store(-1);
                foundation::log::event("drive_count_fallback", {{"exc", type_name(e)}});
            }
        }
        if (!counted) {
            docs = paged([&] {
                return Query(DOCUMENTS)
                    .select("id,file_name,doc_title,page_count,toc_source,status,created_at")
                    .eq("drive_id", drive_id)
                    .is("deleted_at", "null")
                    .order("created_at")
                    .order("id");
            }, row_bytes::DOCUMENT);
            std::vector<std::string> ids;
            for (const auto& d : docs) ids.push_back(text_of(d, "id"));
            tocs.clear();
            // The ids travel inside the request's filter, so they are sent 100 at a time to keep
            // it from growing without limit. With 250 documents the slices are 0 to 99, 100 to 199
            // and 200 to 249.
            for (std::size_t i = 0; i < ids.size(); i += 100) {
                std::vector<std::string> part(ids.begin() + static_cast<long>(i),
                                              ids.begin() + static_cast<long>(std::min(ids.size(), i + 100)));
                Json rows_ = paged(
                    [&] { return Query(TOC).select("document_id,ord").in("document_id", part).order("document_id").order("ord"); },
                    row_bytes::IDS);
                // One row stands for one entry of a table of contents. A document without entries
                // does not turn up here and gets 0 from the map lookup below.
                for (const auto& t : rows_) ++tocs[text_of(t, "document_id")];
            }
        }
        // Read once for the whole list, so the rows are judged against one state of the local
        // file.
        Json paths = deps_.local.read()["source_paths"];
        Json out = Json::array();
        for (const auto& d : docs) {
            std::string id = text_of(d, "id");
            out.push_back({{"document_id", id},
                           {"file_name", member(d, "file_name")},
                           {"doc_title", member(d, "doc_title")},
                           {"page_count", int_of(d, "page_count")},
                           {"toc_source", member(d, "toc_source")},
                           {"status", member(d, "status")},
                           {"toc_count", tocs[id]},
                           {"created_at", member(d, "created_at")},
                           {"source_state", source_state(paths, id, nullptr)}});
        }
        return Json{{"documents", out}};
    });
}

// Removes the page copy of the signed-in user and then forgets the cached document lists. A copy
// that cannot be deleted is logged and does not fail the caller, whose change on the server is
// already done; the lists are cleared in that case too.
void DriveServer::drop_copy(const std::string& document_id) {
    try {
        backend::ContextPtr ctx = backend_adapter().ctx();
        if (ctx && !deps_.copies.delete_copy(ctx->user_id, document_id))
            foundation::log::event("drive_pages_copy", {{"outcome", "failed"}, {"where", "delete"}});
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.drop_copy", e);
    }
    std::lock_guard lock(docs_mutex_);
    docs_.clear();
}

Json DriveServer::delete_document(std::string_view document_id) {
    return guarded("delete_document", [&]() -> Json {
        // Puts the document in the trash by setting its deletion time. The deleted_at condition
        // makes a second call match nothing and answer "not_found", so the first time stays as it
        // was, which matters to the comparison in list_deleted_drives.
        Json r = rows(Query(DOCUMENTS).eq("id", document_id).is("deleted_at", "null").update(Json{{"deleted_at", now_iso()}}),
                      rows_bound(1, row_bytes::DOCUMENT));
        if (r.empty()) return failure("not_found");
        drop_copy(std::string(document_id));
        foundation::log::event("drive_delete", {{"what", "document"}});
        return Json{{"document_id", std::string(document_id)}, {"deleted", true}};
    });
}

Json DriveServer::document_source(std::string_view document_id) {
    return guarded("document_source", [&]() -> Json {
        // Asks the backend first, so a document that is gone or in the trash answers "not_found"
        // even when a path is still stored locally. source_path skips this step.
        Json r = rows(Query(DOCUMENTS).select("id,file_name").eq("id", document_id).is("deleted_at", "null").limit(1).get(),
                      rows_bound(1, row_bytes::DOCUMENT));
        if (r.empty()) return failure("not_found");
        std::string path;
        std::string state = source_state(deps_.local.read()["source_paths"], std::string(document_id), &path);
        Json out{{"document_id", std::string(document_id)}, {"file_name", member(r[0], "file_name")}, {"state", state}};
        if (state == "ok") out["path"] = path;
        return out;
    });
}

// The local half of document_source: it makes no backend request, so it can answer without a
// network, but it does not say whether the document still exists.
Json DriveServer::source_path(std::string_view document_id) {
    return guarded("source_path", [&]() -> Json {
        std::string path;
        std::string state = source_state(deps_.local.read()["source_paths"], std::string(document_id), &path);
        Json out{{"document_id", std::string(document_id)}, {"state", state}};
        if (state == "ok") out["path"] = path;
        return out;
    });
}

// Indexing creates the source_paths object when it is absent and replaces an older path of the
// same document. Errors go to the caller: upload_document logs them and goes on, while
// relink_document fails, as storing the path is its whole purpose.
void DriveServer::remember_path(const std::string& document_id, const std::string& path) {
    deps_.local.update([&](Json& section) { section["source_paths"][document_id] = path; });
}

Extraction DriveServer::extract(std::string_view path) {
    // A supplied extractor takes the place of reading the PDF in this process. drive_server sets
    // one, so the direct way below serves setups without it.
    if (deps_.extractor != nullptr) return deps_.extractor->extract(path);
    return extract_pdf(path, deps_.reader, deps_.fs, deps_.clock);
}

Json DriveServer::relink_document(std::string_view document_id, std::string_view path) {
    return guarded("relink_document", [&]() -> Json {
        // The cheap checks come first: the form of the path, then the row, and only then the
        // extraction, which reads the whole file.
        if (!is_local_pdf_path(path)) return failure("not_pdf");
        Json r = rows(Query(DOCUMENTS).select("id,text_sha256").eq("id", document_id).is("deleted_at", "null").limit(1).get(),
                      rows_bound(1, row_bytes::DOCUMENT));
        if (r.empty()) return failure("not_found");
        Extraction x = extract(path);
        // Compares the text of the pages and not the bytes of the file. A PDF that was renamed,
        // moved or saved again is accepted as long as its extracted text is the same, while a file
        // with other text would show pages that do not fit the stored ones.
        if (text_sha(x.pages) != text_of(r[0], "text_sha256")) {
            foundation::log::event("drive_relink", {{"outcome", "rejected"}, {"reason", "different_file"}});
            return failure("different_file");
        }
        // Stores the path that the extraction reports and not the argument, as upload_document
        // does, so both leave the same form of path.
        remember_path(std::string(document_id), x.source_path);
        foundation::log::event("drive_relink", {{"outcome", "ok"}});
        return Json{{"document_id", std::string(document_id)}, {"relinked", true}};
    });
}

// Runs outside guarded, so being signed out reaches the caller as an exception and not as a
// failure value.
fs::path DriveServer::thumb_dir() {
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx) throw DriveError("auth_required");
    return deps_.copies.thumbs_dir(ctx->user_id);
}

// ---- upload ----

Json DriveServer::upload_documents(std::string_view drive_id, const Json& paths, const ProgressOfMany& progress) {
    // Checked before any file is looked at, so a signed-out user gets one answer for the whole
    // call and not one per file.
    if (!backend_adapter().ctx()) return failure("auth_required");
    if (!paths.is_array()) return failure("file_not_found");
    std::vector<std::string> pdfs;
    long long not_pdf = 0;
    for (const auto& p : paths) {
        bool ok = false;
        if (p.is_string() && is_local_pdf_path(p.get<std::string>())) {
            try {
                // An entry that is not text, not a local PDF path, not a regular file or not
                // readable by stat is added to not_pdf. Each entry thus ends up either in pdfs or
                // in that count.
                auto st = deps_.fs.stat(p.get<std::string>());
                ok = st && st->type == platform::FileStatus::Type::file;
            } catch (const std::exception&) {
            }
        }
        if (ok) pdfs.push_back(p.get<std::string>());
        else ++not_pdf;
    }
    // Files beyond the limit are counted and not uploaded. With a limit of 20 and 23 usable files,
    // 20 are tried and too_many is 3.
    const int count = static_cast<int>(std::min<std::size_t>(pdfs.size(), UPLOAD_BATCH_MAX));
    Json results = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string& path = pdfs[static_cast<std::size_t>(i)];
        // Adds the place of the file to the page progress, counted from 1, so the window can show
        // both.
        Json r = upload_document(drive_id, path, [&](int done, int total) {
            if (progress) progress(done, total, i + 1, count);
        });
        r["file_name"] = file_name_of(path);
        results.push_back(r);
        std::string code = failure_code(r);
        // These failures would meet the next file in the same way, so the run ends here and
        // results may hold fewer entries than count. Other failures concern one file, and the loop
        // goes on.
        if (code == "drive_not_found" || code == "auth_required" || code == "network_unavailable" ||
            code == code::UPLOAD_INTERRUPTED)
            break;
    }
    long long too_many = static_cast<long long>(pdfs.size()) - count;
    return Json{{"results", results}, {"not_pdf", not_pdf}, {"too_many", too_many}};
}

Json DriveServer::upload_document(std::string_view drive_id, std::string_view path, const Progress& progress) {
    auto start = deps_.clock.monotonic();
    {
        // Counted before anything else happens, so interrupt_uploads waits for this upload even if
        // it is still reading the file.
        std::lock_guard lock(uploads_mutex_);
        ++uploads_running_;
    }
    // Lowers the count on each way out, including an exception. It is destroyed when the method
    // returns, after the outcome was logged, so a true from interrupt_uploads also means that the
    // upload has finished its logging.
    struct Running {
        DriveServer* self;
        ~Running() {
            std::lock_guard lock(self->uploads_mutex_);
            --self->uploads_running_;
            self->uploads_cv_.notify_all();
        }
    } running{this};
    Json result = guarded("upload_document", [&]() -> Json {
        stop_if_interrupted();
        Extraction x = extract(path);
        // Looked up after the extraction, which can take long, and before anything is begun on the
        // server, so an unknown drive leaves no document behind.
        if (!drive_row(drive_id)) return failure("drive_not_found");
        Json r = upload_extraction(drive_id, x, progress);
        // The document is complete on the server by now. Losing the path costs no more than the
        // link to the source file, which then shows as "unknown" and can be set by
        // relink_document.
        try {
            remember_path(text_of(r, "document_id"), x.source_path);
        } catch (const std::exception& e) {
            foundation::log::caught("drive_server.upload_document.source_path", e);
        }
        foundation::log::event("drive_upload", {{"outcome", "ok"},
                                                {"status", member(r, "status")},
                                                {"duplicate", !member(r, "duplicate_of").is_null()},
                                                {"pages", x.page_count},
                                                {"toc_items", x.toc ? x.toc->size() : 0},
                                                {"toc_source", x.toc_source},
                                                {"toc_reason", x.toc_reason},
                                                {"ms", ms_since(deps_.clock, start)}});
        return r;
    });
    // Failure values come together here and are logged with their code and the time taken. A
    // success has an empty code and was logged inside.
    if (std::string code = failure_code(result); !code.empty())
        foundation::log::event("drive_upload",
                               {{"outcome", "rejected"}, {"reason", code}, {"ms", ms_since(deps_.clock, start)}});
    return result;
}

Json DriveServer::upload_extraction(std::string_view drive_id, const Extraction& x, const Progress& progress) {
    // The limits are checked before the first request, so a document that is too large creates no
    // row on the server.
    if (x.page_count < 1 || x.page_count > PAGE_LIMIT) throw DriveError(code::PAGE_COUNT_OUT_OF_RANGE);
    for (const auto& p : x.pages)
        if (foundation::text::length(p) > PAGE_CHARS_LIMIT) throw DriveError(code::PAGE_TEXT_TOO_LONG);
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx) throw DriveError("auth_required");
    std::string sha = text_sha(x.pages);
    stop_if_interrupted();  // the window closed while the file was read: nothing is begun
    // The hash of the page text goes along so that the server can name a document it already has.
    // The reply is read in that order: duplicate_of first, then the id of a new document.
    Json begin = backend_adapter().rpc("drive_upload_begin_v1",
                                       {{"p_drive_id", std::string(drive_id)},
                                        {"p_file_name", x.file_name},
                                        {"p_doc_title", x.doc_title ? Json(*x.doc_title) : Json(nullptr)},
                                        {"p_page_count", x.page_count},
                                        {"p_text_sha256", sha}},
                                       RPC_TIMEOUT, SMALL_REPLY);
    if (std::string dup = text_of(begin, "duplicate_of"); !dup.empty()) {
        // The existing document's status, also when it has gone to the trash: a trashed or missing
        // row is no ready document, so no page copy is written under a dead id.
        Json r = rows(Query(DOCUMENTS).select("status,deleted_at").eq("id", dup).limit(1).get(), rows_bound(1, row_bytes::DOCUMENT));
        std::string status = "not_found";
        // An existing row that is in the trash is reported as "deleted" whatever its status column
        // says, and a row that cannot be found as "not_found".
        if (!r.empty()) status = member(r[0], "deleted_at").is_null() ? text_of(r[0], "status") : "deleted";
        if (status == "ready") keep_copy(dup, x.pages, sha);
        return Json{{"document_id", dup}, {"status", status}, {"duplicate_of", dup}};
    }
    std::string id = text_of(begin, "document_id");
    // Without an id there is nothing to send pages to and nothing to discard, so this throws
    // before the clean-up code below applies.
    if (id.empty()) throw DriveError("server_error");
    // Known as this process's own before it is marked, so a cleaning now never takes it.
    {
        std::lock_guard lock(uploads_mutex_);
        uploading_.insert(id);
    }
    // Takes the id out of the set on each way out. It lives outside the try block, so the id is
    // still listed while the catch discards the document, and clean_interrupted_uploads does not
    // take up the same one. It holds a reference, so id must be declared before it.
    struct Begun {
        DriveServer* self;
        const std::string& id;
        ~Begun() {
            std::lock_guard lock(self->uploads_mutex_);
            self->uploading_.erase(id);
        }
    } begun{this, id};
    // Leaves a mark in the local file. If the process ends during the upload,
    // clean_interrupted_uploads finds the mark at a later start and discards the unfinished
    // document.
    mark_uploading(id, true);
    try {
        // Counts the characters over all pages with the white space at each page's ends removed,
        // so blank pages add nothing. Below NO_TEXT_MIN_CHARS the document counts as having no
        // text: it gets no table of contents, and "no_text" is the status assumed if the server
        // names none.
        std::size_t chars = 0;
        for (const auto& p : x.pages) chars += foundation::text::length(foundation::text::trim(p));
        const bool has_text = chars >= NO_TEXT_MIN_CHARS;
        auto toc_json = [](const std::vector<TocEntry>& entries) {
            Json out = Json::array();
            for (const auto& e : entries)
                out.push_back({{"title", e.title}, {"level", e.level}, {"page_start", e.page_start}, {"page_end", e.page_end}});
            return out;
        };
        Json toc = nullptr;
        if (has_text && x.toc && !x.toc->empty()) toc = toc_json(*x.toc);
        // Development runs: a document with text and no bookmarks may get a proposed table of
        // contents, worked out while the pages are sent.
        std::unique_ptr<TocProposal> proposal;
        if (has_text && toc.is_null())
            proposal = TocProposal::start(x.pages, deps_.env ? *deps_.env : platform::process_env(),
                                          deps_.toc_provider ? deps_.toc_provider : installed_toc_provider(), deps_.clock);
        if (progress) progress(0, x.page_count);
        // One budget for the whole document: send_batch takes it by reference and lowers it, so
        // many failing batches cannot each spend the full time on retries.
        double budget = UPLOAD_RETRY_BUDGET_S;
        int sent = 0;
        for (const auto& batch : upload_batches(x.pages)) {
            stop_if_interrupted();
            send_batch(id, x.pages, batch, budget, ctx);
            sent += static_cast<int>(batch.count);
            if (progress) progress(sent, x.page_count);
        }
        // Asked for after the last batch, so the work had the sending time to finish in. Without a
        // result toc stays null and the document is finished without a table of contents.
        if (proposal)
            if (auto entries = proposal->result()) toc = toc_json(*entries);
        // The last point at which an interruption counts. Once the finish procedure has succeeded
        // the document is complete and is kept.
        stop_if_interrupted();
        std::string status;
        try {
            Json fin = backend_adapter().rpc("drive_upload_finish_v1", {{"p_document_id", id}, {"p_toc", toc}}, RPC_TIMEOUT, SMALL_REPLY);
            status = text_of(fin, "status");
            if (status.empty()) status = has_text ? "ready" : "no_text";
        } catch (const std::exception& e) {
            // The reply may be what was lost: a document the server finished is no failure.
            if (error_code(e) != "network_unavailable") throw;
            // Asks the server for the document's state. If that shows no finished document, the
            // original network error goes on to the catch below.
            std::optional<std::string> finished = finished_status(id);
            if (!finished) throw;
            foundation::log::event("drive_upload_finish_confirmed", {{"status", *finished}});
            status = *finished;
        }
        // The mark goes after the finish is known. Removing it sooner would leave an unfinished
        // document that no later start could find if the process ended in between.
        mark_uploading(id, false);
        if (status == "ready") keep_copy(id, x.pages, sha);
        {
            std::lock_guard lock(docs_mutex_);
            docs_.clear();
        }
        return Json{{"document_id", id}, {"status", status}, {"duplicate_of", nullptr}};
    } catch (...) {
        // Reached by failures and interruptions alike. discard_document matches rows still in the
        // state "uploading", so a document that the server did finish is not thrown away. It logs
        // its own errors, which leaves the original exception to be passed on.
        discard_document(id);
        throw;
    }
}

void DriveServer::send_batch(const std::string& document_id, const std::vector<std::string>& pages,
                             const UploadBatch& batch, double& budget, const backend::ContextPtr& ctx) {
    Json texts = Json::array();
    for (std::size_t i = batch.first; i < batch.first + batch.count; ++i) texts.push_back(pages[i]);
    // Built once, so each attempt sends the same pages under the same numbers. Page numbers start
    // at 1 on the server: a batch whose first index is 40 is sent with p_first_page 41.
    const Json params{{"p_document_id", document_id}, {"p_first_page", batch.first + 1}, {"p_pages", texts}};
    // A rough batch number for the log, taken from the page position. With 20 pages per batch a
    // first index of 40 gives 3; batches cut short by the character limit can share a number, as
    // first indexes 0 and 5 both give 1.
    const long long count = static_cast<long long>(batch.first / UPLOAD_PAGE_BATCH) + 1;
    const auto start = deps_.clock.monotonic();
    std::string last_type;
    for (int attempt = 1;; ++attempt) {
        auto at = deps_.clock.monotonic();
        try {
            backend_adapter().rpc("drive_upload_pages_v1", params, UPLOAD_RPC_TIMEOUT, SMALL_REPLY);
            if (attempt > 1)
                foundation::log::event("drive_upload_retry", {{"outcome", "ok"}, {"count", count}, {"exc", last_type},
                                                              {"ms", ms_since(deps_.clock, start)}});
            return;
        } catch (const std::exception& e) {
            // A failed attempt is charged to the budget as well as the pauses, so requests that
            // hang use it up. With 10 seconds left, an attempt that fails after 4 and a pause of 3
            // leave 3.
            budget -= seconds_between(at, deps_.clock.monotonic());
            last_type = type_name(e);
            const bool may_retry = retryable(e);
            // Logs the end of a retry story. An error that could not be retried and came at the
            // first attempt is left out, as upload_document logs that rejection itself.
            auto give_up = [&] {
                if (may_retry || attempt > 1)
                    foundation::log::event("drive_upload_retry", {{"outcome", "failed"}, {"count", count},
                                                                  {"exc", last_type}, {"ms", ms_since(deps_.clock, start)}});
            };
            // Three attempts at most, so there are pauses after the first and the second, and the
            // index into UPLOAD_RETRY_WAITS is 0 or 1.
            if (!may_retry || attempt == 3) {
                give_up();
                throw;
            }
            double pause = UPLOAD_RETRY_WAITS[attempt - 1] * factor();
            // The wait hinted by the server gate can lengthen the pause but not shorten it, and it
            // is weighed against the budget like any other.
            pause = std::max(pause, backend::server_gate::memory().retry_hint("drive"));
            // A pause longer than what is left fails at once, since waiting would only delay the
            // same end. The context is compared with the one the upload began with: after a
            // sign-out or a change of user, pages must not go out under another sign-in.
            if (pause > budget || backend_adapter().ctx() != ctx) {
                give_up();
                throw;
            }
            budget -= pause;
            wait(pause);
            // Checked again because the user may have changed during the pause.
            if (backend_adapter().ctx() != ctx) {
                give_up();
                throw;
            }
            // The pause may have ended because of an interruption and not because its time had
            // passed, so this must come before the next attempt.
            stop_if_interrupted();
        }
    }
}

// Moves an unfinished document to the trash. The conditions limit this to a live row in the state
// "uploading", so calling it for a finished or already deleted document changes nothing. True
// means that the request went through, even if no row matched, because then there is nothing left
// to clean.
bool DriveServer::discard_document(const std::string& document_id) {
    bool done = false;
    try {
        // Asked without the changed rows: the reply carries no list, only the status counts.
        backend_adapter().table(Query(DOCUMENTS)
                                    .eq("id", document_id)
                                    .is("deleted_at", "null")
                                    .eq("status", "uploading")
                                    .update(Json{{"deleted_at", now_iso()}}, false),
                                SMALL_REPLY);
        done = true;
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.discard", e);
    }
    {
        std::lock_guard lock(docs_mutex_);
        docs_.clear();
    }
    // A failed discard keeps the mark: a later start tries again.
    if (done) mark_uploading(document_id, false);
    return done;
}

// Setting stores the time under the document's id. Removing looks the section up first, so it does
// not create an empty one. Errors are logged and kept from the caller: the mark serves later
// cleaning, and an upload should not fail over it.
void DriveServer::mark_uploading(const std::string& document_id, bool on) {
    try {
        deps_.local.update([&](Json& section) {
            if (on) {
                section[std::string(LOCAL_UPLOADING)][document_id] = now_iso();
            } else if (auto it = section.find(std::string(LOCAL_UPLOADING)); it != section.end() && it->is_object()) {
                it->erase(document_id);
            }
        });
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.mark_uploading", e);
    }
}

// Gives a status only for a live document that has left "uploading". A missing or deleted row, an
// empty status and a failed read all give no value, so doubt counts as not finished and the caller
// keeps its original error.
std::optional<std::string> DriveServer::finished_status(const std::string& document_id) {
    try {
        Json r = rows(Query(DOCUMENTS).select("status,deleted_at").eq("id", document_id).limit(1).get(),
                      rows_bound(1, row_bytes::DOCUMENT));
        if (r.empty() || !member(r[0], "deleted_at").is_null()) return std::nullopt;
        std::string status = text_of(r[0], "status");
        if (status.empty() || status == "uploading") return std::nullopt;
        return status;
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.finished_status", e);
        return std::nullopt;
    }
}

std::size_t DriveServer::clean_interrupted_uploads() {
    std::size_t settled = 0;
    try {
        if (!backend_adapter().ctx()) return 0;
        // Works on its own copy of the marks. discard_document removes entries from the local file
        // during the loop, which does not disturb this iteration.
        Json marks = deps_.local.read()[std::string(LOCAL_UPLOADING)];
        if (!marks.is_object() || marks.empty()) return 0;
        for (const auto& [id, at] : marks.items()) {
            {
                std::lock_guard lock(uploads_mutex_);
                if (uploading_.count(id)) continue;  // still being uploaded by this process
            }
            // Counts the documents whose discard went through; the others keep their mark.
            if (discard_document(id)) ++settled;
        }
        foundation::log::event("drive_upload_cleanup", {{"count", settled}});
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.clean_interrupted_uploads", e);
    }
    return settled;
}

// Writes the page copy for quick local reading. An existing copy with the same fingerprint is left
// alone, which makes repeated uploads of a known document cheap. Errors are logged and not passed
// on, since the document is complete on the server and a missing copy can be fetched by the
// backfill.
void DriveServer::keep_copy(const std::string& document_id, const std::vector<std::string>& pages,
                            const std::string& fingerprint) {
    try {
        auto start = deps_.clock.monotonic();
        std::string account = account_id();
        if (deps_.copies.has_copy(account, document_id, fingerprint)) return;
        std::size_t n = deps_.copies.write_copy(account, document_id, pages, fingerprint);
        foundation::log::event("drive_pages_copy",
                               {{"outcome", "ok"}, {"count", n}, {"ms", ms_since(deps_.clock, start)}});
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.keep_copy", e);
    }
}

// ---- AI popups ----

Json DriveServer::popup_record(const Json& row) {
    // Turns a row into the record given to callers. is_active is compared with true, so null or an
    // absent column reads as false and the field is a boolean in each case.
    return Json{{"popup_id", text_of(row, "id")},
                {"drive_id", text_of(row, "drive_id")},
                {"name", member(row, "name")},
                {"prompt", member(row, "prompt")},
                {"is_active", member(row, "is_active") == Json(true)},
                {"created_at", member(row, "created_at")}};
}

namespace {
// The columns that popup_record reads. The popup queries that build a record use this one list, so
// a field added there must be added here too.
constexpr const char* POPUP_COLUMNS = "id,drive_id,name,prompt,is_active,created_at";

// Expects texts that are already trimmed. The name is judged first, so when both are wrong the
// caller hears about the name. No value means that both are fine.
std::optional<std::string> popup_rule(std::string& name, std::string& prompt) {
    if (!length_within(name, POPUP_NAME_MAX)) return "name_invalid";
    if (!length_within(prompt, POPUP_PROMPT_MAX)) return "prompt_invalid";
    return std::nullopt;
}
}  // namespace

Json DriveServer::list_popups(std::string_view drive_id) {
    return guarded("list_popups", [&]() -> Json {
        if (!drive_row(drive_id)) return failure("drive_not_found");
        Json r = rows(Query(POPUPS).select(POPUP_COLUMNS).eq("drive_id", drive_id).is("deleted_at", "null")
                          .order("created_at").order("id").get(),
                      rows_bound(ROWS_PAGE, row_bytes::POPUP));
        Json out = Json::array();
        for (const auto& p : r) out.push_back(popup_record(p));
        return Json{{"popups", out}};
    });
}

Json DriveServer::create_popup(std::string_view drive_id, const Json& name, const Json& prompt) {
    return guarded("create_popup", [&]() -> Json {
        std::string n = trimmed(name), p = trimmed(prompt);
        if (auto bad = popup_rule(n, p)) return failure(*bad);
        auto row = drive_row(drive_id);
        if (!row) return failure("drive_not_found");
        // Popups belong to study drives, so a vocab drive is refused before the insert.
        if (row->kind != "study") return failure("drive_not_study");
        Json r;
        try {
            r = rows(Query(POPUPS).select(POPUP_COLUMNS).insert(
                Json{{"user_id", account_id()}, {"drive_id", std::string(drive_id)}, {"name", n}, {"prompt", p}}),
                     rows_bound(1, row_bytes::POPUP));
        } catch (const std::exception& e) {
            // The drive can vanish between the lookup, which may come from the cache, and the
            // insert. That error gets the same answer as a failed lookup.
            if (error_code(e, "drive_not_found") == "drive_not_found") return failure("drive_not_found");
            throw;
        }
        if (r.empty()) return failure("server_error");
        foundation::log::event("drive_popup_create",
                               {{"name_len", foundation::text::length(n)}, {"prompt_len", foundation::text::length(p)}});
        return popup_record(r[0]);
    });
}

Json DriveServer::update_popup(std::string_view popup_id, const Json& name, const Json& prompt) {
    return guarded("update_popup", [&]() -> Json {
        std::string n = trimmed(name), p = trimmed(prompt);
        if (auto bad = popup_rule(n, p)) return failure(*bad);
        Json r = rows(Query(POPUPS).select(POPUP_COLUMNS).eq("id", popup_id).is("deleted_at", "null")
                          .update(Json{{"name", n}, {"prompt", p}}),
                      rows_bound(1, row_bytes::POPUP));
        if (r.empty()) return failure("not_found");
        // The cached active popup holds the name and the prompt, so it must go, and the rewritten
        // stamp tells the other process to read again.
        drives_changed();
        foundation::log::event("drive_popup_update",
                               {{"name_len", foundation::text::length(n)}, {"prompt_len", foundation::text::length(p)}});
        return popup_record(r[0]);
    });
}

Json DriveServer::activate_popup(std::string_view popup_id) {
    return guarded("activate_popup", [&]() -> Json {
        try {
            backend_adapter().rpc("drive_activate_popup_v1", {{"p_popup_id", std::string(popup_id)}}, RPC_TIMEOUT, SMALL_REPLY);
        } catch (const std::exception& e) {
            if (error_code(e) == "not_found") return failure("not_found");
            throw;
        }
        // The caches are emptied right after the procedure and before the row is read again. If
        // that read fails, the switch has still happened and no old active popup is left in them.
        drives_changed();
        Json r = rows(Query(POPUPS).select(POPUP_COLUMNS).eq("id", popup_id).limit(1).get(), rows_bound(1, row_bytes::POPUP));
        if (r.empty()) return failure("not_found");
        foundation::log::event("drive_popup_activate");
        return popup_record(r[0]);
    });
}

bool DriveServer::popup_switch(const char* procedure, std::string_view popup_id) {
    // The caches are emptied whatever the procedure answered (the popup may have changed anyway).
    struct Changed {
        DriveServer* self;
        ~Changed() { self->drives_changed(); }
    } changed{this};
    // Anything but a plain true counts as "nothing changed", which the callers report as
    // "not_found". The comparison runs before the caches are emptied, and an exception from the
    // call empties them as well.
    return backend_adapter().rpc(procedure, {{"p_popup_id", std::string(popup_id)}}, RPC_TIMEOUT, SMALL_REPLY) == Json(true);
}

Json DriveServer::deactivate_popup(std::string_view popup_id) {
    return guarded("deactivate_popup", [&]() -> Json {
        if (!popup_switch("drive_deactivate_popup_v1", popup_id)) return failure("not_found");
        return Json{{"popup_id", std::string(popup_id)}, {"is_active", false}};
    });
}

Json DriveServer::delete_popup(std::string_view popup_id) {
    return guarded("delete_popup", [&]() -> Json {
        if (!popup_switch("drive_delete_popup_v1", popup_id)) return failure("not_found");
        foundation::log::event("drive_delete", {{"what", "popup"}});
        return Json{{"popup_id", std::string(popup_id)}, {"deleted", true}};
    });
}

Json DriveServer::active_popup() {
    return recovering([&]() -> Json {
        backend::ContextPtr ctx = backend_adapter().ctx();
        if (!ctx) {
            foundation::log::event("drive_key", {{"outcome", "auth_required"}});
            return failure("auth_required");
        }
        try {
            // The stamp is taken before the query. If the other process makes a change while the
            // query runs, the entry is stored under the old stamp and fails the comparison next
            // time, so an outdated record is not kept in use.
            std::optional<FileStamp> stamp = deps_.local.stamp();
            auto now = deps_.clock.monotonic();
            {
                std::lock_guard lock(docs_mutex_);
                auto it = active_.find(ctx->user_id);
                // An entry counts while it is young enough and the local file still has the same
                // stamp. The record may be null, so "no active popup" is cached too and does not
                // cost a request at each call.
                if (it != active_.end() && seconds_between(it->second.at, now) < ACTIVE_TTL && it->second.stamp == stamp)
                    return it->second.record;
            }
            Json record = nullptr;
            Json r = rows(Query(POPUPS).select(POPUP_COLUMNS).is("deleted_at", "null").is("is_active", "true")
                              .order("created_at").limit(1).get(),
                          rows_bound(1, row_bytes::POPUP));
            if (!r.empty()) {
                // Called while docs_mutex_ is free, since drive_row may wait for the backend under
                // its own lock. If the popup's drive is gone or in the trash, the record stays
                // null, as if no popup were active.
                auto drive = drive_row(text_of(r[0], "drive_id"));
                if (drive) {
                    record = popup_record(r[0]);
                    record["drive_name"] = drive->name;
                }
            }
            std::lock_guard lock(docs_mutex_);
            if (!record.is_null()) popup_drive_[record["popup_id"]] = record["drive_id"];
            active_[ctx->user_id] = Active{now, stamp, record};
            return record;
        } catch (const std::exception& e) {
            // A failure is returned but not cached, so the next call asks the backend again.
            std::string code = error_code(e);
            foundation::log::caught("drive_server.active_popup", e, Json{{"code", code}});
            return failure(code);
        }
    });
}

// ---- page copies ----

Json DriveServer::clear_page_cache() {
    {
        // The lists in memory go together with the copies on disk. The drive rows stay, as they do
        // not depend on copies; forget_account clears those as well.
        std::lock_guard lock(docs_mutex_);
        docs_.clear();
        popup_drive_.clear();
        active_.clear();
    }
    bool ok = deps_.copies.clear_cache();
    foundation::log::event("drive_pages_copy_clear", {{"success", ok}});
    return Json{{"cleared", ok}};
}

// Clears what is held in memory and the page copies first, then the account's local settings. A
// failure to remove the settings shows as settings_removed false and does not hide what was
// cleared.
Json DriveServer::forget_account(std::string_view account_id) {
    Json cleared = clear_page_cache();
    {
        std::lock_guard lock(rows_mutex_);
        drive_rows_.clear();
        drive_rows_order_.clear();
    }
    bool removed = false;
    try {
        removed = deps_.local.forget(account_id);
    } catch (const std::exception&) {
    }
    return Json{{"cleared", cleared["cleared"]}, {"settings_removed", removed}};
}

std::size_t DriveServer::prune_other_accounts(const std::vector<std::string>& keep, const std::function<bool()>& proceed) {
    // An empty list names no account to spare, and pruning by it would remove the copies of all of
    // them. It is therefore read as "not known" and nothing is removed.
    if (keep.empty()) return 0;
    return deps_.copies.prune_other_users(keep, proceed);
}

// Returns the list together with whether it came from the cache. fresh skips the lookup but still
// stores the new result for later callers.
std::pair<std::vector<DriveDocument>, bool> DriveServer::ready_docs(const std::string& account_id, std::string_view drive_id,
                                                                    bool fresh) {
    auto key = std::make_pair(account_id, std::string(drive_id));
    // Taken before the read, so the age of the entry includes the time the request took. The lock
    // is not held during the read: two callers may both ask the backend, and the later one's list
    // stays.
    auto now = deps_.clock.monotonic();
    if (!fresh) {
        std::lock_guard lock(docs_mutex_);
        if (auto it = docs_.find(key); it != docs_.end() && seconds_between(it->second.first, now) < DOCS_TTL)
            return {it->second.second, true};
    }
    // Paged like every other full read: a drive may hold more documents than one reply carries.
    Json r = paged([&] {
        return Query(DOCUMENTS)
            .select("id,drive_id,file_name,text_sha256,page_count,status,created_at")
            .eq("drive_id", drive_id)
            .is("deleted_at", "null")
            .eq("status", "ready")
            .order("created_at")
            .order("id");
    }, row_bytes::DOCUMENT);
    std::vector<DriveDocument> docs;
    for (const auto& row : r) docs.push_back(document_of(row));
    std::lock_guard lock(docs_mutex_);
    docs_[key] = {now, docs};
    return {docs, false};
}

bool DriveServer::backfill_one(const std::string& account_id, const DriveDocument& doc) {
    auto start = deps_.clock.monotonic();
    // Remembers a copy that failed because of its content, so that it is not downloaded again at
    // once. The text hash is part of the key, so a document with a new text is tried without
    // delay.
    auto remember = [&] {
        std::lock_guard lock(backfill_mutex_);
        copy_failed_[{account_id, doc.document_id, doc.text_sha256}] = deps_.clock.monotonic();
    };
    try {
        TextSha sha;
        std::vector<std::string> pages;
        // Reads the pages in ranges that count from 1. With a batch of 50 and 120 pages the ranges
        // are 1 to 50, 51 to 100 and 101 to 120.
        for (int first = 1; first <= doc.page_count; first += static_cast<int>(BACKFILL_BATCH)) {
            int last = std::min(doc.page_count, first + static_cast<int>(BACKFILL_BATCH) - 1);
            Json r = rows(Query(PAGES)
                              .select("page_no,text")
                              .eq("document_id", doc.document_id)
                              .gte("page_no", std::to_string(first))
                              .lte("page_no", std::to_string(last))
                              .order("page_no")
                              .get(),
                          rows_bound(BACKFILL_BATCH, row_bytes::PAGE));
            // The range must be complete and in order: the right number of rows, then each row's
            // number in its place. If page 7 is missing, the copy would hold page 8 in its place,
            // and readers by page number would get the wrong text.
            bool exact = r.size() == static_cast<std::size_t>(last - first + 1);
            for (std::size_t i = 0; exact && i < r.size(); ++i)
                exact = int_of(r[i], "page_no") == first + static_cast<int>(i);
            if (!exact) {
                foundation::log::event("drive_pages_copy", {{"outcome", "failed"}, {"where", "pages_incomplete"},
                                                            {"count", pages.size()}, {"ms", ms_since(deps_.clock, start)}});
                remember();
                return false;
            }
            for (const auto& row : r) {
                std::string text = text_of(row, "text");
                sha.add(text);
                pages.push_back(std::move(text));
            }
        }
        // The hash is built from the pages as they arrive and must equal the one stored with the
        // document, or the copy would not be the text its fingerprint names. Nothing has been
        // written to disk up to this point.
        if (sha.hexdigest() != doc.text_sha256) {
            foundation::log::event("drive_pages_copy", {{"outcome", "failed"}, {"where", "sha_mismatch"},
                                                        {"count", pages.size()}, {"ms", ms_since(deps_.clock, start)}});
            remember();
            return false;
        }
        // Signed out meanwhile: no copy for an account that has left (and no failure to remember).
        if (!backend_adapter().ctx()) throw DriveError("auth_required");
        deps_.copies.write_copy(account_id, doc.document_id, pages, doc.text_sha256, /*background=*/true);
        {
            std::lock_guard lock(backfill_mutex_);
            copy_failed_.erase({account_id, doc.document_id, doc.text_sha256});
        }
        foundation::log::event("drive_pages_copy", {{"outcome", "ok"}, {"where", "backfill"}, {"count", pages.size()},
                                                    {"ms", ms_since(deps_.clock, start)}});
        return true;
    } catch (const std::exception& e) {
        // Errors such as a lost network land here and are not remembered, so the next backfill may
        // try the document again at once.
        foundation::log::caught("drive_server.backfill_one", e);
        return false;
    }
}

void DriveServer::backfill_async(const backend::ContextPtr& ctx, const std::string& account_id,
                                 const std::vector<DriveDocument>& documents) {
    if (!backend::server_gate::memory().background_allowed({"prefetch"})) return;
    long long skipped = 0;
    int start = 0;
    {
        std::lock_guard lock(backfill_mutex_);
        auto now = deps_.clock.monotonic();
        for (const auto& d : documents) {
            // A marked document is already queued or being fetched, so overlapping calls do not
            // download it twice.
            if (marked_.count(d.document_id)) continue;
            auto key = std::make_tuple(account_id, d.document_id, d.text_sha256);
            if (auto it = copy_failed_.find(key); it != copy_failed_.end()) {
                // A recent failure is skipped and counted for the log. Once COPY_FAIL_MEMO_S has
                // passed, the entry is removed and the document is queued again.
                if (seconds_between(it->second, now) < COPY_FAIL_MEMO_S) {
                    ++skipped;
                    continue;
                }
                copy_failed_.erase(it);
            }
            marked_.insert(d.document_id);
            queue_.push_back(Job{ctx, account_id, d});
        }
        // Starts no more workers than there are free places or queued jobs. With a limit of 3, one
        // worker running and 5 jobs queued, 2 are started; with a single job queued, 1. The number
        // is added under the lock, before the threads exist, so a call at the same time does not
        // count those places as free.
        start = std::min(BACKFILL_WORKERS - workers_, static_cast<int>(queue_.size()));
        if (start < 0) start = 0;
        workers_ += start;
    }
    if (skipped)
        foundation::log::event("drive_pages_copy", {{"outcome", "skipped"}, {"where", "failed_recently"}, {"count", skipped}});
    for (int i = 0; i < start; ++i) foundation::start_detached("drive-pages-copy", [this] { worker(); });
}

void DriveServer::worker() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(backfill_mutex_);
            if (queue_.empty()) {
                // Deregistered under the queue's lock: a job queued from now on starts a worker.
                --workers_;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            // Counted under the same lock that took the job, so peak_ is the true highest number
            // of jobs in progress together.
            peak_ = std::max(peak_, ++running_);
        }
        // Runs the job in the sign-in it was queued with, whatever the thread had before. An
        // exception is logged here so that the worker lives on to lower its counts and take the
        // next job.
        try {
            backend_adapter().run_in_context(job.ctx, [&] { return backfill_one(job.account_id, job.document); });
        } catch (const std::exception& e) {
            foundation::log::caught("drive_server.backfill", e);
        }
        std::lock_guard lock(backfill_mutex_);
        // The mark goes after the job has ended, well or not, which allows the document to be
        // queued again.
        marked_.erase(job.document.document_id);
        --running_;
    }
}

// Looks every 5 milliseconds until nothing is left. It uses the real clock and not the supplied
// one, which might stand still. With a timeout of 0 the loop is not entered and the answer is
// false even when idle.
bool DriveServer::wait_backfill_idle(double timeout_s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(backfill_mutex_);
            // All four must hold: a prefetch may still be about to queue jobs, a marked document
            // may be in progress with the queue empty, and a worker may not have left yet.
            if (queue_.empty() && marked_.empty() && workers_ == 0 && prefetching_ == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int DriveServer::take_peak_downloads() {
    std::lock_guard lock(backfill_mutex_);
    // Reading starts a new measurement, so the next call gives the highest number reached since
    // this one.
    int p = peak_;
    peak_ = 0;
    return p;
}

Json DriveServer::prefetch_copies() {
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx || !backend::server_gate::memory().background_allowed({"prefetch"})) return Json{{"started", false}};
    std::string account = ctx->user_id;
    if (account.empty()) return Json{{"started", false}};
    {
        std::lock_guard lock(backfill_mutex_);
        // Counted before the thread starts, so wait_backfill_idle cannot see an idle moment
        // between this call and the thread's first step.
        ++prefetching_;
    }
    foundation::start_detached("drive-pages-prefetch", [this, ctx, account] {
        struct Done {
            DriveServer* self;
            ~Done() {
                std::lock_guard lock(self->backfill_mutex_);
                --self->prefetching_;
            }
        } done{this};
        try {
            backend_adapter().run_in_context(ctx, [&] {
                auto start = deps_.clock.monotonic();
                Json r = paged([] {
                    return Query(DOCUMENTS)
                        .select("id,drive_id,file_name,text_sha256,page_count,status,created_at")
                        .is("deleted_at", "null")
                        .order("created_at", true)
                        .order("id");
                }, row_bytes::DOCUMENT);
                std::vector<DriveDocument> missing;
                for (const auto& row : r) {
                    if (text_of(row, "status") != "ready") continue;
                    DriveDocument d = document_of(row);
                    // A copy with another fingerprint does not count, so a document whose stored
                    // text hash differs from its copy's is fetched again.
                    if (!deps_.copies.has_copy(account, d.document_id, d.text_sha256)) missing.push_back(d);
                }
                if (!missing.empty()) {
                    Json active = active_popup();
                    if (active.is_object() && !active.contains("error")) {
                        std::string drive = text_of(active, "drive_id");
                        // The active popup's drive is fetched first, because its documents are the
                        // likeliest to be asked about. Order within both groups is kept: for
                        // documents 1, 2 and 3 in drives A, B and A, with B active, the queue gets
                        // 2, 1, 3. If the active popup cannot be read, the order stays as it was.
                        std::stable_partition(missing.begin(), missing.end(),
                                              [&](const DriveDocument& d) { return d.drive_id == drive; });
                    }
                    backfill_async(ctx, account, missing);
                }
                foundation::log::event("drive_pages_copy_prefetch",
                                       {{"count", missing.size()}, {"ms", ms_since(deps_.clock, start)}});
                return true;
            });
        } catch (const std::exception& e) {
            foundation::log::caught("drive_server.prefetch", e);
        }
    });
    // True means that the search was started, not that copies were missing or have been fetched.
    return Json{{"started", true}};
}

DriveServer& drive_server() {
    // Built once on first use, which the language guards against two threads at the same time. It
    // is not deleted at exit, because detached copy threads hold a pointer to it and may still be
    // running then.
    static auto* server = [] {
        DriveServer::Deps deps{drive_local(), page_copies(), platform::pdf_reader(), platform::real_fs(),
                               platform::system_clock(), {}, {}};
        deps.extractor = &window_extractor();  // a hostile file costs a worker, not the window
        return new DriveServer(std::move(deps));
    }();
    return *server;
}

}  // namespace tarnwick::drive
