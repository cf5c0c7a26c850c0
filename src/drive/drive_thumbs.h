#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "drive/drive_server.h"
#include "platform/fs.h"
#include "platform/pdf_render.h"

// Document covers: the first page of a document's local PDF at most 240 by 480 pixels, as PNG,
// cached per account beside the page copies and handed to the page as Base64.
namespace tarnwick::drive {

inline constexpr int WIDTH = 240;
inline constexpr int MAX_HEIGHT = 480;
inline constexpr std::uint64_t MAX_PDF_BYTES = 209'715'200;  // 200 MiB
// The largest cover file read back: the PNG of a WIDTH by MAX_HEIGHT picture that zlib could not
// pack at all (zlib's compressBound of the rows), with the signature and the three chunks' 57
// bytes around it.
inline constexpr std::uint64_t MAX_COVER_BYTES = [] {
    const std::uint64_t rows = (std::uint64_t{WIDTH} * 3 + 1) * MAX_HEIGHT;
    return 57 + rows + (rows >> 12) + (rows >> 14) + (rows >> 25) + 13;
}();

// A PNG of 8-bit RGB rows: signature, IHDR, one IDAT (zlib level 6, filter 0 per row), IEND.
std::string png_rgb(int width, int height, std::string_view rgb);

// The window's cover renderer: each cover drawn in one of the window's PDF workers under
// platform::cover_limits(). Process-wide, never destroyed.
platform::PdfRenderer& cover_renderer();

class CoverThumbnails {
public:
    CoverThumbnails(DriveServer& drive, platform::PdfRenderer& renderer, platform::FileSystem& fs)
        : drive_(drive), renderer_(renderer), fs_(fs) {}
    // {"state": "ok", "png": Base64} or {"state": "unavailable" | "error" | "failed" | "unknown" |
    // "missing"}. Never throws.
    Json thumbnail(std::string_view document_id);
    // PNG bytes of the first page; throws PdfFailure (a limit of the renderer included).
    std::string render(const std::string& pdf_path);

private:
    DriveServer& drive_;
    platform::PdfRenderer& renderer_;
    platform::FileSystem& fs_;
};

}  // namespace tarnwick::drive
