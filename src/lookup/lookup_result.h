#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarnwick::lookup {

// The record every lookup source yields, tagged by `status`. It stays a JSON record because it is
// cached and handed out as deep copies, and because a source may hand back something malformed
// that the readers must survive (a reason that is not text, a sense that is not an object):
//   "ok" dictionary:   word, lemma, phonetic (text or null), senses [{korean, definition?, example?,
//                      pos?}], korean (the first two senses' Korean joined by ", ")
//   "ok" translation:  korean, original, provider, target, source, chars
//   "not_found":       gen_status, lemma?, generation_status, generation_reason?, generation_detail?
//   "error" / "no_db": reason, detail (a failure record; "no_db" means no signed-in session applied)
using LookupResult = base::json::Json;

// Lookup results received so far, by source name.
using LookupResults = std::map<std::string, LookupResult, std::less<>>;

// Source names.
inline constexpr std::string_view SOURCE_DICTIONARY = "mydict";
inline constexpr std::string_view SOURCE_TRANSLATION = "papago";

// Result statuses.
namespace status {
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view NOT_FOUND = "not_found";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view NO_DB = "no_db";
}  // namespace status

// How a reported result arrived: from the cache, or fetched (a time-out counts as fetched).
namespace via {
inline constexpr std::string_view CACHE = "캐시";
inline constexpr std::string_view API = "API";
}  // namespace via

// Fixed reasons of the lookup engine and its sources (the transport adds its own).
namespace lookup_reason {
inline constexpr std::string_view CALLER_TIMEOUT = "caller_timeout";
inline constexpr std::string_view MALFORMED_LOOKUP = "malformed_lookup";
inline constexpr std::string_view INVALID_TEXT = "invalid_text";
inline constexpr std::string_view NO_SESSION = "no_session";
inline constexpr std::string_view STALE_GENERATION = "stale_generation";
inline constexpr std::string_view TRANSLATION_UNAVAILABLE = "translation_unavailable";
inline constexpr std::string_view MALFORMED_TRANSLATION = "malformed_translation";
inline constexpr std::string_view UPSTREAM_STATUS = "upstream_status";
inline constexpr std::string_view UNAUTHORIZED = "unauthorized";
inline constexpr std::string_view INVALID_WORD = "invalid_word";
inline constexpr std::string_view INVALID_TITLE = "invalid_title";
inline constexpr std::string_view UNSUPPORTED_RPC_SETTING = "unsupported_rpc_setting";
inline constexpr std::string_view AUTH_REQUIRED = "auth_required";
inline constexpr std::string_view APP_UPDATE_REQUIRED = "app_update_required";
inline constexpr std::string_view SERVER_BUSY = "server_busy";
inline constexpr std::string_view NETWORK_UNAVAILABLE = "network_unavailable";
inline constexpr std::string_view PHASE_TIMEOUT = "phase_timeout";
inline constexpr std::string_view RPC_UNAVAILABLE = "rpc_unavailable";
inline constexpr std::string_view MALFORMED_DICTIONARY = "malformed_dictionary";
inline constexpr std::string_view DICTIONARY_UNAVAILABLE = "dictionary_unavailable";
inline constexpr std::string_view STALE_OR_LATE_GENERATION = "stale_or_late_generation";
inline constexpr std::string_view REJECTED = "rejected";
inline constexpr std::string_view NOT_A_WORD = "not_a_word";
}  // namespace lookup_reason

// The server's state of a word that has no entry ("not_found" gen_status).
namespace gen_status {
inline constexpr std::string_view ABSENT = "absent";
inline constexpr std::string_view PENDING = "pending";
}  // namespace gen_status

// The sense generation's outcome on a "not_found" answer (generation_status).
namespace generation_status {
inline constexpr std::string_view CONTEXT_POLICY_OPEN = "context_policy_open";  // no title key: not asked
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view UNAVAILABLE = "unavailable";
}  // namespace generation_status

// Only these keys of a sense are kept, each only when the server sent it.
inline constexpr std::array<std::string_view, 4> SENSE_KEYS{"korean", "definition", "example", "pos"};

// A member of a record when it is text; none when the record is no record or the member is
// absent, null or not text.
inline std::optional<std::string_view> text_member(const LookupResult& record, std::string_view key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// The result's status, or empty when it is not a record or its status is not text.
inline std::string_view result_status(const LookupResult& result) {
    return text_member(result, "status").value_or(std::string_view{});
}

// A failure record: status "error" or "no_db".
inline bool is_failure(const LookupResult& result) {
    auto s = result_status(result);
    return s == status::ERROR || s == status::NO_DB;
}

// The failure's reason, or empty when the result is no failure record.
inline std::string_view failure_reason(const LookupResult& result) {
    if (!is_failure(result)) return {};
    return text_member(result, "reason").value_or(std::string_view{});
}

}  // namespace tarnwick::lookup
