// The cover's drawing of mutated PDFs, in process so that the fuzzer sees it (the window runs the
// same drawing in a cover child under limits: time-outs and memory findings of this target are
// what those limits stop), then the drive's PNG writer; and the input read as a cover child's
// answer: a picture within the bound is taken only when it is exactly that, and writes back the
// same bytes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "drive/drive_thumbs.h"
#include "fuzz_input.h"
#include "platform/pdf_reader.h"
#include "platform/pdf_render.h"

namespace drive = tarnwick::drive;
namespace platform = tarnwick::platform;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const auto* path = new fs::path(fs::path("/dev/shm") /
                                           ("tarnwick-cover-fuzz-" + std::to_string(::getpid()) + ".pdf"));
    return *path;
}

void check_picture(const platform::RgbImage& image) {
    if (image.width < 1 || image.height < 1 || image.width > drive::WIDTH || image.height > drive::MAX_HEIGHT ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        std::abort();
    if (drive::png_rgb(image.width, image.height, image.rgb).size() < 8 + 25 + 12 + 12) std::abort();
}

}  // namespace

// fontconfig keeps its configuration for the life of the process and frees it only on FcFini,
// which cairo never calls: that one allocation is not a leak of the drawing.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = tarnwick::fuzzing::as_text(data, size);
    if (auto answer = platform::read_cover_answer(bytes, drive::WIDTH, drive::MAX_HEIGHT)) {
        if (platform::cover_answer(*answer) != bytes) std::abort();
        check_picture(*answer);
    }
    {
        std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        check_picture(platform::render_cover_here(scratch(), drive::WIDTH, drive::MAX_HEIGHT));
    } catch (const platform::PdfFailure&) {
    }
    return 0;
}
