#include "capture/input_classification.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/text.h"
#include "lookup/content_registry.h"

namespace tarnwick::capture {
namespace {

namespace text = foundation::text;
using foundation::MAX_SENT_LEN;

constexpr std::string_view TOO_LONG_PREFIX = "길이 초과";
constexpr std::string_view NO_LATIN = "영문 없음";
constexpr std::string_view FEW_WORDS = "영단어 2개 미만";
constexpr std::string_view MANY_SYMBOLS = "코드/URL 추정(기호 다수)";
constexpr std::string_view CALL_SHAPE = "코드 추정(함수 호출꼴)";
constexpr std::string_view NOT_A_WORD = "단어 아님(긴 텍스트/비영문)";

// Characters of code and addresses; two of them make a selection no sentence. Parentheses,
// quotes, hyphens, colons and full stops are ordinary prose.
constexpr std::u32string_view CODE_CHARS = U"{}[]<>=\\|_`~@#$^*/+";

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

bool has_ascii_letter(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_ascii_letter); }

// Runs of two or more consecutive ASCII letters ("I am" has one, "New York" two).
std::size_t latin_runs(std::u32string_view s) {
    std::size_t runs = 0, run = 0;
    for (char32_t c : s) {
        if (is_ascii_letter(c)) {
            if (++run == 2) ++runs;
        } else {
            run = 0;
        }
    }
    return runs;
}

std::size_t code_chars(std::u32string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char32_t c) { return CODE_CHARS.find(c) != CODE_CHARS.npos; }));
}

// A word character right before "(", "{" or "[": "call(x)", "a[0]".
bool call_shape(std::u32string_view s) {
    for (std::size_t i = 1; i < s.size(); ++i) {
        char32_t c = s[i], prev = s[i - 1];
        if ((c == U'(' || c == U'{' || c == U'[') && (text::is_alnum(prev) || prev == U'_')) return true;
    }
    return false;
}

Decision skip(std::string text, std::string reason, bool notify = false) {
    return Decision{decision_kind::SKIP, {}, std::move(text), std::move(reason), notify};
}

}  // namespace

std::string clean_word(std::string_view s) {
    // Composed first: a decomposed word-final accent is a combining mark, not alphanumeric, and
    // would be cut off ("café" looked up as "cafe").
    auto u = text::to_u32(text::to_nfc(s));
    std::size_t b = 0, e = u.size();
    while (b < e && !text::is_alnum(u[b])) ++b;
    while (e > b && !text::is_alnum(u[e - 1])) --e;
    return text::from_u32(std::u32string_view(u).substr(b, e - b));
}

std::optional<std::string> sentence_guard(std::string_view s) {
    auto u = text::to_u32(s);
    if (u.size() > MAX_SENT_LEN) return fmt::format("{}({}자 > {}자)", TOO_LONG_PREFIX, u.size(), MAX_SENT_LEN);
    if (!has_ascii_letter(u)) return std::string(NO_LATIN);
    if (latin_runs(u) < 2) return std::string(FEW_WORDS);
    if (code_chars(u) >= 2) return std::string(MANY_SYMBOLS);
    if (call_shape(u)) return std::string(CALL_SHAPE);
    return std::nullopt;
}

Decision classify(std::string_view raw_text) {
    if (raw_text.empty()) return skip({}, {});
    auto u = text::to_u32(raw_text);
    if (std::any_of(u.begin(), u.end(), text::is_space)) {
        if (auto reason = sentence_guard(raw_text)) {
            bool notify = reason->starts_with(TOO_LONG_PREFIX);
            return skip(std::string(raw_text), fmt::format("문장 경로 제외({})", *reason), notify);
        }
        return Decision{decision_kind::SENTENCE, lookup::RAW_TEXT, std::string(raw_text), {}, false};
    }
    auto word = clean_word(raw_text);
    if (word.empty()) return skip({}, {});
    auto w = text::to_u32(word);
    if (w.size() > MAX_WORD_LEN || !has_ascii_letter(w)) return skip(std::move(word), std::string(NOT_A_WORD));
    return Decision{decision_kind::WORD, lookup::WORD, std::move(word), {}, false};
}

}  // namespace tarnwick::capture
