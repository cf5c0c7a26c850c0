#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pdf_workers.h"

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

// The largest picture a cover child may answer with (the pixel cap, whatever it is asked for).
inline constexpr int COVER_MAX_SIDE = 2048;

// What one cover may cost: the default limits (10 s, 5 s of CPU, 1 GiB resident, 4 GiB of address
// space), and one worker draws up to COVERS_PER_CHILD covers while they are asked for.
inline constexpr int COVERS_PER_CHILD = 64;
inline ChildLimits cover_limits() {
    ChildLimits limits;
    limits.jobs_per_child = COVERS_PER_CHILD;
    return limits;
}

// Draws each cover in a PDF worker (`workers`) under `limits`: the file is opened here once and
// handed over (refused unless it is a regular file), the answer is read with a size bound (width
// * height * 3 plus a header) and the deadline, and a worker past a limit is killed. A file the
// worker cannot draw, or any limit, throws PdfFailure.
std::unique_ptr<PdfRenderer> make_child_pdf_renderer(PdfWorkers& workers, ChildLimits limits = cover_limits());

// In this process without any limit (poppler-glib into a cairo RGB24 surface): the worker's own
// drawing, and the fuzz target's. The path is opened once and must be a regular file.
RgbImage render_cover_here(const std::filesystem::path& absolute_path, int width, int max_height);

// The worker's answer: width and height as 4-byte big-endian numbers, then the RGB rows; a
// width and height of 0 and nothing after them when the file could not be drawn.
std::string cover_answer(const RgbImage& image);
// The answer read back; none unless it is exactly one picture of 1 to `width` by 1 to
// `max_height` pixels.
std::optional<RgbImage> read_cover_answer(std::string_view bytes, int width, int max_height);

// A cover job's request (the worker's job kind 'C', the width and the largest height), and the
// worker's side of it: the first page of the job's PDF drawn, as its answer.
inline constexpr char COVER_JOB = 'C';
std::string cover_request(int width, int max_height);
std::string cover_job(PdfJob& job);

}  // namespace tarnwick::platform
