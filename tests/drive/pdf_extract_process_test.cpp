// test-labels: process
// Text extraction in the program's PDF workers (the program as the build made it), as the window
// extracts uploads and relinks: the same extraction as in process, the same codes, and files built
// to take the reader's memory end within the budget while this process, the window's stand-in,
// keeps its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "drive/pdf_extract.h"
#include "drive_checks.h"
#include "support/child_process.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PdfBookmark;

TEST(ChildExtraction, GivesWhatExtractionInProcessGives) {
    testing::TempDir dir;
    auto extractor = testing::program_extractor();
    auto file = dir / "Reader Guide.pdf";
    testing::write_pdf(file, {.pages = {{"Chapter one begins here."}, {"Second page text."}, {"Third page."}},
                              .title = "  The Guide  ",
                              .outline = {PdfBookmark{"One", 1, false, {PdfBookmark{"Named part", 2, true, {}}}},
                                          PdfBookmark{"Web only", 0, false, {PdfBookmark{"Under web", 3, false, {}}}}}});
    const Extraction here = extract_pdf(file.string());
    const Extraction there = extractor->extract(file.string());
    EXPECT_EQ(there.pages, here.pages);
    EXPECT_EQ(there.page_count, 3);
    EXPECT_EQ(there.doc_title, "The Guide");
    EXPECT_EQ(there.file_name, "Reader Guide.pdf");
    EXPECT_EQ(there.source_path, here.source_path);
    EXPECT_EQ(there.toc, here.toc);
    EXPECT_EQ(there.toc_reason, "bookmarks");
    EXPECT_EQ(there.toc_source, "bookmarks");
    EXPECT_EQ(text_sha(there.pages), text_sha(here.pages));

    // The codes, from the window's checks and from the worker's.
    testing::write_file(dir / "junk.pdf", "this is not a PDF at all");
    testing::PdfSpec big;
    big.pages.assign(3001, {});
    testing::write_pdf(dir / "big.pdf", big);
    testing::write_pdf(dir / "plain.pdf", {.pages = {{"Secret chapter text."}}, .title = "", .outline = {}});
    testing::encrypt_pdf(dir / "plain.pdf", dir / "locked.pdf", "user-secret", "owner-secret");
    ASSERT_EQ(::mkfifo((dir / "fifo.pdf").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.pdf");
    const std::pair<const char*, const char*> cases[] = {
        {"junk.pdf", "pdf_unreadable"},       {"big.pdf", "page_count_out_of_range"}, {"locked.pdf", "pdf_unreadable"},
        {"fifo.pdf", "file_not_found"},       {"folder.pdf", "file_not_found"},       {"missing.pdf", "file_not_found"},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(code_of([&] { extractor->extract((dir / name).string()); }), code) << name;
    EXPECT_EQ(code_of([&] { extractor->extract("book.pdf"); }), "file_not_found");
}

// One TJ array of tens of millions of strings: a file of about 100 KB whose parse took the
// window 1.8 to 3.6 GB and 30 to 60 s when it was extracted in the window. In a worker each ends
// (unreadable, or extracted when the machine parses it in time) within the budget of its one
// page, the answer's time included, and this process never holds the array; a long array that
// fits the budget is extracted.
TEST(ChildExtraction, LongTjArraysEndWithinTheBudgetAndTheWindowKeepsItsMemory) {
    testing::TempDir dir;
    auto extractor = testing::program_extractor();
    testing::write_long_tj_pdf(dir / "tj20m.pdf", 20'000'000, "(a)");
    testing::write_long_tj_pdf(dir / "tj40m.pdf", 40'000'000, "(a)");
    testing::write_long_tj_pdf(dir / "tj200k.pdf", 200'000);
    for (const char* name : {"tj20m.pdf", "tj40m.pdf"}) EXPECT_LT(fs::file_size(dir / name), 1u << 20) << name;

    const double before_mib = peak_rss_mib();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> ends;
    for (const char* name : {"tj20m.pdf", "tj40m.pdf"})
        ends.push_back(std::async(std::launch::async, [&, name] {
            return code_of([&] { extractor->extract((dir / name).string()); });
        }));
    for (auto& end : ends) {
        ASSERT_EQ(end.wait_for(120s), std::future_status::ready) << "never answered";
        // How far a worker gets in the budget depends on the machine; either end is sound.
        const std::string code = end.get();
        EXPECT_TRUE(code == "pdf_unreadable" || code == "ok") << code;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The window's deadline is the budget of one page and the answer's second; a few seconds more
    // for the kill on a loaded machine.
    EXPECT_LT(seconds, EXTRACT_BASE_S + EXTRACT_PAGE_S + EXTRACT_ANSWER_S + 4.0);
    EXPECT_LT(peak_rss_mib() - before_mib, 256.0) << "the array was parsed in this process";

    Extraction x = extractor->extract((dir / "tj200k.pdf").string());
    ASSERT_EQ(x.pages.size(), 1u);
    EXPECT_NE(x.pages[0].find('A'), std::string::npos) << x.pages[0];
    EXPECT_NE(x.pages[0].find('B'), std::string::npos) << x.pages[0];
}

}  // namespace
}  // namespace tarnwick::drive
