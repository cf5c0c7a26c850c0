#pragma once
#include <filesystem>
#include <string>

// Rendering a PDF's first page to a small picture (the drive's document covers).
namespace tarnwick::platform {

// Tightly packed 8-bit RGB rows, top to bottom.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::string rgb;  // width * height * 3 bytes
};

class PdfRenderer {
public:
    virtual ~PdfRenderer() = default;
    // Whether rendering is possible at all (tested without rendering anything).
    virtual bool available() = 0;
    // The first page scaled to fit `width` by `max_height` (the smaller scale of the two), on white.
    // Throws PdfFailure for a file that cannot be opened or has no page.
    virtual RgbImage render_first_page(const std::filesystem::path& absolute_path, int width, int max_height) = 0;
};

// A renderer a test describes: unavailable, or a fixed picture; counts its calls.
class FakePdfRenderer : public PdfRenderer {
public:
    bool is_available = true;
    RgbImage image{1, 1, std::string(3, '\xff')};
    int calls = 0;
    bool available() override { return is_available; }
    RgbImage render_first_page(const std::filesystem::path&, int, int) override {
        ++calls;
        return image;
    }
};

// poppler-glib draws the page into a cairo image surface. Process-wide, never destroyed.
PdfRenderer& pdf_renderer();

}  // namespace tarnwick::platform
