// The document drive on the local backend: drives, documents with their pages and table of contents,
// AI popups, questions and their messages; and the procedures that write them in one transaction
// each (trash, restore and purge of a drive, the three upload steps, the popup switches).
#include "devbackend/drive.h"

#include <algorithm>
#include <cctype>

#include "devbackend/rest.h"
#include "foundation/digest.h"

namespace tarnwick::devbackend {

namespace fd = tarnwick::foundation;

void add_drive_tables(std::vector<Table>& t) {
    using C = Column;
    using T = ColType;
    using D = Default;
    t.push_back({"drive_drives", "user_id",
                 {C{"id", T::uuid, D::uuid, true}, C{"user_id", T::uuid, D::none, true}, C{"kind", T::text, D::none, true},
                  C{"name", T::text, D::none, true}, C{"created_at", T::timestamp, D::now, true},
                  C{"deleted_at", T::timestamp}, C{"purged_at", T::timestamp}},
                 {{"drive_documents", "id", "drive_id", true}, {"drive_popups", "id", "drive_id", true}},
                 {{"user_id", "users", "id"}},
                 {"id"}});
    t.push_back({"drive_documents", "user_id",
                 {C{"id", T::uuid, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"drive_id", T::uuid, D::none, true}, C{"file_name", T::text, D::none, true}, C{"doc_title", T::text},
                  C{"page_count", T::integer, D::zero, true}, C{"toc_source", T::text}, C{"status", T::text, D::none, true},
                  C{"text_sha256", T::text, D::none, true}, C{"created_at", T::timestamp, D::now, true},
                  C{"deleted_at", T::timestamp}},
                 {{"drive_drives", "drive_id", "id", false},
                  {"drive_toc", "id", "document_id", true},
                  {"drive_pages", "id", "document_id", true}},
                 {{"user_id", "users", "id"}, {"drive_id", "drive_drives", "id"}},
                 {"id"}});
    t.push_back({"drive_toc", "user_id",
                 {C{"user_id", T::uuid, D::none, true}, C{"document_id", T::uuid, D::none, true},
                  C{"ord", T::integer, D::none, true}, C{"title", T::text, D::none, true},
                  C{"level", T::integer, D::none, true}, C{"page_start", T::integer, D::none, true},
                  C{"page_end", T::integer, D::none, true}},
                 {{"drive_documents", "document_id", "id", false}},
                 {{"user_id", "users", "id"}, {"document_id", "drive_documents", "id"}},
                 {"document_id", "ord"}});
    t.push_back({"drive_pages", "user_id",
                 {C{"user_id", T::uuid, D::none, true}, C{"document_id", T::uuid, D::none, true},
                  C{"page_no", T::integer, D::none, true}, C{"text", T::text, D::none, true}},
                 {{"drive_documents", "document_id", "id", false}},
                 {{"user_id", "users", "id"}, {"document_id", "drive_documents", "id"}},
                 {"document_id", "page_no"}});
    t.push_back({"drive_popups", "user_id",
                 {C{"id", T::uuid, D::uuid, true}, C{"user_id", T::uuid, D::none, true}, C{"drive_id", T::uuid, D::none, true},
                  C{"name", T::text, D::none, true}, C{"prompt", T::text, D::none, true},
                  C{"is_active", T::boolean, D::none, true}, C{"created_at", T::timestamp, D::now, true},
                  C{"deleted_at", T::timestamp}},
                 {{"drive_drives", "drive_id", "id", false}},
                 {{"user_id", "users", "id"}, {"drive_id", "drive_drives", "id"}},
                 {"id"}});
    t.push_back({"drive_threads", "user_id",
                 {C{"id", T::uuid, D::uuid, true}, C{"user_id", T::uuid, D::none, true}, C{"drive_id", T::uuid},
                  C{"document_id", T::uuid}, C{"page_no", T::integer}, C{"selection", T::text}, C{"mode", T::text},
                  C{"created_at", T::timestamp, D::now, true}},
                 {{"drive_messages", "id", "thread_id", true}},
                 {{"user_id", "users", "id"}},
                 {"id"}});
    t.push_back({"drive_messages", "user_id",
                 {C{"id", T::integer, D::none, true}, C{"user_id", T::uuid, D::none, true},
                  C{"thread_id", T::uuid, D::none, true}, C{"role", T::text, D::none, true},
                  C{"content", T::text, D::none, true}, C{"model", T::text}, C{"created_at", T::timestamp, D::now, true}},
                 {{"drive_threads", "thread_id", "id", false}},
                 {{"user_id", "users", "id"}, {"thread_id", "drive_threads", "id"}},
                 {"id"}});
}

void create_drive_schema(Db& db) {
    db.exec_script(R"SQL(
CREATE TABLE IF NOT EXISTS drive_drives (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('vocab', 'study')), name TEXT NOT NULL,
  created_at TEXT NOT NULL, deleted_at TEXT, purged_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS drive_drives_one_vocab ON drive_drives(user_id) WHERE kind = 'vocab';
CREATE TABLE IF NOT EXISTS drive_documents (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  drive_id TEXT NOT NULL REFERENCES drive_drives(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL, doc_title TEXT, page_count INTEGER NOT NULL DEFAULT 0, toc_source TEXT,
  status TEXT NOT NULL, text_sha256 TEXT NOT NULL, created_at TEXT NOT NULL, deleted_at TEXT);
CREATE INDEX IF NOT EXISTS drive_documents_drive ON drive_documents(drive_id, created_at);
CREATE INDEX IF NOT EXISTS drive_documents_sha ON drive_documents(user_id, text_sha256);
CREATE TABLE IF NOT EXISTS drive_toc (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES drive_documents(id) ON DELETE CASCADE,
  ord INTEGER NOT NULL, title TEXT NOT NULL, level INTEGER NOT NULL, page_start INTEGER NOT NULL,
  page_end INTEGER NOT NULL, PRIMARY KEY (document_id, ord));
CREATE TABLE IF NOT EXISTS drive_pages (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES drive_documents(id) ON DELETE CASCADE,
  page_no INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY (document_id, page_no));
CREATE TABLE IF NOT EXISTS drive_popups (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  drive_id TEXT NOT NULL REFERENCES drive_drives(id) ON DELETE CASCADE,
  name TEXT NOT NULL, prompt TEXT NOT NULL, is_active INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE IF NOT EXISTS drive_threads (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  drive_id TEXT, document_id TEXT, page_no INTEGER, selection TEXT, mode TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS drive_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL REFERENCES drive_threads(id) ON DELETE CASCADE,
  role TEXT NOT NULL, content TEXT NOT NULL, model TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ask_calls (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS ask_calls_user ON ask_calls(user_id, at);
)SQL");
}

namespace {

struct Args {
    Db& db;
    const Caller& caller;
    const OJson& args;
    double now;

    const OJson* value(const char* name) const {
        auto it = args.find(name);
        return it == args.end() || it->is_null() ? nullptr : &*it;
    }
    std::string text(const char* name) const {
        const OJson* v = value(name);
        if (!v) return {};
        if (!v->is_string()) throw PgFailure{400, "22P02", std::string("invalid input syntax for parameter ") + name};
        return v->get<std::string>();
    }
    // An id parameter: a text in the uuid form, else the database's own refusal of the cast.
    std::string id(const char* name) const {
        std::string v = text(name);
        std::string lower = lower_ascii(v);
        if (lower.size() != 36) throw PgFailure{400, "22P02", "invalid input syntax for type uuid: \"" + v + "\""};
        for (std::size_t i = 0; i < lower.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? lower[i] != '-' : !std::isxdigit(static_cast<unsigned char>(lower[i])))
                throw PgFailure{400, "22P02", "invalid input syntax for type uuid: \"" + v + "\""};
        }
        return lower;
    }
    std::optional<std::int64_t> integer(const char* name) const {
        const OJson* v = value(name);
        if (!v) return std::nullopt;
        if (!v->is_number_integer())
            throw PgFailure{400, "22P02", std::string("invalid input syntax for type integer: ") + v->dump()};
        return v->get<std::int64_t>();
    }
    std::string stamp() const { return iso_utc(now); }
};

HttpReply void_reply() { return empty_reply(204); }

// The caller's live drive (id, kind, name), or none.
std::optional<SqlRow> live_drive(Args& a, const std::string& id) {
    return a.db.one("SELECT id, kind, name FROM drive_drives WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
                    {id, a.caller.sub});
}

// ---- drives ----

HttpReply ensure_vocab(Args& a) {
    if (auto row = a.db.one("SELECT id FROM drive_drives WHERE user_id = ? AND kind = 'vocab'", {a.caller.sub}))
        return json_reply(200, OJson(as_text((*row)[0])));
    std::string id = fd::uuid4();
    a.db.run("INSERT INTO drive_drives(id, user_id, kind, name, created_at) VALUES (?, ?, 'vocab', ?, ?)",
             {id, a.caller.sub, std::string(VOCAB_DRIVE_NAME), a.stamp()});
    return json_reply(200, OJson(id));
}

HttpReply delete_drive(Args& a) {
    std::string id = a.id("p_drive_id");
    auto drive = live_drive(a, id);
    if (!drive || as_text((*drive)[1]) != "study") throw raise("drive_not_found");
    Db::Tx tx(a.db);
    std::string stamp = a.stamp();
    std::int64_t documents =
        a.db.run("UPDATE drive_documents SET deleted_at = ? WHERE drive_id = ? AND deleted_at IS NULL", {stamp, id});
    std::int64_t popups = a.db.run(
        "UPDATE drive_popups SET deleted_at = ?, is_active = 0 WHERE drive_id = ? AND deleted_at IS NULL", {stamp, id});
    a.db.run("UPDATE drive_drives SET deleted_at = ? WHERE id = ?", {stamp, id});
    tx.commit();
    return json_reply(200, OJson{{"drive_id", id}, {"documents", documents}, {"popups", popups}});
}

// The caller's study drive in the trash (deleted, not purged): (deleted_at, name), or none.
std::optional<SqlRow> trashed_drive(Args& a, const std::string& id) {
    return a.db.one("SELECT deleted_at, name FROM drive_drives WHERE id = ? AND user_id = ? AND kind = 'study' AND "
                    "deleted_at IS NOT NULL AND purged_at IS NULL",
                    {id, a.caller.sub});
}

HttpReply restore_drive(Args& a) {
    std::string id = a.id("p_drive_id");
    auto drive = trashed_drive(a, id);
    if (!drive) throw raise("not_found");
    SqlValue stamp = (*drive)[0];
    Db::Tx tx(a.db);
    // Only what went to the trash with the drive comes back with it.
    std::int64_t documents =
        a.db.run("UPDATE drive_documents SET deleted_at = NULL WHERE drive_id = ? AND deleted_at = ?", {id, stamp});
    std::int64_t popups =
        a.db.run("UPDATE drive_popups SET deleted_at = NULL WHERE drive_id = ? AND deleted_at = ?", {id, stamp});
    a.db.run("UPDATE drive_drives SET deleted_at = NULL WHERE id = ?", {id});
    tx.commit();
    return json_reply(200, OJson{{"drive_id", id}, {"name", as_text((*drive)[1])}, {"documents", documents}, {"popups", popups}});
}

HttpReply purge_drive(Args& a) {
    std::string id = a.id("p_drive_id");
    if (!trashed_drive(a, id)) throw raise("not_found");
    Db::Tx tx(a.db);
    std::int64_t threads =
        as_int(a.db.one("SELECT COUNT(*) FROM drive_threads WHERE drive_id = ? AND user_id = ?", {id, a.caller.sub})->at(0));
    a.db.run("DELETE FROM drive_pages WHERE document_id IN (SELECT id FROM drive_documents WHERE drive_id = ?)", {id});
    a.db.run("DELETE FROM drive_toc WHERE document_id IN (SELECT id FROM drive_documents WHERE drive_id = ?)", {id});
    // Questions stay; they only lose their document.
    a.db.run("UPDATE drive_threads SET document_id = NULL WHERE document_id IN "
             "(SELECT id FROM drive_documents WHERE drive_id = ?)",
             {id});
    std::int64_t documents = a.db.run("DELETE FROM drive_documents WHERE drive_id = ?", {id});
    std::int64_t popups = a.db.run("DELETE FROM drive_popups WHERE drive_id = ?", {id});
    a.db.run("UPDATE drive_drives SET purged_at = ? WHERE id = ?", {a.stamp(), id});
    tx.commit();
    return json_reply(200, OJson{{"drive_id", id}, {"documents", documents}, {"popups", popups}, {"threads_kept", threads}});
}

// ---- upload ----

bool is_sha256(const std::string& s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

HttpReply upload_begin(Args& a) {
    std::string drive_id = a.id("p_drive_id");
    if (!live_drive(a, drive_id)) throw raise("drive_not_found");
    std::int64_t pages = a.integer("p_page_count").value_or(0);
    if (pages < 1 || pages > DRIVE_PAGES_MAX) throw raise("page_count_out_of_range");
    std::string sha = lower_ascii(a.text("p_text_sha256"));
    if (!is_sha256(sha)) throw PgFailure{400, "22023", "p_text_sha256 must be 64 hexadecimal digits"};
    std::string file_name = trim(a.text("p_file_name"));
    if (file_name.empty() || code_points(file_name) > 200) throw PgFailure{400, "22023", "p_file_name out of range"};
    const OJson* title = a.value("p_doc_title");
    if (title && !title->is_string()) throw PgFailure{400, "22P02", "invalid input syntax for parameter p_doc_title"};

    // The same text already in the account (any drive) is not stored twice.
    if (auto same = a.db.one("SELECT id FROM drive_documents WHERE user_id = ? AND text_sha256 = ? AND "
                             "deleted_at IS NULL AND status <> 'uploading' ORDER BY created_at, id LIMIT 1",
                             {a.caller.sub, sha}))
        return json_reply(200, OJson{{"document_id", nullptr}, {"duplicate_of", as_text((*same)[0])}});

    Db::Tx tx(a.db);
    // Unfinished uploads of the same text that went to the trash are cleaned now.
    a.db.run("DELETE FROM drive_pages WHERE document_id IN (SELECT id FROM drive_documents WHERE user_id = ? AND "
             "text_sha256 = ? AND status = 'uploading' AND deleted_at IS NOT NULL)",
             {a.caller.sub, sha});
    std::string id = fd::uuid4();
    a.db.run("INSERT INTO drive_documents(id, user_id, drive_id, file_name, doc_title, page_count, toc_source, status, "
             "text_sha256, created_at) VALUES (?, ?, ?, ?, ?, ?, 'none', 'uploading', ?, ?)",
             {id, a.caller.sub, drive_id, file_name, title ? SqlValue(title->get<std::string>()) : SqlValue(nullptr), pages,
              sha, a.stamp()});
    tx.commit();
    return json_reply(200, OJson{{"document_id", id}, {"duplicate_of", nullptr}});
}

// The caller's live document still being uploaded: (page_count), or none.
std::optional<SqlRow> uploading(Args& a, const std::string& id) {
    return a.db.one("SELECT page_count FROM drive_documents WHERE id = ? AND user_id = ? AND deleted_at IS NULL AND "
                    "status = 'uploading'",
                    {id, a.caller.sub});
}

HttpReply upload_pages(Args& a) {
    std::string id = a.id("p_document_id");
    auto doc = uploading(a, id);
    if (!doc) throw raise("document_not_found");
    std::int64_t page_count = as_int((*doc)[0]);
    const OJson* pages = a.value("p_pages");
    if (!pages || !pages->is_array()) throw raise("batch_shape_invalid");
    for (const auto& p : *pages)
        if (!p.is_string()) throw raise("batch_shape_invalid");
    if (pages->empty() || pages->size() > DRIVE_BATCH_PAGES) throw raise("batch_size_out_of_range");
    std::int64_t first = a.integer("p_first_page").value_or(0);
    if (first < 1 || first + static_cast<std::int64_t>(pages->size()) - 1 > page_count) throw raise("page_no_out_of_range");
    std::size_t total = 0;
    for (const auto& p : *pages) {
        std::size_t n = code_points(p.get_ref<const std::string&>());
        if (n > DRIVE_PAGE_CHARS) throw raise("page_text_too_long");
        total += n;
    }
    // A lone page is always allowed (a batch starts with one page whatever its length).
    if (total > DRIVE_BATCH_CHARS && pages->size() > 1) throw raise("batch_size_out_of_range");

    // The account's text in live documents, without the pages this batch replaces.
    std::int64_t last = first + static_cast<std::int64_t>(pages->size()) - 1;
    std::int64_t held = as_int(a.db.one("SELECT COALESCE(SUM(LENGTH(p.text)), 0) FROM drive_pages p JOIN drive_documents d "
                                        "ON d.id = p.document_id WHERE d.user_id = ? AND d.deleted_at IS NULL AND "
                                        "NOT (p.document_id = ? AND p.page_no BETWEEN ? AND ?)",
                                        {a.caller.sub, id, first, last})
                                    ->at(0));
    if (held + static_cast<std::int64_t>(total) > DRIVE_USER_TEXT_QUOTA) throw raise("user_text_quota_exceeded");

    Db::Tx tx(a.db);
    // A batch sent again (its reply was lost) replaces its pages instead of adding them twice.
    for (std::size_t i = 0; i < pages->size(); ++i)
        a.db.run("INSERT INTO drive_pages(user_id, document_id, page_no, text) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(document_id, page_no) DO UPDATE SET text = excluded.text",
                 {a.caller.sub, id, first + static_cast<std::int64_t>(i), (*pages)[i].get<std::string>()});
    tx.commit();
    return void_reply();
}

// The table of contents as rows, or none when it breaks the rules.
std::optional<std::vector<std::vector<SqlValue>>> toc_rows(const OJson& toc, std::int64_t page_count) {
    if (!toc.is_array() || toc.size() > DRIVE_TOC_ITEMS) return std::nullopt;
    std::vector<std::vector<SqlValue>> rows;
    for (const auto& e : toc) {
        if (!e.is_object()) return std::nullopt;
        auto title = e.find("title");
        auto level = e.find("level");
        auto start = e.find("page_start");
        auto end = e.find("page_end");
        if (title == e.end() || !title->is_string() || level == e.end() || !level->is_number_integer() ||
            start == e.end() || !start->is_number_integer() || end == e.end() || !end->is_number_integer())
            return std::nullopt;
        std::string t = trim(title->get<std::string>());
        std::int64_t lv = level->get<std::int64_t>(), s = start->get<std::int64_t>(), f = end->get<std::int64_t>();
        if (t.empty() || code_points(t) > DRIVE_TOC_TITLE || lv < 1 || lv > DRIVE_TOC_LEVEL || s < 1 || s > page_count ||
            f < s || f > page_count)
            return std::nullopt;
        rows.push_back({t, lv, s, f});
    }
    return rows;
}

HttpReply upload_finish(Args& a) {
    std::string id = a.id("p_document_id");
    auto doc = uploading(a, id);
    if (!doc) throw raise("document_not_found");
    std::int64_t page_count = as_int((*doc)[0]);
    auto have = a.db.one("SELECT COUNT(*), COALESCE(MIN(page_no), 0), COALESCE(MAX(page_no), 0) FROM drive_pages "
                         "WHERE document_id = ?",
                         {id});
    if (as_int((*have)[0]) != page_count || as_int((*have)[1]) != 1 || as_int((*have)[2]) != page_count)
        throw raise("pages_incomplete");
    const OJson* toc = a.value("p_toc");
    std::vector<std::vector<SqlValue>> rows;
    if (toc) {
        auto parsed = toc_rows(*toc, page_count);
        if (!parsed) throw raise("toc_invalid");
        rows = std::move(*parsed);
    }
    // Text enough to ask about: the trimmed pages hold at least 200 characters in all.
    std::int64_t chars = as_int(
        a.db.one("SELECT COALESCE(SUM(LENGTH(TRIM(text, ' ' || char(9) || char(10) || char(13) || char(12)))), 0) "
                 "FROM drive_pages WHERE document_id = ?",
                 {id})
            ->at(0));
    std::string status = chars >= static_cast<std::int64_t>(DRIVE_NO_TEXT_MIN) ? "ready" : "no_text";
    Db::Tx tx(a.db);
    a.db.run("DELETE FROM drive_toc WHERE document_id = ?", {id});
    for (std::size_t i = 0; i < rows.size(); ++i)
        a.db.run("INSERT INTO drive_toc(user_id, document_id, ord, title, level, page_start, page_end) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {a.caller.sub, id, static_cast<std::int64_t>(i), rows[i][0], rows[i][1], rows[i][2], rows[i][3]});
    a.db.run("UPDATE drive_documents SET status = ?, toc_source = ? WHERE id = ?",
             {status, std::string(rows.empty() ? "none" : "bookmarks"), id});
    tx.commit();
    return json_reply(200, OJson{{"document_id", id}, {"status", status}});
}

// ---- AI popups ----

// The caller's live popup whose drive is live, or none.
bool live_popup(Args& a, const std::string& id) {
    return a.db
        .one("SELECT 1 FROM drive_popups p JOIN drive_drives d ON d.id = p.drive_id WHERE p.id = ? AND p.user_id = ? "
             "AND p.deleted_at IS NULL AND d.deleted_at IS NULL",
             {id, a.caller.sub})
        .has_value();
}

HttpReply activate_popup(Args& a) {
    std::string id = a.id("p_popup_id");
    if (!live_popup(a, id)) throw raise("not_found");
    Db::Tx tx(a.db);
    a.db.run("UPDATE drive_popups SET is_active = 0 WHERE user_id = ? AND id <> ?", {a.caller.sub, id});
    a.db.run("UPDATE drive_popups SET is_active = 1 WHERE id = ?", {id});
    tx.commit();
    return void_reply();
}

HttpReply deactivate_popup(Args& a) {
    std::string id = a.id("p_popup_id");
    if (!live_popup(a, id)) return json_reply(200, OJson(false));
    a.db.run("UPDATE drive_popups SET is_active = 0 WHERE id = ?", {id});
    return json_reply(200, OJson(true));
}

HttpReply delete_popup(Args& a) {
    std::string id = a.id("p_popup_id");
    if (!a.db.one("SELECT 1 FROM drive_popups WHERE id = ? AND user_id = ? AND deleted_at IS NULL", {id, a.caller.sub}))
        return json_reply(200, OJson(false));
    a.db.run("UPDATE drive_popups SET is_active = 0, deleted_at = ? WHERE id = ?", {a.stamp(), id});
    return json_reply(200, OJson(true));
}

DriveProcedure proc(std::vector<std::string> required, HttpReply (*fn)(Args&), std::vector<std::string> optional = {}) {
    return {std::move(required), std::move(optional), [fn](Db& db, const Caller& caller, const OJson& args, double now) {
                Args a{db, caller, args, now};
                return fn(a);
            }};
}

}  // namespace

const std::map<std::string, DriveProcedure>& drive_procedures() {
    static const auto* procs = new std::map<std::string, DriveProcedure>{
        {"drive_ensure_vocab_v1", proc({}, ensure_vocab)},
        {"drive_delete_drive_v1", proc({"p_drive_id"}, delete_drive)},
        {"drive_restore_drive_v1", proc({"p_drive_id"}, restore_drive)},
        {"drive_purge_drive_v1", proc({"p_drive_id"}, purge_drive)},
        {"drive_upload_begin_v1",
         proc({"p_drive_id", "p_file_name", "p_page_count", "p_text_sha256"}, upload_begin, {"p_doc_title"})},
        {"drive_upload_pages_v1", proc({"p_document_id", "p_first_page", "p_pages"}, upload_pages)},
        {"drive_upload_finish_v1", proc({"p_document_id"}, upload_finish, {"p_toc"})},
        {"drive_activate_popup_v1", proc({"p_popup_id"}, activate_popup)},
        {"drive_deactivate_popup_v1", proc({"p_popup_id"}, deactivate_popup)},
        {"drive_delete_popup_v1", proc({"p_popup_id"}, delete_popup)},
    };
    return *procs;
}

}  // namespace tarnwick::devbackend
