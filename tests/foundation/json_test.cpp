/*
 * Checks that the parser accepts strict JSON only, that value types stay distinct, and that the
 * writers give fixed text, with keys sorted in canonical form and in source order in compact form.
 */
#include <gtest/gtest.h>

#include "foundation/json.h"

namespace tarnwick::foundation::json {
namespace {

TEST(StrictJson, RefusesWhatIsNotStrictJson) {
    const char* bad[] = {"NaN", "[Infinity]", "{\"a\":-Infinity}", "{\"a\":1} x", "", "{'a':1}",
                         "[1,]", "\"\xff\"", "// c\n1"};
    for (const char* text : bad) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(StrictJson, KeepsBooleansApartFromNumbers) {
    auto v = parse(R"({"t":true,"i":1,"f":1.0})");
    ASSERT_TRUE(v);
    EXPECT_FALSE(is_integer((*v)["t"]));
    EXPECT_FALSE(is_number((*v)["t"]));
    EXPECT_TRUE(is_integer((*v)["i"]));
    EXPECT_FALSE(is_integer((*v)["f"]));
}

TEST(CanonicalJson, SortsKeysAndEscapesNonAscii) {
    auto v = parse("{ \"b\" : 1, \"a\" : \"\xED\x95\x9C\xF0\x9F\x98\x80\", \"A\": [true, null] }");
    ASSERT_TRUE(v);
    EXPECT_EQ(canonical_ascii(*v), R"({"A":[true,null],"a":"\ud55c\ud83d\ude00","b":1})");
    EXPECT_EQ(canonical_utf8(*v), "{\"A\":[true,null],\"a\":\"\xED\x95\x9C\xF0\x9F\x98\x80\",\"b\":1}");
}

TEST(CompactJson, KeepsMemberOrder) {
    auto v = parse_ordered(R"({"z":1,"a":"é"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(compact_ascii(*v), R"({"z":1,"a":"\u00e9"})");
}

}  // namespace
}  // namespace tarnwick::foundation::json
