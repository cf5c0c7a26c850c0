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
    // Ligatures (U+FB00-FB06) become their letters: PDF readers keep them in page text, selections
    // from other programs seldom hold them.
    static constexpr std::u32string_view kLigatures[] = {U"ff", U"fi", U"fl", U"ffi", U"ffl", U"st", U"st"};
    std::u32string u;
    {
        auto raw = text::to_u32(input);
        u.reserve(raw.size());
        for (char32_t c : raw) {
            if (c >= 0xFB00 && c <= 0xFB06) u += kLigatures[c - 0xFB00];
            else u.push_back(c);
        }
    }
    const std::size_t n = u.size();
    // Step 1: word "-" white space holding a line feed, then a word character: the parts join. A
    // soft hyphen (U+00AD) shows only where a line was broken, so after one any white space joins,
    // and one inside a word is dropped; a soft hyphen anywhere else carries no text and goes too.
    std::u32string joined;
    joined.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        if (i + 2 < n && (u[i + 1] == U'-' || u[i + 1] == U'\u00AD') && is_word_char(u[i])) {
            const bool soft = u[i + 1] == U'\u00AD';
            std::size_t k = i + 2;
            bool line_feed = false;
            while (k < n && text::is_space(u[k])) line_feed |= u[k++] == U'\n';
            if ((line_feed || soft) && k < n && is_word_char(u[k])) {
                joined.push_back(u[i]);
                joined.push_back(u[k]);
                i = k + 1;
                continue;
            }
        }
        if (u[i] != U'\u00AD') joined.push_back(u[i]);
        ++i;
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
