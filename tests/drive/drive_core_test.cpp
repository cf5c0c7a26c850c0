/*
 * Checks the drive's text and path helpers by comparing their results with fixed values; no drive
 * service is involved. Most tests walk a table of cases and attach the case's name or path to a
 * failure, so a bad row can be found without a debugger. Expected digests are computed with
 * sha256_hex over the joined text, which pins the exact bytes that are hashed. Page ranges are
 * checked both for the ends they compute and for the lists they refuse.
 */
#include "drive/drive_core.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/text.h"

namespace tarnwick::drive {
namespace {

TEST(CleanText, NulsGoAndBrokenSequencesBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Inputs holding a NUL pass an explicit length, since building a string from a bare literal
    // would stop at the NUL. The literal is split before "c" because a \x escape takes in every
    // hex digit that follows it.
    const Case cases[] = {
        {"plain", "abc", "abc"},
        {"nuls removed", std::string("a\0b\0", 4), "ab"},
        {"encoded lone surrogate is one character", "x\xED\xA0\x80y", "x\xEF\xBF\xBDy"},
        {"nul and surrogate together", std::string("a\0b\xED\xB0\x81" "c", 7), "ab\xEF\xBF\xBD" "c"},
        {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"valid Korean kept", "목차", "목차"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.name;
    // Counts characters, not bytes: a, b, one replacement character for the three surrogate bytes,
    // and c make 4.
    EXPECT_EQ(foundation::text::length(clean_text(std::string("a\0b\xED\xA0\x80" "c", 7))), 4u);
}

TEST(Fingerprint, FormFeedBetweenPagesOnly) {
    EXPECT_EQ(text_sha({"a", "b"}), foundation::sha256_hex("a\fb"));
    EXPECT_EQ(text_sha({""}), foundation::sha256_hex(""));
    // An empty last page still adds its separator, so {"a", ""} hashes "a\f" while {"a"} hashes
    // "a": the number of pages is part of the fingerprint.
    EXPECT_EQ(text_sha({"a", ""}), foundation::sha256_hex("a\f"));
    EXPECT_NE(text_sha({"a", ""}), text_sha({"a"}));
    TextSha sha;
    // The empty middle page must leave two form feeds in a row, "one\f\fthree", when pages are
    // added one at a time too.
    for (const char* page : {"one", "", "three"}) sha.add(page);
    EXPECT_EQ(sha.hexdigest(), text_sha({"one", "", "three"}));
    sha.add("four");  // the digest so far does not end the running state
    EXPECT_EQ(sha.hexdigest(), text_sha({"one", "", "three", "four"}));
}

TEST(LocalPdfPath, OnlyAbsoluteLocalPdfPathsPass) {
    struct Case {
        const char* path;
        bool ok;
    };
    // The extension matches in any case but must come last. Control characters, 0x7F included,
    // refuse a path, while characters that only Windows forbids pass. A backslash is an ordinary
    // character here, so "C:\docs\a.pdf" fails for not starting with a slash.
    const Case cases[] = {
        {"/home/u/docs/a.PDF", true},
        {"/home/u/docs/a.pdf", true},
        {"/home/u/Chapter 1: Intro.pdf", true},
        {"/a.pdf", true},
        {"//server/share/a.pdf", false},
        {"docs/a.pdf", false},
        {"./a.pdf", false},
        {"/home/u/a.txt", false},
        {"/home/u/a.pdf.txt", false},
        {"/home/u/a\tb.pdf", false},
        {"/home/u/a\x7f.pdf", false},
        {"/home/u/What is it?.pdf", true},
        {"/home/u/a|b <c> \"d\" *.pdf", true},
        {"/home/u/a\\b.pdf", true},
        {"C:\\docs\\a.pdf", false},
        {".pdf", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_pdf_path(c.path), c.ok) << c.path;
}

TEST(FileNameOf, OwnNameCleanedAndCutAtCharacters) {
    auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        const char* what;
        std::string path;
        std::string name;
    };
    // The 83-syllable name takes 253 bytes in UTF-8 but only 87 characters, so a limit counted in
    // bytes would wrongly shorten it.
    const Case cases[] = {
        {"plain", "/docs/a.pdf", "a.pdf"},
        {"no folder", "a.pdf", "a.pdf"},
        {"ascii past the limit", "/d/" + repeat("a", 250), repeat("a", 200)},
        // 200 bytes would end inside the 67th syllable; 200 characters keep 200 whole ones.
        {"hangul past the limit", "/d/" + repeat("강", 250), repeat("강", 200)},
        {"hangul within the limit", "/d/" + repeat("강", 83) + ".pdf", repeat("강", 83) + ".pdf"},
        // A name from a Windows archive: its CP949 bytes shown as the Korean they are.
        {"cp949 bytes", "/d/\xB0\xAD\xC0\xC7 \xC0\xDA\xB7\xE1.pdf", "강의 자료.pdf"},
        // Bytes that no character set takes whole: each stray byte a replacement character.
        {"stray bytes", "/d/a\xFF\xFE.pdf", "a\xEF\xBF\xBD\xEF\xBF\xBD.pdf"},
        {"nul removed", std::string("/d/a\0b.pdf", 10), "ab.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = file_name_of(c.path);
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(foundation::text::valid_utf8(name));
        EXPECT_LE(foundation::text::length(name), FILE_NAME_MAX);
    }
}

TEST(TocRanges, EndsBeforeTheNextEntryOfItsLevelOrAbove) {
    // A ends at 9, the page before B starts at 10; A.1 has no later entry of its own level, so B
    // ends it as well. B is last and runs to page 20.
    auto ranged = toc_ranges({{"A", 1, 1}, {"A.1", 2, 3}, {"B", 1, 10}}, 20);
    ASSERT_TRUE(ranged);
    EXPECT_EQ((*ranged)[0].page_end, 9);
    EXPECT_EQ((*ranged)[1].page_end, 9);
    EXPECT_EQ((*ranged)[2].page_end, 20);

    // B's start less one would give A the end 3, before its own start, so the end is held at 4.
    auto same_start = toc_ranges({{"A", 1, 4}, {"B", 1, 4}}, 10);
    ASSERT_TRUE(same_start);
    EXPECT_EQ((*same_start)[0].page_end, 4);

    // A section never ends before its last sub-entry starts.
    auto shared = toc_ranges({{"A", 1, 2}, {"A.1", 2, 5}, {"B", 1, 5}}, 9);
    ASSERT_TRUE(shared);
    // The page before B is 4, but A.1 starts on 5, which pulls A's end up to 5.
    EXPECT_EQ((*shared)[0].page_end, 5);
    EXPECT_EQ((*shared)[1].page_end, 5);
}

TEST(TocRanges, RefusesBrokenLists) {
    struct Case {
        const char* name;
        std::vector<TocEntry> items;
        int pages;
    };
    const Case cases[] = {
        {"start goes backwards", {{"A", 1, 5}, {"B", 2, 3}}, 10},
        {"start beyond the document", {{"A", 1, 11}}, 10},
        {"start below one", {{"A", 1, 0}}, 10},
    };
    for (const auto& c : cases) EXPECT_FALSE(toc_ranges(c.items, c.pages)) << c.name;
    // An empty list is valid and gives an empty result, not a refusal.
    EXPECT_TRUE(toc_ranges({}, 10));
}

}  // namespace
}  // namespace tarnwick::drive
