// Document covers on Linux: poppler-glib draws the first page into a cairo RGB24 surface (in a
// PDF worker), and the window's renderer hands each cover to a worker and reads its answer.
#include <cairo.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/env.h"
#include "platform/linux/regular_file.h"
#include "platform/pdf_reader.h"
#include "platform/pdf_render.h"

namespace tarnwick::platform {
namespace {

// The first page of the PDF on `fd` (the call takes the descriptor over) drawn in this process,
// without any limit, on white.
RgbImage render_cover_fd(int fd, int width, int max_height) {
    GError* error = nullptr;
    PopplerDocument* doc = poppler_document_new_from_fd(fd, "", &error);  // closes fd with the document
    if (doc == nullptr) {
        g_clear_error(&error);
        throw PdfFailure();
    }
    PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr;
    if (page == nullptr) {
        g_object_unref(doc);
        throw PdfFailure();
    }
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    if (!(w > 0)) w = 1;  // also NaN
    if (!(h > 0)) h = 1;
    const double scale = std::min(width / w, max_height / h);
    RgbImage image;
    // The pixel cap: never more than width by max_height, whatever the page claims.
    image.width = std::clamp(static_cast<int>(std::lround(std::min(w * scale, double(width)))), 1, width);
    image.height = std::clamp(static_cast<int>(std::lround(std::min(h * scale, double(max_height)))), 1, max_height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    poppler_page_render(page, cr);
    // A context in error (an image or group surface that could not be made, for one) means an
    // incomplete drawing, even though the target surface itself is fine.
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const bool ok = drawn && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        // RGB24 keeps each pixel as one native-endian 32-bit word 0x00RRGGBB.
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
        std::size_t o = 0;
        for (int y = 0; y < image.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < image.width; ++x) {
                std::uint32_t px = row[x];
                image.rgb[o++] = static_cast<char>((px >> 16) & 0xFF);
                image.rgb[o++] = static_cast<char>((px >> 8) & 0xFF);
                image.rgb[o++] = static_cast<char>(px & 0xFF);
            }
        }
    }
    cairo_surface_destroy(surface);
    g_object_unref(page);
    g_object_unref(doc);
    if (!ok) throw PdfFailure();
    return image;
}

void cover_put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t cover_get32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

[[noreturn]] void throw_open_failure() {
    if (names_no_regular_file(errno)) throw PdfNotAFile();
    throw PdfFailure();
}

class ChildRenderer final : public PdfRenderer {
public:
    ChildRenderer(PdfWorkers& workers, ChildLimits limits) : workers_(workers), limits_(limits) {}

    bool available() override { return true; }  // linked into the program the worker runs

    RgbImage render_first_page(const std::filesystem::path& absolute_path, int width, int max_height) override {
        width = std::clamp(width, 1, COVER_MAX_SIDE);
        max_height = std::clamp(max_height, 1, COVER_MAX_SIDE);
        auto worker = workers_.take(limits_);
        worker->start_job(absolute_path, cover_request(width, max_height));
        std::string bytes;
        const std::size_t most = 8 + static_cast<std::size_t>(width) * static_cast<std::size_t>(max_height) * 3;
        worker->read(bytes, 8, most);
        const std::uint32_t w = cover_get32(bytes, 0), h = cover_get32(bytes, 4);
        if (w == 0 && h == 0) {
            if (bytes.size() == 8) worker->reusable();  // a file it could not draw: the worker is sound
            throw PdfFailure();
        }
        if (w < 1 || h < 1 || w > static_cast<std::uint32_t>(width) || h > static_cast<std::uint32_t>(max_height))
            throw PdfFailure();
        const std::size_t whole = 8 + static_cast<std::size_t>(w) * h * 3;
        worker->read(bytes, whole, whole);
        auto image = read_cover_answer(bytes, width, max_height);
        if (!image) throw PdfFailure();
        worker->reusable();
        return std::move(*image);
    }

private:
    PdfWorkers& workers_;
    ChildLimits limits_;
};

std::optional<int> side_of(std::string_view request, std::size_t at) {
    const std::uint32_t v = cover_get32(request, at);
    if (v < 1 || v > static_cast<std::uint32_t>(COVER_MAX_SIDE)) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

std::string cover_answer(const RgbImage& image) {
    std::string out;
    out.reserve(8 + image.rgb.size());
    cover_put32(out, static_cast<std::uint32_t>(image.width));
    cover_put32(out, static_cast<std::uint32_t>(image.height));
    out.append(image.rgb);
    return out;
}

std::optional<RgbImage> read_cover_answer(std::string_view bytes, int width, int max_height) {
    if (bytes.size() < 8 || width < 1 || max_height < 1) return std::nullopt;
    const std::uint32_t w = cover_get32(bytes, 0), h = cover_get32(bytes, 4);
    if (w < 1 || h < 1 || w > static_cast<std::uint32_t>(width) || h > static_cast<std::uint32_t>(max_height))
        return std::nullopt;
    if (bytes.size() - 8 != static_cast<std::uint64_t>(w) * h * 3) return std::nullopt;
    return RgbImage{static_cast<int>(w), static_cast<int>(h), std::string(bytes.substr(8))};
}

RgbImage render_cover_here(const std::filesystem::path& absolute_path, int width, int max_height) {
    const int fd = open_regular_file(absolute_path.c_str());
    if (fd < 0) throw_open_failure();
    return render_cover_fd(fd, std::clamp(width, 1, COVER_MAX_SIDE), std::clamp(max_height, 1, COVER_MAX_SIDE));
}

std::unique_ptr<PdfRenderer> make_child_pdf_renderer(PdfWorkers& workers, ChildLimits limits) {
    return std::make_unique<ChildRenderer>(workers, limits);
}

std::string cover_request(int width, int max_height) {
    std::string out(1, COVER_JOB);
    cover_put32(out, static_cast<std::uint32_t>(width));
    cover_put32(out, static_cast<std::uint32_t>(max_height));
    return out;
}

std::string cover_job(PdfJob& job) {
    static const std::string failed(8, '\0');
    const std::string_view request = job.request();
    std::optional<int> width, max_height;
    if (request.size() == 9 && request[0] == COVER_JOB) {
        width = side_of(request, 1);
        max_height = side_of(request, 5);
    }
    if (!width || !max_height) return failed;
    try {
        return cover_answer(render_cover_fd(job.take_file(), *width, *max_height));
    } catch (...) {
        return failed;  // a broken file
    }
}

}  // namespace tarnwick::platform
