/*
 * Checks how a captured text is sorted into a word lookup, a sentence lookup or a skip. A table of
 * inputs goes through classify, and each row pins the kind, text, reason and notify flag of the
 * decision; the expected input type is derived from the kind. Two further tests call
 * sentence_guard and clean_word directly, so a wrong order of guards or a wrong trim shows up
 * apart from the whole decision. Lengths count characters, which is why some rows use letters of
 * several bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/input_classification.h"
#include "lookup/content_registry.h"

namespace tarnwick::capture {
namespace {

// Copies the whole string, so with one multi-byte letter n counts characters: repeat("한", 294) is
// 294 characters but 882 bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A sentence of exactly `n` characters made of short English words.
std::string sentence_of(std::size_t n) {
    std::string out;
    while (out.size() + 3 <= n) out += "ab ";
    // Fills what the rounds of three leave, at most two characters: 301 takes 100 rounds and one
    // x, while 300 divides evenly and ends in a space.
    out.append(n - out.size(), 'x');
    return out;
}

constexpr const char* NOT_A_WORD = "단어 아님(긴 텍스트/비영문)";

struct Case {
    const char* name;
    std::string input;
    std::string_view kind;
    std::string text;
    std::string reason;
    bool notify = false;
};

// Both limits are tested at their edge: 45 characters pass as a word and 46 do not, 300 pass as a
// sentence and 301 do not. The last row has 6 + 294 = 300 characters in 888 bytes.
const Case kCases[] = {
    // Word path.
    {"trailing comma", "Hello,", "word", "Hello", ""},
    {"curly quotes and full stop", "“serendipity.”", "word", "serendipity", ""},
    {"inner hyphen and digits stay", "covid-19", "word", "covid-19", ""},
    {"digit and letter", "3D", "word", "3D", ""},
    {"brackets around", "(word)", "word", "word", ""},
    {"nothing alphanumeric: silent", "...", "skip", "", ""},
    {"digits only", "12345", "skip", "12345", NOT_A_WORD},
    {"Korean word", "안녕하세요", "skip", "안녕하세요", NOT_A_WORD},
    {"Latin letters outside ASCII only", "éàü", "skip", "éàü", NOT_A_WORD},
    {"45 letters", repeat("a", 45), "word", repeat("a", 45), ""},
    {"46 letters", repeat("a", 46), "skip", repeat("a", 46), NOT_A_WORD},
    {"45 letters after cleaning", "\"" + repeat("a", 45) + "\"", "word", repeat("a", 45), ""},
    {"length counts characters, not bytes", repeat("é", 44) + "a", "word", repeat("é", 44) + "a", ""},
    {"empty: silent", "", "skip", "", ""},
    // Sentence path.
    {"two words", "New York", "sentence", "New York", ""},
    {"single letters", "a b", "skip", "a b", "문장 경로 제외(영단어 2개 미만)"},
    {"I is a single letter", "I am", "skip", "I am", "문장 경로 제외(영단어 2개 미만)"},
    {"no Latin letter", "안녕 하세요", "skip", "안녕 하세요", "문장 경로 제외(영문 없음)"},
    {"Korean sentence with one English word", "이건 apple 이에요", "skip", "이건 apple 이에요",
     "문장 경로 제외(영단어 2개 미만)"},
    {"two code characters", "if total == limit", "skip", "if total == limit",
     "문장 경로 제외(코드/URL 추정(기호 다수))"},
    {"few words before symbols", "x = y + z", "skip", "x = y + z", "문장 경로 제외(영단어 2개 미만)"},
    {"address", "see https://example.com/a", "skip", "see https://example.com/a",
     "문장 경로 제외(코드/URL 추정(기호 다수))"},
    {"function-call shape", "call(x) now", "skip", "call(x) now", "문장 경로 제외(코드 추정(함수 호출꼴))"},
    {"index shape", "use dict[key now", "skip", "use dict[key now", "문장 경로 제외(코드 추정(함수 호출꼴))"},
    {"low line before a parenthesis", "see _(x) now", "skip", "see _(x) now", "문장 경로 제외(코드 추정(함수 호출꼴))"},
    {"parenthesis after a space is prose", "call (x) now", "sentence", "call (x) now", ""},
    {"one code character", "user_name is here", "sentence", "user_name is here", ""},
    {"prose punctuation is no code", "It's \"fine\": well-known (really).", "sentence",
     "It's \"fine\": well-known (really).", ""},
    {"line break between two words is kept", "hello\nworld", "sentence", "hello\nworld", ""},
    {"no-break space splits too", "hello\u00a0world", "sentence", "hello\u00a0world", ""},
    {"300 characters", sentence_of(300), "sentence", sentence_of(300), ""},
    {"301 characters", sentence_of(301), "skip", sentence_of(301), "문장 경로 제외(길이 초과(301자 > 300자))",
     true},
    {"300 Korean characters count as 300",
     "ab cd " + repeat("한", 294), "sentence", "ab cd " + repeat("한", 294), ""},
};

TEST(Classify, Cases) {
    for (const auto& c : kCases) {
        auto d = classify(c.input);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        EXPECT_EQ(d.text, c.text) << c.name;
        EXPECT_EQ(d.reason, c.reason) << c.name;
        EXPECT_EQ(d.notify, c.notify) << c.name;
        // A skipped text must carry an empty input type.
        std::string_view input_type = c.kind == "word"       ? lookup::WORD
                                      : c.kind == "sentence" ? lookup::RAW_TEXT
                                                             : std::string_view{};
        EXPECT_EQ(d.input_type, input_type) << c.name;
    }
}

// The guard returns the bare reason; in the table above, classify gives the same reasons wrapped
// in 문장 경로 제외(...).
TEST(SentenceGuard, ReasonsInOrder) {
    EXPECT_EQ(sentence_guard(repeat("한", 412)), "길이 초과(412자 > 300자)");  // length before Latin
    EXPECT_EQ(sentence_guard("1 2 3"), "영문 없음");
    EXPECT_EQ(sentence_guard("an <bold> tag"), "코드/URL 추정(기호 다수)");
    EXPECT_EQ(sentence_guard("f(x) is the value"), "코드 추정(함수 호출꼴)");
    // No value means that the text may go on as a sentence.
    EXPECT_EQ(sentence_guard("just words"), std::nullopt);
}

TEST(CleanWord, Ends) {
    EXPECT_EQ(clean_word("«Straße»"), "Straße");
    // With nothing alphanumeric to keep, the trim from both ends leaves the empty string and does
    // not fail.
    EXPECT_EQ(clean_word("—"), "");
    EXPECT_EQ(clean_word("'n'"), "n");
    // A decomposed word-final accent (e + U+0301) stays, composed.
    EXPECT_EQ(clean_word("\"cafe\u0301.\""), "caf\u00e9");
    EXPECT_EQ(classify("cafe\u0301").text, "caf\u00e9");
}

}  // namespace
}  // namespace tarnwick::capture
