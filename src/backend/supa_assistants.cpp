/*
 * Stores each account's custom popups as table rows whose "spec" member is a JSON object holding
 * contents and options. A public call first takes the signed-in user from me(), then either
 * narrows its query with mine() or writes the user id into the inserted row, so it works on that
 * account's rows alone. Rows that come back pass row_check before the small readers below turn
 * them into the flat shape callers get. Readers replace missing or mistyped members with defaults,
 * while writers report a taken name as a status and a missing row as InvalidArgument.
 */
#include "backend/supa_assistants.h"

namespace tarnwick::backend::supa {

using postgrest::Query;
using postgrest::rows_bound;

namespace {

Query assistants_query() { return Query(std::string(table::ASSISTANTS)); }

// A whole read of custom popups, under its own reply bound.
Json read_rows(const Me& m, const Query& q) {
    return row_check(m.client->execute(q.get(), rows_bound(PGRST_MAX, ASSISTANT_ROW_BYTES)).data);
}

// A missing or non-object spec reads as {}, so contents_of and options_of can search the result
// without a type check and yield [] and {}.
Json spec_of(const Json& row) {
    auto it = row.find("spec");
    return it != row.end() && it->is_object() ? *it : Json::object();
}

Json contents_of(const Json& spec) {
    auto it = spec.find("contents");
    return it != spec.end() && it->is_array() ? *it : Json::array();
}

Json options_of(const Json& spec) {
    auto it = spec.find("options");
    return it != spec.end() && it->is_object() ? *it : Json::object();
}

// Only an explicit boolean false gives false; a null, a number or a string counts as true, just
// like a missing key.
bool flag(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() || !it->is_boolean() || it->get<bool>();  // true when missing
}

Json assistant_record(const Json& row) {
    Json spec = spec_of(row);
    auto pos = row.find("position");
    return Json{{"id", row.value("id", Json(nullptr))},
                {"name", row.value("name", Json(nullptr))},
                {"enabled", flag(row, "enabled")},
                {"save", flag(row, "save")},
                {"contents", contents_of(spec)},
                {"options", options_of(spec)},
                {"position", pos != row.end() && pos->is_number_integer() ? *pos : Json(0)}};
}

// Options that are null, not an object or empty are left out of the spec; options_of reads such a
// row back as {}, so callers see no difference.
Json make_spec(const std::vector<std::string>& contents, const Json& options) {
    Json spec{{"contents", contents}};
    if (options.is_object() && !options.empty()) spec["options"] = options;
    return spec;
}

bool mine_exists(const Me& m, std::string_view id) {
    Query q = assistants_query();
    q.select("id");
    mine(q, m).eq("id", id).limit(1);
    return !row_check(m.client->execute(q.get(), rows_bound(1, row_bytes::IDS)).data).empty();
}

}  // namespace

long long count_assistants() {
    Me m = me();
    Query q = assistants_query();
    q.select("id");
    mine(q, m).count_exact();
    TableResult r = m.client->execute(q.get(), rows_bound(PGRST_MAX, row_bytes::IDS));
    // The server's count is preferred because the fallback can only count the rows in this one
    // reply, which stops at the table service's row cap.
    if (r.count) return *r.count;
    return static_cast<long long>(row_check(r.data).size());
}

void seed_default_assistants() {
    Me m = me();
    Json rows = Json::array();
    for (const auto& d : DEFAULT_ASSISTANTS)
        rows.push_back(Json{{"user_id", m.user_id},
                            {"name", std::string(d.name)},
                            {"enabled", d.enabled},
                            {"save", d.save},
                            {"spec", Json{{"contents", Json::array({std::string(d.content)})}}},
                            {"position", d.position}});
    Query q = assistants_query();
    m.client->execute(q.insert(rows, false), postgrest::SMALL_REPLY);
}

Json get_assistants() {
    Me m = me();
    Query q = assistants_query();
    q.select("name,save,spec,position");
    // Positions may be equal, so id settles ties and keeps the order the same from one read to the
    // next.
    mine(q, m).is("enabled", "true").order("position").order("id");
    Json out = Json::array();
    for (const auto& r : read_rows(m, q)) {
        Json spec = spec_of(r);
        out.push_back(Json{{"name", r.value("name", Json(nullptr))},
                           {"contents", contents_of(spec)},
                           {"save", flag(r, "save")},
                           {"options", options_of(spec)}});
    }
    return out;
}

Json list_assistants() {
    Me m = me();
    Query q = assistants_query();
    q.select("id,name,enabled,save,spec,position");
    mine(q, m).order("position").order("id");
    Json out = Json::array();
    for (const auto& r : read_rows(m, q)) out.push_back(assistant_record(r));
    return out;
}

Json save_assistant(std::string_view name, const std::vector<std::string>& contents, const Json& options, bool save) {
    Me m = me();
    Query all = assistants_query();
    // The query covers disabled rows too, so a new popup lands after all of mine: with the two
    // seeded rows at 0 and 1 it gets 2.
    long long position = next_position(m, mine(all, m));
    Json row{{"user_id", m.user_id},  {"name", std::string(name)},  {"enabled", true},
             {"save", save},          {"spec", make_spec(contents, options)}, {"position", position}};
    try {
        Query q = assistants_query();
        const postgrest::Request insert = q.insert(row);
        Json inserted = row_check(m.client->execute(insert, postgrest::returned_row(insert, ASSISTANT_ROW_BYTES)).data);
        if (inserted.empty()) throw InvalidArgument(code::EMPTY_REPLY);
        return Json{{"status", "ok"}, {"assistant", assistant_record(inserted[0])}};
    } catch (const BackendError& e) {
        // A duplicate name is an expected answer for the caller, so it becomes a status; any other
        // backend error goes on unchanged.
        if (is_unique_violation(e)) return Json{{"status", "name_taken"}, {"name", std::string(name)}};
        throw;
    }
}

// Needs no lookup first: the update returns the rows it changed, and an empty list means no row of
// mine has this id. The row is returned as the server sent it, with its raw spec, not reshaped by
// assistant_record.
Json toggle_assistant(std::string_view id, bool enabled) {
    Me m = me();
    Query q = assistants_query();
    mine(q, m).eq("id", id);
    Json rows = row_check(m.client->execute(q.update(Json{{"enabled", enabled}}), rows_bound(1, ASSISTANT_ROW_BYTES)).data);
    if (rows.empty()) throw InvalidArgument(code::ASSISTANT_NOT_FOUND);
    return rows[0];
}

Json update_assistant(std::string_view id, const std::optional<std::string>& name, std::optional<bool> save,
                      const std::optional<std::vector<std::string>>& contents, const Json& options) {
    Me m = me();
    Json patch = Json::object();
    if (name) patch["name"] = *name;
    if (save) patch["save"] = *save;
    // The new spec replaces the stored one, so contents given without options drop the options
    // saved before. Options alone leave the patch empty and end in ASSISTANT_PATCH_EMPTY before
    // any request is sent.
    if (contents) patch["spec"] = make_spec(*contents, options);
    if (patch.empty()) throw InvalidArgument(code::ASSISTANT_PATCH_EMPTY);
    if (!mine_exists(m, id)) throw InvalidArgument(code::ASSISTANT_NOT_FOUND);
    try {
        Query q = assistants_query();
        mine(q, m).eq("id", id);
        const postgrest::Request update = q.update(patch);
        Json rows = row_check(m.client->execute(update, postgrest::returned_row(update, ASSISTANT_ROW_BYTES)).data);
        // The row can vanish between the lookup and the update; the empty reply then gives the
        // same error as a failed lookup.
        if (rows.empty()) throw InvalidArgument(code::ASSISTANT_NOT_FOUND);
        return Json{{"status", "ok"}, {"assistant", assistant_record(rows[0])}};
    } catch (const BackendError& e) {
        if (is_unique_violation(e)) return Json{{"status", "name_taken"}, {"name", name.value_or("")}};
        throw;
    }
}

Json delete_assistant(std::string_view id) {
    Me m = me();
    // The reply to the delete below is not read, so this lookup is what tells the caller that the
    // id is unknown.
    if (!mine_exists(m, id)) throw InvalidArgument(code::ASSISTANT_NOT_FOUND);
    Query q = assistants_query();
    mine(q, m).eq("id", id);
    m.client->execute(q.remove(), postgrest::SMALL_REPLY);
    return Json{{"deleted", std::string(id)}};
}

}  // namespace tarnwick::backend::supa
