/*
 * Builds a fixed list of table descriptions in memory and looks them up by exact name. Each
 * description gives a table's columns, its links to other tables, its foreign keys and its key
 * columns. The list is built on the first lookup, with the drive tables added after the ones
 * spelled out here, and later lookups share that same list. Callers get a read-only pointer into
 * it, or null for an unknown name.
 */
#include "devbackend/catalogue.h"

#include "devbackend/drive.h"

namespace tarnwick::devbackend {
namespace {

using C = Column;
using T = ColType;
using D = Default;

// Entries are filled by position, so the order of the braces matters: name, user column, columns,
// links, foreign keys, key columns. An empty pair of braces still has to hold the place of a table
// without links.
std::vector<Table> make_tables() {
    std::vector<Table> t;
    // The row's own id doubles as the user column here, since it references users directly; the
    // other tables in this function use a separate user_id.
    t.push_back({"profiles", "id",
                 {C{"id", T::uuid, D::none, true}, C{"username", T::text}, C{"view_settings", T::json},
                  C{"created_at", T::timestamp, D::now, true}},
                 {},
                 {{"id", "users", "id"}},
                 {"id"}});
    // The last flag of a link tells its direction: true where many rows may match, false where one
    // does. A folder reaches many sources through folder_id, while sources declares the reverse
    // link with false, so the two entries must be kept in step. parent_id points back at folders,
    // which allows nesting.
    t.push_back({"folders", "user_id",
                 {C{"folder_id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"name", T::text, D::none, true}, C{"parent_id", T::text}, C{"position", T::integer, D::zero, true},
                  C{"created_at", T::timestamp, D::now, true}, C{"deleted_at", T::timestamp}},
                 {{"sources", "folder_id", "folder_id", true}},
                 {{"user_id", "users", "id"}, {"parent_id", "folders", "folder_id"}},
                 {"folder_id"}});
    t.push_back({"sources", "user_id",
                 {C{"source_id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"title", T::text, D::none, true}, C{"url", T::text}, C{"folder_id", T::text},
                  C{"last_seen_at", T::timestamp}, C{"created_at", T::timestamp, D::now, true},
                  C{"deleted_at", T::timestamp}},
                 {{"folders", "folder_id", "folder_id", false},
                  {"words", "source_id", "source_id", true},
                  {"sentences", "source_id", "source_id", true}},
                 {{"user_id", "users", "id"}, {"folder_id", "folders", "folder_id"}},
                 {"source_id"}});
    t.push_back({"words", "user_id",
                 {C{"word_id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"source_id", T::text, D::none, true}, C{"lemma", T::text, D::none, true}, C{"korean", T::text},
                  C{"phonetic", T::text}, C{"created_at", T::timestamp, D::now, true}, C{"deleted_at", T::timestamp}},
                 {{"word_senses", "word_id", "word_id", true},
                  {"sources", "source_id", "source_id", false},
                  {"reviews", "word_id", "word_id", true}},
                 {{"user_id", "users", "id"}, {"source_id", "sources", "source_id"}},
                 {"word_id"}});
    t.push_back({"word_senses", "user_id",
                 {C{"sense_id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"word_id", T::text, D::none, true}, C{"rank", T::integer, D::zero, true}, C{"korean", T::text},
                  C{"definition", T::text}, C{"example", T::text}, C{"pos", T::text}},
                 {{"words", "word_id", "word_id", false}},
                 {{"user_id", "users", "id"}, {"word_id", "words", "word_id"}},
                 {"sense_id"}});
    t.push_back({"sentences", "user_id",
                 {C{"sentence_id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"source_id", T::text, D::none, true}, C{"original", T::text, D::none, true}, C{"korean", T::text},
                  C{"created_at", T::timestamp, D::now, true}, C{"deleted_at", T::timestamp}},
                 {{"sources", "source_id", "source_id", false}, {"reviews", "sentence_id", "sentence_id", true}},
                 {{"user_id", "users", "id"}, {"source_id", "sources", "source_id"}},
                 {"sentence_id"}});
    // Both word_id and sentence_id leave out the flag that is_known carries, so a review can refer
    // to a word or to a sentence without filling in the other.
    t.push_back({"reviews", "user_id",
                 {C{"review_id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true},
                  C{"is_known", T::boolean, D::none, true}, C{"word_id", T::text}, C{"sentence_id", T::text},
                  C{"created_at", T::timestamp, D::now, true}},
                 {{"words", "word_id", "word_id", false}, {"sentences", "sentence_id", "sentence_id", false}},
                 {{"user_id", "users", "id"}, {"word_id", "words", "word_id"}, {"sentence_id", "sentences", "sentence_id"}},
                 {"review_id"}});
    t.push_back({"assistants", "user_id",
                 {C{"id", T::text, D::uuid, true}, C{"user_id", T::uuid, D::none, true}, C{"name", T::text, D::none, true},
                  C{"enabled", T::boolean, D::truth, true}, C{"save", T::boolean, D::truth, true},
                  C{"spec", T::json, D::empty_object, true}, C{"position", T::integer, D::zero, true},
                  C{"created_at", T::timestamp, D::now, true}},
                 {},
                 {{"user_id", "users", "id"}},
                 {"id"}});
    // The key is the pair user_id and title_key, so two users can each hold a row for the same
    // title_key. Neither column has a default, so an insert must supply both.
    t.push_back({"title_vectors", "user_id",
                 {C{"user_id", T::uuid, D::none, true}, C{"title_key", T::text, D::none, true},
                  C{"source_id", T::text, D::none, true}, C{"embedding", T::json, D::none, true},
                  C{"model", T::text, D::none, true}, C{"created_at", T::timestamp, D::now, true}},
                 {{"sources", "source_id", "source_id", false}},
                 {{"user_id", "users", "id"}, {"source_id", "sources", "source_id"}},
                 {"user_id", "title_key"}});
    add_drive_tables(t);
    return t;
}

}  // namespace

const Table* find_table(const std::string& name) {
    // Built once, on the first call, and initialised safely even if threads race to get here. The
    // vector is never freed or changed afterwards, so returned pointers stay valid until the
    // process ends, even during static destruction.
    static const auto* tables = new std::vector<Table>(make_tables());
    // A linear scan in insertion order: if two tables shared a name, the earlier one would win, so
    // a table listed above hides a drive table of the same name.
    for (const auto& t : *tables)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace tarnwick::devbackend
