// Document covers: the PNG writer's exact layout, the states without a usable file, and the
// cover child's answer read back (drawn covers: drive_covers_process_test.cpp).
#include "drive/drive_thumbs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "foundation/digest.h"
#include "platform/env.h"
#include "covers_fixture.h"
#include "support/forwarding_fs.h"
#include "support/planted_fifo.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;

TEST(PngWriter, OneWhitePixelIsSignatureHeaderOneDataChunkAndEnd) {
    std::string png = png_rgb(1, 1, std::string(3, '\xff'));
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto c = chunks(png);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].type, "IHDR");
    EXPECT_EQ(c[0].data, std::string("\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 13));
    EXPECT_EQ(c[1].type, "IDAT");
    EXPECT_EQ(c[2].type, "IEND");
    EXPECT_TRUE(c[2].data.empty());
    for (const auto& k : c) EXPECT_TRUE(k.crc_ok) << k.type;
    std::string raw(16, '\0');
    uLongf n = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(c[1].data.data()),
                         static_cast<uLong>(c[1].data.size())),
              Z_OK);
    EXPECT_EQ(raw.substr(0, n), std::string("\0\xff\xff\xff", 4));  // filter 0, then R, G, B
}

TEST_F(Covers, StatesWithoutAUsableFile) {
    platform::FakePdfRenderer fake;
    CoverThumbnails thumbs(drive, fake, platform::real_fs());
    EXPECT_EQ(thumbs.thumbnail(doc)["state"], "unknown");
    keep(dir / "gone.pdf");
    EXPECT_EQ(thumbs.thumbnail(doc)["state"], "missing");
    fsys::path big = keep(dir / "big.pdf");
    std::ofstream(big).close();
    fsys::resize_file(big, 201ull * 1024 * 1024);  // sparse
    EXPECT_EQ(thumbs.thumbnail(doc)["state"], "failed");
    EXPECT_FALSE(fsys::exists(drive.thumb_dir()));  // nothing written
    EXPECT_EQ(fake.calls, 0);
    fake.is_available = false;
    EXPECT_EQ(thumbs.thumbnail(doc)["state"], "unavailable");
    fake.is_available = true;
    backend::auth_runtime().invalidate();  // signed out
    EXPECT_EQ(thumbs.thumbnail(doc)["state"], "error");
}

// A render that fails (a limit of the cover child, a broken file) answers "failed" and writes
// nothing; a file that stopped being a regular file when the renderer opened it is "missing".
TEST_F(Covers, RendererFailuresAnswerTheirStateAndWriteNothing) {
    struct Throwing : platform::PdfRenderer {
        std::function<void()> fail;
        bool available() override { return true; }
        platform::RgbImage render_first_page(const std::filesystem::path&, int, int) override {
            fail();
            return {};
        }
    } renderer;
    testing::write_file(keep(dir / "doc.pdf"), "%PDF-1.4 whatever");
    CoverThumbnails thumbs(drive, renderer, platform::real_fs());
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { throw platform::PdfFailure(); }, "failed"},
        {[] { throw platform::PdfNotAFile(); }, "missing"},
    };
    for (const auto& [fail, want] : cases) {
        renderer.fail = fail;
        EXPECT_EQ(thumbs.thumbnail(doc)["state"], want);
    }
    EXPECT_FALSE(fsys::exists(drive.thumb_dir()));
}

// The cover folder and the cover file are the cache's own. A `thumbs` link out of the cache is
// refused ("failed", nothing read or written through it); a cover that is a link, larger than any
// cover, or turned into a FIFO after its status was read is drawn again and replaced.
TEST_F(Covers, OnlyTheCachesOwnCoverFilesAreUsed) {
    platform::FakePdfRenderer fake;
    const auto pdf = keep(dir / "doc.pdf");
    testing::write_file(pdf, "%PDF-1.4 whatever");
    fsys::last_write_time(pdf, fsys::last_write_time(pdf) - std::chrono::hours(1));
    const std::string drawn = foundation::base64_encode(png_rgb(1, 1, std::string(3, '\xff')));
    const auto folder = drive.thumb_dir();
    const auto cover = folder / PageCopyCache::thumb_name(doc);
    const auto outside = dir / "outside";
    testing::write_file(outside / cover.filename(), "not ours");

    fsys::create_directories(folder.parent_path());
    fsys::create_directory_symlink(outside, folder);
    CoverThumbnails plain(drive, fake, platform::real_fs());
    EXPECT_EQ(plain.thumbnail(doc)["state"], "failed");
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(testing::read_file(outside / cover.filename()), "not ours");
    EXPECT_EQ(std::distance(fsys::directory_iterator(outside), fsys::directory_iterator()), 1);
    fsys::remove(folder);
    fsys::create_directories(folder);

    struct SwappingFs : testing::ForwardingFileSystem {
        fsys::path target;  // turned into a FIFO once its status was read
        std::optional<platform::FileStatus> swap(std::optional<platform::FileStatus> st, const path& p) {
            if (p == target) {
                testing::plant_fifo(target);
                target.clear();
            }
            return st;
        }
        std::optional<platform::FileStatus> lstat(const path& p) override { return swap(real().lstat(p), p); }
        std::optional<platform::FileStatus> stat(const path& p) override { return swap(real().stat(p), p); }
    } swapping;
    CoverThumbnails swapped(drive, fake, swapping);
    struct Case {
        const char* name;
        std::function<void()> plant;
        CoverThumbnails& thumbs;
    };
    const Case cases[] = {
        {"link", [&] { fsys::create_symlink(outside / cover.filename(), cover); }, plain},
        {"oversized", [&] { testing::write_file(cover, std::string(MAX_COVER_BYTES + 1, 'x')); }, plain},
        {"fifo after the check", [&] {
             testing::write_file(cover, "old");
             swapping.target = cover;
         }, swapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove(cover);
        c.plant();
        Json answer;
        EXPECT_TRUE(testing::returns_without_blocking({cover}, [&] { answer = c.thumbs.thumbnail(doc); }));
        EXPECT_EQ(answer.value("state", ""), "ok");
        EXPECT_TRUE(answer.value("png", "") == drawn) << "not the cover drawn now";
        EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(cover)));
        EXPECT_EQ(testing::read_file(outside / cover.filename()), "not ours");
    }
}

// The size bound of a cached cover is above any cover the writer makes: noise packs worst.
TEST(PngWriter, NoCoverIsLargerThanTheReadBound) {
    std::string noise(static_cast<std::size_t>(WIDTH) * MAX_HEIGHT * 3, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    EXPECT_LE(png_rgb(WIDTH, MAX_HEIGHT, noise).size(), MAX_COVER_BYTES);
}

// The cover child's answer is taken only as exactly one picture within the size asked for.
TEST(CoverAnswer, OnlyOneWholePictureWithinTheBoundIsTaken) {
    auto answer = [](std::uint32_t w, std::uint32_t h, std::size_t bytes) {
        std::string out;
        for (std::uint32_t v : {w, h})
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
        return out + std::string(bytes, '\x7f');
    };
    const auto two_by_three = platform::cover_answer({2, 3, std::string(18, '\x7f')});
    EXPECT_EQ(two_by_three, answer(2, 3, 18));
    struct Case {
        std::string bytes;
        bool taken;
    };
    const Case cases[] = {
        {answer(2, 3, 18), true},
        {answer(240, 480, 240 * 480 * 3), true},
        {answer(2, 3, 17), false},                  // cut short (a child killed while writing)
        {answer(2, 3, 19), false},                  // more than the picture
        {answer(241, 1, 241 * 3), false},           // wider than asked for
        {answer(1, 481, 481 * 3), false},           // taller than asked for
        {answer(0, 3, 0), false},
        {answer(0xFFFFFFFF, 0xFFFFFFFF, 3), false}, // a size whose product overflows 32 bits
        {"", false},
        {std::string("\0\0\0\x01\0\0\0", 7), false},
    };
    for (const auto& c : cases) {
        auto image = platform::read_cover_answer(c.bytes, 240, 480);
        EXPECT_EQ(image.has_value(), c.taken) << c.bytes.size();
        if (image) {
            EXPECT_EQ(platform::cover_answer(*image), c.bytes);
        }
    }
}

}  // namespace
}  // namespace tarnwick::drive
