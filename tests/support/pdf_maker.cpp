/*
 * Makes PDF files for tests in two ways. write_pdf draws ordinary text pages through cairo, while
 * the other write functions spell out the file's objects as strings to get shared streams, nested
 * forms or huge arrays of a chosen size. Most of those hand their bodies to assemble_pdf, which
 * numbers them by position from 1, so each "N 0 R" inside a body must match a place in that list.
 * write_outline_pdf lays out its file itself, because it needs object streams and a
 * cross-reference stream. encrypt_pdf rewrites an existing file with qpdf.
 */
#include "support/pdf_maker.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
// qpdf 11: use its std::shared_ptr interface, not the older PointerHolder one.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <map>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

// Adds the bookmarks depth first below `parent` and notes in `dests` which names each page has to
// carry; write_pdf places them when it draws that page. `counter` is shared by the whole
// recursion, so the names stay unique: dest1, dest2 and so on.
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
        // The id cairo gave this entry becomes the parent of its children.
        add_outline(surface, id, mark.children, dests, counter);
    }
}

std::string deflate(const std::string& data, int level) {
    // compressBound is the worst case, so compress2 has room enough even for data that does not
    // shrink. It writes the real size back into packed_size, which the resize then uses.
    uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK)
        throw std::runtime_error("zlib");
    packed.resize(packed_size);
    return packed;
}

// A compressed stream of `prefix`, `piece` repeated `times` times and `suffix`, made a megabyte at a time.
std::string deflate_repeated(const std::string& prefix, const std::string& piece, std::size_t times,
                             const std::string& suffix) {
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("zlib");
    std::string block;
    // Whole copies of `piece` that fit in 1 MiB, or one copy if it is larger: the two bytes "0 "
    // give 524,288. `piece` must not be empty, since its size is the divisor.
    const std::size_t per_block = std::max<std::size_t>(1, (1 << 20) / piece.size());
    for (std::size_t i = 0; i < per_block; ++i) block += piece;
    std::string out;
    char buf[1 << 16];
    // Calls deflate until it leaves room in `buf`, because a full buffer may mean that more output
    // is waiting. The code returned is the last call's, and matters for Z_FINISH.
    auto feed = [&](const std::string& data, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        return rc;
    };
    feed(prefix, Z_NO_FLUSH);
    for (std::size_t left = times; left > 0;) {
        const std::size_t n = std::min(left, per_block);
        left -= n;
        // Only a last, shorter round cuts the block. 1,000,000 repeats of a two-byte piece are fed
        // as one block of 524,288 copies and a rest of 475,712.
        feed(n == per_block ? block : block.substr(0, n * piece.size()), Z_NO_FLUSH);
    }
    const int rc = feed(suffix, Z_FINISH);
    // The zlib state is released before the result is checked, so the throw does not leak it.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib");
    return out;
}

// A compressed stream of `bytes` zero bytes, made a megabyte at a time.
std::string deflate_zeros(std::uint64_t bytes) { return deflate_repeated("", std::string(1, '\0'), bytes, ""); }

// A whole PDF file from its object bodies (object 1 is the catalog), with its cross-reference table.
std::string assemble_pdf(const std::vector<std::string>& bodies) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (const auto& body : bodies) {
        // The table needs the position of the object's "N 0 obj" line, so the offset is taken
        // before anything is appended. The new count of offsets is also the object's number.
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Object 0, the head of the free list, has an entry of its own, so the count is one more than
    // the number of bodies.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (auto at : offsets) {
        char line[32];
        // An entry must be exactly 20 bytes, because readers find one by multiplying. Ten digits,
        // a space, five digits, a space, "n", a space and the newline make 20.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// /Length counts the packed bytes alone, without the newline before "endstream". `packed` must
// already be zlib data, as the filter entry promises.
std::string flate_stream(const std::string& dict_extra, const std::string& packed) {
    return "<< " + dict_extra + " /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
           packed + "\nendstream";
}

void save(const std::filesystem::path& file, const std::string& pdf) {
    std::ofstream out(file, std::ios::binary);
    out << pdf;
    if (!out) throw std::runtime_error("write pdf");
}

// One A4 page drawing `content` with `resources`, and the objects after it.
void write_one_page(const std::filesystem::path& file, const std::string& content, const std::string& resources,
                    const std::vector<std::string>& more) {
    // These four take the numbers 1 to 4, so `more` starts at object 5, the number callers use in
    // `resources`.
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources " + resources + " /Contents 4 0 R >>",
        flate_stream("", deflate(content, 9))};
    objects.insert(objects.end(), more.begin(), more.end());
    save(file, assemble_pdf(objects));
}

}  // namespace

void write_pdf(const std::filesystem::path& file, const PdfSpec& spec) {
    cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 595, 842);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo surface");
    if (!spec.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, spec.title.c_str());
    std::map<int, std::vector<std::string>> dests;
    int counter = 0;
    // The outline comes before the pages because adding it fills `dests`, which the page loop
    // reads.
    add_outline(surface, CAIRO_PDF_OUTLINE_ROOT, spec.outline, dests, counter);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    for (std::size_t p = 0; p < spec.pages.size(); ++p) {
        // An empty tag is enough to mark the place a named bookmark leads to. `dests` counts pages
        // from 1 and `p` from 0, hence the added one.
        for (const auto& name : dests[static_cast<int>(p + 1)]) {
            std::string attrs = "name='" + name + "'";
            cairo_tag_begin(cr, CAIRO_TAG_DEST, attrs.c_str());
            cairo_tag_end(cr, CAIRO_TAG_DEST);
        }
        double y = 60;
        for (const auto& line : spec.pages[p]) {
            cairo_move_to(cr, 50, y);
            cairo_show_text(cr, line.c_str());
            // Lines are neither wrapped nor carried to a new page: the 49th lies at 60 + 48 * 16 =
            // 828, and a 50th at 844 would fall below the 842-point page.
            y += 16;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    // Finishing writes the end of the file, so an output error may show only now. The status is
    // read while the surface still exists and thrown after the clean-up.
    auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // cairo and fontconfig keep font caches for the process; the leak checker would report them.
    cairo_debug_reset_static_data();
    // This comes after the cairo reset, because cairo's font caches hold fontconfig objects.
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo finish");
}

void write_busy_pdf(const std::filesystem::path& file, int pages, std::size_t operators) {
    std::string content;
    content.reserve(operators * 2);
    // Each pair is four bytes and two operators, which is where the reserve of twice `operators`
    // comes from. An odd count rounds down: 5 gives two pairs.
    for (std::size_t i = 0; i < operators / 2; ++i) content += "q Q\n";
    // Objects: 1 catalog, 2 page tree, 3 the shared content stream, 4.. the pages.
    std::string kids;
    // Three pages give "4 0 R 5 0 R 6 0 R ", matching the page objects pushed after the three
    // fixed ones.
    for (int i = 0; i < pages; ++i) kids += std::to_string(4 + i) + " 0 R ";
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
                                     flate_stream("", deflate(content, 9))};
    for (int i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> /Contents 3 0 R >>");
    save(file, assemble_pdf(objects));
}

void write_huge_image_pdf(const std::filesystem::path& file, int side) {
    const std::string n = std::to_string(side);
    // An image is drawn in the unit square, so the matrix stretches it over the whole page. Its
    // data is one byte per pixel; both factors are widened first, since a side of 50,000 gives 2.5
    // billion, too many for a 32-bit int.
    write_one_page(file, "q 595 0 0 842 0 0 cm /Im Do Q\n", "<< /XObject << /Im 5 0 R >> >>",
                   // Interpolated: poppler then draws it from a surface of the image's full size.
                   {flate_stream("/Type /XObject /Subtype /Image /Width " + n + " /Height " + n +
                                     " /ColorSpace /DeviceGray /BitsPerComponent 8 /Interpolate true",
                                 deflate_zeros(static_cast<std::uint64_t>(side) * static_cast<std::uint64_t>(side)))});
}

void write_fills_pdf(const std::filesystem::path& file, std::size_t fills) {
    // A form of up to 100,000 fills, drawn as often as it takes: the file stays small.
    const std::size_t per_form = std::max<std::size_t>(1, std::min<std::size_t>(fills, 100'000));
    std::string form;
    form.reserve(per_form * 24);
    // The two greys alternate, so each fill changes what the one before it left.
    for (std::size_t i = 0; i < per_form; ++i) form += i % 2 ? "0.2 g 0 0 595 842 re f\n" : "0.8 g 0 0 595 842 re f\n";
    std::string content;
    // Rounds up to whole forms: 250,000 fills become three draws of a 100,000-fill form, so
    // 300,000 in all. Up to 100,000 the count is exact, and zero leaves the page empty.
    for (std::size_t drawn = 0; drawn < fills; drawn += per_form) content += "/F Do\n";
    write_one_page(file, content, "<< /XObject << /F 5 0 R >> >>",
                   {flate_stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << >>", deflate(form, 9))});
}

void write_nesting_forms_pdf(const std::filesystem::path& file, int levels) {
    // Objects 5 on: form i draws form i + 1 four times (no form draws itself, which poppler
    // refuses), so the last one's fill is drawn 4^levels times.
    std::vector<std::string> forms;
    // With three levels, form 5 draws form 6 four times, form 6 draws form 7 four times, and form
    // 7 holds the fill. The page draws form 5 once, so the fill is painted 16 times.
    for (int i = 0; i < levels; ++i) {
        const bool last = i + 1 == levels;
        // Form i is object 5 + i, so the one it draws is 6 + i. The last form names no next one,
        // as that object would not exist.
        const std::string next = std::to_string(6 + i);
        forms.push_back(flate_stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << " +
                                         (last ? std::string() : "/XObject << /G " + next + " 0 R >> ") + ">>",
                                     deflate(last ? "0 0 10 10 re f\n" : "/G Do /G Do /G Do /G Do\n", 9)));
    }
    write_one_page(file, "/F Do\n", "<< /XObject << /F 5 0 R >> >>", forms);
}

void write_long_tj_pdf(const std::filesystem::path& file, std::size_t elements, const std::string& element) {
    // `element` is pasted in as it stands, so a number must bring its own separator, as the
    // default "0 " does; without it the digits would run together into one number.
    const std::string packed = deflate_repeated("BT /F1 12 Tf 72 700 Td [(A) ", element, elements, "(B)] TJ ET\n");
    save(file, assemble_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> "
                             ">> /Contents 4 0 R >>",
                             "<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
                                 "\nendstream",
                             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
}

void write_outline_pdf(const std::filesystem::path& file, std::size_t bookmarks) {
    // Objects: 1 catalog, 2 page tree, 3 the page, 4 its content, 5 its font, 6 the outline root,
    // 7.. the bookmarks (in object streams of 1,000), then the object streams, then the
    // cross-reference stream.
    const std::size_t first = 7, per = 1000, streams = (bookmarks + per - 1) / per, stream_first = first + bookmarks;
    // For 2,500 bookmarks, these are objects 7 to 2506, their three object streams 2507 to 2509,
    // the cross-reference stream 2510, and `size` is 2511.
    const std::size_t xref_num = stream_first + streams, size = xref_num + 1;
    std::string pdf = "%PDF-1.5\n";
    std::vector<std::uint64_t> offsets(size, 0);
    // For a packed object, the number of its object stream and its index there. A first value of 0
    // marks an object written plainly, since no stream has number 0.
    std::vector<std::pair<std::size_t, std::size_t>> packed_in(size, {0, 0});
    auto add = [&](std::size_t num, const std::string& body) {
        offsets[num] = pdf.size();
        pdf += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    };
    const std::string content = "BT /F1 12 Tf 72 700 Td (The text of the only page.) Tj ET";
    // Without bookmarks the catalog does not mention object 6, so the document has no outline.
    add(1, "<< /Type /Catalog /Pages 2 0 R" + std::string(bookmarks ? " /Outlines 6 0 R" : "") + " >>");
    add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
    add(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    add(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    add(6, "<< /Type /Outlines /First " + std::to_string(first) + " 0 R /Last " + std::to_string(first + bookmarks - 1) +
               " 0 R /Count " + std::to_string(bookmarks) + " >>");
    for (std::size_t s = 0; s < streams; ++s) {
        std::string head, body;
        const std::size_t from = s * per, to = std::min(bookmarks, from + per);
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t num = first + i;
            packed_in[num] = {stream_first + s, i - from};
            // The head pairs each object number with its offset from the start of the bodies, so
            // the size is read before this body is appended. With several bookmarks the first head
            // starts "7 0 8 60 ", the first body being 60 bytes long. /First, the head's size,
            // tells where the bodies begin.
            head += std::to_string(num) + " " + std::to_string(body.size()) + " ";
            body += "<</Title(Entry " + std::to_string(i) + ")/Parent 6 0 R";
            // The links go by object number, so the chain runs on across the borders between
            // object streams.
            if (i > 0) body += "/Prev " + std::to_string(num - 1) + " 0 R";
            if (i + 1 < bookmarks) body += "/Next " + std::to_string(num + 1) + " 0 R";
            body += "/Dest[3 0 R/Fit]>> ";
        }
        add(stream_first + s, flate_stream("/Type /ObjStm /N " + std::to_string(to - from) + " /First " +
                                               std::to_string(head.size()),
                                           deflate(head + body, 1)));
    }
    // Rows of 1 + 4 + 2 bytes: type, offset or object stream, generation or index.
    std::string rows;
    // Numbers are written with the high byte first, as /W fields require: an object at offset 1000
    // gives the bytes 1, 0 0 3 232, 0 0. Four bytes for the offset keep the file below 4 GiB.
    auto row = [&](int type, std::uint64_t a, std::uint64_t b) {
        rows.push_back(static_cast<char>(type));
        for (int shift = 24; shift >= 0; shift -= 8) rows.push_back(static_cast<char>((a >> shift) & 0xFF));
        rows.push_back(static_cast<char>((b >> 8) & 0xFF));
        rows.push_back(static_cast<char>(b & 0xFF));
    };
    // This stream lists itself, so its offset must be known before its rows are built. It does not
    // go through add(), which is why the loop has a case for it.
    const std::size_t xref_at = pdf.size();
    for (std::size_t num = 0; num < size; ++num) {
        if (num == 0) row(0, 0, 65535);
        else if (packed_in[num].first != 0) row(2, packed_in[num].first, packed_in[num].second);
        else if (num == xref_num) row(1, xref_at, 0);
        else row(1, offsets[num], 0);
    }
    const std::string xref = deflate(rows, 1);
    pdf += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
           " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(xref.size()) + " /Filter /FlateDecode >>\nstream\n" + xref +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
    save(file, pdf);
}

// `out` must be a different file from `in`, because qpdf still reads objects from the input while
// it writes. All permissions are granted, so the passwords are the only restriction a reader
// meets. qpdf reports failures by throwing.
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
