/*
 * Reads and changes the signed-in user's folder tree, in which each row points at its parent and a
 * null parent means the root. Queries start from mine() and live(), so trashed folders and other
 * accounts' rows stay out of lists and sibling checks. Creating, renaming and reordering write to
 * the table directly after checking their input, while moving goes through a backend procedure
 * whose reply must prove the result. Only a move invalidates the sources here.
 */
#include "backend/supa_folders.h"

#include <set>

#include "backend/save_lifecycle.h"
#include "backend/supa_trash.h"

namespace tarnwick::backend::supa {

using postgrest::Query;
using postgrest::rows_bound;

namespace {

Query folders_query() { return Query(std::string(table::FOLDERS)); }

// The root needs its own filter because SQL equality never matches null: a parent "p1" gives
// parent_id = "p1", no parent gives parent_id is null.
Query& under(Query& q, const std::optional<std::string>& parent_id) {
    return parent_id ? q.eq("parent_id", *parent_id) : q.is("parent_id", "null");
}

bool live_folder_exists(const Me& m, std::string_view folder_id) {
    Query q = folders_query();
    q.select("folder_id");
    live(mine(q, m)).eq("folder_id", folder_id).limit(1);
    return !row_check(m.client->execute(q.get(), rows_bound(1, row_bytes::IDS)).data).empty();
}

// For writes that must hand back their row: an accepted request with an empty reply is reported as
// an error instead of passing null on.
Json first_or_empty_error(const Json& data) {
    Json rows = row_check(data);
    if (rows.empty()) throw InvalidArgument(code::EMPTY_REPLY);
    return rows[0];
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json create_folder(std::string_view name, const std::optional<std::string>& parent_id) {
    Me m = me();
    if (parent_id && !live_folder_exists(m, *parent_id)) throw InvalidArgument(code::FOLDER_NOT_LIVE);
    Query siblings = folders_query();
    under(live(mine(siblings, m)), parent_id);
    // next_position works on its own copy of the sibling query. With siblings at 0, 1 and 4 the
    // new folder gets 5; gaps are not filled.
    long long position = next_position(m, siblings);
    const postgrest::Request insert = folders_query().insert(Json{{"user_id", m.user_id},
                                                                   {"name", std::string(name)},
                                                                   {"parent_id", optional_text(parent_id)},
                                                                   {"position", position}});
    return first_or_empty_error(m.client->execute(insert, postgrest::returned_row(insert, row_bytes::FOLDER)).data);
}

Json rename_folder(std::string_view folder_id, std::string_view name) {
    Me m = me();
    if (!live_folder_exists(m, folder_id)) throw InvalidArgument(code::FOLDER_NOT_LIVE);
    Query q = folders_query();
    live(mine(q, m)).eq("folder_id", folder_id);
    const postgrest::Request update = q.update(Json{{"name", std::string(name)}});
    Json rows = row_check(m.client->execute(update, postgrest::returned_row(update, row_bytes::FOLDER)).data);
    // The update repeats the mine and live filters, so a folder trashed after the lookup matches
    // nothing and is reported here as not live.
    if (rows.empty()) throw InvalidArgument(code::FOLDER_NOT_LIVE);
    return rows[0];
}

Json list_folders() {
    Me m = me();
    Query q = folders_query();
    q.select("folder_id,name,parent_id,position");
    // full_read fetches page by page, so the order must be total: folder_id settles ties that
    // position and created_at leave, and no row slips between pages.
    live(mine(q, m)).order("position").order("created_at").order("folder_id");
    Json out = Json::array();
    for (const auto& r : full_read(*m.client, q, row_bytes::FOLDER))
        out.push_back(Json{{"folder_id", r.value("folder_id", Json(nullptr))},
                           {"name", r.value("name", Json(nullptr))},
                           {"parent_id", r.value("parent_id", Json(nullptr))},
                           {"position", r.value("position", Json(nullptr))}});
    return out;
}

std::map<std::string, std::optional<std::string>> folder_parent_map(const Me& m) {
    Query q = folders_query();
    q.select("folder_id,parent_id");
    live(mine(q, m)).order("folder_id");
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& r : full_read(*m.client, q, row_bytes::IDS)) {
        auto id = r.find("folder_id");
        // A row without a text id has no usable key and is skipped; a parent that is not text is
        // stored as none, the root.
        if (id == r.end() || !id->is_string()) continue;
        auto parent = r.find("parent_id");
        out[id->get<std::string>()] =
            parent != r.end() && parent->is_string() ? std::optional(parent->get<std::string>()) : std::nullopt;
    }
    return out;
}

Json move_folder(std::string_view folder_id, const std::optional<std::string>& new_parent_id) {
    Me m = me();
    Json row = mutation_rpc(RPC_MOVE_FOLDER,
                            Json{{"p_folder_id", std::string(folder_id)}, {"p_new_parent_id", optional_text(new_parent_id)}},
                            rows_bound(1, row_bytes::FOLDER));
    // Only a reply that shows the folder, mine, live, under the new parent proves the move.
    bool proven = true;
    // Presence is checked before any value is read. On this non-const row, operator[] would insert
    // a null for a missing key, so an absent deleted_at would look like a live folder. Once proven
    // is false, the && below skips those reads.
    for (const char* k : {"parent_id", "name", "position", "created_at", "deleted_at"}) proven = proven && row.contains(k);
    proven = proven && row.value("folder_id", Json(nullptr)) == Json(std::string(folder_id)) &&
             row.value("user_id", Json(nullptr)) == Json(m.user_id) && row["parent_id"] == optional_text(new_parent_id) &&
             row["deleted_at"].is_null();
    // The procedure may have moved the folder even when the reply fails the test, so the error
    // says the outcome is unknown, not that the move failed.
    if (!proven) throw SaveError(code::MOVE_OUTCOME_UNKNOWN);
    invalidate_sources();
    return row;
}

Json reorder_folders(const std::optional<std::string>& parent_id, const std::vector<std::string>& ordered_ids) {
    Me m = me();
    Query q = folders_query();
    q.select("folder_id");
    under(live(mine(q, m)), parent_id);
    std::multiset<std::string> current;
    for (const auto& r : row_check(m.client->execute(q.get(), rows_bound(PGRST_MAX, row_bytes::IDS)).data))
        if (r.contains("folder_id") && r["folder_id"].is_string()) current.insert(r["folder_id"].get<std::string>());
    std::multiset<std::string> asked(ordered_ids.begin(), ordered_ids.end());
    std::set<std::string> distinct(ordered_ids.begin(), ordered_ids.end());
    // The whole check comes before the first write. With live siblings a, b and c, the list c, a,
    // b passes, while a, b (one missing) and a, a, b (one repeated) are refused.
    if (asked != current || distinct.size() != ordered_ids.size()) throw InvalidArgument(code::REORDER_MISMATCH);
    // The index in the list becomes the position: c, a, b gives c 0, a 1 and b 2. Each folder is a
    // separate request, sent in list order.
    for (std::size_t i = 0; i < ordered_ids.size(); ++i) {
        Query u = folders_query();
        mine(u, m).eq("folder_id", ordered_ids[i]);
        m.client->execute(u.update(Json{{"position", static_cast<long long>(i)}}, false), postgrest::SMALL_REPLY);
    }
    return Json{{"reordered", ordered_ids.size()}};
}

}  // namespace tarnwick::backend::supa
