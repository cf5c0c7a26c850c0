#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace tarnwick::lookup {

// The record every lookup source yields, tagged by `status`. It stays a JSON record because it is
// cached and handed out as deep copies, and because a source may hand back something malformed
// that the readers must survive (a reason that is not text, a sense that is not an object):
//   "ok" dictionary:   word, lemma, phonetic (text or null), senses [{korean, definition?, example?,
//                      pos?}], korean (the first two senses' Korean joined by ", ")
//   "ok" translation:  korean, original, provider, target, source, chars
//   "not_found":       gen_status, lemma?, generation_status, generation_reason?, generation_detail?
//   "error" / "no_db": reason, detail (a failure record; "no_db" means no signed-in session applied)
using LookupResult = foundation::json::Json;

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

}  // namespace tarnwick::lookup
