#include "drive/pdf_extract.h"

#include <gtest/gtest.h>

#include "support/pdf_maker.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using platform::FakePdfReader;
using platform::PdfOutlineNode;
using testing::PdfBookmark;
using testing::TempDir;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DriveError& e) {
        return e.code();
    }
    return "ok";
}

// A fake document at a real file path (extraction checks that the file exists).
struct FakeFixture {
    TempDir dir;
    fs::path file = dir / "book.pdf";
    FakePdfReader reader;
    FakePdfReader::Document& doc() { return reader.documents[fs::canonical(file)]; }
    FakeFixture() { testing::write_file(file, "%PDF-fake"); }
    Extraction run() { return extract_pdf(file.string(), reader); }
};

TEST(ExtractPdf, PageLimitsAndQuota) {
    {
        FakeFixture f;
        f.doc().pages.assign(3000, std::string("x"));
        EXPECT_EQ(f.run().page_count, 3000);
    }
    {
        FakeFixture f;
        f.doc().pages.assign(3001, std::string("x"));
        EXPECT_EQ(code_of([&] { f.run(); }), "page_count_out_of_range");
        EXPECT_EQ(f.reader.page_text_calls, 0);  // refused before any page text is read
    }
    {
        FakeFixture f;
        f.doc().page_count_override = 0;
        EXPECT_EQ(code_of([&] { f.run(); }), "page_count_out_of_range");
    }
    {
        FakeFixture f;  // the limit counts characters, not bytes
        f.doc().pages = {std::string(), [] {
                             std::string s;
                             for (int i = 0; i < 20000; ++i) s += "가";
                             return s;
                         }()};
        EXPECT_EQ(f.run().pages[1].size(), 60000u);
        *f.doc().pages[1] += "x";
        EXPECT_EQ(code_of([&] { f.run(); }), "page_text_too_long");
    }
    {
        FakeFixture f;
        f.doc().pages.assign(1500, std::string(20000, 'a'));  // exactly 30,000,000
        EXPECT_EQ(f.run().page_count, 1500);
        f.doc().pages.push_back("b");
        EXPECT_EQ(code_of([&] { f.run(); }), "user_text_quota_exceeded");
    }
}

TEST(ExtractPdf, ReaderFailures) {
    FakeFixture f;
    f.doc().pages = {"a"};
    f.reader.is_available = false;
    EXPECT_EQ(code_of([&] { f.run(); }), "pdf_library_missing");
    f.reader.is_available = true;
    f.doc().count_fails = true;
    EXPECT_EQ(code_of([&] { f.run(); }), "pdf_unreadable");
    f.reader.documents.clear();  // cannot be opened
    EXPECT_EQ(code_of([&] { f.run(); }), "pdf_unreadable");
    EXPECT_EQ(code_of([&] { extract_pdf((f.dir / "missing.pdf").string(), f.reader); }), "file_not_found");
    EXPECT_EQ(code_of([&] { extract_pdf("book.pdf", f.reader); }), "file_not_found");
    fs::create_directory(f.dir / "folder.pdf");
    EXPECT_EQ(code_of([&] { extract_pdf((f.dir / "folder.pdf").string(), f.reader); }), "file_not_found");
}

TEST(ExtractPdf, PagesTitleAndNames) {
    FakeFixture f;
    f.doc().pages = {std::string("a\0b", 3), std::nullopt, "c"};
    f.doc().title = "  " + std::string(400, 't') + "  ";
    auto out = f.run();
    EXPECT_EQ(out.pages, (std::vector<std::string>{"ab", "", "c"}));
    EXPECT_EQ(out.file_name, "book.pdf");
    ASSERT_TRUE(out.doc_title);
    EXPECT_EQ(*out.doc_title, std::string(300, 't'));
    EXPECT_EQ(out.source_path, fs::canonical(f.file).string());
    EXPECT_EQ(out.toc_source, "none");
    EXPECT_EQ(out.toc_reason, "none");
    f.doc().title = " \t ";
    EXPECT_FALSE(f.run().doc_title);
}

TEST(ExtractPdf, SourcePathResolvesLinks) {
    FakeFixture f;
    f.doc().pages = {"a"};
    fs::create_directory(f.dir / "real");
    fs::rename(f.file, f.dir / "real" / "book.pdf");
    fs::create_directory_symlink(f.dir / "real", f.dir / "via");
    f.reader.documents[fs::canonical(f.dir / "real" / "book.pdf")].pages = {"a"};
    auto out = extract_pdf((f.dir / "via" / "." / "book.pdf").string(), f.reader);
    EXPECT_EQ(out.source_path, fs::canonical(f.dir / "real" / "book.pdf").string());
}

PdfOutlineNode node(std::string title, std::optional<int> page, std::vector<PdfOutlineNode> kids = {}) {
    return {std::move(title), page, std::move(kids)};
}

TEST(BookmarkToc, WalkLevelsTitlesAndReasons) {
    FakeFixture f;
    f.doc().pages.assign(20, std::string("p"));
    f.doc().outline = {node("  Intro ", 0, {node("No dest", std::nullopt, {node("Deep", 2, {node("Deeper", 3)})})}),
                       node("", 9), node(std::string(130, 'x'), 12)};
    auto out = f.run();
    ASSERT_TRUE(out.toc);
    EXPECT_EQ(out.toc_source, "bookmarks");
    EXPECT_EQ(out.toc_reason, "bookmarks");
    std::vector<TocEntry> want = {{"Intro", 1, 1, 9},       {"Deep", 3, 3, 3},          {"Deeper", 3, 4, 9},
                                  {std::string(NO_TITLE), 1, 10, 12}, {std::string(120, 'x'), 1, 13, 20}};
    EXPECT_EQ(*out.toc, want);

    f.doc().outline_fails = true;
    out = f.run();
    EXPECT_FALSE(out.toc);
    EXPECT_EQ(out.toc_reason, "outline_unreadable");
    EXPECT_EQ(out.page_count, 20);  // a failed outline never fails the extraction

    f.doc().outline_fails = false;
    f.doc().outline = {node("B", 5), node("A", 2)};
    out = f.run();
    EXPECT_EQ(out.toc_reason, "toc_invalid");
    EXPECT_EQ(out.toc_source, "none");
}

TEST(BookmarkToc, TooManyEntriesDropDeepLevelsFirst) {
    FakeFixture f;
    f.doc().pages.assign(3000, std::string());
    std::vector<PdfOutlineNode> outline;
    for (int i = 0; i < 500; ++i)
        outline.push_back(node("c", i, {node("s", i, {node("t", i)}), node("s", i, {node("t", i)})}));
    f.doc().outline = outline;  // 500 + 1,000 + 1,000 entries
    auto out = f.run();
    ASSERT_TRUE(out.toc);
    EXPECT_EQ(out.toc->size(), 1500u);  // levels 1 and 2 only
    for (const auto& e : *out.toc) EXPECT_LE(e.level, 2);

    outline.clear();
    for (int i = 0; i < 2001; ++i) outline.push_back(node("c", i));
    f.doc().outline = outline;
    out = f.run();
    EXPECT_FALSE(out.toc);
    EXPECT_EQ(out.toc_reason, "toc_too_many");
}

TEST(ExtractPdfPoppler, TextTitleAndOutlineOfARealFile) {
    TempDir dir;
    auto file = dir / "Reader Guide.pdf";
    testing::write_pdf(file, {.pages = {{"Chapter one begins here."}, {"Second page text."}, {"Third page."}},
                              .title = "  The Guide  ",
                              .outline = {PdfBookmark{"One", 1, false, {PdfBookmark{"Named part", 2, true, {}}}},
                                          PdfBookmark{"Web only", 0, false, {PdfBookmark{"Under web", 3, false, {}}}}}});
    auto out = extract_pdf(file.string());
    EXPECT_EQ(out.page_count, 3);
    ASSERT_EQ(out.pages.size(), 3u);
    EXPECT_NE(out.pages[0].find("Chapter one begins here."), std::string::npos);
    EXPECT_NE(out.pages[1].find("Second page text."), std::string::npos);
    EXPECT_EQ(out.file_name, "Reader Guide.pdf");
    EXPECT_EQ(out.doc_title, "The Guide");
    ASSERT_TRUE(out.toc) << out.toc_reason;
    std::vector<TocEntry> want = {{"One", 1, 1, 3}, {"Named part", 2, 2, 2}, {"Under web", 2, 3, 3}};
    EXPECT_EQ(*out.toc, want);
}

TEST(ExtractPdfPoppler, RefusesWhatIsNoUsablePdf) {
    TempDir dir;
    testing::write_file(dir / "junk.pdf", "this is not a PDF at all");
    EXPECT_EQ(code_of([&] { extract_pdf((dir / "junk.pdf").string()); }), "pdf_unreadable");
    testing::PdfSpec big;
    big.pages.assign(3001, {});
    testing::write_pdf(dir / "big.pdf", big);
    EXPECT_EQ(code_of([&] { extract_pdf((dir / "big.pdf").string()); }), "page_count_out_of_range");
}

}  // namespace
}  // namespace tarnwick::drive
