/*
 * Gives the backend modules their shared read rules and implements profiles, sources, words,
 * search and title vectors on top of them. A typical call takes the account from me(), narrows a
 * query with mine() and, for tables with a trash, live(), executes it under a reply size bound and
 * passes the rows through row_check before reading members. Long id lists are split into chunks
 * and whole-table reads are paged. The only state kept here is a revision counter and an optional
 * reload signal, both atomic, which invalidate_sources uses to announce changed sources.
 */
#include "backend/supa_library.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "backend/auth_context.h"
#include "backend/server_gate.h"
#include "backend/supa_folders.h"
#include "foundation/constants.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/time_text.h"

namespace tarnwick::backend::supa {

using postgrest::Query;
using postgrest::rows_bound;

namespace {

// Counts invalidations in this process; a reader compares two values of source_revision() to learn
// whether its sources are stale.
std::atomic<long long> g_source_revision{0};
// Null means that the process-wide signal is used. The pointer is borrowed: nothing here deletes
// it, so its target must outlive its use.
std::atomic<reload_signal::ReloadSignal*> g_reload{nullptr};

// Null stands for "no row matched", which is distinct from a malformed reply: that one throws in
// row_check.
Json first_row(const Json& data) {
    Json rows = row_check(data);
    return rows.empty() ? Json(nullptr) : rows[0];
}

// The words of one query, newest first (created_at, then word_id).
Query& newest_first(Query& q) { return q.order("created_at", true).order("word_id", true); }

Json word_row(const Json& r) {
    Json out = Json::object();
    for (const char* k : {"word_id", "lemma", "korean", "phonetic", "created_at", "source_id"}) out[k] = member(r, k);
    return out;
}

// (created_at, word_id as text) descending.
void sort_newest_first(std::vector<Json>& rows) {
    // Compares created_at as text first and word_id second. A missing or null member counts as the
    // empty string and so ends up last; a member that is not text is compared by its JSON form.
    auto key = [](const Json& r) {
        auto text = [&r](const char* k) {
            auto it = r.find(k);
            if (it == r.end() || it->is_null()) return std::string();
            return it->is_string() ? it->get<std::string>() : it->dump();
        };
        return std::pair{text("created_at"), text("word_id")};
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return key(a) > key(b); });
}

// Returns null unless the id names a source that is mine and not trashed; callers use it to refuse
// a write before sending it.
Json one_source_check(const Me& m, std::string_view source_id) {
    Query q{std::string(table::SOURCES)};
    q.select("source_id");
    mine(live(q), m).eq("source_id", source_id).limit(1);
    return first_row(m.client->execute(q.get(), rows_bound(1, row_bytes::IDS)).data);
}

Json one_folder_check(const Me& m, std::string_view folder_id) {
    Query q{std::string(table::FOLDERS)};
    q.select("folder_id");
    mine(live(q), m).eq("folder_id", folder_id).limit(1);
    return first_row(m.client->execute(q.get(), rows_bound(1, row_bytes::IDS)).data);
}

}  // namespace

// ---- shared read rules

Me me() {
    // Client and user id come from the same context object. An operation takes them once and
    // passes them on, so its filters and its requests belong to one account.
    ContextPtr ctx = auth_context();
    if (!ctx || !ctx->client) throw AuthError(auth_code::AUTH_ADMISSION_CLOSED);
    return {ctx->client, ctx->user_id};
}

Query& mine(Query& q, const Me& m, std::string_view column) { return q.eq(column, m.user_id); }

Query& live(Query& q) { return q.is("deleted_at", "null"); }

// Rows are searched with find and value later on, and value throws on anything but an object, so
// the shape is settled here once. An empty array is valid and means that nothing matched.
Json row_check(const Json& data) {
    if (!data.is_array()) throw MalformedRead();
    for (const auto& row : data)
        if (!row.is_object()) throw MalformedRead();
    return data;
}

// Reads pages of PGRST_MAX rows until one comes back short. With 1000 to a page, 2300 rows take
// three requests and 2000 rows also take three, the last one empty. The query must carry a total
// order, or rows could repeat or go missing between pages.
Json full_read(BackendClient& client, const Query& q, std::size_t row_bytes) {
    Json all = Json::array();
    for (std::size_t from = 0;; from += PGRST_MAX) {
        // A row range is sent as offset and limit, the way the client libraries send it.
        Query page = q;
        // Each page starts from a fresh copy of the query, so offsets and limits do not pile up on
        // it.
        page.offset(from).limit(PGRST_MAX);
        Json rows = row_check(client.execute(page.get(), rows_bound(PGRST_MAX, row_bytes)).data);
        for (auto& r : rows) all.push_back(std::move(r));
        // Moving the elements out leaves their emptied slots in rows, so its size is still the
        // number of rows received.
        if (rows.size() < PGRST_MAX) break;
    }
    return all;
}

Json member(const Json& row, std::string_view key) {
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
}

std::optional<std::string> text_of(const Json& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// 23505 is PostgreSQL's SQLSTATE for a violated unique constraint.
bool is_unique_violation(const BackendError& error) { return error.server_code() == "23505"; }

// Takes the query by value, so the caller's filters are used but its own object keeps no select,
// order or limit. The highest position plus one is returned: 7 gives 8. No rows, or a top position
// that is not an integer, gives 0.
long long next_position(const Me& m, Query siblings) {
    siblings.select("position").order("position", true).limit(1);
    Json rows = row_check(m.client->execute(siblings.get(), rows_bound(1, row_bytes::IDS)).data);
    if (!rows.empty() && rows[0].contains("position") && rows[0]["position"].is_number_integer())
        return rows[0]["position"].get<long long>() + 1;
    return 0;
}

// Keeps the order of the ids; five ids in chunks of two give 2, 2 and 1. An empty list gives no
// chunks, so callers send no request. The size must not be zero, or the loop would never advance.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& ids, std::size_t size) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < ids.size(); i += size)
        out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                         ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + size)));
    return out;
}

// ---- profiles

Json ensure_profile(std::string_view username) {
    Me m = me();
    // An existing profile is returned as it is, and the given username is then ignored.
    if (auto existing = get_profile()) return *existing;
    Query q{std::string(table::PROFILES)};
    const postgrest::Request insert = q.insert(Json{{"id", m.user_id}, {"username", std::string(username)}});
    Json row = first_row(m.client->execute(insert, postgrest::returned_row(insert, row_bytes::PROFILE)).data);
    if (row.is_null()) throw InvalidArgument(code::EMPTY_REPLY);
    return row;
}

std::optional<Json> get_profile() {
    Me m = me();
    Query q{std::string(table::PROFILES)};
    q.select("*");
    // A profile is keyed by the user's own id, so the owner filter goes on "id" instead of the
    // default column.
    mine(q, m, "id").limit(1);
    Json row = first_row(m.client->execute(q.get(), rows_bound(1, row_bytes::PROFILE)).data);
    if (row.is_null()) return std::nullopt;
    return row;
}

bool has_profile() {
    Me m = me();
    Query q{std::string(table::PROFILES)};
    q.select("id");
    mine(q, m, "id").limit(1);
    return !first_row(m.client->execute(q.get(), rows_bound(1, row_bytes::IDS)).data).is_null();
}

// Null covers both a missing profile and a profile without settings; a caller that must tell them
// apart needs has_profile.
Json get_view_settings() {
    auto profile = get_profile();
    if (!profile) return nullptr;
    return member(*profile, "view_settings");
}

Json set_view_settings(const Json& settings) {
    Me m = me();
    Query q{std::string(table::PROFILES)};
    mine(q, m, "id");
    const postgrest::Request update = q.update(Json{{"view_settings", settings}});
    Json row = first_row(m.client->execute(update, postgrest::returned_row(update, row_bytes::PROFILE)).data);
    // An update that matches no row is not an error to the server, so the empty reply is what
    // reveals the missing profile.
    if (row.is_null()) throw InvalidArgument(code::PROFILE_MISSING);
    return member(row, "view_settings");
}

// ---- sources

std::optional<Json> find_source(const std::optional<std::string>& url, std::string_view title) {
    Me m = me();
    Query q{std::string(table::SOURCES)};
    q.select(std::string(SOURCE_COLUMNS));
    live(mine(q, m));
    // A non-empty url identifies the source by itself; the title is compared only when there is
    // none, so a page whose title changed is still found.
    if (url && !url->empty()) q.eq("url", *url);
    else q.eq("title", title);
    q.limit(1);
    Json row = first_row(m.client->execute(q.get(), rows_bound(1, row_bytes::SOURCE)).data);
    if (row.is_null()) return std::nullopt;
    return row;
}

Json save_source(const Json& reference) {
    Me m = me();
    std::string title = text_of(reference, "title").value_or("");
    // The fixed title is stored, not just displayed, so later lookups by title must use it too, as
    // the recovery below does.
    if (title.empty()) title = std::string(foundation::NO_TITLE);
    Json url = member(reference, "url");
    Json row{{"source_id", member(reference, "source_id")}, {"user_id", m.user_id}, {"title", title}, {"url", url}};
    try {
        Query q{std::string(table::SOURCES)};
        const postgrest::Request insert = q.insert(row);
        Json inserted = first_row(m.client->execute(insert, postgrest::returned_row(insert, row_bytes::SOURCE)).data);
        if (inserted.is_null()) throw InvalidArgument(code::EMPTY_REPLY);
        return Json{{"source_id", member(inserted, "source_id")},
                    {"title", member(inserted, "title")},
                    {"url", member(inserted, "url")}};
    } catch (const BackendError& e) {
        // Only a uniqueness conflict is recoverable; every other backend error leaves at once.
        if (!is_unique_violation(e)) throw;
        // The same source was created meanwhile (by the other process, say): adopt it.
        auto found = find_source(url.is_string() ? std::optional(url.get<std::string>()) : std::nullopt, title);
        // The conflict came from a row that a live lookup cannot see, for instance a trashed one,
        // so the original error is thrown again.
        if (!found) throw;
        // The id returned is that of the existing row and can differ from the one in the
        // reference, so callers must go on with the returned id.
        return Json{{"source_id", member(*found, "source_id")},
                    {"title", member(*found, "title")},
                    {"url", member(*found, "url")}};
    }
}

// Best effort: whatever fails, the caller gets false and no exception. True means that the request
// went through, not that a row matched, because the reply is not read. The log carries only the
// first eight characters of the id.
bool touch_source(std::string_view source_id, platform::Clock& clock) {
    std::string prefix(source_id.substr(0, 8));
    try {
        if (source_id.empty()) return false;
        // Asked before the account is looked up, so a held-back server costs no further work.
        if (!server_gate::memory().background_allowed({"rest"})) return false;
        Me m;
        try {
            m = me();
        } catch (const AuthError&) {
            // Being signed out is an ordinary state for this background write, so it ends quietly
            // instead of reaching the log through the outer handler.
            return false;
        }
        Query q{std::string(table::SOURCES)};
        mine(q, m).eq("source_id", source_id);
        m.client->execute(q.update(Json{{"last_seen_at", foundation::iso_utc(clock.utc_now())}}, false),
                          postgrest::SMALL_REPLY);
        foundation::log::event("source_touched", Json{{"source_id", prefix}});
        return true;
    } catch (const std::exception& e) {
        foundation::log::caught("supa.touch_source", e, Json{{"source_id", prefix}});
        return false;
    }
}

Json rename_source(std::string_view source_id, std::string_view title) {
    Me m = me();
    std::string t = foundation::text::trim(title);
    if (t.empty()) t = std::string(foundation::NO_TITLE);
    // Refuses an unknown or trashed source before writing. The update filters on live rows again,
    // so one trashed in between gives an empty reply and the same error further down.
    if (one_source_check(m, source_id).is_null()) throw InvalidArgument(code::SOURCE_NOT_LIVE);
    Json row;
    try {
        Query q{std::string(table::SOURCES)};
        mine(live(q), m).eq("source_id", source_id);
        const postgrest::Request update = q.update(Json{{"title", t}});
        row = first_row(m.client->execute(update, postgrest::returned_row(update, row_bytes::SOURCE)).data);
    } catch (const BackendError& e) {
        if (is_unique_violation(e)) return Json{{"status", "name_taken"}, {"title", t}};
        throw;
    }
    if (row.is_null()) throw InvalidArgument(code::SOURCE_NOT_LIVE);
    // Reached only after the server returned the renamed row; a taken name or an error leaves the
    // revision alone.
    invalidate_sources();
    return Json{{"status", "ok"}, {"source", row}};
}

Json move_source(std::string_view source_id, const std::optional<std::string>& folder_id) {
    Me m = me();
    if (one_source_check(m, source_id).is_null()) throw InvalidArgument(code::SOURCE_NOT_LIVE);
    // Without a folder id there is nothing to look up: the source goes to the root, written as a
    // null folder_id.
    if (folder_id && one_folder_check(m, *folder_id).is_null()) throw InvalidArgument(code::FOLDER_NOT_LIVE);
    Query q{std::string(table::SOURCES)};
    mine(live(q), m).eq("source_id", source_id);
    Json row = first_row(m.client
                             ->execute(q.update(Json{{"folder_id", folder_id ? Json(*folder_id) : Json(nullptr)}}),
                                       rows_bound(1, row_bytes::SOURCE))
                             .data);
    if (row.is_null()) throw InvalidArgument(code::SOURCE_NOT_LIVE);
    return row;
}

long long source_revision() { return g_source_revision.load(); }

// Raises the revision before signalling, so code woken in this process already sees the new
// number. A signal that cannot be delivered is only logged, because the change itself has been
// made and must not be reported as failed.
void invalidate_sources() {
    ++g_source_revision;
    reload_signal::ReloadSignal* signal = g_reload.load();
    if (!(signal ? *signal : reload_signal::process_signal()).signal())
        foundation::log::event("source_invalidation_notice_unavailable");
}

// Passing null returns to the process-wide signal.
void set_reload_signal(reload_signal::ReloadSignal* signal) { g_reload.store(signal); }

// ---- library tree and words

Json load_tree() {
    Me m = me();
    Json folders = list_folders();
    Query q{std::string(table::SOURCES)};
    q.select("source_id,title,folder_id,last_seen_at,url");
    // source_id makes the order total, which the paged read needs when several sources share a
    // last_seen_at.
    live(mine(q, m)).order("last_seen_at", true).order("source_id");
    Json rows = full_read(*m.client, q, row_bytes::SOURCE);
    std::vector<Json> sources(rows.begin(), rows.end());
    auto seen = [](const Json& r) {
        auto s = text_of(r, "last_seen_at");
        return s;  // none sorts as the smallest
    };
    // Sorts again so that sources never seen come last wherever the server put its nulls: an empty
    // optional is smaller than any text. The sort is stable, so equal times keep the source_id
    // order of the read.
    std::stable_sort(sources.begin(), sources.end(), [&](const Json& a, const Json& b) { return seen(a) > seen(b); });
    Json list = Json::array();
    for (auto& s : sources)
        list.push_back(Json{{"source_id", member(s, "source_id")},
                            {"title", member(s, "title")},
                            {"folder_id", member(s, "folder_id")},
                            {"last_seen_at", member(s, "last_seen_at")},
                            {"url", member(s, "url")}});
    return Json{{"folders", folders}, {"sources", list}};
}

Json list_words(std::string_view source_id) {
    Me m = me();
    Query q{std::string(table::WORDS)};
    q.select(std::string(WORD_ROW_COLUMNS));
    live(mine(q, m)).eq("source_id", source_id);
    // One request without paging: a source with more words than the row cap shows only its newest
    // ones.
    newest_first(q).limit(PGRST_MAX);
    Json out = Json::array();
    for (const auto& r : row_check(m.client->execute(q.get(), rows_bound(PGRST_MAX, row_bytes::WORD_ROW)).data))
        out.push_back(word_row(r));
    return out;
}

// Returns an object keyed by word id, so the order of the input does not matter and an id that is
// not a live word of mine is simply absent. With 200 ids to a chunk, 450 ids take three requests.
Json get_word_details(const std::vector<std::string>& word_ids) {
    Json out = Json::object();
    if (word_ids.empty()) return out;
    Me m = me();
    for (const auto& group : chunks(word_ids, IN_CHUNK)) {
        Query q{std::string(table::WORDS)};
        q.select("word_id,korean,phonetic,word_senses(rank,korean,definition,example,pos)");
        live(mine(q, m)).in("word_id", group);
        for (const auto& r :
             row_check(m.client->execute(q.get(), rows_bound(IN_CHUNK, row_bytes::WORD_ROW + row_bytes::SENSES)).data)) {
            auto id = text_of(r, "word_id");
            if (!id) continue;
            std::vector<Json> senses;
            if (auto it = r.find("word_senses"); it != r.end() && it->is_array())
                for (const auto& s : *it)
                    if (s.is_object()) senses.push_back(s);
            // A sense without an integer rank counts as 0, so ranks 2, none, 1 come out as none,
            // 1, 2. The rank serves only this sort and is erased before the sense is returned.
            auto rank = [](const Json& s) {
                auto it = s.find("rank");
                return it != s.end() && it->is_number_integer() ? it->get<long long>() : 0LL;
            };
            std::stable_sort(senses.begin(), senses.end(), [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
            Json list = Json::array();
            for (auto s : senses) {
                s.erase("rank");
                list.push_back(std::move(s));
            }
            out[*id] = Json{{"senses", list}, {"korean", member(r, "korean")}, {"phonetic", member(r, "phonetic")}};
        }
    }
    return out;
}

namespace {

// My live words of these sources, newest first, at most `limit` per group of 200 sources; `hit`
// tells whether any group returned its limit.
std::vector<Json> words_of_sources(const Me& m, const std::vector<std::string>& source_ids, std::size_t limit, bool& hit) {
    std::vector<Json> rows;
    for (const auto& group : chunks(source_ids, IN_CHUNK)) {
        Query q{std::string(table::WORDS)};
        q.select(std::string(WORD_ROW_COLUMNS));
        live(mine(q, m)).in("source_id", group);
        newest_first(q).limit(limit);
        Json data = row_check(m.client->execute(q.get(), rows_bound(limit, row_bytes::WORD_ROW)).data);
        // A full group may have more words on the server, so the caller must treat the result as
        // cut even if the merged list happens to fit.
        if (data.size() >= limit) hit = true;
        for (const auto& r : data) rows.push_back(word_row(r));
    }
    return rows;
}

// Each group arrives sorted by itself, so the merged rows are sorted again before the cut; cutting
// first could drop newer words of a later group.
Json capped_result(std::vector<Json> rows, std::size_t cap, bool hit) {
    sort_newest_first(rows);
    bool capped = hit || rows.size() > cap;
    if (rows.size() > cap) rows.resize(cap);
    return Json{{"words", Json(rows)}, {"capped", capped}};
}

}  // namespace

// Collects the folder and everything below it, then the live sources in those folders, then their
// words. The tree comes from one full folder list, so depth costs no extra requests. The result
// holds at most cap words and a flag telling whether more may exist.
Json words_under_folder(std::string_view folder_id, std::size_t cap) {
    Me m = me();
    std::map<std::string, std::vector<std::string>> children;
    for (const auto& f : list_folders()) {
        auto id = text_of(f, "folder_id");
        auto parent = text_of(f, "parent_id");
        if (id && parent) children[*parent].push_back(*id);
    }
    std::vector<std::string> folders{std::string(folder_id)};
    std::set<std::string> seen{std::string(folder_id)};
    // Breadth-first walk in which the vector is both queue and result. It is indexed because
    // push_back may move its storage, and seen keeps a folder from entering twice, so even a loop
    // of parents ends.
    for (std::size_t i = 0; i < folders.size(); ++i)
        for (const auto& c : children[folders[i]])
            if (seen.insert(c).second) folders.push_back(c);
    std::vector<std::string> sources;
    for (const auto& group : chunks(folders, IN_CHUNK)) {
        Query q{std::string(table::SOURCES)};
        q.select("source_id");
        live(mine(q, m)).in("folder_id", group).order("source_id");
        for (const auto& r : full_read(*m.client, q, row_bytes::IDS))
            if (auto id = text_of(r, "source_id")) sources.push_back(*id);
    }
    // Asks for one word more than needed to detect a cut: with cap 50, a group returning 51 rows
    // proves there are more. The row cap is the ceiling, so a larger limit would never be filled
    // and hit would stay false.
    std::size_t limit = std::min(cap + 1, PGRST_MAX);
    bool hit = false;
    auto rows = words_of_sources(m, sources, limit, hit);
    return capped_result(std::move(rows), cap, hit);
}

// Without a folder the scope is all my live words, sources or not, which one query can answer
// already sorted and without any merging.
Json words_in_scope(const std::optional<std::string>& folder_id, std::size_t cap) {
    if (folder_id) return words_under_folder(*folder_id, cap);
    Me m = me();
    std::size_t limit = std::min(cap + 1, PGRST_MAX);
    Query q{std::string(table::WORDS)};
    q.select(std::string(WORD_ROW_COLUMNS));
    live(mine(q, m));
    newest_first(q).limit(limit);
    Json data = row_check(m.client->execute(q.get(), rows_bound(limit, row_bytes::WORD_ROW)).data);
    std::vector<Json> rows;
    for (const auto& r : data) rows.push_back(word_row(r));
    // The second test matters when cap is at or above the row cap: with cap 1000 the limit is
    // 1000, so a full reply cannot exceed cap yet may still hide more words.
    bool capped = rows.size() > cap || rows.size() >= PGRST_MAX;
    if (rows.size() > cap) rows.resize(cap);
    return Json{{"words", Json(rows)}, {"capped", capped}};
}

Json get_review_states(const std::optional<std::vector<std::string>>& word_ids,
                       const std::optional<std::vector<std::string>>& sentence_ids) {
    Me m = me();
    // Exactly one of the two lists must be given; both or neither is refused. An empty list counts
    // as given and yields {}.
    if (word_ids.has_value() == sentence_ids.has_value()) throw InvalidArgument(code::REVIEW_IDS_INVALID);
    const auto& ids = word_ids ? *word_ids : *sentence_ids;
    std::string_view procedure = word_ids ? RPC_WORD_REVIEW_STATES : RPC_SENTENCE_REVIEW_STATES;
    Json out = Json::object();
    // Every requested id starts as new with no wrong answers, so ids the procedure does not return
    // still have an entry.
    for (const auto& id : ids) out[id] = Json{{"status", NEW}, {"wrong_count", 0}};
    for (const auto& group : chunks(ids, REVIEW_CHUNK)) {
        Json rows = row_check(m.client->rpc(procedure, Json{{"p_ids", group}}, rows_bound(group.size(), row_bytes::REVIEW_STATE)));
        for (const auto& r : rows) {
            auto id = text_of(r, "id");
            // Only ids that were asked for may be overwritten, so a reply cannot add keys of its
            // own.
            if (!id || !out.contains(*id)) continue;
            out[*id] = Json{{"status", member(r, "status")}, {"wrong_count", member(r, "wrong_count")}};
        }
    }
    return out;
}

// ---- search

std::optional<std::string> search_pattern(std::string_view query) {
    // Characters that are wildcards or filter syntax become spaces, so they cannot change the
    // meaning of the filter: "(cat)" turns into " cat ", is trimmed and gives "*cat*", while "a,b"
    // gives "*a b*". The stars ask for a match anywhere in the text.
    std::string text = foundation::text::trim(query);
    std::string cleaned;
    for (char c : text) {
        if (c == ',' || c == '(' || c == ')' || c == '*' || c == '%' || c == '_') cleaned += ' ';
        // The server matches with "\" as the LIKE escape character: a lone one (at the end above
        // all) would be a server error, so it is escaped to stand for itself.
        else if (c == '\\') cleaned += "\\\\";
        else cleaned += c;
    }
    cleaned = foundation::text::trim(cleaned);
    // Input such as "%_" holds nothing but replaced characters; a pattern of bare stars would
    // match every row, so none is returned.
    if (cleaned.empty()) return std::nullopt;
    return "*" + cleaned + "*";
}

Json search(std::string_view query) {
    Me m = me();
    Json hits = Json::array();
    auto pattern = search_pattern(query);
    // A blank query gives an empty list without a request, though me() above still demands a
    // signed-in user.
    if (!pattern) return hits;

    // Folders by name, then sources by title: at most 25 each, a blank name shown as a fixed text.
    struct Named {
        // What differs between the two name searches, so that one loop body serves both; the id
        // and name columns also become the member names of the hit.
        std::string_view table, kind, id, name, blank;
        std::size_t row_bytes;
    };
    for (const Named& n : {Named{table::FOLDERS, "folder", "folder_id", "name", NO_NAME, row_bytes::FOLDER},
                           Named{table::SOURCES, "source", "source_id", "title", foundation::NO_TITLE,
                                 row_bytes::SOURCE_TITLED}}) {
        Query q{std::string(n.table)};
        q.select(std::string(n.id) + "," + std::string(n.name));
        live(mine(q, m)).ilike(n.name, *pattern).order(n.name).order(n.id).limit(NAME_SEARCH_LIMIT);
        for (const auto& r : row_check(m.client->execute(q.get(), rows_bound(NAME_SEARCH_LIMIT, n.row_bytes)).data)) {
            std::string name = text_of(r, n.name).value_or("");
            hits.push_back(Json{{"kind", n.kind},
                                {std::string(n.id), member(r, n.id)},
                                {std::string(n.name), name.empty() ? std::string(n.blank) : name}});
        }
    }

    Query words{std::string(table::WORDS)};
    words.select("word_id,lemma,korean,source_id,created_at,sources(title)");
    live(mine(words, m)).or_({{"lemma", "ilike", *pattern}, {"korean", "ilike", *pattern}});
    newest_first(words).limit(WORD_SEARCH_LIMIT);
    for (const auto& r :
         row_check(m.client->execute(words.get(), rows_bound(WORD_SEARCH_LIMIT, row_bytes::WORD_ROW + row_bytes::SOURCE_TITLED)).data)) {
        Json embedded = member(r, "sources");
        // The joined source may arrive as an object or as an array; both are reduced to one object
        // or null, and null leaves the fixed title to stand in.
        if (embedded.is_array()) embedded = embedded.empty() ? Json(nullptr) : embedded[0];
        std::optional<std::string> source_title;
        if (embedded.is_object()) source_title = text_of(embedded, "title");
        hits.push_back(Json{{"kind", "word"},
                            {"word_id", member(r, "word_id")},
                            {"lemma", member(r, "lemma")},
                            {"korean", member(r, "korean")},
                            {"source_id", member(r, "source_id")},
                            {"source_title", source_title.value_or(std::string(NO_LIST_TITLE))}});
    }
    return hits;
}

// ---- title vectors

bool upsert_title_vector(std::string_view title_key, std::string_view source_id, const std::vector<double>& vector,
                         std::string_view model) {
    // An empty key, source or vector is refused before the account is looked up, so false means
    // that nothing was sent.
    if (title_key.empty() || source_id.empty() || vector.empty()) return false;
    Me m = me();
    Query q{std::string(table::TITLE_VECTORS)};
    Json row{{"user_id", m.user_id},
             {"title_key", std::string(title_key)},
             {"source_id", std::string(source_id)},
             {"embedding", vector},
             {"model", std::string(model)}};
    // The columns named here leave out the model: a title key stands for one vector per user,
    // whichever model made it.
    m.client->execute(q.insert(row, false, std::string("user_id,title_key")), postgrest::SMALL_REPLY);
    return true;
}

bool has_title_vector(std::string_view title_key, std::string_view model) {
    if (title_key.empty()) return false;
    Me m = me();
    Query q{std::string(table::TITLE_VECTORS)};
    q.select("title_key");
    // The model is part of the question, so a vector stored under another model counts as missing
    // and the caller can compute a new one.
    mine(q, m).eq("title_key", title_key).eq("model", model).limit(1);
    return !row_check(m.client->execute(q.get(), rows_bound(1, row_bytes::TITLE_KEY)).data).empty();
}

}  // namespace tarnwick::backend::supa
