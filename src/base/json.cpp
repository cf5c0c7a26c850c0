#include "base/json.h"

#include <algorithm>

namespace tarnwick::base::json {
namespace {
template <typename J>
std::optional<J> parse_strict(std::string_view text, int max_depth) {
    // The depth is checked on the text first: nlohmann's reader does not recurse, but every copy
    // and comparison of what it builds does.
    if (!depth_within(text, max_depth)) return std::nullopt;
    // nlohmann's reader already refuses NaN, Infinity, comments and ill-formed UTF-8; it is asked
    // never to throw so that no message built from the input exists.
    J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                       /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> utf16_to_utf8(std::string_view b, bool big) {
    if (b.size() % 2) return std::nullopt;
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        auto hi = static_cast<unsigned char>(b[i]), lo = static_cast<unsigned char>(b[i + 1]);
        return big ? (hi << 8 | lo) : (lo << 8 | hi);
    };
    for (std::size_t i = 0; i < b.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= b.size()) return std::nullopt;
            char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> utf32_to_utf8(std::string_view b, bool big) {
    if (b.size() % 4) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 4) {
        char32_t c = 0;
        for (int k = 0; k < 4; ++k) {
            auto byte = static_cast<unsigned char>(b[i + (big ? k : 3 - k)]);
            c = (c << 8) | byte;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::optional<Json> parse_bytes(std::string_view b, int max_depth) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    std::optional<std::string> text;
    if (b.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
        text = utf32_to_utf8(b.substr(4), true);
    } else if (b.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
        text = utf32_to_utf8(b.substr(4), false);
    } else if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        text = utf16_to_utf8(b.substr(2), true);
    } else if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        text = utf16_to_utf8(b.substr(2), false);
    } else if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        return parse(b.substr(3), max_depth);
    } else if (b.size() >= 4 && at(0) == 0) {
        text = at(1) ? utf16_to_utf8(b, true) : utf32_to_utf8(b, true);
    } else if (b.size() >= 4 && at(1) == 0) {
        text = (at(2) || at(3)) ? utf16_to_utf8(b, false) : utf32_to_utf8(b, false);
    } else if (b.size() == 2 && at(0) == 0) {
        text = utf16_to_utf8(b, true);
    } else if (b.size() == 2 && at(1) == 0) {
        text = utf16_to_utf8(b, false);
    } else {
        return parse(b, max_depth);
    }
    if (!text) return std::nullopt;
    return parse(*text, max_depth);
}

bool depth_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

ValueCounts count_values(std::string_view text) {
    ValueCounts n;
    bool in_string = false, escaped = false;
    std::size_t string_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                n.longest_string = std::max(n.longest_string, i - string_start);
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                string_start = i + 1;
                ++n.strings;
                break;
            case '{': ++n.objects; break;
            case '[': ++n.arrays; break;
            case ':': ++n.members; break;
            case ',': ++n.commas; break;
            default: break;
        }
    }
    // A string the text ends inside is as long as what is left of it.
    if (in_string) n.longest_string = std::max(n.longest_string, text.size() - string_start);
    return n;
}

std::optional<Json> parse(std::string_view text, int max_depth) { return parse_strict<Json>(text, max_depth); }
std::optional<OrderedJson> parse_ordered(std::string_view text, int max_depth) {
    return parse_strict<OrderedJson>(text, max_depth);
}

std::string canonical_ascii(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }
std::string canonical_utf8(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string compact_ascii(const OrderedJson& v) {
    return v.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

namespace {
void write_spaced(std::string& out, const OrderedJson& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += OrderedJson(it.key()).dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
            out += ": ";
            write_spaced(out, it.value());
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            write_spaced(out, v[i]);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
    }
}
}  // namespace

std::string spaced_ascii(const OrderedJson& v) {
    std::string out;
    write_spaced(out, v);
    return out;
}

}  // namespace tarnwick::base::json
