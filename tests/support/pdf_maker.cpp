#include "support/pdf_maker.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <map>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

void add_outline(cairo_surface_t* surface, int parent, const std::vector<PdfBookmark>& marks,
                 std::map<int, std::vector<std::string>>& dests, int& counter) {
    for (const auto& mark : marks) {
        std::string attrs;
        if (mark.page == 0) {
            attrs = "uri='https://example.invalid/'";
        } else if (mark.named) {
            std::string name = "dest" + std::to_string(++counter);
            dests[mark.page].push_back(name);
            attrs = "dest='" + name + "'";
        } else {
            attrs = "page=" + std::to_string(mark.page);
        }
        int id = cairo_pdf_surface_add_outline(surface, parent, mark.title.c_str(), attrs.c_str(),
                                               static_cast<cairo_pdf_outline_flags_t>(0));
        add_outline(surface, id, mark.children, dests, counter);
    }
}

}  // namespace

void write_pdf(const std::filesystem::path& file, const PdfSpec& spec) {
    cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 595, 842);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo surface");
    if (!spec.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, spec.title.c_str());
    std::map<int, std::vector<std::string>> dests;
    int counter = 0;
    add_outline(surface, CAIRO_PDF_OUTLINE_ROOT, spec.outline, dests, counter);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    for (std::size_t p = 0; p < spec.pages.size(); ++p) {
        for (const auto& name : dests[static_cast<int>(p + 1)]) {
            std::string attrs = "name='" + name + "'";
            cairo_tag_begin(cr, CAIRO_TAG_DEST, attrs.c_str());
            cairo_tag_end(cr, CAIRO_TAG_DEST);
        }
        double y = 60;
        for (const auto& line : spec.pages[p]) {
            cairo_move_to(cr, 50, y);
            cairo_show_text(cr, line.c_str());
            y += 16;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // cairo and fontconfig keep font caches for the process; the leak checker would report them.
    cairo_debug_reset_static_data();
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo finish");
}

}  // namespace tarnwick::testing
