#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::drive {

// Rows of the page-copy signature index.
inline constexpr std::uint32_t SIG_BITS = 16384;

// A Unicode word character: a letter or decimal digit of any script, or "_".
bool is_word_char(char32_t c);

// The page-copy normalisation, for pages before they are stored and selections before they are
// searched: ligatures (U+FB00-FB06) become their letters, a hyphenated line break between word
// characters joins the parts (so does a soft hyphen, U+00AD, before any white space; other soft
// hyphens are dropped), white-space runs become one space, the ends are trimmed, and the text is
// lower-cased (full Unicode mapping). A change here raises COPY_VERSION.
std::string normalize_text(std::string_view text);

// Every maximal run of word characters, in order, with repeats.
std::vector<std::string> word_runs(std::string_view normalized);
// The runs of at least two characters (the words of a page or selection).
std::vector<std::string> words(std::string_view normalized);

// The signature row of a word: zlib's CRC-32 of its UTF-8 bytes, modulo SIG_BITS.
std::uint32_t signature_row(std::string_view word);

}  // namespace tarnwick::drive
