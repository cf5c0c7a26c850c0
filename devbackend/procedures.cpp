// Remote procedures (/rest/v1/rpc/<name>): the library's server-side transactions, the dictionary
// and the app gate. Each runs under the database lock, in one transaction where it writes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "devbackend/drive.h"
#include "devbackend/rest.h"
#include "foundation/digest.h"

namespace tarnwick::devbackend {

namespace fd = tarnwick::foundation;

namespace {

struct Call {
    Core& core;
    Db& db;
    const Caller& caller;
    const OJson& args;
    double now;

    std::string text(const char* name) const {
        auto it = args.find(name);
        if (it == args.end() || it->is_null()) return {};
        if (!it->is_string()) throw PgFailure{400, "22P02", std::string("invalid input syntax for parameter ") + name};
        return it->get<std::string>();
    }
    SqlValue nullable_text(const char* name) const {
        auto it = args.find(name);
        if (it == args.end() || it->is_null()) return nullptr;
        return text(name);
    }
};

using Proc = std::function<HttpReply(Call&)>;

struct ProcDef {
    std::vector<std::string> required;
    std::vector<std::string> optional;
    bool user_only;
    Proc run;
};

// ---- words ----

HttpReply save_word_snapshot(Call& c) {
    std::string source_id = c.text("p_source_id");
    std::string lemma = lower_ascii(trim(c.text("p_lemma")));
    if (lemma.empty()) throw raise("lemma_required");
    if (!c.db.one("SELECT 1 FROM sources WHERE source_id = ? AND user_id = ? AND deleted_at IS NULL",
                  {source_id, c.caller.sub}))
        throw raise("source_not_found");
    const OJson& senses_in = c.args.contains("p_senses") ? c.args["p_senses"] : OJson::array();
    if (!senses_in.is_array() && !senses_in.is_null()) throw PgFailure{400, "22023", "p_senses must be a list"};
    Db::Tx tx(c.db);
    std::string now = iso_utc(c.now);
    bool created = false, resurrected = false;
    std::string word_id;
    auto live = c.db.one("SELECT word_id FROM words WHERE user_id = ? AND source_id = ? AND lemma = ? AND "
                         "deleted_at IS NULL ORDER BY created_at LIMIT 1",
                         {c.caller.sub, source_id, lemma});
    if (live) {
        word_id = as_text((*live)[0]);
    } else if (auto trashed = c.db.one("SELECT word_id FROM words WHERE user_id = ? AND source_id = ? AND lemma = ? "
                                       "ORDER BY deleted_at DESC LIMIT 1",
                                       {c.caller.sub, source_id, lemma})) {
        word_id = as_text((*trashed)[0]);
        c.db.run("UPDATE words SET deleted_at = NULL WHERE word_id = ?", {word_id});
        resurrected = true;
    } else {
        word_id = fd::uuid4();
        c.db.run("INSERT INTO words(word_id, user_id, source_id, lemma, korean, phonetic, created_at) "
                 "VALUES (?,?,?,?,?,?,?)",
                 {word_id, c.caller.sub, source_id, lemma, c.nullable_text("p_korean"), c.nullable_text("p_phonetic"),
                  now});
        created = true;
    }
    std::int64_t existing = as_int(c.db.one("SELECT COUNT(*) FROM word_senses WHERE word_id = ?", {word_id})->at(0));
    std::string state;
    std::int64_t count = 0;
    if (existing > 0) {
        state = "preserved";
        count = existing;
    } else {
        // At most two senses; only those with a definition are kept.
        std::int64_t rank = 0;
        if (senses_in.is_array()) {
            for (std::size_t i = 0; i < senses_in.size() && i < 2; ++i) {
                const OJson& s = senses_in[i];
                if (!s.is_object()) continue;
                auto field = [&](const char* n) -> SqlValue {
                    auto it = s.find(n);
                    return it != s.end() && it->is_string() ? SqlValue(it->get<std::string>()) : SqlValue(nullptr);
                };
                SqlValue def = field("definition");
                if (is_null(def) || trim(as_text(def)).empty()) continue;
                c.db.run("INSERT INTO word_senses(sense_id, user_id, word_id, rank, korean, definition, example, pos) "
                         "VALUES (?,?,?,?,?,?,?,?)",
                         {fd::uuid4(), c.caller.sub, word_id, rank++, field("korean"), def, field("example"),
                          field("pos")});
            }
        }
        count = rank;
        state = count > 0 ? "inserted" : "empty";
        if (!created && count > 0)
            c.db.run("UPDATE words SET korean = COALESCE(?, korean), phonetic = COALESCE(?, phonetic) WHERE word_id = ?",
                     {c.nullable_text("p_korean"), c.nullable_text("p_phonetic"), word_id});
    }
    tx.commit();
    return json_reply(200, OJson{{"status", "ok"},
                                 {"word_id", word_id},
                                 {"created", created},
                                 {"resurrected", resurrected},
                                 {"snapshot_state", state},
                                 {"sense_count", count}});
}

HttpReply review_states(Call& c, const char* column) {
    const OJson& ids = c.args["p_ids"];
    if (!ids.is_array()) throw PgFailure{400, "22023", "p_ids must be a list"};
    OJson out = OJson::array();
    std::set<std::string> seen;
    for (const auto& id : ids) {
        if (!id.is_string() || !seen.insert(id.get<std::string>()).second) continue;
        std::string col = column;
        SqlResult r = c.db.query("SELECT is_known FROM reviews WHERE user_id = ? AND " + col +
                                     " = ? ORDER BY created_at, rowid",
                                 {c.caller.sub, id.get<std::string>()});
        if (r.rows.empty()) continue;
        std::int64_t wrong = 0;
        for (const auto& row : r.rows)
            if (as_int(row[0]) == 0) ++wrong;
        bool known = as_int(r.rows.back()[0]) != 0;
        out.push_back(OJson{{"id", id}, {"status", known ? "known" : "unknown"}, {"wrong_count", wrong}});
    }
    return json_reply(200, out);
}

// ---- folders and trash ----

bool live_folder(Call& c, const std::string& id) {
    return c.db.one("SELECT 1 FROM folders WHERE folder_id = ? AND user_id = ? AND deleted_at IS NULL",
                    {id, c.caller.sub})
        .has_value();
}

// The folder and its descendants whose `deleted_at` matches (null: live ones).
std::vector<std::string> subtree(Call& c, const std::string& root, const SqlValue& stamp) {
    std::vector<std::string> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        SqlResult r = is_null(stamp)
                          ? c.db.query("SELECT folder_id FROM folders WHERE parent_id = ? AND user_id = ? AND "
                                       "deleted_at IS NULL ORDER BY folder_id",
                                       {out[i], c.caller.sub})
                          : c.db.query("SELECT folder_id FROM folders WHERE parent_id = ? AND user_id = ? AND "
                                       "deleted_at = ? ORDER BY folder_id",
                                       {out[i], c.caller.sub, stamp});
        for (const auto& row : r.rows) {
            std::string id = as_text(row[0]);
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
    }
    return out;
}

HttpReply folder_row(Call& c, const std::string& id) {
    const Table& t = *find_table("folders");
    auto row = c.db.one("SELECT " + column_list(t) + " FROM folders WHERE folder_id = ?", {id});
    return json_reply(200, row_json(t, *row));
}

HttpReply move_folder(Call& c) {
    std::string id = c.text("p_folder_id");
    SqlValue parent = c.nullable_text("p_new_parent_id");
    if (!live_folder(c, id)) throw raise("folder_not_found");
    if (!is_null(parent)) {
        if (!live_folder(c, as_text(parent))) throw raise("target_folder_not_found");
        auto descendants = subtree(c, id, nullptr);
        if (std::find(descendants.begin(), descendants.end(), as_text(parent)) != descendants.end())
            throw raise("folder_cycle");
    }
    Db::Tx tx(c.db);
    auto top = is_null(parent)
                   ? c.db.one("SELECT MAX(position) FROM folders WHERE user_id = ? AND parent_id IS NULL AND "
                              "deleted_at IS NULL AND folder_id <> ?",
                              {c.caller.sub, id})
                   : c.db.one("SELECT MAX(position) FROM folders WHERE user_id = ? AND parent_id = ? AND "
                              "deleted_at IS NULL AND folder_id <> ?",
                              {c.caller.sub, parent, id});
    std::int64_t position = top && !is_null((*top)[0]) ? as_int((*top)[0]) + 1 : 0;
    c.db.run("UPDATE folders SET parent_id = ?, position = ? WHERE folder_id = ?", {parent, position, id});
    tx.commit();
    return folder_row(c, id);
}

std::string in_list(std::size_t n) {
    std::string s = "(";
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s + ")";
}

std::vector<SqlValue> values(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

struct Counts {
    std::int64_t folders = 0, sources = 0, words = 0, sentences = 0;
};

// Stamps (or clears, with `restore`) the words and sentences of these sources that are in `from`.
void mark_children(Call& c, const std::vector<std::string>& sources, const SqlValue& to, const SqlValue& from,
                   Counts& n) {
    for (const auto& s : sources) {
        if (is_null(from)) {
            n.words += c.db.run("UPDATE words SET deleted_at = ? WHERE source_id = ? AND deleted_at IS NULL", {to, s});
            n.sentences +=
                c.db.run("UPDATE sentences SET deleted_at = ? WHERE source_id = ? AND deleted_at IS NULL", {to, s});
        } else {
            n.words += c.db.run("UPDATE words SET deleted_at = ? WHERE source_id = ? AND deleted_at = ?", {to, s, from});
            n.sentences +=
                c.db.run("UPDATE sentences SET deleted_at = ? WHERE source_id = ? AND deleted_at = ?", {to, s, from});
        }
    }
}

std::vector<std::string> ids_of(const SqlResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(as_text(row[0]));
    return out;
}

HttpReply delete_folder(Call& c) {
    std::string id = c.text("p_folder_id");
    if (!live_folder(c, id)) throw raise("folder_not_found");
    Db::Tx tx(c.db);
    std::string stamp = iso_utc(c.now);
    auto folders = subtree(c, id, nullptr);
    Counts n;
    std::vector<SqlValue> p = values(folders);
    p.insert(p.begin(), c.caller.sub);
    auto sources = ids_of(c.db.query("SELECT source_id FROM sources WHERE user_id = ? AND deleted_at IS NULL AND "
                                     "folder_id IN " + in_list(folders.size()),
                                     p));
    mark_children(c, sources, stamp, nullptr, n);
    for (const auto& s : sources) n.sources += c.db.run("UPDATE sources SET deleted_at = ? WHERE source_id = ?", {stamp, s});
    for (const auto& f : folders) n.folders += c.db.run("UPDATE folders SET deleted_at = ? WHERE folder_id = ?", {stamp, f});
    tx.commit();
    return json_reply(200, OJson{{"deleted_at", pg_stamp(stamp)},
                                 {"folders", n.folders},
                                 {"sources", n.sources},
                                 {"words", n.words},
                                 {"sentences", n.sentences}});
}

HttpReply delete_source(Call& c) {
    std::string id = c.text("p_source_id");
    if (!c.db.one("SELECT 1 FROM sources WHERE source_id = ? AND user_id = ? AND deleted_at IS NULL", {id, c.caller.sub}))
        throw raise("source_not_found");
    Db::Tx tx(c.db);
    std::string stamp = iso_utc(c.now);
    Counts n;
    mark_children(c, {id}, stamp, nullptr, n);
    n.sources = c.db.run("UPDATE sources SET deleted_at = ? WHERE source_id = ?", {stamp, id});
    tx.commit();
    return json_reply(200,
                      OJson{{"deleted_at", pg_stamp(stamp)}, {"sources", n.sources}, {"words", n.words}, {"sentences", n.sentences}});
}

bool title_taken(Call& c, const SqlRow& source) {
    // source: source_id, title, url
    if (!is_null(source[2])) return false;
    return c.db.one("SELECT 1 FROM sources WHERE user_id = ? AND title = ? AND url IS NULL AND deleted_at IS NULL AND "
                    "source_id <> ?",
                    {c.caller.sub, source[1], source[0]})
        .has_value();
}

HttpReply restore_folder(Call& c) {
    std::string id = c.text("p_folder_id");
    auto row = c.db.one("SELECT deleted_at, parent_id FROM folders WHERE folder_id = ? AND user_id = ? AND "
                        "deleted_at IS NOT NULL",
                        {id, c.caller.sub});
    if (!row) throw raise("folder_not_in_trash");
    SqlValue stamp = (*row)[0];
    Db::Tx tx(c.db);
    auto folders = subtree(c, id, stamp);
    Counts n;
    for (const auto& f : folders) n.folders += c.db.run("UPDATE folders SET deleted_at = NULL WHERE folder_id = ?", {f});
    if (!is_null((*row)[1]) && !live_folder(c, as_text((*row)[1])))
        c.db.run("UPDATE folders SET parent_id = NULL WHERE folder_id = ?", {id});
    std::vector<SqlValue> p = values(folders);
    p.insert(p.begin(), stamp);
    p.insert(p.begin(), c.caller.sub);
    SqlResult sources = c.db.query("SELECT source_id, title, url FROM sources WHERE user_id = ? AND deleted_at = ? AND "
                                   "folder_id IN " + in_list(folders.size()) + " ORDER BY source_id",
                                   p);
    OJson skipped = OJson::array();
    std::vector<std::string> restored;
    for (const auto& s : sources.rows) {
        if (title_taken(c, s)) {
            skipped.push_back(as_text(s[0]));
            continue;
        }
        n.sources += c.db.run("UPDATE sources SET deleted_at = NULL WHERE source_id = ?", {s[0]});
        restored.push_back(as_text(s[0]));
    }
    mark_children(c, restored, nullptr, stamp, n);
    tx.commit();
    return json_reply(200, OJson{{"restored",
                                  {{"folders", n.folders}, {"sources", n.sources}, {"words", n.words}, {"sentences", n.sentences}}},
                                 {"skipped_sources", skipped}});
}

HttpReply restore_source(Call& c) {
    std::string id = c.text("p_source_id");
    auto row = c.db.one("SELECT source_id, title, url, deleted_at, folder_id FROM sources WHERE source_id = ? AND "
                        "user_id = ? AND deleted_at IS NOT NULL",
                        {id, c.caller.sub});
    if (!row) throw raise("source_not_in_trash");
    SqlValue stamp = (*row)[3];
    bool to_root = !is_null((*row)[4]) && !live_folder(c, as_text((*row)[4]));
    Db::Tx tx(c.db);
    Counts n;
    try {
        n.sources = c.db.run(std::string("UPDATE sources SET deleted_at = NULL") + (to_root ? ", folder_id = NULL" : "") +
                                 " WHERE source_id = ?",
                             {id});
    } catch (const SqlError& e) {
        OJson r = {{"user_id", c.caller.sub}, {"title", as_text((*row)[1])}};
        throw constraint_failure(*find_table("sources"), e, r);
    }
    mark_children(c, {id}, nullptr, stamp, n);
    tx.commit();
    return json_reply(200, OJson{{"restored", {{"sources", n.sources}, {"words", n.words}, {"sentences", n.sentences}}},
                                 {"moved_to_root", to_root}});
}

// ---- dictionary ----

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0;
}

HttpReply dict_lookup(Call& c) {
    if (!c.caller.is_user()) return json_reply(200, OJson{{"status", "no_db"}});
    std::vector<std::string> candidates;
    auto add = [&](const std::string& w) {
        std::string l = lower_ascii(trim(w));
        if (!l.empty() && std::find(candidates.begin(), candidates.end(), l) == candidates.end()) candidates.push_back(l);
    };
    add(c.text("p_lower"));
    add(c.text("p_word"));
    if (c.args.contains("p_suffix") && c.args["p_suffix"].is_array())
        for (const auto& s : c.args["p_suffix"])
            if (s.is_string()) add(s.get<std::string>());
    for (const auto& lemma : candidates) {
        auto entry = c.db.one("SELECT lemma, phonetic FROM dict_entries WHERE lemma = ?", {lemma});
        if (!entry) continue;
        SqlResult senses = c.db.query(
            "SELECT korean, definition, example, pos FROM dict_senses WHERE lemma = ? ORDER BY rank", {lemma});
        std::vector<std::pair<double, OJson>> list;
        for (const auto& s : senses.rows) {
            OJson j = {{"korean", as_text(s[0])}};
            if (!is_null(s[1])) j["definition"] = as_text(s[1]);
            if (!is_null(s[2])) j["example"] = as_text(s[2]);
            if (!is_null(s[3])) j["pos"] = as_text(s[3]);
            list.emplace_back(0.0, j);
        }
        // Senses in the order that fits the window being read best, by its stored title vector.
        std::string title = c.text("p_title");
        if (!title.empty()) {
            auto vec = c.db.one("SELECT embedding FROM title_vectors WHERE user_id = ? AND title_key = ? AND model = ?",
                                {c.caller.sub, title, std::string(EMBED_MODEL)});
            if (vec) {
                auto stored = read_stored_json(as_text((*vec)[0]));
                OJson parsed = stored ? std::move(*stored) : OJson(nullptr);
                std::vector<double> tv;
                if (parsed.is_array())
                    for (const auto& x : parsed)
                        if (x.is_number()) tv.push_back(x.get<double>());
                for (auto& [score, j] : list)
                    score = cosine(tv, embed_text(j.value("definition", "") + " " + j.value("example", "") + " " +
                                                  j.value("korean", "")));
                std::stable_sort(list.begin(), list.end(),
                                 [](const auto& a, const auto& b) { return a.first > b.first; });
            }
        }
        OJson out = OJson::array();
        for (auto& [score, j] : list) out.push_back(std::move(j));
        return json_reply(200, OJson{{"status", "ok"},
                                     {"lemma", as_text((*entry)[0])},
                                     {"phonetic", is_null((*entry)[1]) ? OJson(nullptr) : OJson(as_text((*entry)[1]))},
                                     {"senses", out}});
    }
    return json_reply(200, OJson{{"status", "not_found"}, {"gen_status", "absent"}});
}

HttpReply app_gate(Call& c) {
    std::lock_guard lock(c.core.gate_mutex);
    return json_reply(200, c.core.app_gate);
}

const std::map<std::string, ProcDef>& procedures() {
    static auto* procs = new std::map<std::string, ProcDef>{
        {"save_word_snapshot_v1",
         {{"p_source_id", "p_lemma"}, {"p_phonetic", "p_korean", "p_senses"}, true, save_word_snapshot}},
        {"word_review_states", {{"p_ids"}, {}, true, [](Call& c) { return review_states(c, "word_id"); }}},
        {"sentence_review_states", {{"p_ids"}, {}, true, [](Call& c) { return review_states(c, "sentence_id"); }}},
        {"move_folder_safe_v1", {{"p_folder_id"}, {"p_new_parent_id"}, true, move_folder}},
        {"delete_folder_tx", {{"p_folder_id"}, {}, true, delete_folder}},
        {"delete_source_tx", {{"p_source_id"}, {}, true, delete_source}},
        {"restore_folder_tx", {{"p_folder_id"}, {}, true, restore_folder}},
        {"restore_source_tx", {{"p_source_id"}, {}, true, restore_source}},
        {"dict_lookup", {{"p_word"}, {"p_lower", "p_suffix", "p_title"}, false, dict_lookup}},
        {"app_gate_v1", {{}, {}, false, app_gate}},
    };
    static const bool drive_added = [] {
        for (const auto& [name, def] : drive_procedures())
            procs->emplace(name, ProcDef{def.required, def.optional, true,
                                         [run = def.run](Call& c) { return run(c.db, c.caller, c.args, c.now); }});
        return true;
    }();
    (void)drive_added;
    return *procs;
}

// PGRST202 as the table service words it: the argument names in sorted order, "without parameters"
// when there are none, and for a JSON body the single unnamed json parameter it also looked for.
HttpReply not_found(const std::string& name, const OJson& args, bool json_body) {
    std::vector<std::string> keys;
    if (args.is_object())
        for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    std::string function = "public." + name;
    std::string message = "Could not find the function " + function +
                          (keys.empty() ? " without parameters" : "(" + list + ")") + " in the schema cache";
    std::string searched = keys.empty() ? " without parameters"
                                        : std::string(" with parameter") + (keys.size() > 1 ? "s " : " ") + list;
    return pg_error(404, "PGRST202", message,
                    "Searched for the function " + function + searched +
                        (json_body ? " or with a single unnamed json/jsonb parameter" : "") +
                        ", but no matches were found in the schema cache.");
}

}  // namespace

HttpReply handle_rpc(Core& core, const HttpRequest& req, const std::string& name) {
    if (auto refused = core.check_apikey(req)) return *refused;
    Caller caller = core.identify(req);
    if (auto refused = refuse_bad_bearer(req, caller)) return *refused;
    OJson args = OJson::object();
    if (req.method == "POST") {
        if (!trim(req.body).empty()) {
            // Only an object names parameters; anything else is refused without being read.
            if (!object_shaped(req.body)) return pg_error(400, "PGRST102", "Empty or invalid json");
            args = OJson::parse(req.body, nullptr, false);
            if (args.is_discarded() || !args.is_object()) return pg_error(400, "PGRST102", "Empty or invalid json");
        }
    } else if (req.method == "GET") {
        for (const auto& [k, v] : req.query) args[k] = v;
    } else {
        return pg_error(405, "PGRST101", "Only GET and POST are allowed for functions");
    }
    auto it = procedures().find(name);
    if (it == procedures().end()) return not_found(name, args, req.method == "POST");
    const ProcDef& def = it->second;
    if (name == "app_gate_v1") {
        std::lock_guard lock(core.gate_mutex);
        if (core.app_gate.is_null()) return not_found(name, args, req.method == "POST");
    }
    for (const auto& r : def.required)
        if (!args.contains(r)) return not_found(name, args, req.method == "POST");
    for (auto a = args.begin(); a != args.end(); ++a)
        if (std::find(def.required.begin(), def.required.end(), a.key()) == def.required.end() &&
            std::find(def.optional.begin(), def.optional.end(), a.key()) == def.optional.end())
            return not_found(name, args, req.method == "POST");
    if (def.user_only && !caller.is_user())
        return pg_error(401, "42501", "permission denied for function " + name);
    try {
        std::lock_guard lock(core.db_mutex);
        Call call{core, *core.db, caller, args, core.clock.now_s()};
        return def.run(call);
    } catch (const PgFailure& f) {
        return to_reply(f);
    } catch (const std::exception&) {
        return pg_error(500, "XX000", "internal error");
    }
}

}  // namespace tarnwick::devbackend
