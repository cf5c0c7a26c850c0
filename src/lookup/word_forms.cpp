/*
 * Guesses base forms by cutting English endings and trying the spellings that an ending may hide.
 * The rules run one after another and their results add up in that order; the list may contain
 * non-words, and a word without a known ending gives an empty list.
 */
#include "lookup/word_forms.h"

#include <algorithm>

#include "foundation/text.h"

namespace tarnwick::lookup {
namespace {

bool ends_with(std::u32string_view w, std::u32string_view tail) { return w.ends_with(tail); }

std::string cut(std::u32string_view w, std::size_t n, std::string_view plus = {}) {
    return foundation::text::from_u32(w.substr(0, w.size() - n)) + std::string(plus);
}

}  // namespace

std::vector<std::string> suffix_candidates(std::string_view word) {
    const std::u32string cps = foundation::text::to_u32(word);
    const std::u32string_view w(cps);
    const std::size_t n = w.size();  // letters, not bytes
    std::vector<std::string> out;
    // The length checks keep at least one letter in front of the ending. For studies the three s
    // rules give study, studi and studie.
    if (n > 3 && ends_with(w, U"ies")) out.push_back(cut(w, 3, "y"));
    if (n > 2 && ends_with(w, U"es")) out.push_back(cut(w, 2));
    if (n > 1 && ends_with(w, U"s") && !ends_with(w, U"ss")) out.push_back(cut(w, 1));
    if (n > 3 && ends_with(w, U"ing")) {
        out.push_back(cut(w, 3));
        out.push_back(cut(w, 3, "e"));
        // The length check also keeps w[n - 5] in range.
        if (n > 4 && w[n - 4] == w[n - 5]) out.push_back(cut(w, 4));  // running → run
    }
    if (n > 2 && ends_with(w, U"ed")) {
        out.push_back(cut(w, 2));
        out.push_back(cut(w, 1));
        if (n > 3 && w[n - 3] == w[n - 4]) out.push_back(cut(w, 3));  // stopped → stop
    }
    if (n > 3 && ends_with(w, U"ied")) out.push_back(cut(w, 3, "y"));
    // For nicer this gives nic and nice.
    if (n > 2 && ends_with(w, U"er")) {
        out.push_back(cut(w, 2));
        out.push_back(cut(w, 1));
    }
    if (n > 3 && ends_with(w, U"est")) {
        out.push_back(cut(w, 3));
        out.push_back(cut(w, 2));
    }
    std::vector<std::string> unique;
    for (auto& c : out)
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
    return unique;
}

}  // namespace tarnwick::lookup
