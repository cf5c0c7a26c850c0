#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "lookup/lookup_result.h"

namespace tarnwick::lookup {

// The one definition of what a custom popup may show (contents) and carry (options).

// Input types: a single word, or a sentence.
inline constexpr std::string_view WORD = "word";
inline constexpr std::string_view RAW_TEXT = "raw_text";

// One piece of a card. An empty label means the body is shown alone.
struct Section {
    std::string label;
    std::string body;
    bool operator==(const Section&) const = default;
};

// The body of the empty placeholder: nothing could be shown.
inline constexpr std::string_view PLACEHOLDER_BODY = "표시할 내용 없음";
// [("", "표시할 내용 없음")].
std::vector<Section> empty_placeholder();
// Exactly the empty placeholder.
bool is_empty_placeholder(const std::vector<Section>& sections);

struct Content {
    std::string_view id;     // stored in custom popups
    std::string_view label;  // Korean name in the page and the builder
    std::string_view source;  // lookup source that supplies it
    std::string_view input;   // WORD or RAW_TEXT
    bool ai_selectable;
    // An "ok" result of its source to one section, or nothing.
    std::optional<Section> (*extract)(const LookupResult& result);
};

// In listing order: definition, example, phonetic, korean, translation.
extern const std::array<Content, 5> CONTENTS;

// What one custom popup can hold: a name of at most 40 characters, and as many contents as the
// table has rows (the builder's bound; the page offers each content once).
inline constexpr std::size_t POPUP_NAME_MAX = 40;
inline constexpr std::size_t POPUP_CONTENTS_MAX = std::tuple_size_v<std::remove_cv_t<decltype(CONTENTS)>>;

struct Option {
    std::string_view id;
    std::string_view label;
    std::string_view where;  // "column" or "spec.options"
    base::json::Json default_value;  // null for none
    std::optional<double> min, max;
    std::optional<std::vector<std::string_view>> choices;
    bool side_effect;  // changing it changes what the system writes
    std::string_view note;  // never shown
};

// In listing order: save, duration, width, opacity.
extern const std::array<Option, 4> OPTIONS;

// The record a card is given, built by resolve_options (which holds the defaults and bounds).
struct PopupOptions {
    double duration{};  // seconds
    std::string width;  // "narrow", "normal" or "wide"
    double alpha{};     // opacity as a fraction, 0.4 to 1.0
    bool operator==(const PopupOptions&) const = default;
};

// The content with this id, or null.
const Content* find_content(std::string_view id);

// The ids of the list that exist in CONTENTS, in their order, repeats kept.
std::vector<std::string> valid_ids(const std::vector<std::string>& ids);
// True when at least one valid content of the list has this input type.
bool matches_input(const std::vector<std::string>& ids, std::string_view input_type);
// Sorted, without repeats: the sources of the valid contents of this input type.
std::vector<std::string> sources_needed(const std::vector<std::string>& ids, std::string_view input_type);
// The sections of one card from the "ok" results of its sources; never empty (the placeholder).
std::vector<Section> build_sections(const std::vector<std::string>& ids, const LookupResults& results,
                                    std::string_view input_type);
// One option's value as the registry accepts it: a number (never a boolean) clamped into the
// option's bounds, a text among its choices, a boolean for a boolean option; anything else (absent
// included) takes the option's default.
base::json::Json clamp_option_value(const Option& option, const base::json::Json& value);
// The option with this id, or null.
const Option* find_option(std::string_view id);
// Popup options from a custom popup's options object; null or a non-object counts as empty.
PopupOptions resolve_options(const base::json::Json& raw);

}  // namespace tarnwick::lookup
