#pragma once
#include <string>

#include "lookup/lookup_result.h"

// Lookup results as the sources hand them out, for tests of what the cards read.
namespace tarnwick::testing {

using lookup::LookupResult;

// A dictionary "ok" result; `korean` is the first two senses' Korean joined by ", ".
inline LookupResult dict_ok(LookupResult senses, LookupResult phonetic = nullptr) {
    std::string korean;
    for (std::size_t i = 0; i < senses.size() && i < 2; ++i) {
        if (!korean.empty()) korean += ", ";
        if (senses[i].is_object()) korean += senses[i].value("korean", "");
    }
    return {{"status", "ok"}, {"word", "run"},       {"lemma", "run"},
            {"phonetic", phonetic}, {"senses", senses}, {"korean", korean}};
}

inline LookupResult translation_ok(std::string korean) {
    return {{"status", "ok"}, {"korean", std::move(korean)}, {"original", "It runs."}, {"provider", "google_v2"},
            {"target", "ko"}, {"source", "en"}, {"chars", 8}};
}

inline LookupResult failure(LookupResult reason, std::string status = "error") {
    return {{"status", std::move(status)}, {"reason", std::move(reason)}, {"detail", nullptr}};
}

inline LookupResult not_found(std::string generation_status = "unavailable") {
    return {{"status", "not_found"}, {"gen_status", "absent"}, {"generation_status", std::move(generation_status)}};
}

}  // namespace tarnwick::testing
