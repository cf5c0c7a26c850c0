#include "drive/pdf_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "drive_checks.h"
#include "support/forwarding_fs.h"
#include "support/pdf_maker.h"
#include "support/step_clock.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FakePdfReader;
using Bookmark = platform::FakePdfReader::Bookmark;
using testing::PdfBookmark;
using testing::TempDir;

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

TEST(ExtractPdf, SourcePathIsThePathChosenNormalisedWithLinksKept) {
    FakeFixture f;
    f.doc().pages = {"a"};
    fs::create_directory(f.dir / "real");
    fs::rename(f.file, f.dir / "real" / "book.pdf");
    fs::create_directory_symlink(f.dir / "real", f.dir / "via");
    // The file opened is the link's target; the path remembered is the one the user chose.
    f.reader.documents[fs::canonical(f.dir / "real" / "book.pdf")].pages = {"a"};
    auto out = extract_pdf((f.dir / "via" / "." / "book.pdf").string(), f.reader);
    EXPECT_EQ(out.source_path, (f.dir / "via" / "book.pdf").string());
}

Bookmark node(std::string title, std::optional<int> page, std::vector<Bookmark> kids = {}) {
    return {std::move(title), page, std::move(kids)};
}

TEST(BookmarkToc, WalkLevelsTitlesAndReasons) {
    FakeFixture f;
    f.doc().pages.assign(20, std::string("p"));
    f.doc().outline = FakePdfReader::flatten({node("  Intro ", 0, {node("No dest", std::nullopt, {node("Deep", 2, {node("Deeper", 3)})})}),
                                              node("", 9), node(std::string(130, 'x'), 12)});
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
    f.doc().outline = FakePdfReader::flatten({node("B", 5), node("A", 2)});
    out = f.run();
    EXPECT_EQ(out.toc_reason, "toc_invalid");
    EXPECT_EQ(out.toc_source, "none");
}

TEST(BookmarkToc, TooManyEntriesDropDeepLevelsFirst) {
    FakeFixture f;
    f.doc().pages.assign(3000, std::string());
    std::vector<Bookmark> outline;
    for (int i = 0; i < 500; ++i)
        outline.push_back(node("c", i, {node("s", i, {node("t", i)}), node("s", i, {node("t", i)})}));
    f.doc().outline = FakePdfReader::flatten(outline);  // 500 + 1,000 + 1,000 entries
    auto out = f.run();
    ASSERT_TRUE(out.toc);
    EXPECT_EQ(out.toc->size(), 1500u);  // levels 1 and 2 only
    for (const auto& e : *out.toc) EXPECT_LE(e.level, 2);

    outline.clear();
    for (int i = 0; i < 2001; ++i) outline.push_back(node("c", i));
    f.doc().outline = FakePdfReader::flatten(outline);
    out = f.run();
    EXPECT_FALSE(out.toc);
    EXPECT_EQ(out.toc_reason, "toc_too_many");
}

TEST(BookmarkToc, OutlineOfAnyDepthCountsDeepEntriesAsLevelThree) {
    FakeFixture f;
    f.doc().pages.assign(300, std::string("p"));
    // 200 levels, one bookmark each, every one on the next page.
    std::vector<platform::PdfOutlineEntry> deep;
    for (int d = 1; d <= 200; ++d) deep.push_back({"level " + std::to_string(d), d - 1, d});
    f.doc().outline = deep;
    auto out = f.run();
    ASSERT_TRUE(out.toc) << out.toc_reason;
    ASSERT_EQ(out.toc->size(), 200u);
    EXPECT_EQ((*out.toc)[0], (TocEntry{"level 1", 1, 1, 300}));
    EXPECT_EQ((*out.toc)[1], (TocEntry{"level 2", 2, 2, 300}));
    for (std::size_t i = 2; i < 199; ++i) {
        const int page = static_cast<int>(i + 1);  // ends where the next one (same level) starts, minus 1
        EXPECT_EQ((*out.toc)[i], (TocEntry{"level " + std::to_string(page), 3, page, page}));
    }
    EXPECT_EQ(out.toc->back().page_end, 300);
}

TEST(ExtractPdf, FileSizeCapAndInjectedFileSystem) {
    FakeFixture f;
    f.doc().pages = {"a"};
    fs::resize_file(f.file, PDF_FILE_MAX_BYTES);  // sparse: no disk used
    EXPECT_EQ(f.run().page_count, 1);
    fs::resize_file(f.file, PDF_FILE_MAX_BYTES + 1);
    EXPECT_EQ(code_of([&] { f.run(); }), "pdf_unreadable");
    EXPECT_EQ(f.reader.page_text_calls, 1);  // refused before it was opened

    // Paths are resolved by the file system handed in, never beside it: here a folder that does
    // not exist on disk stands for the fixture's folder.
    struct Mapped : testing::ForwardingFileSystem {
        fs::path from, to;
        std::optional<path> real_path(const path& p) override {
            if (p.parent_path() == from) return to / p.filename();
            return real().real_path(p);
        }
    } mapped;
    mapped.from = "/no/such/folder";
    mapped.to = fs::canonical(f.dir.path());
    fs::resize_file(f.file, 100);
    auto out = extract_pdf("/no/such/folder/book.pdf", f.reader, mapped);
    EXPECT_EQ(out.page_count, 1);                          // the mapped file was opened
    EXPECT_EQ(out.source_path, "/no/such/folder/book.pdf");  // the path as chosen is kept
    EXPECT_EQ(out.file_name, "book.pdf");
    EXPECT_EQ(code_of([&] { extract_pdf("/no/such/folder/other.pdf", f.reader, mapped); }), "file_not_found");
}

TEST(ExtractPdf, DeadlineBetweenPages) {
    FakeFixture f;
    f.doc().pages.assign(100, std::string("text"));
    platform::FakeClock clock;
    f.reader.on_page_text = [&](int) { clock.advance(std::chrono::milliseconds(100)); };
    // 100 pages of 0.1 s: 10 s. A budget of exactly that passes; one a little shorter does not,
    // and nothing after the late page is read.
    EXPECT_EQ(extract_pdf(f.file.string(), f.reader, platform::real_fs(), clock, 10.0).page_count, 100);
    f.reader.page_text_calls = 0;
    EXPECT_EQ(code_of([&] { extract_pdf(f.file.string(), f.reader, platform::real_fs(), clock, 5.05); }),
              "pdf_unreadable");
    EXPECT_EQ(f.reader.page_text_calls, 51);
    // Without a budget of its own, a document gets 10 s and 20 ms a page: 12 s for 100 pages.
    f.reader.on_page_text = [&](int) { clock.advance(std::chrono::milliseconds(121)); };
    EXPECT_EQ(code_of([&] { extract_pdf(f.file.string(), f.reader, platform::real_fs(), clock); }), "pdf_unreadable");
    f.reader.on_page_text = [&](int) { clock.advance(std::chrono::milliseconds(119)); };
    EXPECT_EQ(extract_pdf(f.file.string(), f.reader, platform::real_fs(), clock).page_count, 100);
}

// The outline has a bound of its own: past OUTLINE_WALK_MAX bookmarks, past OUTLINE_WALK_S, or
// past the document's budget, the walk ends and the document keeps its text without a table of
// contents.
TEST(ExtractPdf, TheOutlineWalkIsBoundedOnItsOwn) {
    FakeFixture f;
    f.doc().pages.assign(10, std::string("text"));
    platform::FakeClock clock;
    struct Case {
        std::size_t bookmarks;
        std::chrono::milliseconds each;  // the time one bookmark takes
        std::string reason;
    };
    const Case cases[] = {
        {OUTLINE_WALK_MAX, 0ms, "toc_too_many"},  // more than 2,000 entries of level 1: the design's rule
        {OUTLINE_WALK_MAX + 1, 0ms, "toc_too_many"},  // the walk's own bound
        {100, 30ms, "outline_unreadable"},         // 3 s: past OUTLINE_WALK_S
        {2000, 0ms, "bookmarks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bookmarks);
        f.doc().outline.assign(c.bookmarks, platform::PdfOutlineEntry{"c", 0, 1});
        std::size_t given = 0;
        f.reader.on_outline_entry = [&](std::size_t) {
            ++given;
            clock.advance(c.each);
        };
        auto out = extract_pdf(f.file.string(), f.reader, platform::real_fs(), clock);
        EXPECT_EQ(out.pages.size(), 10u);
        EXPECT_EQ(out.toc_reason, c.reason);
        EXPECT_EQ(out.toc.has_value(), c.reason == "bookmarks");
        EXPECT_LE(given, OUTLINE_WALK_MAX + 1);
    }
    // The document's budget ends the walk too, and only the table of contents is lost: 10 pages
    // of 1 s leave 0.2 s of the 10.2 s for the outline.
    f.doc().outline.assign(100, platform::PdfOutlineEntry{"c", 0, 1});
    f.reader.on_page_text = [&](int) { clock.advance(1s); };
    f.reader.on_outline_entry = [&](std::size_t) { clock.advance(10ms); };
    auto out = extract_pdf(f.file.string(), f.reader, platform::real_fs(), clock);
    EXPECT_EQ(out.pages.size(), 10u);
    EXPECT_EQ(out.toc_reason, "outline_unreadable");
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

TEST(ExtractPdfPoppler, DeeplyNestedBookmarks) {
    TempDir dir;
    testing::PdfSpec spec;
    for (int p = 0; p < 100; ++p) spec.pages.push_back({"Page " + std::to_string(p + 1)});
    // 80 levels, each bookmark on the next page.
    std::vector<PdfBookmark> chain;
    for (int d = 80; d >= 1; --d) {
        PdfBookmark b{"Depth " + std::to_string(d), d, false, {}};
        if (!chain.empty()) b.children = std::move(chain);
        chain = {std::move(b)};
    }
    spec.outline = chain;
    testing::write_pdf(dir / "deep.pdf", spec);
    auto out = extract_pdf((dir / "deep.pdf").string());
    ASSERT_TRUE(out.toc) << out.toc_reason;
    ASSERT_EQ(out.toc->size(), 80u);
    EXPECT_EQ((*out.toc)[0].level, 1);
    EXPECT_EQ((*out.toc)[1].level, 2);
    EXPECT_EQ((*out.toc)[79], (TocEntry{"Depth 80", 3, 80, 100}));
}

TEST(ExtractPdfPoppler, BusyContentStreamEndsUnreadableAtTheDeadline) {
    TempDir dir;
    // 300 pages sharing one stream of a million no-op operators: a small file that keeps the
    // interpreter busy for over a minute without a deadline.
    testing::write_busy_pdf(dir / "busy.pdf", 300, 1000000);
    EXPECT_LT(fs::file_size(dir / "busy.pdf"), 100000u);
    testing::StepClock clock;
    clock.step = std::chrono::milliseconds(1);
    // 1 ms a reading and 2 s of budget: 2,000 readings. The reader asks every few operators, so
    // the first page (a million operators) is given up part-way.
    EXPECT_EQ(code_of([&] { extract_pdf((dir / "busy.pdf").string(), platform::pdf_reader(), platform::real_fs(), clock, 2.0); }),
              "pdf_unreadable");
    EXPECT_LE(clock.readings.load(), 2005);

    // A short stream reads as an ordinary document without text.
    testing::write_busy_pdf(dir / "calm.pdf", 3, 100);
    auto out = extract_pdf((dir / "calm.pdf").string());
    EXPECT_EQ(out.pages, (std::vector<std::string>{"", "", ""}));
}

// The real reader, counting how often the outline it reads asks whether to go on (before every
// bookmark it reads).
class OutlineCountingReader : public platform::PdfReader {
public:
    std::atomic<long long> asked{0};
    bool available() override { return platform::pdf_reader().available(); }
    std::unique_ptr<platform::PdfDocument> open(const fs::path& path) override {
        return std::make_unique<Document>(platform::pdf_reader().open(path), asked);
    }

private:
    struct Document : platform::PdfDocument {
        Document(std::unique_ptr<platform::PdfDocument> d, std::atomic<long long>& a) : inner(std::move(d)), asked(a) {}
        int page_count() override { return inner->page_count(); }
        std::optional<std::string> page_text(int index, const platform::PdfStop& stop) override {
            return inner->page_text(index, stop);
        }
        std::optional<std::string> title() override { return inner->title(); }
        std::vector<platform::PdfOutlineEntry> outline(const platform::PdfStop& stop) override {
            return inner->outline([&] {
                ++asked;
                return stop && stop();
            });
        }
        std::unique_ptr<platform::PdfDocument> another() override {
            auto other = inner->another();
            return other ? std::make_unique<Document>(std::move(other), asked) : nullptr;
        }
        std::unique_ptr<platform::PdfDocument> inner;
        std::atomic<long long>& asked;
    };
};

// A million bookmarks at the first level (poppler's own outline reader took 11 s on this machine
// to read them before giving the first, past the budget of a one-page document): the walk's own
// bound ends it after OUTLINE_WALK_MAX bookmarks, and the text is taken. An outline of a size that
// fits is read whole. The clock stands still, so the count bound is the one that ends the walk
// however slow the build (its time bound is the table case of TheOutlineWalkIsBoundedOnItsOwn).
TEST(ExtractPdfPoppler, AMillionBookmarksStillGiveTheText) {
    TempDir dir;
    testing::write_outline_pdf(dir / "million.pdf", 1'000'000);
    testing::StepClock still;
    OutlineCountingReader reader;
    auto out = extract_pdf((dir / "million.pdf").string(), reader, platform::real_fs(), still);
    EXPECT_LE(reader.asked.load(), static_cast<long long>(OUTLINE_WALK_MAX) + 1) << "bookmarks read past the bound";
    ASSERT_EQ(out.pages.size(), 1u);
    EXPECT_NE(out.pages[0].find("The text of the only page."), std::string::npos) << out.pages[0];
    EXPECT_FALSE(out.toc);
    EXPECT_EQ(out.toc_reason, "toc_too_many");

    testing::write_outline_pdf(dir / "many.pdf", 1500);
    out = extract_pdf((dir / "many.pdf").string());
    ASSERT_TRUE(out.toc) << out.toc_reason;
    ASSERT_EQ(out.toc->size(), 1500u);
    EXPECT_EQ(out.toc->front(), (TocEntry{"Entry 0", 1, 1, 1}));
    EXPECT_EQ(out.toc->back(), (TocEntry{"Entry 1499", 1, 1, 1}));
}

TEST(ExtractPdfPoppler, EncryptedFiles) {
    TempDir dir;
    testing::write_pdf(dir / "plain.pdf", {.pages = {{"Secret chapter text."}, {"More."}}, .title = "Locked", .outline = {}});
    testing::encrypt_pdf(dir / "plain.pdf", dir / "owner-only.pdf", "", "owner-secret");
    testing::encrypt_pdf(dir / "plain.pdf", dir / "locked.pdf", "user-secret", "owner-secret");
    ASSERT_NE(testing::read_file(dir / "locked.pdf").find("/Encrypt"), std::string::npos);

    auto out = extract_pdf((dir / "owner-only.pdf").string());  // the empty password opens it
    EXPECT_EQ(out.page_count, 2);
    EXPECT_NE(out.pages[0].find("Secret chapter text."), std::string::npos);
    EXPECT_EQ(out.doc_title, "Locked");
    EXPECT_EQ(code_of([&] { extract_pdf((dir / "locked.pdf").string()); }), "pdf_unreadable");
}

// The reader opens the file once: a file renamed over the path after the open is not read, not
// for the page texts either (which poppler's own document reads, on first use).
TEST(ExtractPdfPoppler, ReadsTheFileItOpenedAfterAnotherIsSwappedIn) {
    TempDir dir;
    testing::write_pdf(dir / "book.pdf", {.pages = {{"Words of the first book."}}, .title = "First", .outline = {}});
    testing::write_pdf(dir / "other.pdf", {.pages = {{"Another file entirely."}}, .title = "Other", .outline = {}});
    auto doc = platform::pdf_reader().open(dir / "book.pdf");
    fs::rename(dir / "other.pdf", dir / "book.pdf");
    auto text = doc->page_text(0, {});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Words of the first book."), std::string::npos) << *text;
    EXPECT_EQ(text->find("Another file"), std::string::npos);
    EXPECT_EQ(doc->title(), "First");
}

// What is not a regular file when the reader opens it is "file_not_found" at once, also when it
// took the file's place after extraction looked at the path; a FIFO never blocks the open.
TEST(ExtractPdfPoppler, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.pdf").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.pdf");
    for (const char* name : {"fifo.pdf", "folder.pdf", "missing.pdf"})
        EXPECT_THROW(platform::pdf_reader().open(dir / name), platform::PdfNotAFile) << name;

    // The file is a real PDF when extraction tests it, and a FIFO without a writer when the
    // reader opens it.
    const fs::path file = dir / "swapped.pdf";
    testing::write_pdf(file, {.pages = {{"Real text."}}, .title = "", .outline = {}});
    struct SwapAfterTest : testing::ForwardingFileSystem {
        fs::path target;
        std::optional<platform::FileStatus> stat(const path& p) override {
            auto st = real().stat(p);
            if (p == target) {
                fs::remove(p);
                if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
            }
            return st;
        }
    } swap;
    swap.target = fs::canonical(file);
    auto run = std::async(std::launch::async, [&] { return code_of([&] { extract_pdf(file.string(), platform::pdf_reader(), swap); }); });
    const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        // Free the blocked open with a writer that closes at once, so the test ends.
        int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    }
    ASSERT_TRUE(ended) << "the open blocked on the FIFO";
    EXPECT_EQ(run.get(), "file_not_found");
}

}  // namespace
}  // namespace tarnwick::drive
