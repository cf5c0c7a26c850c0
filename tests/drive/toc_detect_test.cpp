/*
 * Takes the contents-page detector from tests of single lines, through the choice of pages, to the
 * confirmation of candidate entries against page text. Every test builds its own document as a
 * vector with one string per page. The vectors count from 0 while the expected results count pages
 * from 1, so pages[9] shows up as page 10. The stats object filled by contents_pages carries the
 * pages that are not body text and says whether the fallback was used.
 */
#include "drive/toc_detect.h"

#include <gtest/gtest.h>

namespace tarnwick::drive::toc_detect {
namespace {

using base::json::Json;

// A document shorter than the minimum is scanned whole, so 30 pages give 30. For 400 pages the
// result is 60, or 15 percent; the same share would be 15 pages of 100 and 150 of 1000, where 40
// and 120 are expected instead.
TEST(TocDetect, FrontScope) {
    EXPECT_EQ(front_scope(30), 30);
    EXPECT_EQ(front_scope(400), 60);
    EXPECT_EQ(front_scope(1000), 120);
    EXPECT_EQ(front_scope(100), 40);
}

TEST(TocDetect, LineTests) {
    auto dotted = contents_line("Introduction .......... 12", 100);
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->title, "Introduction");
    EXPECT_EQ(dotted->printed, 12);
    EXPECT_TRUE(is_dotted_line("Introduction .......... 12"));
    EXPECT_TRUE(is_dotted_line("Intro . . . 3"));
    EXPECT_FALSE(contents_line("Chapter 5", 100));      // a bare title
    EXPECT_FALSE(contents_line("Results 300", 100));    // beyond the document
    // 12345 is within the 20000 pages passed here, so the page bound cannot be what refuses this
    // line.
    EXPECT_FALSE(contents_line("Year 12345", 20000));   // five digits
    EXPECT_FALSE(contents_line("Methods12", 100));      // nothing between title and number
    EXPECT_TRUE(contents_line("Methods··12", 100));     // two leaders suffice
    EXPECT_TRUE(is_numbered_line("1.2 Scope of the work"));
    EXPECT_TRUE(is_numbered_line("3 . 4 . 1 Details"));
    // A leading number followed by text is not enough: a year is refused, and so is a two-digit
    // number before a single letter.
    EXPECT_FALSE(is_numbered_line("2024 was a year"));
    EXPECT_FALSE(is_numbered_line("12 x"));

    struct Case {
        const char* line;
        bool heading;
    };
    // The word alone does not decide. It passes with a roman page number, a "Table of" or a
    // "(continued)" around it, but not inside a sentence. The Korean heading passes with and
    // without the inner space.
    const Case cases[] = {
        {"CONTENTS xi", true},
        {"Table of Contents", true},
        {"Brief Contents (continued)", true},
        {"목 차", true},
        {"차례", true},
        {"This book's contents are varied", false},
        {"Contents and more words than allowed xxxx", false},  // 41 characters
        {"Index", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_contents_heading(c.line), c.heading) << c.line;
}

// Printed numbers rise by one per line: contents_page(9, 20) runs from "Topic number a ...... 20"
// to "Topic number i ...... 28". The letter starts again at a after 26 lines, and zero lines give
// an empty page.
std::string contents_page(int lines, int first_printed) {
    std::string s;
    for (int i = 0; i < lines; ++i)
        s += "Topic number " + std::string(1, static_cast<char>('a' + i % 26)) + " ...... " +
             std::to_string(first_printed + i) + "\n";
    return s;
}

TEST(TocDetect, ContentsPagesPicksTheBestBlock) {
    std::vector<std::string> pages(200, "Body text without any structure at all.");
    pages[2] = contents_page(4, 10);   // block 1: pages 3-4, 8 strong lines
    pages[3] = contents_page(9, 20);   // 13 strong lines in all
    pages[9] = contents_page(9, 40);   // block 2: pages 10-11, 18 strong lines
    pages[10] = contents_page(9, 50);
    ContentsStats stats;
    // Pages 3 and 4 hold 4 + 9 = 13 entries, pages 10 and 11 hold 9 + 9 = 18, so the later block
    // wins on its score.
    auto chosen = contents_pages(pages, stats);
    EXPECT_EQ(chosen, (std::vector<int>{9, 10, 11, 12}));  // the block and both neighbours
    EXPECT_EQ(stats.skip, (std::vector<int>{9, 10, 11}));  // the page before counts as not body
    EXPECT_FALSE(stats.fallback);

    pages[3] = contents_page(18, 20);  // equal scores: the first block wins
    pages[2] = contents_page(0, 0);
    pages[9] = contents_page(9, 40);
    pages[10] = contents_page(9, 50);
    chosen = contents_pages(pages, stats);
    // Page 4 alone now has 18 entries against 9 + 9 in the later block. The list starts at 3
    // because the neighbour before page 4 is sent too, although it is empty.
    EXPECT_EQ(chosen.front(), 3);
}

TEST(TocDetect, LongBlockSendsEightPagesWithoutNeighbours) {
    std::vector<std::string> pages(100, "plain body");
    // Each page continues the numbers of the one before (25 to 29, then 30 to 34) and the last is
    // 74, which stays within the 100 pages.
    for (int p = 5; p < 15; ++p) pages[static_cast<std::size_t>(p)] = contents_page(5, p * 5);
    ContentsStats stats;
    auto chosen = contents_pages(pages, stats);
    EXPECT_EQ(chosen, (std::vector<int>{6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(stats.skip, chosen);
}

TEST(TocDetect, FallbackWithoutMarks) {
    std::vector<std::string> pages(50, std::string(3000, 'x'));
    ContentsStats stats;
    auto chosen = contents_pages(pages, stats);
    EXPECT_TRUE(stats.fallback);
    // Six pages make 18,000 characters; a seventh would make 21,000.
    EXPECT_EQ(chosen.size(), 6u);  // 20,000 characters reached first
    EXPECT_TRUE(stats.skip.empty());
}

Json candidates(const std::vector<std::pair<std::string, int>>& items) {
    Json out = Json::array();
    for (const auto& [title, printed] : items) out.push_back({{"title", title}, {"level", 1}, {"printed", printed}});
    return out;
}

TEST(TocDetect, ConfirmFindsThePageShift) {
    std::vector<std::string> pages(60, "ordinary body text");
    const std::vector<std::pair<std::string, int>> items = {
        {"Getting Started", 5}, {"Basic Ideas", 9}, {"Deeper Waters", 14}, {"Hard Problems", 20}, {"Final Words", 31}};
    // Printed page n lies on page n + 12 of the document, and the final - 1 turns that into an
    // index: printed 5 goes to pages[16], which is page 17.
    for (const auto& [title, printed] : items) pages[static_cast<std::size_t>(printed + 12 - 1)] = title + "\nbody follows";
    platform::FakeClock clock;
    auto toc = confirm(candidates(items), pages, {}, clock);
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->size(), 5u);
    EXPECT_EQ((*toc)[0].page_start, 17);
    EXPECT_EQ((*toc)[4].page_start, 43);
    // No entry follows the last one, so its range runs to the end of the document.
    EXPECT_EQ((*toc)[4].page_end, 60);
    EXPECT_EQ((*toc)[0].title, "Getting Started");
}

TEST(TocDetect, ConfirmRefusesTooFewAndLateAnswers) {
    std::vector<std::string> pages(60, "ordinary body text");
    std::vector<std::pair<std::string, int>> items;
    for (int i = 0; i < 10; ++i) items.push_back({"Section title " + std::string(1, static_cast<char>('a' + i)), 3 + i * 4});
    for (int i = 0; i < 3; ++i) pages[static_cast<std::size_t>(items[static_cast<std::size_t>(i)].second + 2 - 1)] = items[static_cast<std::size_t>(i)].first;
    platform::FakeClock clock;
    EXPECT_FALSE(confirm(candidates(items), pages, {}, clock));  // three of ten found

    for (const auto& [title, printed] : items) pages[static_cast<std::size_t>(printed + 2 - 1)] = title;
    EXPECT_TRUE(confirm(candidates(items), pages, {}, clock));
    // The same input was accepted one line earlier, so only the deadline, a second before the
    // clock's present time, can cause this refusal.
    EXPECT_FALSE(confirm(candidates(items), pages, {}, clock, clock.monotonic() - std::chrono::seconds(1)));
    EXPECT_FALSE(confirm(Json("not a list"), pages, {}, clock));
    EXPECT_FALSE(confirm(Json::array({1, Json::object(), {{"title", 5}}}), pages, {}, clock));
}

TEST(TocDetect, ConfirmInOrderWithoutPrintedPages) {
    std::vector<std::string> pages(30, "filler");
    Json items = Json::array();
    const char* titles[] = {"Alpha Start", "Beta Middle", "Gamma Turn", "Delta Late", "Epsilon End"};
    for (int i = 0; i < 5; ++i) {
        // The candidate titles carry a number that the pages lack, and on the page the title is
        // followed by more words. A match must therefore cope with both differences.
        items.push_back({{"title", std::string("1.") + std::to_string(i + 1) + " " + titles[i]}, {"level", 2}});
        pages[static_cast<std::size_t>(4 + i * 5)] = std::string("Intro line\n") + titles[i] + " begins here";
    }
    platform::FakeClock clock;
    auto toc = confirm(items, pages, {}, clock);
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->size(), 5u);
    EXPECT_EQ((*toc)[0].level, 1);  // levels shifted so that the smallest is 1
    EXPECT_EQ((*toc)[2].page_start, 15);
    EXPECT_EQ((*toc)[2].title, "1.3 Gamma Turn");
}

TEST(TocDetect, ListingPages) {
    std::vector<std::string> pages(10, "body");
    std::vector<std::pair<std::string, int>> items;
    for (int i = 0; i < 6; ++i) items.push_back({"Heading " + std::string(1, static_cast<char>('a' + i)), i + 1});
    pages[1] = "Heading a 1\nHeading b 2\nHeading c 3\nHeading d 4";
    pages[2] = "Heading a\nHeading b\nHeading c";
    // Page 2 repeats four titles with their numbers and is reported. Page 3 has three titles
    // without numbers and is not.
    EXPECT_EQ(listing_pages(candidates(items), pages), std::vector<int>{2});
    EXPECT_TRUE(listing_pages(candidates(items), pages, 1).empty());
}

}  // namespace
}  // namespace tarnwick::drive::toc_detect
