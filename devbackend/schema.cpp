#include <cmath>
#include <fstream>
#include <sstream>

#include "devbackend/core.h"
#include "devbackend/drive.h"
#include "devbackend/files.h"
#include "devbackend/rest.h"
#include "foundation/digest.h"

namespace tarnwick::devbackend {

void create_schema(Db& db) {
    define_table_functions(db);
    define_ask_functions(db);
    db.exec_script(R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}', email_confirmed_at TEXT, confirmation_sent_at TEXT,
  last_sign_in_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  id TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  parent_id TEXT, revoked_at REAL, created_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS refresh_tokens_parent ON refresh_tokens(parent_id);
CREATE TABLE IF NOT EXISTS mail_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, email TEXT NOT NULL, sent_at REAL NOT NULL);

CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  username TEXT, view_settings TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS folders (
  folder_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL, parent_id TEXT REFERENCES folders(folder_id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE IF NOT EXISTS sources (
  source_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title TEXT NOT NULL, url TEXT, folder_id TEXT REFERENCES folders(folder_id) ON DELETE SET NULL,
  last_seen_at TEXT, created_at TEXT NOT NULL, deleted_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS sources_user_id_title_key ON sources(user_id, title)
  WHERE url IS NULL AND deleted_at IS NULL;
-- The library tree's read (newest seen first, nulls first as the table service orders them) pages
-- through this index instead of sorting the user's whole library.
CREATE INDEX IF NOT EXISTS sources_user_seen ON sources(user_id, (last_seen_at IS NULL) DESC, last_seen_at DESC, source_id);
CREATE TABLE IF NOT EXISTS words (
  word_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES sources(source_id) ON DELETE CASCADE,
  lemma TEXT NOT NULL, korean TEXT, phonetic TEXT, created_at TEXT NOT NULL, deleted_at TEXT);
CREATE INDEX IF NOT EXISTS words_source ON words(user_id, source_id, lemma);
CREATE TABLE IF NOT EXISTS word_senses (
  sense_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  word_id TEXT NOT NULL REFERENCES words(word_id) ON DELETE CASCADE,
  rank INTEGER NOT NULL DEFAULT 0, korean TEXT, definition TEXT, example TEXT, pos TEXT);
CREATE INDEX IF NOT EXISTS word_senses_word ON word_senses(word_id);
CREATE TABLE IF NOT EXISTS sentences (
  sentence_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES sources(source_id) ON DELETE CASCADE,
  original TEXT NOT NULL, korean TEXT, created_at TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE IF NOT EXISTS reviews (
  review_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  is_known INTEGER NOT NULL, word_id TEXT REFERENCES words(word_id) ON DELETE CASCADE,
  sentence_id TEXT REFERENCES sentences(sentence_id) ON DELETE CASCADE, created_at TEXT NOT NULL,
  CHECK ((word_id IS NULL) <> (sentence_id IS NULL)));
CREATE INDEX IF NOT EXISTS reviews_word ON reviews(user_id, word_id);
CREATE INDEX IF NOT EXISTS reviews_sentence ON reviews(user_id, sentence_id);
CREATE TABLE IF NOT EXISTS assistants (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, save INTEGER NOT NULL DEFAULT 1,
  spec TEXT NOT NULL DEFAULT '{}', position INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  UNIQUE (user_id, name));
CREATE TABLE IF NOT EXISTS title_vectors (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, title_key TEXT NOT NULL,
  source_id TEXT NOT NULL REFERENCES sources(source_id) ON DELETE CASCADE,
  embedding TEXT NOT NULL, model TEXT NOT NULL, created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, title_key));
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  text TEXT NOT NULL, app_version TEXT, sent_at REAL NOT NULL);

CREATE TABLE IF NOT EXISTS dict_entries (
  lemma TEXT PRIMARY KEY, phonetic TEXT, origin TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dict_senses (
  lemma TEXT NOT NULL REFERENCES dict_entries(lemma) ON DELETE CASCADE, rank INTEGER NOT NULL,
  pos TEXT, korean TEXT NOT NULL, definition TEXT, example TEXT, PRIMARY KEY (lemma, rank));
CREATE TABLE IF NOT EXISTS generation_pool (
  lemma TEXT PRIMARY KEY, entry TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS phrases (
  key TEXT PRIMARY KEY, korean TEXT NOT NULL);
)SQL");
    create_drive_schema(db);
}

namespace {

// Seed file lines: "lemma|phonetic|pos|korean|definition|example", one line per sense, in rank order;
// lines starting with "#" are comments.
std::vector<std::vector<std::string>> read_table(const std::filesystem::path& p, std::size_t fields) {
    std::vector<std::vector<std::string>> out;
    auto bytes = read_file(p);
    if (!bytes) return out;
    std::istringstream in(*bytes);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> parts = split(line, '|');
        if (parts.size() == fields) out.push_back(std::move(parts));
    }
    return out;
}

SqlValue opt_text(const std::string& s) { return s.empty() ? SqlValue(nullptr) : SqlValue(s); }

}  // namespace

std::string phrase_key(const std::string& text);

void load_seed_data(Db& db, const std::filesystem::path& data_dir) {
    Db::Tx tx(db);
    std::map<std::string, int> rank;
    for (const auto& f : read_table(data_dir / "dictionary.txt", 6)) {
        const std::string& lemma = f[0];
        if (rank.find(lemma) == rank.end()) {
            db.run("INSERT INTO dict_entries(lemma, phonetic, origin) VALUES (?, ?, 'seed') "
                   "ON CONFLICT(lemma) DO UPDATE SET phonetic = excluded.phonetic WHERE origin = 'seed'",
                   {lemma, opt_text(f[1])});
            db.run("DELETE FROM dict_senses WHERE lemma = ? AND EXISTS "
                   "(SELECT 1 FROM dict_entries WHERE lemma = ? AND origin = 'seed')",
                   {lemma, lemma});
        }
        int r = rank[lemma]++;
        db.run("INSERT OR REPLACE INTO dict_senses(lemma, rank, pos, korean, definition, example) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               {lemma, static_cast<std::int64_t>(r), opt_text(f[2]), f[3], opt_text(f[4]), opt_text(f[5])});
    }
    // Entries that only sense generation publishes (they are not in the dictionary until asked for).
    std::map<std::string, OJson> pool;
    for (const auto& f : read_table(data_dir / "generation.txt", 6)) {
        OJson& e = pool[f[0]];
        if (e.is_null()) e = OJson{{"lemma", f[0]}, {"phonetic", f[1].empty() ? OJson(nullptr) : OJson(f[1])},
                                   {"senses", OJson::array()}};
        e["senses"].push_back(OJson{{"pos", f[2]}, {"korean", f[3]}, {"definition", f[4]}, {"example", f[5]}});
    }
    for (const auto& [lemma, entry] : pool)
        db.run("INSERT OR REPLACE INTO generation_pool(lemma, entry) VALUES (?, ?)", {lemma, entry.dump()});
    for (const auto& f : read_table(data_dir / "phrases.txt", 2))
        db.run("INSERT OR REPLACE INTO phrases(key, korean) VALUES (?, ?)", {phrase_key(f[0]), f[1]});
    tx.commit();
}

// Lower-case words of a phrase without surrounding punctuation, one space between them.
std::string phrase_key(const std::string& text) {
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (char c : lower_ascii(text)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') flush();
        else word += c;
    }
    flush();
    while (!out.empty() && (out.back() == '.' || out.back() == '!' || out.back() == '?')) out.pop_back();
    return out;
}

std::vector<double> embed_text(const std::string& text) {
    // Hashed features (words and character trigrams of the lower-cased text), signed, L2-normalised.
    std::vector<double> v(EMBED_DIM, 0.0);
    std::string t = " " + phrase_key(text) + " ";
    auto add = [&](const std::string& feature, double weight) {
        std::string h = foundation::sha256(feature);
        auto idx = (static_cast<unsigned>(static_cast<unsigned char>(h[0])) << 8 |
                    static_cast<unsigned char>(h[1])) % EMBED_DIM;
        double sign = (static_cast<unsigned char>(h[2]) & 1) ? 1.0 : -1.0;
        v[idx] += sign * weight;
    };
    std::string word;
    for (char c : t) {
        if (c == ' ') {
            if (!word.empty()) add("w:" + word, 2.0);
            word.clear();
        } else {
            word += c;
        }
    }
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) add("t:" + t.substr(i, 3), 1.0);
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    if (norm > 0)
        for (double& x : v) x /= norm;
    else
        v[0] = 1.0;
    return v;
}

void delete_user(Core& core, const std::string& user_id) {
    Db& db = *core.db;
    Db::Tx tx(db);
    // Children first where a cascade would also reach them through another path.
    for (const char* sql : {"DELETE FROM reviews WHERE user_id = ?", "DELETE FROM title_vectors WHERE user_id = ?",
                            "DELETE FROM word_senses WHERE user_id = ?", "DELETE FROM words WHERE user_id = ?",
                            "DELETE FROM sentences WHERE user_id = ?", "DELETE FROM sources WHERE user_id = ?",
                            "DELETE FROM folders WHERE user_id = ?", "DELETE FROM assistants WHERE user_id = ?",
                            "DELETE FROM profiles WHERE id = ?", "DELETE FROM feedback WHERE user_id = ?",
                            "DELETE FROM users WHERE id = ?"})
        db.run(sql, {user_id});
    tx.commit();
}

}  // namespace tarnwick::devbackend
