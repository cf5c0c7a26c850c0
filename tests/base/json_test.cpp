#include <gtest/gtest.h>

#include "base/json.h"

#include <string>

namespace tarnwick::base::json {
namespace {

TEST(StrictJson, RefusesWhatIsNotStrictJson) {
    const char* bad[] = {"NaN", "[Infinity]", "{\"a\":-Infinity}", "{\"a\":1} x", "", "{'a':1}",
                         "[1,]", "\"\xff\"", "// c\n1"};
    for (const char* text : bad) EXPECT_FALSE(parse(text).has_value()) << text;
}

std::string nested(int depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Deep nesting is refused before a value exists: copying what the reader built would recurse
// once per level and overflow the stack long before any later check.
TEST(StrictJson, RefusesNestingBeyondTheBoundBeforeBuildingAnything) {
    EXPECT_TRUE(parse(nested(MAX_DEPTH)).has_value());
    EXPECT_FALSE(parse(nested(MAX_DEPTH + 1)).has_value());
    EXPECT_FALSE(parse(nested(200000)).has_value());
    EXPECT_FALSE(parse_ordered("{\"token\":" + nested(70000) + "}").has_value());
    EXPECT_FALSE(parse_bytes("\xEF\xBB\xBF" + nested(100000)).has_value());
    // An object counts as a level like an array.
    EXPECT_TRUE(parse(nested(3, "{}"), 4).has_value());
    EXPECT_FALSE(parse(nested(3, "{}"), 3).has_value());
    // Brackets inside strings are text, escaped quotes included.
    EXPECT_TRUE(parse("[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]").has_value());
    // An unclosed string hides nothing: whatever follows it is not JSON either.
    EXPECT_FALSE(parse("[\"" + nested(100000)).has_value());
}

// What reading would build is counted in one pass: structure outside strings only (escaped quotes
// stay inside), and the longest string between its quotes, an unclosed one to the end.
TEST(ValueCounts, CountsStructureOutsideStringsOnly) {
    struct Case {
        const char* text;
        ValueCounts counts;
    };
    const Case cases[] = {
        {R"([{},{"a":1,"b":[2,3]}])", {2, 2, 2, 3, 2, 1}},
        {R"(["{:,[", "x\"]{,"])", {0, 1, 0, 1, 2, 6}},
        {R"({"k":"open)", {1, 0, 1, 0, 2, 4}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const ValueCounts n = count_values(c.text);
        EXPECT_EQ(n.objects, c.counts.objects) << c.text;
        EXPECT_EQ(n.arrays, c.counts.arrays) << c.text;
        EXPECT_EQ(n.members, c.counts.members) << c.text;
        EXPECT_EQ(n.commas, c.counts.commas) << c.text;
        EXPECT_EQ(n.strings, c.counts.strings) << c.text;
        EXPECT_EQ(n.longest_string, c.counts.longest_string) << c.text;
    }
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
}  // namespace tarnwick::base::json
