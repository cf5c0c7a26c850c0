#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_info.h"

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
    // Throws PdfFailure for a file that cannot be opened, has no page, or is not drawn within the
    // renderer's limits.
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

// What one cover may cost. A file built to decode an enormous image, to draw without end or to
// nest forms in themselves is stopped by one of these, never by the window running out of memory.
struct CoverLimits {
    std::chrono::milliseconds deadline{10'000};  // wall clock, the child's start included
    std::uint64_t cpu_seconds = 5;               // RLIMIT_CPU of the child
    // The child's resident memory, looked at every 50 ms while it draws; past it the child is
    // killed. This is the memory bound that fails the cover: poppler skips an image whose surface
    // cannot be allocated and draws on, so a refused allocation alone gives a blank picture.
    std::uint64_t resident_bytes = 1ull << 30;
    // RLIMIT_AS of the child, the backstop against growth faster than the look (the program maps
    // about 0.5 GiB before it draws).
    std::uint64_t address_space_bytes = 4ull << 30;
};

// The largest picture a cover child may answer with (the pixel cap, whatever it is asked for).
inline constexpr int COVER_MAX_SIDE = 2048;

// The cover child's command line: this executable with ARG_COVER_CHILD, the width and the
// largest height; the PDF is its standard input, the picture (cover_answer) its standard output.
inline constexpr std::string_view ARG_COVER_CHILD = "--drive-cover";

// Draws each cover in a short-lived child (`program`, started by `children`) under `limits`: the
// file is opened here once and handed over as the child's standard input (refused unless it is a
// regular file), the answer is read with a size bound (width * height * 3 plus a header) and the
// deadline, and a child past the deadline is killed. Any failure, a limit included, throws
// PdfFailure.
std::unique_ptr<PdfRenderer> make_child_pdf_renderer(OwnProgram program, CoverLimits limits, ChildProcesses& children);

// In this process without any limit (poppler-glib into a cairo RGB24 surface): the cover child's
// own drawing, and the fuzz target's. The path is opened once and must be a regular file.
RgbImage render_cover_here(const std::filesystem::path& absolute_path, int width, int max_height);

// The child's answer: width and height as 4-byte big-endian numbers, then the RGB rows.
std::string cover_answer(const RgbImage& image);
// The answer read back; none unless it is exactly one picture of 1 to `width` by 1 to
// `max_height` pixels.
std::optional<RgbImage> read_cover_answer(std::string_view bytes, int width, int max_height);

// The cover child's body (the arguments after ARG_COVER_CHILD): draws the PDF on standard input
// and writes the answer to standard output; 0 when it did, 1 otherwise (nothing is written then).
int cover_child_main(const std::vector<std::string>& args);

}  // namespace tarnwick::platform
