#pragma once
// Korean text in the GTK windows' wrapped labels, broken between words only.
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

}  // namespace tarnwick::platform::gtk_text
