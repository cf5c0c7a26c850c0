#pragma once
// Text in the capture's GTK windows: Korean in wrapped labels broken between words only, and the
// fonts that cards set their texts in.
#include <pango/pango.h>

#include <string_view>

namespace tarnwick::platform::gtk_text {

// Pango may break Korean between any two syllables, as its line-break rules allow, so a wrapped
// label can leave "요." alone on its last line; Korean is written with spaces and reads best
// broken at them. The attributes keep every run of non-blank characters of `text` on one line
// (a run wider than the line overflows it rather than break). The caller owns the list.
inline PangoAttrList* whole_words(std::string_view text) {
    PangoAttrList* attrs = pango_attr_list_new();
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i == start) continue;
        PangoAttribute* keep = pango_attr_allow_breaks_new(FALSE);
        keep->start_index = static_cast<guint>(start);
        keep->end_index = static_cast<guint>(i);
        pango_attr_list_insert(attrs, keep);
    }
    return attrs;
}

// Whether `text` holds letters of the phonetic alphabet: IPA Extensions (U+0250-U+02AF), Spacing
// Modifier Letters (U+02B0-U+02FF: the stress marks, the length mark "ː") and Phonetic Extensions
// (U+1D00-U+1DBF). The Korean fonts lack most of them and draw "ː" a whole Hangul cell wide, so
// that a pronunciation set in them shows gaps inside its word ("ruː l").
inline bool has_ipa(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned cp = 0;
        std::size_t n = 1;
        if (c >= 0xF0) n = 4, cp = c & 0x07u;
        else if (c >= 0xE0) n = 3, cp = c & 0x0Fu;
        else if (c >= 0xC0) n = 2, cp = c & 0x1Fu;
        else cp = c;
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        if ((cp >= 0x0250 && cp <= 0x02FF) || (cp >= 0x1D00 && cp <= 0x1DBF)) return true;
        i += n;
    }
    return false;
}

// The design's fonts, mapped to Korean-capable families Debian ships: Pango takes the first family
// of the list that fontconfig has, so Hangul never renders as boxes.
// Symbola has the countdown's "⏸", which the Korean fonts lack.
inline constexpr const char* CARD_FONT = "\"Malgun Gothic\", \"NanumGothic\", \"Noto Sans CJK KR\", \"Symbola\", sans-serif";
// A Latin font first, for text that the Korean fonts draw badly: the captured-word line's arrow
// ("← went"), a hairline in NanumGothic that vanishes at 10 pt, and pronunciations.
inline constexpr const char* LATIN_FIRST_FONT =
    "\"DejaVu Sans\", \"Malgun Gothic\", \"NanumGothic\", \"Noto Sans CJK KR\", \"Symbola\", sans-serif";

// The font list of a card's section body: a pronunciation's in the Latin font, all else in the Korean one.
inline const char* body_font(std::string_view body) { return has_ipa(body) ? LATIN_FIRST_FONT : CARD_FONT; }

}  // namespace tarnwick::platform::gtk_text
