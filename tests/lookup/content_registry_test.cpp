/*
 * Checks a registry of popup contents and options with fixed tables and small hand-built lookup
 * results. Each extraction case pairs a content id and one result record with the section it must
 * give, or nullopt when there is nothing to show. The section tests work one level up: ids, a map
 * from source name to result and an input kind go in, and ordered sections or the placeholder come
 * out. The last tests turn raw option values into clamped ones. The tables are built at namespace
 * scope, so the shared record must stay defined above the table that copies it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lookup/content_registry.h"
#include "support/lookup_results.h"

namespace tarnwick::lookup {
namespace {

using base::json::Json;
using testing::dict_ok;
using testing::failure;
using testing::translation_ok;

// The count is in copies, not bytes: repeat("가", 90) holds 90 code points but 270 UTF-8 bytes,
// which is how the length cases tell the two apart.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A null argument leaves its key out of the record, while a blank string is stored as given. The
// cases can therefore tell a missing member from a blank one.
Json sense(Json korean, Json definition = nullptr, Json pos = nullptr, Json example = nullptr) {
    Json s{{"korean", korean}};
    if (!definition.is_null()) s["definition"] = definition;
    if (!pos.is_null()) s["pos"] = pos;
    if (!example.is_null()) s["example"] = example;
    return s;
}

struct ExtractCase {
    const char* name;
    std::string_view content;
    Json result;
    std::optional<Section> expected;
};

// The blanks sit in different columns so that each extractor skips different rows. Definitions
// come from rows 1, 2 and 4, examples from rows 1, 3 and 4, and the last row would appear only if
// the limit of three were lost. The Korean text reads rows 1 and 2 alone.
const Json kFourSenses = Json::array({
    sense("달리다", " to move fast ", "verb", "He runs."),
    sense("경영하다", "to manage", nullptr, "  "),
    sense("  ", "  ", "noun", "She ran a shop."),
    sense("흐르다", "to flow", "verb", "Water runs."),
    sense("작동하다", "to operate", "verb", "It runs well."),
});

// The limits count only rows with text for definitions and examples, but for Korean the first two
// rows are picked before blanks are dropped. That is why a blank first sense gives just "둘째
// [noun]" and never reaches "셋째".
const ExtractCase kExtractCases[] = {
    {"definitions: first three non-blank, empty brackets without a part of speech", "definition",
     dict_ok(kFourSenses), Section{"정의", "[verb] to move fast\n[] to manage\n[verb] to flow"}},
    {"definitions: 90 characters, counted in code points", "definition",
     dict_ok(Json::array({sense("가", repeat("가", 95), "n")})), Section{"정의", "[n] " + repeat("가", 90)}},
    {"definitions: none", "definition", dict_ok(Json::array({sense("가")})), std::nullopt},
    {"definitions: a sense that is no record is passed over", "definition",
     dict_ok(Json::array({"junk", sense("가", "def")})), Section{"정의", "[] def"}},
    {"definitions: non-text definition counts as none", "definition",
     dict_ok(Json::array({sense("가", 12)})), std::nullopt},
    {"examples: first three non-blank", "example", dict_ok(kFourSenses),
     Section{"예문", "· He runs.\n· She ran a shop.\n· Water runs."}},
    {"examples: 120 characters", "example", dict_ok(Json::array({sense("가", nullptr, nullptr, repeat("x", 130))})),
     Section{"예문", "· " + repeat("x", 120)}},
    {"examples: all missing", "example", dict_ok(Json::array({sense("가", "def")})), std::nullopt},
    {"pronunciation", "phonetic", dict_ok(Json::array({sense("가")}), "/rʌn/"), Section{"발음", "/rʌn/"}},
    {"pronunciation: none", "phonetic", dict_ok(Json::array({sense("가")})), std::nullopt},
    {"pronunciation: blank", "phonetic", dict_ok(Json::array({sense("가")}), " "), std::nullopt},
    {"Korean: the first two senses, part of speech in brackets", "korean", dict_ok(kFourSenses),
     Section{"한글 뜻", "달리다 [verb]\n경영하다"}},
    {"Korean: a blank first sense leaves the second alone", "korean",
     dict_ok(Json::array({sense(" "), sense("둘째", nullptr, "noun"), sense("셋째")})),
     Section{"한글 뜻", "둘째 [noun]"}},
    {"Korean: no line falls back to the top-level text", "korean",
     Json{{"status", "ok"}, {"senses", Json::array({sense(""), sense("")})}, {"korean", "요약"}},
     Section{"한글 뜻", "요약"}},
    {"Korean: no senses at all", "korean", Json{{"status", "ok"}, {"korean", "요약"}}, Section{"한글 뜻", "요약"}},
    {"Korean: nothing", "korean", Json{{"status", "ok"}, {"senses", Json::array()}, {"korean", ""}}, std::nullopt},
    {"translation", "translation", translation_ok("그것은 달린다."), Section{"번역", "그것은 달린다."}},
    {"translation: empty", "translation", translation_ok(""), std::nullopt},
    {"a result that is no record", "definition", Json::array({1, 2}), std::nullopt},
};

TEST(Extractors, Cases) {
    for (const auto& c : kExtractCases) {
        const Content* content = find_content(c.content);
        // An unknown id gives a null pointer, so this has to end the test before the next line
        // dereferences it.
        ASSERT_NE(content, nullptr) << c.name;
        EXPECT_EQ(content->extract(c.result), c.expected) << c.name;
    }
}

TEST(Registry, Tables) {
    std::vector<std::string> listed;
    for (const auto& c : CONTENTS) {
        EXPECT_TRUE(c.ai_selectable) << c.id;
        // Each row is joined into one string so that a single comparison pins the values and their
        // order, and a mismatch prints readably.
        listed.push_back(std::string(c.id) + "|" + std::string(c.label) + "|" + std::string(c.source) + "|" +
                         std::string(c.input));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "definition|영어 정의|mydict|word", "example|예문|mydict|word",
                          "phonetic|발음기호|mydict|word", "korean|한글 뜻|mydict|word",
                          "translation|문장 번역|papago|raw_text"}));
    std::vector<std::string> options;
    for (const auto& o : OPTIONS) options.push_back(std::string(o.id) + "|" + std::string(o.label));
    EXPECT_EQ(options, (std::vector<std::string>{"save|단어장 저장", "duration|팝업 지속시간(초)", "width|팝업 폭",
                                                 "opacity|팝업 불투명도(%)"}));
}

TEST(Registry, IdsInputsAndSources) {
    using Ids = std::vector<std::string>;
    // Unknown ids are dropped, while order and duplicates are kept: the second "korean" survives.
    EXPECT_EQ(valid_ids({"korean", "nope", "definition", "korean"}), (Ids{"korean", "definition", "korean"}));
    EXPECT_FALSE(matches_input({"translation"}, WORD));
    EXPECT_TRUE(matches_input({"translation"}, RAW_TEXT));
    EXPECT_FALSE(matches_input({"korean", "example"}, RAW_TEXT));
    EXPECT_FALSE(matches_input({"nope"}, WORD));
    // Three contents share one source, which is listed once, so one lookup can serve them all.
    EXPECT_EQ(sources_needed({"korean", "definition", "example"}, WORD), Ids{"mydict"});
    EXPECT_EQ(sources_needed({"korean", "definition", "example"}, RAW_TEXT), Ids{});
    // "korean" takes a word and adds no source for raw text; the repeated "translation" still
    // names its source once.
    EXPECT_EQ(sources_needed({"translation", "korean", "translation"}, RAW_TEXT), Ids{"papago"});
}

TEST(BuildSections, FollowsThePopupOrder) {
    LookupResults results{{"mydict", dict_ok(kFourSenses)}, {"papago", translation_ok("번역문")}};
    // Four ids give two sections: "nope" is unknown, and "translation" is left out for a word even
    // though a usable papago result is present.
    auto sections = build_sections({"korean", "nope", "definition", "translation"}, results, WORD);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].label, "한글 뜻");
    EXPECT_EQ(sections[1].label, "정의");

    // A repeated id is not merged; it yields two equal sections.
    auto twice = build_sections({"korean", "korean"}, results, WORD);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0], twice[1]);

    EXPECT_EQ(build_sections({"translation"}, results, RAW_TEXT), (std::vector<Section>{{"번역", "번역문"}}));
}

TEST(BuildSections, PlaceholderWhenNothingShows) {
    const std::vector<Section> placeholder{{"", "표시할 내용 없음"}};
    EXPECT_EQ(empty_placeholder(), placeholder);
    // The only sense has a definition but no example, so the same result can show one content
    // filled and another empty. The placeholder appears only when no content at all gives a
    // section.
    LookupResults no_examples{{"mydict", dict_ok(Json::array({sense("가", "def")}))}};
    EXPECT_EQ(build_sections({"example", "definition"}, no_examples, WORD),
              (std::vector<Section>{{"정의", "[] def"}}));
    EXPECT_EQ(build_sections({"example"}, no_examples, WORD), placeholder);
    EXPECT_EQ(build_sections({"korean"}, {}, WORD), placeholder);  // no result yet
    EXPECT_EQ(build_sections({"korean"}, {{"mydict", failure("phase_timeout")}}, WORD), placeholder);
    EXPECT_EQ(build_sections({"korean"}, {{"mydict", testing::not_found()}}, WORD), placeholder);
    // Only an "ok" result is read, whatever else the record carries.
    EXPECT_EQ(build_sections({"translation"}, {{"papago", Json{{"status", "pending"}, {"korean", "번역"}}}}, RAW_TEXT),
              placeholder);
    EXPECT_EQ(build_sections({}, {}, WORD), placeholder);
    EXPECT_TRUE(is_empty_placeholder(placeholder));
    // The test for the placeholder is exact: a list holding it twice does not count, and neither
    // does an empty list.
    EXPECT_FALSE(is_empty_placeholder({{"", "표시할 내용 없음"}, {"", "표시할 내용 없음"}}));
    EXPECT_FALSE(is_empty_placeholder({}));
}

struct OptionCase {
    const char* name;
    Json raw;
    // The order is duration, width, alpha. Opacity comes in as a percentage and leaves as a
    // fraction, so 55 becomes 0.55.
    PopupOptions expected;
};

// A value of the wrong type falls back to the default, while a number out of range moves to the
// nearest bound: duration "5" gives 3.0, but 45 gives 30.0 and 0.5 gives 1.0. A boolean is not
// taken as a number. NaN needs its own case because it compares false with both bounds and would
// slip through a plain clamp.
const OptionCase kOptionCases[] = {
    {"none", nullptr, {3.0, "normal", 0.94}},
    {"not an object", Json::array({1}), {3.0, "normal", 0.94}},
    {"boolean, too low, unknown step", {{"duration", true}, {"opacity", 10}, {"width", "huge"}}, {3.0, "normal", 0.4}},
    {"duration above the bound", {{"duration", 45}}, {30.0, "normal", 0.94}},
    {"duration below the bound", {{"duration", 0.5}}, {1.0, "normal", 0.94}},
    {"integer duration inside", {{"duration", 7}}, {7.0, "normal", 0.94}},
    {"duration as text", {{"duration", "5"}}, {3.0, "normal", 0.94}},
    {"duration NaN", {{"duration", std::numeric_limits<double>::quiet_NaN()}}, {3.0, "normal", 0.94}},
    {"opacity above", {{"opacity", 100.5}}, {3.0, "normal", 1.0}},
    {"opacity inside", {{"opacity", 55}}, {3.0, "normal", 0.55}},
    {"opacity boolean", {{"opacity", false}}, {3.0, "normal", 0.94}},
    {"opacity null", {{"opacity", nullptr}}, {3.0, "normal", 0.94}},
    {"each step", {{"width", "wide"}}, {3.0, "wide", 0.94}},
    {"narrow", {{"width", "narrow"}}, {3.0, "narrow", 0.94}},
    {"steps are case-sensitive", {{"width", "Wide"}}, {3.0, "normal", 0.94}},
    {"width as number", {{"width", 3}}, {3.0, "normal", 0.94}},
};

TEST(ResolveOptions, Clamps) {
    for (const auto& c : kOptionCases) {
        auto got = resolve_options(c.raw);
        // Alpha is computed from a percentage, so the doubles are compared with a small tolerance
        // instead of bit for bit.
        EXPECT_DOUBLE_EQ(got.duration, c.expected.duration) << c.name;
        EXPECT_EQ(got.width, c.expected.width) << c.name;
        EXPECT_DOUBLE_EQ(got.alpha, c.expected.alpha) << c.name;
    }
}

TEST(ClampOptionValue, BooleanOptionKeepsBooleansOnly) {
    // find_option returns null for an unknown id, so this dereference relies on "save" being in
    // the options table.
    const Option& save = *find_option("save");
    EXPECT_EQ(clamp_option_value(save, true), Json(true));
    // A null result means the value was refused. Text is not converted to a boolean, whatever it
    // says.
    EXPECT_EQ(clamp_option_value(save, "yes"), Json(nullptr));
    EXPECT_EQ(clamp_option_value(*find_option("duration"), 12.5), Json(12.5));
    EXPECT_EQ(find_option("nope"), nullptr);
}

}  // namespace
}  // namespace tarnwick::lookup
