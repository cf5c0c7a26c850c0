// Questions about a copied passage, follow-ups on their threads, one thread's conversation, a
// document's map (its contents with the questions placed on them) and the questions of a drive that
// belong to no document. Logs carry codes, counts and times only: never the selection, a message or
// an answer.
#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "backend/embed_client.h"
#include "backend/postgrest.h"
#include "backend/server_gate.h"
#include "backend/service_contract.h"
#include "drive/drive_core.h"
#include "drive/drive_rows.h"
#include "drive/drive_server.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/foreground.h"

namespace tarnwick::drive {

using backend::postgrest::Query;
using backend::postgrest::rows_bound;
using namespace drive_rows;

namespace {

constexpr std::size_t CODE_MAX = 64;

// A code the server may name: lower-case ASCII letters, digits and "_", starting with a letter, at
// most 64 characters. Any other text is the server's own wording and never passed on.
bool code_shaped(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    // The empty test must precede s[0]. Explicit ranges keep the result independent of the locale:
    // "quota_exceeded" passes, while "Quota" and "9lives" fail on their first character.
    if (s.empty() || s.size() > CODE_MAX || !(s[0] >= 'a' && s[0] <= 'z')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Names the failure for calls that brought back no usable HTTP answer. Waiting too long for a slot
// and finding no capacity both read as "busy"; an unknown or empty reason falls through to
// "server_error".
std::string transport_code(const std::string& reason) {
    if (reason == backend::reason::NO_SESSION) return "auth_required";
    if (reason == backend::reason::PHASE_TIMEOUT) return "upstream_timeout";
    if (reason == backend::reason::CALLER_TIMEOUT || reason == backend::reason::CAPACITY_BUSY) return "busy";
    if (reason == backend::reason::NETWORK_UNAVAILABLE) return "network_unavailable";
    return "server_error";
}

// {status[, reason]} of an outcome other than "ok"; a reason that is not a code is left out.
Json other_outcome(const Json& reply) {
    // Callers first rule out a failure, so status is here the string that ask_document_reply
    // demanded of a 200 answer.
    Json out{{"status", reply["status"]}};
    if (Json reason = member(reply, "reason"); code_shaped(reason)) out["reason"] = reason;
    return out;
}

// A field of the wrong type becomes null, so the page sees either the expected type or null, never
// a third kind.
Json text_or_null(const Json& value) { return value.is_string() ? value : Json(nullptr); }
Json integer_or_null(const Json& value) { return value.is_number_integer() ? value : Json(nullptr); }

// The popup or thread id as the body carries it: text as it stands, anything else in its JSON form.
std::string id_text(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    // Null gives empty text, while a number such as 12 gives "12". Neither is a UUID, so
    // popup_drive finds no drive for them and asks no table.
    if (id.is_null()) return {};
    return id.dump();
}

// Rows ordered newest first, at most `cap` of them kept, given back oldest first; true when older
// rows exist.
std::pair<Json, bool> oldest_first(Json newest, std::size_t cap) {
    // Works only if the caller fetched one row more than cap, since that extra row is the sole
    // sign of older ones. With cap 3 and rows 9, 8, 7, 6 the result is 7, 8, 9 and true.
    bool truncated = newest.size() > cap;
    Json out = Json::array();
    // The decrement sits in the test because the index is unsigned: it starts at 3, the body sees
    // 2, 1, 0, and the loop ends without wrapping below zero.
    for (std::size_t i = std::min(cap, newest.size()); i-- > 0;) out.push_back(std::move(newest[i]));
    return {out, truncated};
}

platform::Foreground& process_foreground() {
    static auto* foreground = platform::make_x11_foreground().release();  // never destroyed
    return *foreground;
}

}  // namespace

// Reduces the record of an edge call to one of two shapes: the server's object with a string
// status, or a failure with a code. The order of the tests decides which cause is named: transport
// first, then 200, 401, a gate reason, the quota, and last the body's own error.
Json ask_document_reply(const Json& record) {
    if (backend::is_failure(record)) return failure(transport_code(text_of(record, "reason")));
    if (!backend::is_wire(record)) return failure("server_error");
    const Json status = member(record, "http_status");
    const Json data = member(record, "data");
    // A status that is not an integer counts as 0, so it cannot pass for a success; unless a gate
    // reason or a body error explains it, the result is "http_0".
    const long long code = status.is_number_integer() ? status.get<long long>() : 0;
    if (code == 200) {
        // Any string status is accepted here, not just "ok"; the callers tell the other outcomes
        // apart.
        if (data.is_object() && data.contains("status") && data["status"].is_string()) return data;
        return failure("server_error");
    }
    if (code == 401) return failure("auth_required");
    // Asked before the 429 test and the body's error, so a reason from the gate wins over both.
    if (auto gate = backend::server_gate::edge_reason(status, data)) return failure(*gate);
    if (code == 429) {
        Json out = failure("quota_exceeded");
        // A scope outside the known list is dropped, but the quota failure itself still stands.
        std::string scope = text_of(data, "scope");
        for (std::string_view known : QUOTA_SCOPES)
            if (scope == known) out["scope"] = scope;
        return out;
    }
    // A non-empty error that is not code-shaped, such as "Not found", becomes "server_error". A
    // missing or empty one falls through to the status, so a bare 502 reads "http_502".
    Json error = member(data, "error");
    if (error.is_string() && !error.get<std::string>().empty())
        return failure(code_shaped(error) ? error.get<std::string>() : "server_error");
    return failure("http_" + std::to_string(code));
}

// Shortens a selection to one line, counted in code points so that no character is cut in half. A
// run of white space only raises a flag, and the space is written when the next visible character
// arrives: "  a \n b " becomes "a b", with nothing at either end.
std::string thread_snippet(std::string_view selection) {
    std::u32string out;
    bool blank = false;
    for (char32_t c : foundation::text::to_u32(selection)) {
        if (foundation::text::is_space(c)) {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(U' ');
        blank = false;
        out.push_back(c);
        // One step can add a space and a character, so the text may be two over the limit when the
        // loop stops; the resize below brings it back.
        if (out.size() > MAP_SNIPPET_CHARS) break;
    }
    if (out.size() > MAP_SNIPPET_CHARS) out.resize(MAP_SNIPPET_CHARS);
    return foundation::text::from_u32(out);
}

// Finds the contents entry a page falls under: the last one that starts on or before it. The
// entries must come in ord order. With ords 1 to 4 starting on pages 1, 5, 5 and 9, page 6 gives
// 3, the later of the two equal starts. A page before the first start gives none.
std::optional<int> map_branch(const Json& toc, const Json& page_no) {
    if (!page_no.is_number_integer() || !toc.is_array()) return std::nullopt;
    const long long page = page_no.get<long long>();
    std::optional<int> ord;
    for (const auto& entry : toc) {
        Json start = member(entry, "page_start");
        if (start.is_number_integer() && start.get<long long>() <= page && member(entry, "ord").is_number_integer())
            ord = static_cast<int>(entry["ord"].get<long long>());
    }
    return ord;
}

// ---- questions ----

Locator& DriveServer::page_locator() { return deps_.locator ? *deps_.locator : locator(); }

std::string DriveServer::window_title() {
    if (deps_.window_title) return foreground_title(deps_.window_title);
    return foreground_title([]() -> std::optional<std::string> {
        auto window = process_foreground().active_window();
        if (!window) return std::nullopt;
        return window->title;
    });
}

// Looks up a popup's drive, first in memory and then in the table. A popup that is not found is
// not remembered, so a later question asks the table again.
std::optional<std::string> DriveServer::popup_drive(const std::string& popup_id) {
    if (!is_uuid(popup_id)) return std::nullopt;  // no popup has such an id
    {
        std::lock_guard lock(docs_mutex_);
        if (auto it = popup_drive_.find(popup_id); it != popup_drive_.end()) return it->second;
    }
    // The mutex is free during the request, so other users of the document state do not wait on
    // the network. Two threads may both ask for the same popup; the later store just replaces the
    // earlier one.
    Json r = rows(Query(POPUPS).select("id,drive_id").eq("id", popup_id).is("deleted_at", "null").limit(1).get(),
                  rows_bound(1, row_bytes::POPUP));
    if (r.empty()) return std::nullopt;
    std::string drive = text_of(r[0], "drive_id");
    std::lock_guard lock(docs_mutex_);
    popup_drive_[popup_id] = drive;
    return drive;
}

// Searches the drive's documents for the page that holds the selection. The result is a hit, a
// miss with a reason for the log, or an unknown popup, which ask_once must treat differently from
// a miss.
DriveServer::PageSearch DriveServer::find_page(const backend::ContextPtr& ctx, const std::string& popup_id,
                                               const std::string& selection) {
    const auto start = deps_.clock.monotonic();
    std::optional<std::string> drive = popup_drive(popup_id);
    if (!drive) return PageSearch{std::nullopt, "popup_unknown", false};
    const std::string title = window_title();
    const std::string& account = ctx->user_id;

    auto as_locate = [](const std::vector<DriveDocument>& documents) {
        std::vector<LocateDocument> out;
        for (const auto& d : documents) out.push_back({d.document_id, d.file_name, d.text_sha256, d.page_count, d.created_at});
        return out;
    };
    auto ids = [](const std::vector<DriveDocument>& documents) {
        std::vector<std::string> out;
        for (const auto& d : documents) out.push_back(d.document_id);
        return out;
    };
    auto [documents, cached] = ready_docs(account, *drive);
    LocateResult found = page_locator().locate(account, as_locate(documents), selection, title, LOCATE_BUDGET_S, deps_.clock);
    // A timed-out search is not repeated, since the second call gets a full budget of its own.
    if (!found.hit && cached && found.outcome != "timeout") {
        // The cached list may miss a document uploaded since: look again only when the list changed.
        auto fresh = ready_docs(account, *drive, /*fresh=*/true).first;
        // Ids are compared in order, so a mere reordering also counts as a change and leads to a
        // second search.
        if (ids(fresh) != ids(documents)) {
            documents = std::move(fresh);
            found = page_locator().locate(account, as_locate(documents), selection, title, LOCATE_BUDGET_S, deps_.clock);
        }
    }
    // Runs after a hit as well. The ids are matched against the current list, so one that is no
    // longer in it is not queued.
    if (!found.missing.empty()) {
        std::set<std::string> missing(found.missing.begin(), found.missing.end());
        std::vector<DriveDocument> queue;
        for (const auto& d : documents)
            if (missing.count(d.document_id)) queue.push_back(d);
        backfill_async(ctx, account, queue);
    }
    const std::string outcome = found.hit ? "ok" : found.outcome == "timeout" ? "timeout" : "not_found";
    foundation::log::event("drive_locate", {{"outcome", outcome},
                                            {"where", found.outcome},
                                            {"count", found.checked},
                                            {"ms", ms_since(deps_.clock, start)},
                                            {"chars", foundation::text::length(selection)}});
    PageSearch search{found.hit, "not_found", true};
    if (found.hit)
        search.reason = "client";
    else if (documents.empty())
        search.reason = "no_documents";
    else if (found.outcome == "timeout")
        search.reason = "timeout";
    else if (found.missing.size() >= documents.size())
        search.reason = "no_copy";
    return search;
}

// Checks the text and mode before asking for a session, so bad input costs neither a search nor a
// request. In "document" mode the page is located on this device first; "selection_only" goes
// straight to the server.
Json DriveServer::ask_once(const Json& popup_id, const Json& selection, const Json& mode_value) {
    const auto start = deps_.clock.monotonic();
    const std::string text = trimmed(selection);
    if (!length_within(text, SELECTION_MAX)) return failure("selection_len_out_of_range");
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string();
    if (mode != "document" && mode != "selection_only") return failure("mode_invalid");
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx) return failure("auth_required");
    // Passes the answer through after logging it. Each return below must go through here, or that
    // question leaves no log entry; the early refusals above are not logged.
    auto logged = [&](Json fields, Json answer) {
        fields["mode"] = mode;
        fields["ms"] = ms_since(deps_.clock, start);
        foundation::log::event("drive_ask", fields);
        return answer;
    };

    const std::string popup = id_text(popup_id);
    Json body{{"popup_id", popup}, {"selection", text}, {"mode", mode}};
    if (mode == "document") {
        PageSearch search;
        try {
            search = find_page(ctx, popup, text);
        } catch (const std::exception& e) {
            std::string code = error_code(e);
            // An error that local_failure does not claim ends the question with its own code; the
            // remaining ones count as a failed search.
            if (!local_failure(e, code)) {
                foundation::log::caught("drive_server.ask", e, Json{{"code", code}});
                return logged({{"outcome", code}}, failure(code));
            }
            // A fault of the search itself never blocks the talk: nothing was found, and the
            // locator starts over with empty memory.
            foundation::log::caught("drive_server.ask", e, Json{{"code", "locate_failed"}});
            page_locator().clear_memory();
            // popup_known is true here so that the step below answers "not_found"; with false, the
            // question would go out without a page hint.
            search = PageSearch{std::nullopt, "not_found", true};
        }
        if (search.hit) {
            body["page_hint"] = {{"document_id", search.hit->document_id}, {"page_no", search.hit->page_no}};
        } else if (search.popup_known) {
            // A miss in a known popup is answered here without calling the server.
            return logged({{"outcome", "not_found"}, {"where", search.reason}}, Json{{"status", "not_found"}});
        }
        // A popup this device does not know goes without a hint: the server judges it.
    }

    // Uses the context taken before the search, so the page hint and the question belong to the
    // same account.
    Json reply = ask_document_reply(backend_adapter().edge(backend::contract::FN_ASK_DOCUMENT, body, EDGE_TIMEOUT, ctx));
    // Failures are sorted out first; after that, reply["status"] is certain to be a string.
    if (std::string code = failure_code(reply); !code.empty()) return logged({{"outcome", code}}, reply);
    if (reply["status"] != "ok") return logged({{"outcome", reply["status"]}}, other_outcome(reply));
    Json match = text_or_null(member(reply, "match"));
    Json answer = member(reply, "answer");
    // The answer is rebuilt field by field, so other keys from the server do not reach the page. A
    // missing match stays null here although the log says "none", and a missing answer becomes
    // empty text.
    return logged({{"outcome", "ok"}, {"match", match.is_null() ? Json("none") : match}},
                  Json{{"status", "ok"},
                       {"thread_id", text_or_null(member(reply, "thread_id"))},
                       {"document_id", text_or_null(member(reply, "document_id"))},
                       {"page_no", integer_or_null(member(reply, "page_no"))},
                       {"match", match},
                       {"answer", answer.is_string() ? answer : Json("")},
                       {"model", text_or_null(member(reply, "model"))}});
}

Json DriveServer::ask(const Json& popup_id, const Json& selection, const Json& mode) {
    return recovering([&] { return ask_once(popup_id, selection, mode); });
}

// Continues a thread with the same server function as a first question, but sends a thread id and
// a message in place of popup, selection and mode. No page is searched for.
Json DriveServer::followup_once(const Json& thread_id, const Json& message) {
    const auto start = deps_.clock.monotonic();
    const std::string text = trimmed(message);
    if (!length_within(text, MESSAGE_MAX)) return failure("message_len_out_of_range");
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx) return failure("auth_required");
    Json body{{"thread_id", id_text(thread_id)}, {"message", text}};
    Json reply = ask_document_reply(backend_adapter().edge(backend::contract::FN_ASK_DOCUMENT, body, EDGE_TIMEOUT, ctx));
    Json result;
    // Serves as both branch test and log word: empty means no failure, and the branches below then
    // fill it in, so the single log call covers every path after the session check.
    std::string outcome = failure_code(reply);
    if (!outcome.empty()) {
        result = reply;
    } else if (reply["status"] == "ok") {
        outcome = "ok";
        Json answer = member(reply, "answer");
        result = Json{{"status", "ok"}, {"answer", answer.is_string() ? answer : Json("")},
                      {"model", text_or_null(member(reply, "model"))}};
    } else {
        result = other_outcome(reply);
        outcome = reply["status"].get<std::string>();
    }
    foundation::log::event("drive_followup", {{"outcome", outcome}, {"ms", ms_since(deps_.clock, start)}});
    return result;
}

Json DriveServer::ask_followup(const Json& thread_id, const Json& message) {
    return recovering([&] { return followup_once(thread_id, message); });
}

// ---- threads and the document map ----

Json DriveServer::thread_messages(std::string_view thread_id) {
    return guarded("thread_messages", [&]() -> Json {
        if (!is_uuid(thread_id)) return failure("not_found");
        Json t = rows(Query(THREADS).select("id,document_id,page_no,selection,mode").eq("id", thread_id).limit(1).get(),
                      rows_bound(1, row_bytes::THREAD));
        if (t.empty()) return failure("not_found");
        Json messages = Json::array();
        for (const auto& m : paged([&] {
                 // Ordering by the id keeps the sequence fixed from page to page, so no message is
                 // repeated or skipped.
                 return Query(MESSAGES).select("id,role,content,model,created_at").eq("thread_id", thread_id).order("id");
             }, row_bytes::MESSAGE))
            messages.push_back({{"id", int_of(m, "id")},
                                {"role", text_of(m, "role")},
                                {"content", text_of(m, "content")},
                                {"model", text_or_null(member(m, "model"))},
                                {"created_at", text_or_null(member(m, "created_at"))}});
        const Json& row = t[0];
        return Json{{"thread_id", text_of(row, "id")},
                    {"document_id", text_or_null(member(row, "document_id"))},
                    {"page_no", integer_or_null(member(row, "page_no"))},
                    {"selection", text_of(row, "selection")},
                    {"mode", text_or_null(member(row, "mode"))},
                    {"messages", messages}};
    });
}

// Builds the map from three reads: the document, its contents, then its newest questions. The
// contents must be complete before the questions are placed, as map_branch searches the finished
// list.
Json DriveServer::document_map(std::string_view document_id) {
    return guarded("document_map", [&]() -> Json {
        const auto start = deps_.clock.monotonic();
        if (!is_uuid(document_id)) return failure("not_found");
        Json d = rows(Query(DOCUMENTS).select("id,file_name,page_count").eq("id", document_id).is("deleted_at", "null")
                          .limit(1).get(),
                      rows_bound(1, row_bytes::DOCUMENT));
        if (d.empty()) return failure("not_found");
        Json toc = Json::array();
        for (const auto& e : paged([&] {
                 // map_branch keeps the last match, so it depends on this order.
                 return Query(TOC).select("ord,title,level,page_start,page_end").eq("document_id", document_id).order("ord");
             }, row_bytes::TOC))
            toc.push_back({{"ord", int_of(e, "ord")},
                           {"title", text_of(e, "title")},
                           {"level", int_of(e, "level")},
                           {"page_start", int_of(e, "page_start")},
                           {"page_end", int_of(e, "page_end")}});
        auto [recent, truncated] =
            oldest_first(rows(Query(THREADS).select("id,page_no,selection,created_at").eq("document_id", document_id)
                                  .order("created_at", true).order("id", true).limit(MAP_THREADS_MAX + 1).get(),
                              rows_bound(MAP_THREADS_MAX + 1, row_bytes::THREAD)),
                         MAP_THREADS_MAX);
        Json threads = Json::array();
        for (const auto& t : recent) {
            Json page = member(t, "page_no");
            // A question without a page gets no branch and stays in the list with a null toc_ord.
            // The optional also keeps a branch numbered 0 distinct from having none.
            auto ord = map_branch(toc, page);
            threads.push_back({{"thread_id", text_of(t, "id")},
                               {"page_no", integer_or_null(page)},
                               {"toc_ord", ord ? Json(*ord) : Json(nullptr)},
                               {"snippet", thread_snippet(text_of(t, "selection"))},
                               {"created_at", text_or_null(member(t, "created_at"))}});
        }
        foundation::log::event("drive_map", {{"outcome", "ok"}, {"count", threads.size()}, {"ms", ms_since(deps_.clock, start)}});
        const Json& row = d[0];
        return Json{{"document", {{"document_id", text_of(row, "id")},
                                  {"file_name", text_of(row, "file_name")},
                                  {"page_count", int_of(row, "page_count")}}},
                    {"toc", toc},
                    {"threads", threads},
                    {"truncated", truncated}};
    });
}

Json DriveServer::unplaced_threads(std::string_view drive_id) {
    return guarded("unplaced_threads", [&]() -> Json {
        // The short circuit keeps a malformed id away from drive_row. An unknown drive is a
        // failure, whereas a drive without such questions gives an empty list.
        if (!is_uuid(drive_id) || !drive_row(drive_id)) return failure("drive_not_found");
        auto [recent, truncated] =
            oldest_first(rows(Query(THREADS).select("id,selection,created_at").eq("drive_id", drive_id)
                                  .is("document_id", "null").order("created_at", true).order("id", true)
                                  .limit(UNPLACED_MAX + 1).get(),
                              rows_bound(UNPLACED_MAX + 1, row_bytes::THREAD)),
                         UNPLACED_MAX);
        Json threads = Json::array();
        for (const auto& t : recent)
            threads.push_back({{"thread_id", text_of(t, "id")},
                               {"snippet", thread_snippet(text_of(t, "selection"))},
                               {"created_at", text_or_null(member(t, "created_at"))}});
        return Json{{"threads", threads}, {"truncated", truncated}};
    });
}

}  // namespace tarnwick::drive
