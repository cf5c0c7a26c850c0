#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>

#include "platform/pdf_reader.h"
#include "platform/pdf_render.h"

namespace tarnwick::platform {
namespace {

class PopplerRenderer : public PdfRenderer {
public:
    bool available() override { return true; }  // linked, not loaded

    RgbImage render_first_page(const std::filesystem::path& absolute_path, int width, int max_height) override {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &error);
        if (uri == nullptr) {
            if (error != nullptr) g_error_free(error);
            throw PdfFailure();
        }
        PopplerDocument* doc = poppler_document_new_from_file(uri, "", &error);
        g_free(uri);
        if (doc == nullptr) {
            if (error != nullptr) g_error_free(error);
            throw PdfFailure();
        }
        PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr;
        if (page == nullptr) {
            g_object_unref(doc);
            throw PdfFailure();
        }
        double w = 0, h = 0;
        poppler_page_get_size(page, &w, &h);
        if (w <= 0) w = 1;
        if (h <= 0) h = 1;
        const double scale = std::min(width / w, max_height / h);
        RgbImage image;
        image.width = std::clamp(static_cast<int>(std::lround(w * scale)), 1, width);
        image.height = std::clamp(static_cast<int>(std::lround(h * scale)), 1, max_height);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);
        poppler_page_render(page, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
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
};

}  // namespace

PdfRenderer& pdf_renderer() {
    static auto* renderer = new PopplerRenderer();
    return *renderer;
}

}  // namespace tarnwick::platform
