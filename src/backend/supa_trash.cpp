#include "backend/supa_trash.h"

#include <set>

#include "backend/save_lifecycle.h"
#include "backend/supa_folders.h"
#include "foundation/time_text.h"

namespace tarnwick::backend::supa {

using postgrest::Query;
using postgrest::rows_bound;

namespace {

bool count_ok(const Json& v) { return v.is_number_integer() && v.get<long long>() >= 0; }

bool counts_ok(const Json& record, bool with_folders) {
    if (!record.is_object()) return false;
    for (const char* family : {"folders", "sources", "words", "sentences"}) {
        if (!with_folders && std::string_view(family) == "folders") continue;
        auto it = record.find(family);
        if (it == record.end() || !count_ok(*it)) return false;
    }
    return true;
}

// What a trash procedure answers: its counts and stamp, and for a folder's restore the ids of the
// sources it skipped, as many as the folder held.
postgrest::ReplyBound trash_reply(std::string_view name) {
    return name == RPC_RESTORE_FOLDER ? postgrest::ReplyBound(postgrest::REPLY_MAX) : postgrest::SMALL_REPLY;
}

Json trash_procedure(std::string_view name, std::string_view param, std::string_view id) {
    me();  // a signed-in user first
    Json reply = mutation_rpc(name, Json{{std::string(param), std::string(id)}}, trash_reply(name));
    invalidate_sources();
    return reply;
}

Json restore_item(std::string_view table_name, std::string_view id_column, std::string_view id,
                  std::string_view not_found_text, std::size_t row_bytes) {
    Me m = me();
    Query q{std::string(table_name)};
    mine(q, m).eq(id_column, id).not_is("deleted_at", "null");
    Json rows = row_check(m.client->execute(q.update(Json{{"deleted_at", nullptr}}), rows_bound(1, row_bytes)).data);
    if (rows.empty()) throw NotFound(not_found_text);
    Json row = rows[0];
    Json requires_restore = nullptr;
    if (auto source_id = text_of(row, "source_id")) {
        try {
            Query s{std::string(table::SOURCES)};
            s.select("source_id,deleted_at");
            mine(s, m).eq("source_id", *source_id).limit(1);
            Json found = row_check(m.client->execute(s.get(), rows_bound(1, row_bytes::IDS)).data);
            requires_restore = found.empty() || !found[0].value("deleted_at", Json(nullptr)).is_null();
        } catch (...) {
            requires_restore = nullptr;
        }
    }
    invalidate_sources();
    row["source_requires_restore"] = requires_restore;
    return row;
}

}  // namespace

Json mutation_rpc(std::string_view name, const Json& params, postgrest::ReplyBound bound) {
    Me m = me();
    Json reply;
    try {
        reply = m.client->rpc(name, params, bound);
    } catch (const std::exception& e) {
        Outcome outcome = classify_error(e);
        throw SaveError(outcome.code == code::SERVER_CONTRACT_UNAVAILABLE ? code::SERVER_CONTRACT_UNAVAILABLE
                                                                          : code::MUTATION_UNCONFIRMED,
                        Json{{"error_code", outcome.code}});
    }
    if (!reply.is_object()) throw SaveError(code::MUTATION_OUTCOME_UNKNOWN);
    bool with_folders = name.find("folder") != std::string_view::npos;
    bool ok = true;
    if (name == RPC_DELETE_FOLDER || name == RPC_DELETE_SOURCE) {
        ok = reply.contains("deleted_at") && reply["deleted_at"].is_string() && counts_ok(reply, with_folders);
    } else if (name == RPC_RESTORE_FOLDER || name == RPC_RESTORE_SOURCE) {
        ok = reply.contains("restored") && counts_ok(reply["restored"], with_folders);
        if (name == RPC_RESTORE_FOLDER) ok = ok && reply.contains("skipped_sources") && reply["skipped_sources"].is_array();
        else ok = ok && reply.contains("moved_to_root") && reply["moved_to_root"].is_boolean();
    }
    if (!ok) throw SaveError(code::MUTATION_OUTCOME_UNKNOWN);
    return reply;
}

Json delete_folder(std::string_view folder_id) { return trash_procedure(RPC_DELETE_FOLDER, "p_folder_id", folder_id); }
Json delete_source(std::string_view source_id) { return trash_procedure(RPC_DELETE_SOURCE, "p_source_id", source_id); }
Json restore_folder(std::string_view folder_id) { return trash_procedure(RPC_RESTORE_FOLDER, "p_folder_id", folder_id); }
Json restore_source(std::string_view source_id) { return trash_procedure(RPC_RESTORE_SOURCE, "p_source_id", source_id); }

std::string delete_word(std::string_view word_id, platform::Clock& clock) {
    Me m = me();
    std::string stamp = foundation::iso_utc(clock.utc_now());
    Query q{std::string(table::WORDS)};
    live(mine(q, m).eq("word_id", word_id));
    Json rows = row_check(m.client->execute(q.update(Json{{"deleted_at", stamp}}), rows_bound(1, row_bytes::WORD_ROW)).data);
    if (rows.empty()) throw NotFound(WORD_NOT_TRASHABLE);
    return stamp;
}

Json restore_word(std::string_view word_id) {
    return restore_item(table::WORDS, "word_id", word_id, WORD_NOT_IN_TRASH, row_bytes::WORD_ROW);
}

Json restore_sentence(std::string_view sentence_id) {
    return restore_item(table::SENTENCES, "sentence_id", sentence_id, SENTENCE_NOT_IN_TRASH, row_bytes::SENTENCE);
}

Json list_trash() {
    Me m = me();
    auto parents = folder_parent_map(m);
    auto live_or_root = [&](const Json& row, const char* key) {
        auto it = row.find(key);
        if (it == row.end() || it->is_null()) return true;
        return it->is_string() && parents.count(it->get<std::string>()) > 0;
    };
    auto trashed = [&](std::string_view table_name, const char* columns, const char* id, std::size_t row_bytes) {
        Query q{std::string(table_name)};
        q.select(columns);
        mine(q, m).not_is("deleted_at", "null").order(id);
        return full_read(*m.client, q, row_bytes);
    };

    Json folders = Json::array();
    for (auto& f : trashed(table::FOLDERS, "folder_id,name,parent_id,deleted_at,position", "folder_id", row_bytes::FOLDER))
        if (live_or_root(f, "parent_id")) folders.push_back(std::move(f));
    Json sources = Json::array();
    for (auto& s : trashed(table::SOURCES, "source_id,title,url,folder_id,deleted_at", "source_id", row_bytes::SOURCE))
        if (live_or_root(s, "folder_id")) sources.push_back(std::move(s));
    Json words = trashed(table::WORDS, "word_id,lemma,korean,source_id,deleted_at", "word_id", row_bytes::WORD_ROW);
    Json sentences =
        trashed(table::SENTENCES, "sentence_id,original,korean,source_id,deleted_at", "sentence_id", row_bytes::SENTENCE);

    // Items trashed with their source or folder come back with it: only those of a live source stay.
    std::vector<std::string> asked;
    std::set<std::string> seen;
    for (const Json* list : {&words, &sentences})
        for (const auto& r : *list)
            if (auto s = text_of(r, "source_id"); s && seen.insert(*s).second) asked.push_back(*s);
    std::set<std::string> live_sources;
    for (const auto& group : chunks(asked, IN_CHUNK)) {
        Query q{std::string(table::SOURCES)};
        q.select("source_id");
        live(mine(q, m)).in("source_id", group);
        for (const auto& r : row_check(m.client->execute(q.get(), rows_bound(IN_CHUNK, row_bytes::IDS)).data))
            if (auto s = text_of(r, "source_id")) live_sources.insert(*s);
    }
    auto keep_live = [&](const Json& list) {
        Json out = Json::array();
        for (const auto& r : list)
            if (auto s = text_of(r, "source_id"); s && live_sources.count(*s)) out.push_back(r);
        return out;
    };
    return Json{{"folders", folders}, {"sources", sources}, {"words", keep_live(words)}, {"sentences", keep_live(sentences)}};
}

}  // namespace tarnwick::backend::supa
