#include "drive/drive_thumbs.h"

#include <zlib.h>

#include <stdexcept>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/log.h"
#include "drive/pdf_worker.h"
#include "platform/pdf_reader.h"

namespace tarnwick::drive {

namespace {

void be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, const char* type, std::string_view data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body.append(data);
    out.append(body);
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

Json state(std::string_view s) { return Json{{"state", std::string(s)}}; }

}  // namespace

std::string png_rgb(int width, int height, std::string_view rgb) {
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    if (width < 1 || height < 1 || rgb.size() != row * static_cast<std::size_t>(height))
        throw std::invalid_argument("png size");
    std::string raw;
    raw.reserve((row + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(rgb.substr(static_cast<std::size_t>(y) * row, row));
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("zlib");
    packed.resize(packed_size);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    be32(ihdr, static_cast<std::uint32_t>(width));
    be32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, truecolour, deflate, filter 0, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

platform::PdfRenderer& cover_renderer() {
    static auto* renderer = platform::make_child_pdf_renderer(pdf_workers()).release();
    return *renderer;
}

std::string CoverThumbnails::render(const std::string& pdf_path) {
    platform::RgbImage image = renderer_.render_first_page(pdf_path, WIDTH, MAX_HEIGHT);
    return png_rgb(image.width, image.height, image.rgb);
}

Json CoverThumbnails::thumbnail(std::string_view document_id) {
    try {
        if (!renderer_.available()) return state("unavailable");
        std::filesystem::path folder;
        try {
            folder = drive_.thumb_dir();
        } catch (const DriveError&) {
            return state("error");
        }
        Json source = drive_.source_path(document_id);
        if (source.contains("error")) return state("error");
        std::string st = source.value("state", "unknown");
        if (st != "ok") return state(st);
        std::string path = source.value("path", "");
        if (!is_local_pdf_path(path)) return state("missing");

        auto pdf = fs_.stat(path);
        if (!pdf || pdf->type != platform::FileStatus::Type::file) return state("missing");
        if (pdf->size > MAX_PDF_BYTES) return state("failed");
        const std::filesystem::path cover = folder / PageCopyCache::thumb_name(document_id);
        // A cover is only ever our own regular file: a link, a FIFO or a file larger than any cover
        // in its place is drawn again and replaced.
        if (auto have = fs_.lstat(cover); have && have->type == platform::FileStatus::Type::file &&
                                          have->mtime_ns >= pdf->mtime_ns) {
            try {
                return Json{{"state", "ok"}, {"png", foundation::base64_encode(fs_.read_regular_file(cover, MAX_COVER_BYTES))}};
            } catch (const std::system_error& e) {
                if (!platform::is_refused_file(e)) throw;
            }
        }

        std::string bytes = render(path);
        try {
            if (drive_.thumb_dir() != folder) return state("error");  // another account signed in meanwhile
        } catch (const DriveError&) {
            return state("error");
        }
        fs_.create_directories(folder, 0700);
        const std::filesystem::path tmp = cover.string() + "." + foundation::random_hex(16) + ".tmp";
        try {
            auto out = fs_.create_exclusive(tmp);
            out->write(bytes);
            out->sync();
            out->close();
            fs_.replace_file(tmp, cover);
        } catch (...) {
            try {
                fs_.remove_file(tmp);
            } catch (const std::exception&) {
            }
            throw;
        }
        fs_.remove_file(tmp);
        return Json{{"state", "ok"}, {"png", foundation::base64_encode(bytes)}};
    } catch (const DriveError&) {
        return state("error");
    } catch (const platform::PdfNotAFile&) {
        return state("missing");  // removed, or something else put in its place, since the test above
    } catch (const std::exception& e) {
        foundation::log::caught("drive_thumbs.thumbnail", e);
        return state("failed");
    }
}

}  // namespace tarnwick::drive
