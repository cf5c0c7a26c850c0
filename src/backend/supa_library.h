#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_client.h"
#include "backend/postgrest.h"
#include "backend/reload_signal.h"
#include "foundation/errors.h"
#include "base/json.h"
#include "platform/clock.h"

// The user's library in the backend's tables: the shared read rules (own rows, live rows, full
// reads past the row cap, malformed reads refused) and the operations on profiles, sources, words,
// review states, search and title vectors. Every operation runs inside the caller's account
// operation and reaches the backend through the context's client; without an admitted context it
// fails with AuthError "AUTH_ADMISSION_CLOSED" before any request. Table errors are the client's
// BackendError (server code and status); callers classify them and never show their text.
namespace tarnwick::backend::supa {

using base::json::Json;

// The table catalogue: tables and the columns the client reads.
namespace table {
inline constexpr std::string_view PROFILES = "profiles";
inline constexpr std::string_view SOURCES = "sources";
inline constexpr std::string_view WORDS = "words";
inline constexpr std::string_view WORD_SENSES = "word_senses";
inline constexpr std::string_view SENTENCES = "sentences";
inline constexpr std::string_view REVIEWS = "reviews";
inline constexpr std::string_view FOLDERS = "folders";
inline constexpr std::string_view ASSISTANTS = "assistants";
inline constexpr std::string_view TITLE_VECTORS = "title_vectors";
}  // namespace table
inline constexpr std::string_view SOURCE_COLUMNS = "source_id,title,url,folder_id,last_seen_at";
inline constexpr std::string_view WORD_ROW_COLUMNS = "word_id,lemma,korean,phonetic,created_at,source_id";
inline constexpr std::string_view RPC_WORD_REVIEW_STATES = "word_review_states";
inline constexpr std::string_view RPC_SENTENCE_REVIEW_STATES = "sentence_review_states";

inline constexpr std::size_t PGRST_MAX = 1000;        // the server's row cap per reply
inline constexpr std::size_t IN_CHUNK = 200;          // ids per "in" filter
inline constexpr std::size_t REVIEW_CHUNK = 1000;     // ids per review-state call
inline constexpr std::size_t FOLDER_STUDY_CAP = 500;
inline constexpr std::size_t SCOPE_CAP = 1000;
inline constexpr std::size_t WORD_SEARCH_LIMIT = 50;
inline constexpr std::size_t NAME_SEARCH_LIMIT = 25;
inline constexpr std::string_view KNOWN = "known";
inline constexpr std::string_view UNKNOWN = "unknown";
inline constexpr std::string_view NEW = "new";
inline constexpr std::string_view NO_NAME = "(이름 없음)";
inline constexpr std::string_view NO_LIST_TITLE = "(단어장)";

// What one row of each read can hold, for the reads' reply bounds (postgrest::rows_bound): texts at
// the limits of the program's own writers (titles as the capture stores them, the page's fields,
// what the dictionary's checks pass), each character at most 6 bytes of JSON, and each other member
// within postgrest::MEMBER_BYTES. A reply past its rows' bound (a row none of our writers makes) fails
// as too large instead of being built.
namespace row_bytes {
using postgrest::MEMBER_BYTES;
using postgrest::text_bytes;
// Stored titles keep their first 300 characters; the page renames to at most 200.
inline constexpr std::size_t SOURCE_TITLE_CHARS = 300;
// One or two ids (or an id and a position, a stamp) and nothing else.
inline constexpr std::size_t IDS = 2 * MEMBER_BYTES;
// id, user name (the page's 40 characters, else an e-mail's part before the at sign: at most 64),
// the page's view settings (three short choices) and the row's stamps.
inline constexpr std::size_t PROFILE = text_bytes(64) + 1024 + 4 * MEMBER_BYTES;
// A source without its address: title, ids, folder and stamps.
inline constexpr std::size_t SOURCE_TITLED = text_bytes(SOURCE_TITLE_CHARS) + 6 * MEMBER_BYTES;
// A source with its address as a browser's address bar gives it: at most 65,536 characters read,
// which cleaning may form-encode to three characters a byte (768 KiB).
inline constexpr std::size_t SOURCE = SOURCE_TITLED + 12 * 65536 + 32;
// A folder: a name of at most 100 characters (the page's field), ids, position and stamps.
inline constexpr std::size_t FOLDER = text_bytes(100) + 7 * MEMBER_BYTES;
// A word row: a lemma of 45 characters, the Korean of its first two senses joined (each sense's at
// most 16,000), a phonetic of 1,000, ids and stamps.
inline constexpr std::size_t WORD_ROW = text_bytes(45) + text_bytes(2 * 16000 + 2) + text_bytes(1000) + 6 * MEMBER_BYTES;
// The two stored senses of a word, four texts of 16,000 characters each, and their ranks.
inline constexpr std::size_t SENSES = 2 * (4 * text_bytes(16000) + MEMBER_BYTES);
// A sentence: its original of at most 300 characters (longer ones are not sentences) and a
// translation of at most 300, ids and stamps.
inline constexpr std::size_t SENTENCE = 2 * text_bytes(300) + 6 * MEMBER_BYTES;
// A review: ids, the answer and its stamp.
inline constexpr std::size_t REVIEW = 6 * MEMBER_BYTES;
// A review state: id, status, count of wrong answers.
inline constexpr std::size_t REVIEW_STATE = 3 * MEMBER_BYTES;
// A title key of 1 to 300 characters.
inline constexpr std::size_t TITLE_KEY = text_bytes(300);
}  // namespace row_bytes

namespace code {
inline constexpr std::string_view MALFORMED_READ = "MALFORMED_READ";
// Invalid arguments and missing targets (never shown).
inline constexpr std::string_view SOURCE_NOT_LIVE = "SOURCE_NOT_LIVE";
inline constexpr std::string_view FOLDER_NOT_LIVE = "FOLDER_NOT_LIVE";
inline constexpr std::string_view PROFILE_MISSING = "PROFILE_MISSING";
inline constexpr std::string_view EMPTY_REPLY = "EMPTY_REPLY";
inline constexpr std::string_view REVIEW_IDS_INVALID = "REVIEW_IDS_INVALID";
}  // namespace code

// A read that is not a list of objects.
class MalformedRead : public foundation::CodedError {
public:
    MalformedRead() : CodedError(code::MALFORMED_READ, "MalformedRead", foundation::ErrorFamily::value) {}
};
// An invalid argument or a target that is not mine and live; refused before (or instead of) a write.
class InvalidArgument : public foundation::CodedError {
public:
    explicit InvalidArgument(std::string_view c) : CodedError(c, "InvalidArgument", foundation::ErrorFamily::value) {}
};
// A word or sentence that is missing, not mine, or not in the expected trash state; the message is
// the fixed Korean text of the operation.
class NotFound : public foundation::CodedError {
public:
    explicit NotFound(std::string_view text) : CodedError(text, "NotFound", foundation::ErrorFamily::value) {}
};

// ---- shared read rules

// Client and user id of the calling thread's account context; "AUTH_ADMISSION_CLOSED" when none.
struct Me {
    std::shared_ptr<BackendClient> client;
    std::string user_id;
};
Me me();

// Only my rows (`column` holds the owner: user_id, or id for profiles).
postgrest::Query& mine(postgrest::Query& q, const Me& m, std::string_view column = "user_id");
// Only live rows (deleted_at is null); never used on reviews.
postgrest::Query& live(postgrest::Query& q);
// The data of a read: a list of objects, else MalformedRead.
Json row_check(const Json& data);
// Every row of `q` (which must order completely, its last key the row id) in pages of 1000 by row
// range, each page row-checked, until a page has fewer than 1000 rows; each page's reply within
// 1000 rows of at most `row_bytes`.
Json full_read(BackendClient& client, const postgrest::Query& q, std::size_t row_bytes);
// `ids` cut into groups of at most `size`.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& ids, std::size_t size);
// A row's member, or null; a row's text member, or none.
Json member(const Json& row, std::string_view key);
std::optional<std::string> text_of(const Json& row, std::string_view key);
// The table service's uniqueness violation ("23505").
bool is_unique_violation(const BackendError& error);
// The position after the highest of `siblings` (a query of my rows), or 0 when there is none.
long long next_position(const Me& m, postgrest::Query siblings);

// ---- profiles

Json ensure_profile(std::string_view username);
std::optional<Json> get_profile();
// Whether I have a profile row (its id only is read).
bool has_profile();
// My view_settings, or null (also without a profile).
Json get_view_settings();
// Replaces the whole value (null returns to the page's defaults); InvalidArgument without a profile.
Json set_view_settings(const Json& settings);

// ---- sources

// My live source with that url (when non-empty) or that title, as {source_id, title, url,
// folder_id, last_seen_at}, or none.
std::optional<Json> find_source(const std::optional<std::string>& url, std::string_view title);
// Inserts {source_id, title ("(제목 없음)" when empty), url}; on "23505" adopts the source that was
// created meanwhile. Returns the canonical {source_id, title, url}.
Json save_source(const Json& reference);
// Sets last_seen_at to now; false for an empty id, when background work is not allowed, or on any
// failure (logged). Never raises.
bool touch_source(std::string_view source_id, platform::Clock& clock = platform::system_clock());
// {status "ok", source} or {status "name_taken", title}; the title is trimmed, blank → "(제목 없음)".
Json rename_source(std::string_view source_id, std::string_view title);
// Moves a live source of mine to a live folder of mine (none: the root); the updated row.
Json move_source(std::string_view source_id, const std::optional<std::string>& folder_id);

// The process's source revision (from 0).
long long source_revision();
// Advances the source revision, then sets the reload event so that the capture process reloads.
void invalidate_sources();
// The reload event invalidate_sources sets (none: the process's own); tests give their own.
void set_reload_signal(reload_signal::ReloadSignal* signal);

// ---- library tree and words

// {folders: the folder list, sources: [{source_id, title, folder_id, last_seen_at, url}]} by last
// seen, newest first (a missing stamp last). Two full reads.
Json load_tree();
// The live words of a source, newest first, at most 1000.
Json list_words(std::string_view source_id);
// word id → {senses [{korean, definition, example, pos}] in rank order, korean, phonetic}.
Json get_word_details(const std::vector<std::string>& word_ids);
// {words, capped} over a folder and all its descendants.
Json words_under_folder(std::string_view folder_id, std::size_t cap = FOLDER_STUDY_CAP);
// {words, capped}: a folder as words_under_folder, none = all my live words.
Json words_in_scope(const std::optional<std::string>& folder_id, std::size_t cap = SCOPE_CAP);
// id → {status, wrong_count} for every asked id; exactly one of the two lists must be given.
Json get_review_states(const std::optional<std::vector<std::string>>& word_ids,
                       const std::optional<std::vector<std::string>>& sentence_ids = std::nullopt);

// ---- search

// The match pattern of a query ("*text*"), or none when nothing is left to look for. The table
// service's special characters become spaces and the LIKE escape character is escaped.
std::optional<std::string> search_pattern(std::string_view query);
// Hits: folders, then sources, then words.
Json search(std::string_view query);

// ---- title vectors

bool upsert_title_vector(std::string_view title_key, std::string_view source_id, const std::vector<double>& vector,
                         std::string_view model);
bool has_title_vector(std::string_view title_key, std::string_view model);

}  // namespace tarnwick::backend::supa
