#pragma once
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base::json {

using Json = nlohmann::json;                // object members sorted by key (code point order)
using OrderedJson = nlohmann::ordered_json;  // member order kept, where order is part of a format

// The deepest nesting of arrays and objects any outside or other-process text may have. Copying,
// comparing and writing a value recurse once per level, so this bound keeps every later walk of a
// parsed value within the stack.
inline constexpr int MAX_DEPTH = 512;

// True when no array or object in `text` lies deeper than `max_depth` (brackets inside strings do
// not count). One pass, no recursion; says nothing about whether the text is JSON.
bool depth_within(std::string_view text, int max_depth = MAX_DEPTH);

// What reading `text` would build, counted in one pass without building anything (characters
// inside strings are text, not structure): each `{`, `[`, `:` and `,` outside strings, each
// string, and the longest string's bytes between its quotes. Says nothing about whether the text
// is JSON; what a reader holds for each piece is for its caller to weigh.
struct ValueCounts {
    std::size_t objects = 0, arrays = 0, members = 0, commas = 0, strings = 0;
    std::size_t longest_string = 0;
};
ValueCounts count_values(std::string_view text);

// Strict reading: one JSON value of valid UTF-8 and nothing after it; NaN and Infinity refused;
// nothing nested deeper than `max_depth` (checked before any value is built). None on any fault;
// the input's text is never part of any error. The one reader of outside and other-process JSON.
std::optional<Json> parse(std::string_view text, int max_depth = MAX_DEPTH);
std::optional<OrderedJson> parse_ordered(std::string_view text, int max_depth = MAX_DEPTH);
// The same for a reply body whose encoding is recognised by its byte pattern: UTF-8 (a leading BOM
// skipped), UTF-16 or UTF-32 in either byte order, with or without BOM.
std::optional<Json> parse_bytes(std::string_view bytes, int max_depth = MAX_DEPTH);

// Type tests that keep booleans out of numbers and integers apart from fractions.
inline bool is_integer(const Json& v) { return v.is_number_integer(); }  // false for booleans and 1.0
inline bool is_number(const Json& v) { return v.is_number(); }           // false for booleans
inline bool is_finite_number(const Json& v) {
    return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()));
}

// Canonical forms: keys sorted by code point, no white space, "," and ":" as separators.
// `canonical_ascii` writes every non-ASCII character as a \u escape (surrogate pairs beyond the BMP);
// `canonical_utf8` keeps them as UTF-8.
std::string canonical_ascii(const Json& v);
std::string canonical_utf8(const Json& v);

// Compact form in the value's own member order, non-ASCII escaped (line formats such as log records).
std::string compact_ascii(const OrderedJson& v);
// The same with ", " between members and items and ": " after keys (the AI helper's pipe lines).
std::string spaced_ascii(const OrderedJson& v);

}  // namespace tarnwick::base::json
