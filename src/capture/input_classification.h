#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::capture {

// What a copied selection is: a word to look up, a sentence to translate, or something to skip.
// Pure functions of the text (already stripped of surrounding white space): no I/O, no state.

namespace decision_kind {
inline constexpr std::string_view WORD = "word";
inline constexpr std::string_view SENTENCE = "sentence";
inline constexpr std::string_view SKIP = "skip";
}  // namespace decision_kind

// Longest word, in characters (code points).
inline constexpr std::size_t MAX_WORD_LEN = 45;

struct Decision {
    std::string_view kind;        // one of decision_kind
    std::string_view input_type;  // lookup::WORD, lookup::RAW_TEXT, or empty for a skip
    std::string text;    // cleaned word, sentence as captured, or what a skip was judged on
    std::string reason;  // why a skip (a console note only); empty for a silent skip
    bool notify = false;  // the user is told: a sentence longer than MAX_SENT_LEN
    bool operator==(const Decision&) const = default;
};

Decision classify(std::string_view raw_text);
// Why a text may not be translated as a sentence, or none.
std::optional<std::string> sentence_guard(std::string_view text);
// The text without its non-alphanumeric ends ("“serendipity.”" → "serendipity", "covid-19" stays).
std::string clean_word(std::string_view text);

}  // namespace tarnwick::capture
