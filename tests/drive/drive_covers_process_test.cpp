// test-labels: process
// Covers drawn by the real cover child (the program as the build made it): an A4 cover within the
// bound and cached until the PDF is newer; files built to be hard to draw end as "failed" within
// the child's limits while this process, the window's stand-in, keeps its memory; what is not a
// regular file is refused without blocking.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "covers_fixture.h"
#include "foundation/digest.h"
#include "foundation/threads.h"
#include "drive_checks.h"
#include "support/child_process.h"

namespace tarnwick::drive {
namespace {

using namespace std::chrono_literals;

class DrawnCovers : public Covers {
protected:
    std::unique_ptr<platform::PdfRenderer> renderer = testing::program_cover_renderer();
};

TEST_F(DrawnCovers, AnA4CoverIs240WideAndServedFromDiskUntilThePdfIsNewer) {
    fsys::path pdf = keep(dir / "cover.pdf");
    testing::write_pdf(pdf, {.pages = {{"Cover page title"}, {"second"}}, .title = "", .outline = {}});
    CoverThumbnails thumbs(drive, *renderer, platform::real_fs());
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

// Each file would cost the window seconds to minutes and up to gigabytes when drawn in it; asked
// for all at once (the page asks for covers two at a time, and again after its time-out), each
// cover child is stopped by a limit and each answer is "failed", nothing is cached, and this
// process never holds the pictures.
TEST_F(DrawnCovers, HardToDrawFilesFailWithinTheLimits) {
    struct Case {
        std::string name;
        std::function<void(const fsys::path&)> make;
    };
    const Case cases[] = {
        {"huge-image.pdf", [](const fsys::path& f) { testing::write_huge_image_pdf(f, 20000); }},
        {"fills.pdf", [](const fsys::path& f) { testing::write_fills_pdf(f, 10'000'000); }},
        {"nesting-forms.pdf", [](const fsys::path& f) { testing::write_nesting_forms_pdf(f); }},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto file = dir / cases[i].name;
        cases[i].make(file);
        EXPECT_LT(fsys::file_size(file), 2u << 20) << cases[i].name;
        ids.push_back("11111111-2222-4333-8444-00000000000" + std::to_string(i));
        local.update([&](Json& s) { s["source_paths"][ids.back()] = file.string(); });
    }
    const double before_mib = peak_rss_mib();
    const auto started = std::chrono::steady_clock::now();
    CoverThumbnails thumbs(drive, *renderer, platform::real_fs());
    std::vector<std::future<Json>> answers;
    for (const auto& id : ids) answers.push_back(std::async(std::launch::async, [&, id] { return thumbs.thumbnail(id); }));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(120s), std::future_status::ready) << cases[i].name << " never answered";
        EXPECT_EQ(answers[i].get(), Json({{"state", "failed"}})) << cases[i].name;
    }
    // The deadline is 10 s a cover; "does not hang" has a generous bound on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    EXPECT_LT(peak_rss_mib() - before_mib, 256.0) << "the pictures were drawn in this process";
    for (const auto& id : ids) EXPECT_FALSE(fsys::exists(drive.thumb_dir() / PageCopyCache::thumb_name(id)));

    // An ordinary cover still draws afterwards.
    fsys::path pdf = keep(dir / "plain.pdf");
    testing::write_pdf(pdf, {.pages = {{"Plain"}}, .title = "", .outline = {}});
    EXPECT_EQ(thumbs.thumbnail(doc)["state"], "ok");
}

// Covers asked one after another (a drive's first view) are drawn by workers that stay while they
// are asked, a broken file included: twelve covers start a worker and its spare, not twelve
// programs. Each answer is still its own document's picture.
TEST_F(DrawnCovers, WorkersStayWhileCoversAreAsked) {
    platform::PdfWorkers workers({testing::program_path(), testing::program_path().string()},
                                 platform::linux_child_processes(foundation::start_thread));
    auto drawing = platform::make_child_pdf_renderer(workers);
    testing::write_file(dir / "junk.pdf", "not a PDF");
    std::string previous;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        if (i == 5) {
            EXPECT_THROW(drawing->render_first_page(dir / "junk.pdf", WIDTH, MAX_HEIGHT), platform::PdfFailure);
        }
        const fsys::path pdf = dir / ("doc" + std::to_string(i) + ".pdf");
        testing::write_pdf(pdf, {.pages = {{"Document number " + std::to_string(i)}}, .title = "", .outline = {}});
        auto image = drawing->render_first_page(pdf, WIDTH, MAX_HEIGHT);
        EXPECT_EQ(image.width, 240);
        EXPECT_EQ(image.height, 340);
        EXPECT_NE(image.rgb, previous) << "another document's picture";
        previous = image.rgb;
    }
    EXPECT_LE(workers.started(), 3u);
}

// The renderer opens the file once and hands that to the child; a FIFO or folder in the PDF's
// place is refused at once instead of blocking the call.
TEST_F(DrawnCovers, WhatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((dir / "fifo.pdf").c_str(), 0600), 0);
    fsys::create_directory(dir / "folder.pdf");
    for (const char* name : {"fifo.pdf", "folder.pdf", "missing.pdf"})
        EXPECT_THROW(renderer->render_first_page(dir / name, WIDTH, MAX_HEIGHT), platform::PdfNotAFile) << name;
    testing::write_file(dir / "junk.pdf", "not a PDF");
    EXPECT_THROW(renderer->render_first_page(dir / "junk.pdf", WIDTH, MAX_HEIGHT), platform::PdfFailure);
}

}  // namespace
}  // namespace tarnwick::drive
