/*
 * Pins down the UTF-8 text functions and the digest, Base64 and random id functions by fixed
 * examples. The text cases centre on input where bytes, code points and visible characters differ.
 * The Base64 cases run each value through both alphabets and back, then try malformed input, which
 * must give an empty result.
 */
#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/text.h"

namespace tarnwick::foundation {
namespace {

TEST(Text, CodePointsNotBytes) {
    struct Case { std::string_view in; std::size_t len; };
    const Case cases[] = {{"", 0}, {"abc", 3}, {"\xED\x95\x9C\xEA\xB8\x80", 2}, {"\xF0\x9F\x98\x80x", 2},
                          {"\xff\xfe", 2} /* each bad byte counts once */};
    for (const auto& c : cases) EXPECT_EQ(text::length(c.in), c.len) << c.in;
    // The limit counts code points, so 1 keeps all three bytes of the first syllable.
    EXPECT_EQ(text::prefix("\xED\x95\x9C\xEA\xB8\x80z", 1), "\xED\x95\x9C");
    EXPECT_FALSE(text::valid_utf8("\xC3"));
    EXPECT_TRUE(text::valid_utf8("\xC3\xA9"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    // NBSP, ideographic space, line separator and tabs are white space; zero-width space is not.
    EXPECT_EQ(text::trim("\xC2\xA0\xE3\x80\x80\t word \xE2\x80\xA8\n"), "word");
    EXPECT_EQ(text::trim("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");
    EXPECT_TRUE(text::is_blank(" \xE3\x80\x80\r\n"));
    EXPECT_FALSE(text::is_blank(" a "));
}

TEST(Text, AlphanumericIsLettersAndDigitsOfAnyScript) {
    for (char32_t c : {U'a', U'Z', U'7', U'é', U'한', U'٣'}) EXPECT_TRUE(text::is_alnum(c)) << static_cast<int>(c);
    // U+0301 is a combining accent: a mark, not a letter, even though it belongs to one on screen.
    for (char32_t c : {U'-', U'_', U'.', U'“', U' ', U'\u0301'}) EXPECT_FALSE(text::is_alnum(c)) << static_cast<int>(c);
}

TEST(Text, CaseMappingIsFullAndLocaleFree) {
    // Without Turkish rules, U+0130 becomes i plus the combining dot U+0307, so one code point
    // turns into two; callers can't assume that case mapping keeps the length.
    EXPECT_EQ(text::to_lower("ÉCOLE İ"), "école i\xCC\x87");
    EXPECT_EQ(text::to_upper("straße"), "STRASSE");
}

TEST(Text, ComposesToNfc) {
    EXPECT_EQ(text::to_nfc("cafe\u0301"), "caf\u00e9");
    EXPECT_EQ(text::to_nfc("\u1100\u1161\u11A8"), "\uAC01") << "conjoining jamo compose into one syllable";
    EXPECT_EQ(text::to_nfc("caf\u00e9 \uAC01"), "caf\u00e9 \uAC01") << "composed text is unchanged";
    EXPECT_EQ(text::to_nfc(""), "");
}

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    struct Case { std::string raw, b64, url; };
    // One, two and three bytes cover both padding lengths and none. The bytes fb ff split into the
    // values 62, 63 and 60, and the first two are where the alphabets differ.
    const Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                          {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.raw), c.b64);
        EXPECT_EQ(base64url_encode(c.raw), c.url);
        EXPECT_EQ(base64_decode(c.b64), c.raw);
        EXPECT_EQ(base64url_decode(c.url), c.raw);
    }
    // The URL decoder takes padding or none, but refuses a lone character, which holds only 6
    // bits, and the other alphabet's signs; the standard decoder insists on padding.
    EXPECT_EQ(base64url_decode("Zg=="), "f");
    EXPECT_FALSE(base64url_decode("Z"));
    EXPECT_FALSE(base64url_decode("Zg=a"));
    EXPECT_FALSE(base64url_decode("+/8"));
    EXPECT_FALSE(base64_decode("Zg"));
}

TEST(Digest, Uuid4Form) {
    auto a = uuid4(), b = uuid4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Index 14 holds the version digit and index 19 the variant, whose top bits 10 leave only 8,
    // 9, a or b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_EQ(random_hex(16).size(), 32u);
}

}  // namespace
}  // namespace tarnwick::foundation
