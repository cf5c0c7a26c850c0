#include "drive/page_text.h"

#include <zlib.h>

#include "foundation/text.h"

namespace tarnwick::drive {
namespace {
namespace text = foundation::text;

std::vector<std::string> runs(std::string_view normalized, std::size_t min_chars) {
    std::vector<std::string> out;
    auto u = text::to_u32(normalized);
    std::size_t i = 0;
    while (i < u.size()) {
        if (!is_word_char(u[i])) {
            ++i;
            continue;
        }
        std::size_t b = i;
        while (i < u.size() && is_word_char(u[i])) ++i;
        if (i - b >= min_chars) out.push_back(text::from_u32(std::u32string_view(u).substr(b, i - b)));
    }
    return out;
}

}  // namespace

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return text::is_alnum(c);
}

std::string normalize_text(std::string_view input) {
    auto u = text::to_u32(input);
    const std::size_t n = u.size();
    // Step 1: word "-" white space holding a line feed, then a word character: the parts join.
    std::u32string joined;
    joined.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        if (i + 2 < n && u[i + 1] == U'-' && is_word_char(u[i])) {
            std::size_t k = i + 2;
            bool line_feed = false;
            while (k < n && text::is_space(u[k])) line_feed |= u[k++] == U'\n';
            if (line_feed && k < n && is_word_char(u[k])) {
                joined.push_back(u[i]);
                joined.push_back(u[k]);
                i = k + 1;
                continue;
            }
        }
        joined.push_back(u[i++]);
    }
    // Steps 2 and 3: one space for every white-space run, none at the ends.
    std::u32string spaced;
    spaced.reserve(joined.size());
    bool pending = false;
    for (char32_t c : joined) {
        if (text::is_space(c)) {
            pending = !spaced.empty();
            continue;
        }
        if (pending) spaced.push_back(U' ');
        pending = false;
        spaced.push_back(c);
    }
    // Step 4: full lower-casing; plain ASCII takes the short way.
    bool ascii = true;
    for (char32_t c : spaced) ascii &= c < 0x80;
    if (ascii) {
        std::string out(spaced.size(), ' ');
        for (std::size_t j = 0; j < spaced.size(); ++j) {
            char c = static_cast<char>(spaced[j]);
            out[j] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        return out;
    }
    return text::to_lower(text::from_u32(spaced));
}

std::vector<std::string> word_runs(std::string_view normalized) { return runs(normalized, 1); }

std::vector<std::string> words(std::string_view normalized) { return runs(normalized, 2); }

std::uint32_t signature_row(std::string_view word) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(word.data()), static_cast<uInt>(word.size()));
    return static_cast<std::uint32_t>(crc % SIG_BITS);
}

}  // namespace tarnwick::drive
