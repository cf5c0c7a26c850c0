/*
 * Holds the tables of what a popup card can show and which options it takes, and turns lookup
 * results into the card's labelled sections. A content id leads to a row of CONTENTS, which names
 * the source to ask, the input type it suits and the function that extracts its section.
 * sources_needed tells which sources a request has to ask, and build_sections later reads their
 * results by the same source names. Options pass through clamp_option_value, so bad values become
 * usable ones instead of errors.
 */
#include "lookup/content_registry.h"

#include <algorithm>
#include <cmath>

#include "foundation/text.h"

namespace tarnwick::lookup {
namespace {

using base::json::Json;
namespace text = foundation::text;

// Longest definition and example text on a card line, in characters.
constexpr std::size_t DEFINITION_CHARS = 90;
constexpr std::size_t EXAMPLE_CHARS = 120;
// Lines of one definitions or examples section.
constexpr std::size_t MAX_LINES = 3;
// Senses whose Korean meanings are shown.
constexpr std::size_t KOREAN_SENSES = 2;

// A member as trimmed text; absent, null and non-text members are empty.
std::string field(const Json& record, std::string_view key) {
    // Text of white space alone comes out empty as well, so callers need only test empty().
    return text::trim(text_member(record, key).value_or(std::string_view{}));
}

// The pointer leads into `result` and is good only as long as that lives.
const Json* senses_of(const Json& result) {
    if (!result.is_object()) return nullptr;
    auto it = result.find("senses");
    if (it == result.end() || !it->is_array()) return nullptr;
    return &*it;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// One line per sense with a non-blank `key`, at most three, under `label`.
std::optional<Section> sense_lines(const Json& result, std::string_view key, std::string_view label,
                                   std::string (*line)(const Json& sense, const std::string& value)) {
    const Json* senses = senses_of(result);
    if (!senses) return std::nullopt;
    std::vector<std::string> lines;
    for (const auto& sense : *senses) {
        // The limit counts lines written, not senses read: if the second of five senses has no
        // value, the first, third and fourth are shown.
        if (lines.size() == MAX_LINES) break;
        auto value = field(sense, key);
        if (!value.empty()) lines.push_back(line(sense, value));
    }
    if (lines.empty()) return std::nullopt;
    return Section{std::string(label), join_lines(lines)};
}

// Only the definition is cut to 90 characters; the part of speech in front comes on top of that.
std::optional<Section> definitions(const Json& result) {
    return sense_lines(result, "definition", "정의", [](const Json& sense, const std::string& value) {
        // The brackets stand also without a part of speech, so every line starts alike.
        return "[" + field(sense, "pos") + "] " + text::prefix(value, DEFINITION_CHARS);
    });
}

std::optional<Section> examples(const Json& result) {
    return sense_lines(result, "example", "예문", [](const Json&, const std::string& value) {
        return "· " + text::prefix(value, EXAMPLE_CHARS);
    });
}

std::optional<Section> top_level(const Json& result, std::string_view key, std::string_view label) {
    auto value = field(result, key);
    if (value.empty()) return std::nullopt;
    return Section{std::string(label), std::move(value)};
}

std::optional<Section> pronunciation(const Json& result) { return top_level(result, "phonetic", "발음"); }

// Unlike sense_lines, this looks at the first two senses by position and does not replace a blank
// one: with meanings "", "은행" and "둑", only "은행" is shown. When neither has a meaning, or there
// are no senses, the result's own "korean" member is used.
std::optional<Section> korean_meanings(const Json& result) {
    const Json* senses = senses_of(result);
    if (senses && !senses->empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < senses->size() && i < KOREAN_SENSES; ++i) {
            const Json& sense = (*senses)[i];
            auto korean = field(sense, "korean");
            if (korean.empty()) continue;
            auto pos = field(sense, "pos");
            lines.push_back(pos.empty() ? korean : korean + " [" + pos + "]");
        }
        if (!lines.empty()) return Section{"한글 뜻", join_lines(lines)};
    }
    return top_level(result, "korean", "한글 뜻");
}

std::optional<Section> translation(const Json& result) { return top_level(result, "korean", "번역"); }

// A number in the registry's sense: booleans are not numbers; NaN cannot be clamped.
bool is_clampable(const Json& v) { return base::json::is_number(v) && !std::isnan(v.get<double>()); }

}  // namespace

// Ids must stay unique, as find_content returns the first match. "korean" and "translation" may
// both read a top-level member "korean", but from the results of different sources. The order of
// rows does not set the order on the card; the requested ids do.
const std::array<Content, 5> CONTENTS = {{
    {"definition", "영어 정의", SOURCE_DICTIONARY, WORD, true, definitions},
    {"example", "예문", SOURCE_DICTIONARY, WORD, true, examples},
    {"phonetic", "발음기호", SOURCE_DICTIONARY, WORD, true, pronunciation},
    {"korean", "한글 뜻", SOURCE_DICTIONARY, WORD, true, korean_meanings},
    {"translation", "문장 번역", SOURCE_TRANSLATION, RAW_TEXT, true, translation},
}};

// The members set decide how a value is checked: both bounds make a number, choices make a fixed
// set of strings, and neither makes a boolean. Defaults are returned unchecked, so each must
// itself fit its rule. resolve_options looks up "duration", "width" and "opacity" without a null
// test, so these ids must remain.
const std::array<Option, 4> OPTIONS = {{
    {"save", "단어장 저장", "column", nullptr, std::nullopt, std::nullopt, std::nullopt, true,
     "Column of the popup row. Word popups save by default, sentence-only popups do not; the user's "
     "explicit wish wins."},
    {"duration", "팝업 지속시간(초)", "spec.options", 3.0, 1.0, 30.0, std::nullopt, false,
     "Seconds a filled card stays up."},
    {"width", "팝업 폭", "spec.options", "normal", std::nullopt, std::nullopt,
     std::vector<std::string_view>{"narrow", "normal", "wide"}, false, "Width step of the card."},
    {"opacity", "팝업 불투명도(%)", "spec.options", 94, 40.0, 100.0, std::nullopt, false,
     "Card opacity in percent; the lower bound keeps a card from becoming invisible."},
}};

std::vector<Section> empty_placeholder() { return {Section{"", std::string(PLACEHOLDER_BODY)}}; }

// The extractors all give their sections a label, so the empty label cannot be confused with a
// real section.
bool is_empty_placeholder(const std::vector<Section>& sections) {
    return sections.size() == 1 && sections[0].label.empty() && sections[0].body == PLACEHOLDER_BODY;
}

// Null for an unknown id; otherwise a pointer into the constant table, which callers need not
// free.
const Content* find_content(std::string_view id) {
    for (const auto& c : CONTENTS)
        if (c.id == id) return &c;
    return nullptr;
}

const Option* find_option(std::string_view id) {
    for (const auto& o : OPTIONS)
        if (o.id == id) return &o;
    return nullptr;
}

// Keeps the given order and any duplicates.
std::vector<std::string> valid_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (find_content(id)) out.push_back(id);
    return out;
}

// Unknown ids are passed over, and an empty list matches nothing.
bool matches_input(const std::vector<std::string>& ids, std::string_view input_type) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        const Content* c = find_content(id);
        return c && c->input == input_type;
    });
}

std::vector<std::string> sources_needed(const std::vector<std::string>& ids, std::string_view input_type) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        const Content* c = find_content(id);
        if (c && c->input == input_type) out.emplace_back(c->source);
    }
    // unique drops only neighbouring equals, so the sort must come first. "definition" and
    // "example" thus ask the dictionary once, and the result is in name order, not in the order of
    // the ids.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Sections follow the order of `ids`, and a repeated id repeats its section. An id that is
// unknown, suits another input type, or has no successful result or no text is left out without
// affecting the rest, so one failed source still leaves a partly filled card.
std::vector<Section> build_sections(const std::vector<std::string>& ids, const LookupResults& results,
                                    std::string_view input_type) {
    std::vector<Section> out;
    for (const auto& id : ids) {
        const Content* c = find_content(id);
        if (!c || c->input != input_type) continue;
        auto it = results.find(c->source);
        if (it == results.end() || result_status(it->second) != status::OK) continue;
        if (auto section = c->extract(it->second)) out.push_back(std::move(*section));
    }
    // Callers always get at least one section.
    if (out.empty()) return empty_placeholder();
    return out;
}

Json clamp_option_value(const Option& option, const Json& value) {
    if (option.min && option.max) {
        // Something that is not a usable number gets the default, not the nearest bound.
        if (!is_clampable(value)) return option.default_value;
        // For a duration, 45 becomes 30 and 0.5 becomes 1. The result is a double even when the
        // input was an integer.
        return std::clamp(value.get<double>(), *option.min, *option.max);
    }
    if (option.choices) {
        if (value.is_string()) {
            const auto& s = value.get_ref<const std::string&>();
            // The match is exact, so "Wide" is refused and the width falls back to "normal".
            for (auto choice : *option.choices)
                if (choice == s) return value;
        }
        return option.default_value;
    }
    if (value.is_boolean()) return value;
    return option.default_value;
}

PopupOptions resolve_options(const Json& raw) {
    // Static, so the reference below has an object to bind to when `raw` is not one; every option
    // then takes its default.
    static const Json empty = Json::object();
    const Json& options = raw.is_object() ? raw : empty;
    auto value_of = [&](std::string_view id) {
        auto it = options.find(id);
        // A missing option is passed on as null, which none of the three checks accepts, so it
        // ends as the default.
        return clamp_option_value(*find_option(id), it == options.end() ? Json() : *it);
    };
    PopupOptions out;
    // The typed reads rely on the clamp having returned either a checked value or the table's
    // default.
    out.duration = value_of("duration").get<double>();
    out.width = value_of("width").get<std::string>();
    // Percent to fraction, after clamping: 94 gives 0.94, and 20 is first raised to 40 and gives
    // 0.4.
    out.alpha = value_of("opacity").get<double>() / 100.0;
    return out;
}

}  // namespace tarnwick::lookup
