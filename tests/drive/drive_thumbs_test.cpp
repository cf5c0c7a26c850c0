// Document covers: the PNG writer's exact layout, covers rendered from a drawn A4 PDF within the
// bound, cached until the PDF is newer, and the states without a usable file.
#include "drive/drive_thumbs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "foundation/digest.h"
#include "platform/env.h"
#include "support/pdf_maker.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;

std::uint32_t be32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<unsigned char>(s[at + 3]);
}

struct Chunk {
    std::string type, data;
    bool crc_ok = false;
};
std::vector<Chunk> chunks(const std::string& png) {
    std::vector<Chunk> out;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t n = be32(png, at);
        Chunk c{png.substr(at + 4, 4), png.substr(at + 8, n)};
        std::string body = png.substr(at + 4, 4 + n);
        c.crc_ok = be32(png, at + 8 + n) == crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        out.push_back(c);
        at += 12 + n;
    }
    return out;
}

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

class Covers : public ::testing::Test {
protected:
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    const std::string account = "7b7b7b7b-2c2c-4d4d-8e8e-9f9f9f9f9f9f";
    backend::ContextPtr ctx = testing::signed_in_context("https://client-test.invalid", account);
    DriveLocal local{env, platform::real_fs(), platform::system_clock(),
                     [this]() -> std::optional<std::string> { return account; }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), {}, {}}};
    const std::string doc = "11111111-2222-4333-8444-555555555555";

    fsys::path keep(const fsys::path& pdf) {
        local.update([&](Json& s) { s["source_paths"][doc] = pdf.string(); });
        return pdf;
    }
};

TEST_F(Covers, AnA4CoverIs240WideAndServedFromDiskUntilThePdfIsNewer) {
    fsys::path pdf = keep(dir / "cover.pdf");
    testing::write_pdf(pdf, {.pages = {{"Cover page title"}, {"second"}}, .title = "", .outline = {}});
    CoverThumbnails thumbs(drive, platform::pdf_renderer(), platform::real_fs());
    Json first = thumbs.thumbnail(doc);
    ASSERT_EQ(first["state"], "ok") << first.dump();
    std::string png = *foundation::base64_decode(first["png"].get<std::string>());
    auto c = chunks(png);
    ASSERT_GE(c.size(), 1u);
    EXPECT_EQ(be32(c[0].data, 0), 240u);
    EXPECT_EQ(be32(c[0].data, 4), 340u);  // 842 * 240 / 595 = 339.6, rounded
    fsys::path cover = drive.thumb_dir() / PageCopyCache::thumb_name(doc);
    ASSERT_TRUE(fsys::exists(cover));

    platform::FakePdfRenderer counting;
    counting.image = {2, 1, std::string(6, '\x10')};
    CoverThumbnails cached(drive, counting, platform::real_fs());
    EXPECT_EQ(cached.thumbnail(doc), first);  // byte for byte from disk
    EXPECT_EQ(counting.calls, 0);
    fsys::last_write_time(pdf, fsys::last_write_time(cover) + std::chrono::seconds(5));
    Json again = cached.thumbnail(doc);
    EXPECT_EQ(counting.calls, 1);
    EXPECT_NE(again, first);
    for (const auto& e : fsys::directory_iterator(cover.parent_path()))
        EXPECT_EQ(e.path().extension(), ".png") << e.path();  // no temporary file left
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

}  // namespace
}  // namespace tarnwick::drive
