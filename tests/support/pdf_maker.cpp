#include "support/pdf_maker.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
// qpdf 11: use its std::shared_ptr interface, not the older PointerHolder one.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <fstream>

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

void write_busy_pdf(const std::filesystem::path& file, int pages, std::size_t operators) {
    std::string content;
    content.reserve(operators * 2);
    for (std::size_t i = 0; i < operators / 2; ++i) content += "q Q\n";
    uLongf packed_size = compressBound(static_cast<uLong>(content.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uLong>(content.size()), 9) != Z_OK)
        throw std::runtime_error("zlib");
    packed.resize(packed_size);

    // Objects: 1 catalog, 2 page tree, 3 the shared content stream, 4.. the pages.
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(4 + i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    object("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
           "\nendstream");
    for (int i = 0; i < pages; ++i)
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> /Contents 3 0 R >>");
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (auto at : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    std::ofstream out(file, std::ios::binary);
    out << pdf;
    if (!out) throw std::runtime_error("write busy pdf");
}

void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& user_password,
                 const std::string& owner_password) {
    QPDF pdf;
    pdf.processFile(in.c_str());
    QPDFWriter writer(pdf, out.c_str());
    writer.setR6EncryptionParameters(user_password.c_str(), owner_password.c_str(), true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
    writer.write();
}

}  // namespace tarnwick::testing
