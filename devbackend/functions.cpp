// Edge Functions (/functions/v1/<name>) with local, honest providers: a phrase table for translation,
// a pool of prepared dictionary entries for sense generation, deterministic title embeddings. What
// they cannot serve is answered as the hosted functions answer while their providers are unavailable.
#include <chrono>

#include "devbackend/drive.h"
#include "devbackend/rest.h"
#include "foundation/digest.h"

namespace tarnwick::devbackend {

std::string phrase_key(const std::string& text);

HttpReply fn_error(int status, const std::string& code) { return json_reply(status, OJson{{"error", code}}); }

std::optional<std::string> text_member(const OJson& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {


struct FnCall {
    Core& core;
    const Caller& caller;
    const OJson& body;
};

// Text of 1 to `max` code points that is not only white space.
std::optional<HttpReply> check_text(const OJson& body, std::size_t max) {
    auto text = text_member(body, "text");
    if (!text) return fn_error(400, "text_required");
    std::size_t n = code_points(*text);
    if (trim(*text).empty() || n < 1 || n > max) return fn_error(400, "text_len_out_of_range");
    return std::nullopt;
}

HttpReply translate(FnCall& c) {
    if (auto bad = check_text(c.body, 300)) return *bad;
    std::string text = *text_member(c.body, "text");
    std::lock_guard lock(c.core.db_mutex);
    auto hit = c.core.db->one("SELECT korean FROM phrases WHERE key = ?", {phrase_key(text)});
    // Without a phrase the local translator cannot serve the text: it answers as the hosted function
    // does when its translation provider is unavailable (the provider's 503 passed on as
    // "upstream_503"), never with made-up text.
    if (!hit) return fn_error(502, "upstream_503");
    return json_reply(200, OJson{{"translated_text", as_text((*hit)[0])},
                                 {"source", "en"},
                                 {"target", "ko"},
                                 {"provider", "google_v2"},
                                 {"chars", code_points(text)}});
}

bool looks_like_word(const std::string& w) {
    if (w.empty() || w.size() > 45) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char ch = w[i];
        bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!letter && !(i > 0 && (ch == '-' || ch == '\''))) return false;
    }
    return true;
}

HttpReply generate(FnCall& c) {
    auto lemma = text_member(c.body, "lemma");
    if (!lemma || trim(*lemma).empty()) return fn_error(400, "lemma_required");
    std::string word = lower_ascii(trim(*lemma));
    if (!looks_like_word(word)) return json_reply(200, OJson{{"status", "rejected"}, {"reason", "not_a_word"}});
    std::lock_guard lock(c.core.db_mutex);
    Db& db = *c.core.db;
    if (!db.one("SELECT 1 FROM dict_entries WHERE lemma = ?", {word})) {
        auto pooled = db.one("SELECT entry FROM generation_pool WHERE lemma = ?", {word});
        // Outside the prepared pool the local generator cannot write an entry: the reply of the hosted
        // function whose generation provider cannot be used now.
        if (!pooled) return fn_error(502, "upstream_network");
        // Publish the prepared entry to the dictionary, as the hosted generator publishes its result.
        auto stored = read_stored_json(as_text((*pooled)[0]));
        if (!stored || !stored->is_object()) return fn_error(502, "upstream_network");
        OJson entry = std::move(*stored);
        Db::Tx tx(db);
        db.run("INSERT INTO dict_entries(lemma, phonetic, origin) VALUES (?, ?, 'generated')",
               {word, entry["phonetic"].is_string() ? SqlValue(entry["phonetic"].get<std::string>()) : SqlValue(nullptr)});
        std::int64_t rank = 0;
        for (const auto& s : entry["senses"]) {
            auto opt = [&](const char* n) {
                return s.contains(n) && s[n].is_string() && !s[n].get<std::string>().empty()
                           ? SqlValue(s[n].get<std::string>())
                           : SqlValue(nullptr);
            };
            db.run("INSERT INTO dict_senses(lemma, rank, pos, korean, definition, example) VALUES (?,?,?,?,?,?)",
                   {word, rank++, opt("pos"), s["korean"].get<std::string>(), opt("definition"), opt("example")});
        }
        tx.commit();
    }
    auto entry = db.one("SELECT phonetic FROM dict_entries WHERE lemma = ?", {word});
    SqlResult senses = db.query("SELECT korean, definition, example, pos FROM dict_senses WHERE lemma = ? ORDER BY rank",
                                {word});
    OJson list = OJson::array();
    for (const auto& s : senses.rows) {
        OJson j = {{"korean", as_text(s[0])}};
        if (!is_null(s[1])) j["definition"] = as_text(s[1]);
        if (!is_null(s[2])) j["example"] = as_text(s[2]);
        if (!is_null(s[3])) j["pos"] = as_text(s[3]);
        list.push_back(j);
    }
    return json_reply(200, OJson{{"status", "ok"},
                                 {"lemma", word},
                                 {"phonetic", is_null((*entry)[0]) ? OJson(nullptr) : OJson(as_text((*entry)[0]))},
                                 {"senses", list}});
}

HttpReply embed(FnCall& c) {
    if (auto bad = check_text(c.body, 300)) return *bad;
    auto v = embed_text(*text_member(c.body, "text"));
    return json_reply(200, OJson{{"model", EMBED_MODEL}, {"dim", EMBED_DIM}, {"embedding", v}});
}

HttpReply feedback(FnCall& c) {
    auto text = text_member(c.body, "text");
    std::string t = text ? trim(*text) : "";
    if (t.empty() || code_points(t) > 2000) return fn_error(400, "text_invalid");
    std::lock_guard lock(c.core.db_mutex);
    double now = c.core.clock.now_s();
    auto recent = c.core.db->one("SELECT COUNT(*) FROM feedback WHERE user_id = ? AND sent_at > ?", {c.caller.sub, now - 60});
    if (as_int((*recent)[0]) >= c.core.options.feedback_per_minute) {
        HttpReply r = fn_error(429, "rate_limited");
        r.headers.emplace_back("Retry-After", "60");
        return r;
    }
    c.core.db->run("INSERT INTO feedback(user_id, text, app_version, sent_at) VALUES (?,?,?,?)",
                   {c.caller.sub, t, text_member(c.body, "app_version").value_or(""), now});
    return json_reply(200, OJson{{"status", "sent"}});
}

HttpReply delete_account(FnCall& c) {
    auto password = text_member(c.body, "password");
    if (!password || password->empty()) return fn_error(400, "password_required");
    std::optional<std::string> stored;
    {
        std::lock_guard lock(c.core.db_mutex);
        stored = password_hash_of(c.core, c.caller.sub);
    }
    if (!stored || !password_matches(*password, *stored)) return fn_error(403, "wrong_password");
    std::lock_guard lock(c.core.db_mutex);
    if (password_hash_of(c.core, c.caller.sub) != stored) return fn_error(403, "wrong_password");
    delete_user(c.core, c.caller.sub);
    return json_reply(200, OJson{{"status", "deleted"}});
}

HttpReply ask(FnCall& c) { return ask_document(c.core, c.caller, c.body); }

}  // namespace

HttpReply handle_function(Core& core, const HttpRequest& req, const std::string& name) {
    using Fn = HttpReply (*)(FnCall&);
    static const std::map<std::string, Fn> functions = {{"translate-sentence", translate},
                                                        {"generate-sense", generate},
                                                        {"embed-title", embed},
                                                        {"send-feedback", feedback},
                                                        {"delete-account", delete_account},
                                                        {"ask-document", ask}};
    // The functions gateway asks for no "apikey"; it lets through only requests whose bearer is a
    // token of this project that has not expired (the public key is one), before the function runs.
    auto it = functions.find(name);
    if (it == functions.end())
        return json_reply(404, OJson{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
    if (req.method == "OPTIONS") return empty_reply(204);
    Caller caller = core.identify(req);
    if (req.header("authorization").empty())
        return json_reply(401, OJson{{"code", 401}, {"message", "Missing authorization header"}});
    if (caller.role == Caller::Role::none) return json_reply(401, OJson{{"code", 401}, {"message", "Invalid JWT"}});
    if (req.method != "POST") return fn_error(405, "method_not_allowed");
    // Every function here works for a signed-in user: the public key alone is refused.
    if (!caller.is_user()) return fn_error(401, "unauthorized");
    if (!object_shaped(req.body)) return fn_error(400, "bad_json");  // refused without being read
    auto body = OJson::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return fn_error(400, "bad_json");
    try {
        {
            // A token of an account deleted meanwhile is no longer a user of these functions.
            std::lock_guard lock(core.db_mutex);
            if (!core.db->one("SELECT 1 FROM users WHERE id = ?", {caller.sub})) return fn_error(401, "unauthorized");
        }
        FnCall call{core, caller, body};
        return it->second(call);
    } catch (const std::exception&) {
        return fn_error(500, "server_error");
    }
}

}  // namespace tarnwick::devbackend
