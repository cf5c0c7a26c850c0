/*
 * Checks the text helpers against fixed expectations: normalize_text folds case, white space,
 * ligatures and line-break hyphens, words and word_runs split text into runs, and signature_row
 * reduces a word to a 14-bit number.
 */
#include "drive/page_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tarnwick::drive {
namespace {

TEST(NormalizeText, Table) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A join uses up the letters on both sides of the hyphen. In "a-\nb-\nc" the first join takes
    // the b, so the second hyphen has no letter left before it and its break becomes a space: "ab-
    // c".
    const Case cases[] = {
        {"hyphenated line break joins", "Inter-\n   national", "international"},
        {"spaces before the break too", "ex-  \n\tample text", "example text"},
        {"white space runs become one space", "a \t\t b\n\nc", "a b c"},
        {"ends trimmed", "  \n Mixed CASE \u3000", "mixed case"},
        {"lone hyphen keeps itself", "a - \nb", "a - b"},
        {"hyphen without a line break stays", "well-known", "well-known"},
        {"hyphen then break then punctuation", "end-\n(x)", "end- (x)"},
        {"non-overlapping left to right", "a-\nb-\nc", "ab- c"},
        {"full lower-casing", "ÄÖÜ Straße İ", "äöü straße i\u0307"},
        {"empty", "", ""},
        // Ligatures as PDF readers keep them in page text become their letters.
        {"ligatures fold", "A \uFB01ne \uFB02oor, \uFB00 \uFB03ce \uFB04e", "a fine floor, ff ffice ffle"},
        {"long s t and s t ligatures", "\uFB05op \uFB06ar", "stop star"},
        {"ligature at a hyphenated break", "ef-\n\uFB01cient", "efficient"},
        // A soft hyphen is shown only where a line was broken.
        {"soft hyphen at a line end joins", "exam\u00AD\n  ple", "example"},
        {"soft hyphen before a space joins", "exam\u00AD ple", "example"},
        {"soft hyphen inside a word goes", "exam\u00ADple", "example"},
        {"soft hyphen elsewhere goes", "end\u00AD. \u00ADstart\u00AD", "end. start"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.name;
}

TEST(Words, RunsOfWordCharactersOfAtLeastTwo) {
    // The single characters "a" and "i" are dropped, while the repeated "bc" is kept both times,
    // in text order.
    EXPECT_EQ(words("a bc, d_e x1 bc! 한국어 i"), (std::vector<std::string>{"bc", "d_e", "x1", "bc", "한국어"}));
    // Unlike words, word_runs keeps runs of one character.
    EXPECT_EQ(word_runs("a bc-d"), (std::vector<std::string>{"a", "bc", "d"}));
    EXPECT_TRUE(words("").empty());
}

TEST(SignatureRow, LowFourteenBitsOfZlibCrc) {
    for (std::string w : {"word", "한국어", "x1"}) {
        // The CRC covers the UTF-8 bytes, so the three Korean letters count as nine.
        auto crc = crc32(0, reinterpret_cast<const Bytef*>(w.data()), static_cast<uInt>(w.size()));
        EXPECT_EQ(signature_row(w), crc & 0x3FFF) << w;
    }
    // The remainder by 16384 (2^14) equals the 0x3FFF mask: 0x3610a686 gives 0x2686, or 9862.
    EXPECT_EQ(signature_row("hello"), 0x3610a686u % 16384);  // zlib's published CRC-32 of "hello"
}

}  // namespace
}  // namespace tarnwick::drive
