// PDF extraction of mutated small PDFs under a short extraction deadline: any bytes either give an
// extraction or a drive failure code, within the budget.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "drive/drive_core.h"
#include "drive/pdf_extract.h"
#include "fuzz_input.h"

namespace drive = tarnwick::drive;
namespace fs = std::filesystem;

namespace {

// Seconds one file may take, counted from the start (the product's deadline, shortened for a fuzz run).
constexpr double BUDGET_S = 2.0;

const fs::path& scratch() {
    static const auto* path = new fs::path(fs::path("/dev/shm") /
                                           ("tarnwick-pdf-fuzz-" + std::to_string(::getpid()) + ".pdf"));
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto e = drive::extract_pdf(scratch().string(), tarnwick::platform::pdf_reader(), tarnwick::platform::real_fs(),
                                    tarnwick::platform::system_clock(), BUDGET_S);
        if (e.page_count < 1 || static_cast<std::size_t>(e.page_count) != e.pages.size()) std::abort();
    } catch (const drive::DriveError&) {
    }
    return 0;
}
