// Document covers on Linux: poppler-glib draws the first page into a cairo RGB24 surface (in the
// cover child), and the window's renderer runs that child under limits and reads its answer.
#include <cairo.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// A process's resident memory in bytes (0 when it cannot be read, e.g. once it ended).
std::uint64_t resident_bytes(std::int64_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/statm", static_cast<long long>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    return read ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Closes a descriptor on every way out.
struct CoverFile {
    int fd = -1;
    ~CoverFile() {
        if (fd >= 0) ::close(fd);
    }
};

// A sanitizer's shadow memory reserves terabytes of address space at start, so a sanitizer
// build's child cannot run under an address-space limit; the CPU limit and the deadline remain.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kAddressSpaceLimit = false;
#else
constexpr bool kAddressSpaceLimit = true;
#endif
#else
constexpr bool kAddressSpaceLimit = true;
#endif

class ChildRenderer final : public PdfRenderer {
public:
    ChildRenderer(OwnProgram program, CoverLimits limits, ChildProcesses& children)
        : program_(std::move(program)), limits_(limits), children_(children) {}

    bool available() override { return true; }  // linked into the program the child runs

    RgbImage render_first_page(const std::filesystem::path& absolute_path, int width, int max_height) override {
        width = std::clamp(width, 1, COVER_MAX_SIDE);
        max_height = std::clamp(max_height, 1, COVER_MAX_SIDE);
        const auto started = std::chrono::steady_clock::now();
        CoverFile file{open_regular_file(absolute_path.c_str())};
        if (file.fd < 0) throw_open_failure();

        SpawnRequest request{program_.file, {std::string(ARG_COVER_CHILD), std::to_string(width), std::to_string(max_height)},
                             process_env().all(), "/"};
        request.arg0 = program_.arg0;
        request.piped_stdio = true;
        request.input_fd = file.fd;
        request.cpu_seconds = limits_.cpu_seconds;
        request.address_space_bytes = kAddressSpaceLimit ? limits_.address_space_bytes : 0;
        std::unique_ptr<SpawnedChild> child;
        try {
            child = children_.spawn(request);
        } catch (const SpawnError&) {
            throw PdfFailure();
        }
        ::close(file.fd);  // the child holds its own
        file.fd = -1;

        auto left = [&] {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            return std::max(limits_.deadline - spent, std::chrono::milliseconds(0));
        };
        std::string bytes;
        const std::size_t bound = 8 + static_cast<std::size_t>(width) * static_cast<std::size_t>(max_height) * 3;
        // Read in slices, looking at the child's resident memory between them: poppler skips an
        // image whose surface cannot be allocated and draws on, so the address-space limit alone
        // would give a blank cover instead of a failure.
        auto end = SpawnedChild::Output::timed_out;
        bool over_budget = false;
        while (end == SpawnedChild::Output::timed_out && left().count() > 0) {
            end = child->read_output(bytes, bound, std::min(left(), std::chrono::milliseconds(50)));
            if (end == SpawnedChild::Output::timed_out && resident_bytes(child->pid()) > limits_.resident_bytes) {
                over_budget = true;
                break;
            }
        }
        // Past the deadline, over the bound or done: the child never outlives the call.
        if (over_budget || !child->wait_exit(end == SpawnedChild::Output::complete ? left() : std::chrono::milliseconds(0))) {
            child->terminate();
            child->wait_exit(std::chrono::seconds(5));
        }
        if (over_budget || end != SpawnedChild::Output::complete) throw PdfFailure();
        auto image = read_cover_answer(bytes, width, max_height);
        if (!image) throw PdfFailure();
        return std::move(*image);
    }

private:
    OwnProgram program_;
    CoverLimits limits_;
    ChildProcesses& children_;
};

bool write_answer(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<int> side_arg(const std::string& text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > COVER_MAX_SIDE) return std::nullopt;
    return v;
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

std::unique_ptr<PdfRenderer> make_child_pdf_renderer(OwnProgram program, CoverLimits limits, ChildProcesses& children) {
    return std::make_unique<ChildRenderer>(std::move(program), limits, children);
}

int cover_child_main(const std::vector<std::string>& args) {
    if (args.size() != 2) return 1;
    auto width = side_arg(args[0]), max_height = side_arg(args[1]);
    if (!width || !max_height) return 1;
    struct stat st {};
    if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    // Drawn from a descriptor other than 0: poppler reads standard input as a stream it caches
    // in memory, a regular file by positioned reads.
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return 1;
    try {
        RgbImage image = render_cover_fd(fd, *width, *max_height);
        return write_answer(1, cover_answer(image)) ? 0 : 1;
    } catch (...) {
        return 1;  // a broken file; the parent answers the failure
    }
}

}  // namespace tarnwick::platform
