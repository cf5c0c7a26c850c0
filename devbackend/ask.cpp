// The "ask-document" Edge Function of the local backend. It answers honestly: a prepared answer for
// a prepared question or follow-up (data/answers.txt), and for anything else the reply of an
// answering provider that cannot be reached; it never makes text up. Like the hosted function it
// checks the caller's popup, page hint and thread, keeps each answered question as a thread with its
// messages, limits the turns of a thread and the questions per minute and per day.
#include <mutex>
#include <sstream>

#include "devbackend/drive.h"
#include "devbackend/files.h"
#include "devbackend/rest.h"
#include "foundation/digest.h"

namespace tarnwick::devbackend {

std::string phrase_key(const std::string& text);

namespace {

constexpr std::size_t SELECTION_CHARS = 2000;
constexpr std::size_t MESSAGE_CHARS = 500;
constexpr const char* MODEL = "prepared-answers";

HttpReply outcome(const char* status, const char* reason) {
    return json_reply(200, OJson{{"status", status}, {"reason", reason}});
}

// Prepared answers by the phrase key of the question or follow-up ("question|answer" lines).
const std::map<std::string, std::string>& prepared() {
    static const auto* answers = [] {
        auto* out = new std::map<std::string, std::string>();  // never destroyed
        auto bytes = read_file(std::filesystem::path(TARNWICK_DEVBACKEND_DATA_DIR) / "answers.txt");
        std::istringstream in(bytes.value_or(""));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto bar = line.find('|');
            if (bar == std::string::npos) continue;
            (*out)[phrase_key(line.substr(0, bar))] = line.substr(bar + 1);
        }
        return out;
    }();
    return *answers;
}

bool uuid_shaped(const std::string& v) {
    if (v.size() != 36) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = v[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

struct Ask {
    Core& core;
    const Caller& caller;
    const OJson& body;
    Db& db;
    double now;
};

// The per-minute and per-day question limits: a 429 with its scope, else none.
std::optional<HttpReply> over_quota(Ask& a) {
    auto count_since = [&](double seconds) {
        return as_int((*a.db.one("SELECT COUNT(*) FROM ask_calls WHERE user_id = ? AND at > ?",
                                 {a.caller.sub, a.now - seconds}))[0]);
    };
    const char* scope = nullptr;
    const char* retry = nullptr;
    if (count_since(60) >= a.core.options.ask_per_minute) {
        scope = "minute";
        retry = "60";
    } else if (count_since(86400) >= a.core.options.ask_per_day) {
        scope = "day";
        retry = "3600";
    }
    if (!scope) return std::nullopt;
    HttpReply r = json_reply(429, OJson{{"error", "quota_exceeded"}, {"scope", scope}});
    r.headers.emplace_back("Retry-After", retry);
    return r;
}

void add_message(Ask& a, const std::string& thread, const char* role, const std::string& content, OJson model) {
    a.db.run("INSERT INTO drive_messages(user_id, thread_id, role, content, model, created_at) VALUES (?,?,?,?,?,?)",
             {a.caller.sub, thread, role, content, model.is_string() ? SqlValue(model.get<std::string>()) : SqlValue(nullptr),
              iso_utc(a.now)});
}

HttpReply followup(Ask& a) {
    auto thread = text_member(a.body, "thread_id");
    std::string id = thread ? lower_ascii(*thread) : "";
    if (!uuid_shaped(id) || !a.db.one("SELECT 1 FROM drive_threads WHERE id = ? AND user_id = ?", {id, a.caller.sub}))
        return fn_error(404, "thread_not_found");
    std::string message = trim(text_member(a.body, "message").value_or(""));
    std::size_t n = code_points(message);
    if (n < 1 || n > MESSAGE_CHARS) return fn_error(400, "message_len_out_of_range");
    auto turns = as_int((*a.db.one("SELECT COUNT(*) FROM drive_messages WHERE thread_id = ? AND role = 'user'", {id}))[0]);
    if (turns >= a.core.options.ask_thread_turns) return outcome("rejected", "thread_turn_limit");
    if (auto quota = over_quota(a)) return *quota;
    auto answer = prepared().find(phrase_key(message));
    if (answer == prepared().end()) return fn_error(502, "upstream_network");
    Db::Tx tx(a.db);
    add_message(a, id, "user", message, nullptr);
    add_message(a, id, "assistant", answer->second, MODEL);
    a.db.run("INSERT INTO ask_calls(user_id, at) VALUES (?, ?)", {a.caller.sub, a.now});
    tx.commit();
    return json_reply(200, OJson{{"status", "ok"}, {"thread_id", id}, {"answer", answer->second}, {"model", MODEL}});
}

// The page of the popup's drive whose text holds the selection (first document, then page order).
// The texts are searched where they are stored, one page at a time: a drive's whole text is never
// read out at once.
std::optional<std::pair<std::string, std::int64_t>> search_drive(Ask& a, const std::string& drive, const std::string& key) {
    auto hit = a.db.one(
        "SELECT p.document_id, p.page_no FROM drive_pages p JOIN drive_documents d ON d.id = p.document_id "
        "WHERE d.drive_id = ? AND d.user_id = ? AND d.deleted_at IS NULL AND d.status = 'ready' "
        "AND phrase_holds(p.text, ?) ORDER BY d.created_at, d.id, p.page_no LIMIT 1",
        {drive, a.caller.sub, key});
    if (!hit) return std::nullopt;
    return std::make_pair(as_text((*hit)[0]), as_int((*hit)[1]));
}

// phrase_holds(text, key): whether the phrase key of a page's text holds `key`.
void sql_phrase_holds(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto text = [](sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    };
    sqlite3_result_int(ctx, phrase_key(text(argv[0])).find(text(argv[1])) != std::string::npos ? 1 : 0);
}

HttpReply question(Ask& a) {
    std::string popup = lower_ascii(text_member(a.body, "popup_id").value_or(""));
    std::string selection = trim(text_member(a.body, "selection").value_or(""));
    std::size_t n = code_points(selection);
    if (n < 1 || n > SELECTION_CHARS) return fn_error(400, "selection_len_out_of_range");
    std::string mode = text_member(a.body, "mode").value_or("");
    if (mode != "document" && mode != "selection_only") return fn_error(400, "mode_invalid");

    auto row = uuid_shaped(popup) ? a.db.one("SELECT p.drive_id, p.is_active FROM drive_popups p JOIN drive_drives d "
                                             "ON d.id = p.drive_id WHERE p.id = ? AND p.user_id = ? AND "
                                             "p.deleted_at IS NULL AND d.deleted_at IS NULL",
                                             {popup, a.caller.sub})
                                  : std::nullopt;
    if (!row) return outcome("not_found", "popup_not_found");
    if (as_int((*row)[1]) == 0) return outcome("rejected", "popup_inactive");
    const std::string drive = as_text((*row)[0]);

    OJson document = nullptr, page = nullptr;
    std::string match = "selection";
    auto hint = a.body.find("page_hint");
    if (hint != a.body.end() && !hint->is_null()) {
        // The hint must name a ready document of the popup's drive and one of its pages.
        if (mode != "document" || !hint->is_object()) return fn_error(400, "page_hint_invalid");
        auto doc = text_member(*hint, "document_id");
        auto no = hint->find("page_no");
        std::string doc_id = doc ? lower_ascii(*doc) : "";
        if (!uuid_shaped(doc_id) || no == hint->end() || !no->is_number_integer()) return fn_error(400, "page_hint_invalid");
        auto d = a.db.one("SELECT page_count FROM drive_documents WHERE id = ? AND user_id = ? AND drive_id = ? AND "
                          "deleted_at IS NULL AND status = 'ready'",
                          {doc_id, a.caller.sub, drive});
        std::int64_t page_no = no->get<std::int64_t>();
        if (!d || page_no < 1 || page_no > as_int((*d)[0])) return fn_error(400, "page_hint_invalid");
        document = doc_id;
        page = page_no;
        match = "hint";
    } else if (mode == "document") {
        auto found = search_drive(a, drive, phrase_key(selection));
        if (!found) return outcome("not_found", "not_in_drive");
        document = found->first;
        page = found->second;
        match = "server";
    }
    if (auto quota = over_quota(a)) return *quota;
    auto answer = prepared().find(phrase_key(selection));
    if (answer == prepared().end()) return fn_error(502, "upstream_network");

    std::string thread = foundation::uuid4();
    Db::Tx tx(a.db);
    a.db.run("INSERT INTO drive_threads(id, user_id, drive_id, document_id, page_no, selection, mode, created_at) "
             "VALUES (?,?,?,?,?,?,?,?)",
             {thread, a.caller.sub, drive, document.is_null() ? SqlValue(nullptr) : SqlValue(document.get<std::string>()),
              page.is_null() ? SqlValue(nullptr) : SqlValue(page.get<std::int64_t>()), selection, mode, iso_utc(a.now)});
    add_message(a, thread, "user", selection, nullptr);
    add_message(a, thread, "assistant", answer->second, MODEL);
    a.db.run("INSERT INTO ask_calls(user_id, at) VALUES (?, ?)", {a.caller.sub, a.now});
    tx.commit();
    return json_reply(200, OJson{{"status", "ok"},
                                 {"thread_id", thread},
                                 {"document_id", document},
                                 {"page_no", page},
                                 {"match", match},
                                 {"answer", answer->second},
                                 {"model", MODEL}});
}

}  // namespace

HttpReply ask_document(Core& core, const Caller& caller, const OJson& body) {
    std::lock_guard lock(core.db_mutex);
    Ask a{core, caller, body, *core.db, core.clock.now_s()};
    if (body.contains("thread_id")) return followup(a);
    return question(a);
}

void define_ask_functions(Db& db) { db.define_function("phrase_holds", 2, sql_phrase_holds); }

}  // namespace tarnwick::devbackend
