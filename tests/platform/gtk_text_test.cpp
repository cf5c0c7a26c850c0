// The window's own notices over its page (the recovery texts and the closing stages), wrapped as
// GTK wraps them, with Pango's line breaking of Korean: only between words, at every width, where
// plain wrapping breaks inside words ("주세" / "요.").
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/main_window.h"
#include "platform/gtk/gtk_text.h"

// Pango's default font map and fontconfig's configuration live until the process ends by design;
// the leak checker of the sanitizer build is told so, and checks everything else of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace tarnwick::platform {
namespace {

// The lines of `text` wrapped at `width_px` in the notice's font, each as the byte offset it starts at.
std::vector<int> line_starts(std::string_view text, int width_px, bool whole_words) {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_from_string("NanumGothic 15px");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    if (whole_words) {
        PangoAttrList* attrs = gtk_text::whole_words(text);
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    pango_layout_set_width(layout, width_px * PANGO_SCALE);
    std::vector<int> starts;
    for (GSList* line = pango_layout_get_lines_readonly(layout); line != nullptr; line = line->next)
        starts.push_back(static_cast<PangoLayoutLine*>(line->data)->start_index);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    return starts;
}

// How many lines start inside a word (not at the text's start or after a blank).
int inside_words(std::string_view text, const std::vector<int>& starts) {
    int count = 0;
    for (int at : starts)
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n') ++count;
    return count;
}

TEST(NoticeText, KoreanBreaksOnlyBetweenWordsAtEveryWidth) {
    using namespace app::main_window;
    const std::string_view texts[] = {recovery_text::GAVE_UP, recovery_text::RELOADED, recovery_text::RELOADED_MEMORY,
                                      closing_text::WORK, closing_text::SAVES, closing_text::CAPTURE, closing_text::SESSION};
    int plain_inside = 0;
    for (std::string_view text : texts) {
        for (int width = 160; width <= 640; width += 8) {
            const auto kept = line_starts(text, width, true);
            EXPECT_EQ(inside_words(text, kept), 0) << text << " at " << width << " px";
            plain_inside += inside_words(text, line_starts(text, width, false));
        }
    }
    // Without the attributes the same widths do break inside words: the case is one that happens.
    EXPECT_GT(plain_inside, 0);
}

TEST(CardText, PronunciationsAreToldFromOtherText) {
    const std::pair<std::string_view, bool> cases[] = {
        {"/ruːl/", true},  {"/ˈbɑːroʊ/", true}, {"/rʌn/", true},   {"ᵻ", true},       {"/went/", false},
        {"가다 (go의 과거형)", false}, {"/ˌæd/", true}, {"café", false}, {"", false},     {"\xCB", false},
    };
    for (const auto& [text, ipa] : cases) EXPECT_EQ(gtk_text::has_ipa(text), ipa) << text;
}

// The width in pixels of `text` set at 20 px in the families of a card's CSS font list.
double width_in(const char* css_families, std::string_view text) {
    std::string families(css_families);
    std::erase(families, '"');
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, families.c_str());
    pango_font_description_set_absolute_size(font, 20 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    return logical.width;
}

// A card's pronunciation keeps its word whole: the length mark and the stress mark take the
// narrow width of a letter's mark, not a Hangul cell, in the font a card body with them is set in.
TEST(CardText, PronunciationMarksAreNarrowInTheirBodyFont) {
    for (std::string_view mark : {"ː", "ˈ"}) {
        EXPECT_LT(width_in(gtk_text::body_font("/ruːl/"), mark), 10) << mark;
    }
    // In the Korean font list of the other bodies the length mark is a whole cell wide: the case
    // is one that happens.
    EXPECT_GE(width_in(gtk_text::body_font("/went/"), "ː"), 15);
}

}  // namespace
}  // namespace tarnwick::platform
