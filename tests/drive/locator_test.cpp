#include "drive/locator.h"

#include <gtest/gtest.h>

#include "drive/drive_core.h"
#include "foundation/paths.h"
#include "drive/pdf_extract.h"
#include "support/forwarding_fs.h"
#include "support/pdf_maker.h"
#include "support/step_clock.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kUser = "0a1b2c3d-0000-4000-8000-00000000000a";

std::string doc_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-000000000000", n);
    return buf;
}

using testing::StepClock;

struct Fixture {
    TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    PageCopyCache cache;
    Locator locator{cache};
    StepClock clock;
    explicit Fixture(platform::FileSystem& fs = platform::real_fs()) : cache(env, fs) {
        foundation::clear_path_memos();
        cache.attach_memory(&locator);
    }
    LocateDocument add(int n, const std::vector<std::string>& pages, std::string name = "", std::string created = "") {
        LocateDocument d{doc_id(n), std::move(name), text_sha(pages), static_cast<int>(pages.size()), std::move(created)};
        cache.write_copy(kUser, d.document_id, pages, d.text_sha256);
        return d;
    }
    LocateResult find(const std::vector<LocateDocument>& docs, std::string_view selection, std::string_view title = "",
                      double budget = LOCATE_BUDGET_S) {
        return locator.locate(kUser, docs, selection, title, budget, clock);
    }
};

std::vector<std::string> filler(int n) {
    std::vector<std::string> pages;
    for (int i = 0; i < n; ++i) pages.push_back("Filler words on sheet number " + std::to_string(i) + " of the book.");
    return pages;
}

// Page 12 of twenty filler pages holds `page`; the selection is found there fuzzily, or not at all.
void expect_fuzzy_on_page_12(const std::string& page, const std::string& selection, bool found,
                             const std::string& name) {
    Fixture f;
    auto pages = filler(20);
    pages[11] = page;
    auto doc = f.add(1, pages);
    auto r = f.find({doc}, selection);
    EXPECT_EQ(r.outcome, found ? "fuzzy" : "not_found") << name;
    if (found && r.hit) {
        EXPECT_EQ(r.hit->page_no, 12) << name;
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Locate, ExactHitAndTheLastHitSteersTheNextSearch) {
    Fixture f;
    auto pages = filler(50);
    pages[11] = "The quick brown fox jumps over the lazy dog.";
    pages[40] = "The quick brown fox jumps over the lazy dog again. Unique marker here.";
    auto doc = f.add(1, pages);
    auto other = f.add(2, {"Unrelated single page with another marker."});

    auto r = f.find({doc, other}, "Quick  BROWN fox jumps");
    EXPECT_EQ(r.outcome, "exact");
    ASSERT_TRUE(r.hit);
    EXPECT_EQ(*r.hit, (LocateHit{lower(doc.document_id), 12, "exact"}));
    EXPECT_TRUE(r.missing.empty());

    EXPECT_EQ(f.find({doc, other}, "unique marker here").hit->page_no, 41);
    r = f.find({doc, other}, "Quick brown fox jumps");  // nearest to page 41 now
    EXPECT_EQ(r.hit->page_no, 41);
    EXPECT_EQ(r.checked, 1u);

    EXPECT_EQ(f.find({doc, other}, "with another marker").hit->document_id, lower(other.document_id));
    EXPECT_EQ(f.find({doc, other}, "quick brown fox jumps").hit->page_no, 12);  // the last hit is elsewhere
}

TEST(Locate, TwoWordsMissEndsNotFound) {
    Fixture f;
    auto doc = f.add(1, filler(10));
    auto r = f.find({doc}, "absent phrase");
    EXPECT_EQ(r.outcome, "not_found");
    EXPECT_EQ(r.checked, 10u);  // no inner word: every page is read, and no fuzzy phase follows
    EXPECT_EQ(f.find({doc}, "   ").checked, 0u);
}

TEST(Locate, SelectionAcrossTwoPagesIsNeverExact) {
    for (int count : {10, 100}) {  // page path, then bulk path (more than 64 candidates)
        Fixture f;
        auto pages = filler(count);
        pages[4] = "alpha beta gamma delta";
        pages[5] = "epsilon zeta";
        auto doc = f.add(1, pages);
        auto r = f.find({doc}, "gamma delta epsilon");
        EXPECT_EQ(r.outcome, "not_found") << count;  // three words: no fuzzy phase
        r = f.find({doc}, "beta gamma delta epsilon zeta");
        EXPECT_EQ(r.outcome, "fuzzy") << count;
        EXPECT_EQ(r.hit->page_no, 5) << count;
    }
}

TEST(Locate, BulkPathFindsTheExactPage) {
    Fixture f;
    auto pages = filler(200);
    pages[150] = "Sheet with a special sentence inside it.";
    auto doc = f.add(1, pages);
    auto r = f.find({doc}, "special sentence");
    EXPECT_EQ(r.outcome, "exact");
    EXPECT_EQ(r.hit->page_no, 151);
    EXPECT_EQ(r.checked, 151u);  // its position among the ordered candidates
}

TEST(Locate, ViewerHyphenIsJoined) {
    Fixture f;
    auto doc = f.add(1, {"first page", "An inter-\nnational agreement was signed."});
    auto r = f.find({doc}, "An inter- national agreement");
    EXPECT_EQ(r.outcome, "exact");
    EXPECT_EQ(r.hit->page_no, 2);
}

// A line-end hyphen joins the word's parts on both sides, however the viewer copied the line break;
// a compound that the page breaks at a line end is one word there, and a viewer that copies it
// whole ("well-known") still matches it; a compound inside a line stays two words on both sides.
TEST(Locate, LineEndHyphensAndCompounds) {
    Fixture f;
    auto doc = f.add(1, {"first page", "A well-\nknown rule: the water-\ncement ratio decides the strength.\n"
                                       "A non-standard mix needs a trial batch."});
    const char* const selections[] = {
        "well-\nknown rule: the water-\ncement ratio",  // the line breaks as the page has them
        "the water- cement ratio decides",              // a viewer that copies a line break as a space
        "a well-known rule",                            // the compound copied whole
        "a non-standard mix needs",                     // a compound inside a line
    };
    for (const char* selection : selections) {
        auto r = f.find({doc}, selection);
        EXPECT_EQ(r.outcome, "exact") << selection;
        ASSERT_TRUE(r.hit) << selection;
        EXPECT_EQ(r.hit->page_no, 2) << selection;
    }
}

// Twelve-word passages over a page end (no page alone holds 60 % of them) are found on the page
// where they start; ligatures and soft hyphens on either side do not stop an exact match. The
// document has 80 pages so that one page end falls on a 64-page boundary of the masks.
TEST(Locate, PassagesOverAPageEndAndFoldedText) {
    const std::vector<std::string> w = {"amber", "basalt", "cobalt", "dune",  "ember",  "fjord",
                                        "granite", "harbor", "indigo", "jasper", "kelp", "lagoon"};
    auto span = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += (i > from ? " " : "") + w[i];
        return out;
    };
    const std::string passage = span(0, 12);
    // Page p (1-based) ends with the first `head` words, page q starts with the next `tail` ones.
    auto split = [&](int p, int q, std::size_t head, std::size_t tail) {
        return [=](std::vector<std::string>& pages) {
            pages[static_cast<std::size_t>(p - 1)] += " " + span(0, head);
            pages[static_cast<std::size_t>(q - 1)] = span(head, head + tail) + " " + pages[static_cast<std::size_t>(q - 1)];
        };
    };
    auto page = [](int p, std::string text) {
        return [=](std::vector<std::string>& pages) { pages[static_cast<std::size_t>(p - 1)] = text; };
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> place;
        std::string selection;
        std::string outcome;
        int page;
    };
    const Case cases[] = {
        {"split 7/5", split(10, 11, 7, 5), passage, "fuzzy", 10},
        {"split 6/6 over the 64-page boundary", split(64, 65, 6, 6), passage, "fuzzy", 64},
        {"split 5/7", split(30, 31, 5, 7), passage, "fuzzy", 30},
        {"split 4/8: the page with 8 words suffices alone", split(20, 21, 4, 8), passage, "fuzzy", 21},
        {"the last page has no next page", split(80, 1, 7, 5), passage, "not_found", 0},
        {"pages far apart are no neighbours", split(5, 40, 7, 5), passage, "not_found", 0},
        {"too few words even together", split(10, 11, 4, 3), passage, "not_found", 0},
        {"ligatures in the page", page(12, "A \uFB01ne \uFB02oor in the o\uFB03ce, swept."), "a fine floor in the office",
         "exact", 12},
        {"ligatures in the selection", page(13, "The staff offices were fine."), "sta\uFB00 o\uFB03ces were \uFB01ne",
         "exact", 13},
        {"soft hyphen at a line end", page(14, "An exam\u00AD\nple of careful typesetting."),
         "an example of careful typesetting", "exact", 14},
        {"ligatures do not make a different text match", page(15, "A \uFB01ne \uFB02oor."), "a fire floor", "not_found", 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto pages = filler(80);
        c.place(pages);
        auto doc = f.add(1, pages);
        auto r = f.find({doc}, c.selection);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        if (c.page > 0) {
            ASSERT_TRUE(r.hit) << c.name;
            EXPECT_EQ(r.hit->page_no, c.page) << c.name;
        } else {
            EXPECT_FALSE(r.hit) << c.name;
        }
    }
}

// The fuzzy phase weighs words by how few pages hold them and wants the weighing ones side by side
// as in the passage. The target page stands among twenty filler pages, whose words weigh nothing.
TEST(Locate, FuzzyNeedsSixtyPercentOfTheWeightedWordsSideBySide) {
    struct Case {
        std::string selection;
        std::string page;
        bool hit;
    };
    const Case cases[] = {
        {"w1 w2 w3 w4 w5", "w1, w2, w3, w4 and more", true},  // 3 of the 4 neighbouring pairs
        {"w1 w2 w3 w4 w5", "w1, w2, w3 and more", false},     // 3 words, but 2 pairs
        {"w1 w2 w3 w4 w5", "w5 w3 w1 w2 w4", false},          // every word, out of order
        {"w1 w2 w3 w4", "w1, w2, w3, w4", true},
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", "w1, w2, w3, w4, w5, w6, w7", true},  // 6 of 9 pairs
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", "w1, w2, w3, w4, w5, w6", false},
        // Words on every page weigh nothing: the weighing ones must carry 60 % on their own.
        {"sheet of the book w1 w2 w3 w4 w5", "sheet of the book w1 w2, x", false},
        {"sheet of the book w1 w2 w3 w4 w5", "w1 w2, w3 w4 w5", true},
    };
    for (const auto& c : cases) expect_fuzzy_on_page_12(c.page, c.selection, c.hit, c.selection + " / " + c.page);
}

// A sentence of everyday words that no page holds is not located, though some page holds most of
// its words; a passage that a page holds, copied with other punctuation, still is.
TEST(Locate, AnUnrelatedSentenceOfCommonWordsIsNotLocated) {
    const char* const sentences[] = {
        "The lighthouse keeper, Mr. Alder, counted forty ships before the storm.",
        "A baker on the corner sold rye loaves to the sailors every morning.",
        "The ferry to the island left at noon, and the gulls followed it.",
        "Old nets were mended on the quay while the tide was out.",
        "The school by the harbour rang its bell for the fishermen's children.",
        "Lanterns were hung along the pier when the fog came in from the sea.",
        "A painter set up her easel near the boats and sketched the cliffs.",
        "The post office kept letters for the crews until the ships came back.",
    };
    std::vector<std::string> pages;
    for (const char* unique : sentences)
        pages.push_back(std::string("The river runs to the sea and the boats of the town are on it. It is said "
                                    "that the people of this place like to walk by the water in the evening, and "
                                    "they talk of the old days. ") +
                        unique);
    Fixture f;
    auto doc = f.add(1, pages);
    auto r = f.find({doc}, "It is not clear to the people that this is the way of the world and of the town.");
    EXPECT_EQ(r.outcome, "not_found");
    EXPECT_FALSE(r.hit);
    r = f.find({doc}, "the lighthouse keeper Mr Alder counted forty ships before");
    EXPECT_EQ(r.outcome, "fuzzy");
    ASSERT_TRUE(r.hit);
    EXPECT_EQ(r.hit->page_no, 1);
}

// The shapes of manual pages that another reader copies in another order or cut otherwise than
// the drive's reader stores them: each page below is the copy of page 12 among filler pages, each
// selection what a viewer that keeps lines and columns side by side gives.
TEST(Locate, ManualPageShapesAreFoundByTheirWords) {
    struct Case {
        const char* name;
        std::string page;
        std::string selection;
        bool found;
    };
    const Case cases[] = {
        // Page numbers after a leader are no words; two index columns read row by row.
        {"index columns side by side",
         "Index\nemacs . . . . . . . . . . 67\nerror . . . . . . . . . . . 18\nerrorcall . . . . . . . . 18\n"
         "set_named . . . . . 3\nsetlevels . . . . . . 3\nspare bit . . . . . 3",
         "error . . . . . . . 18    setlevels . . . . 3\nerrorcall . . . . . 18    spare bit . . . 3", true},
        // The page numbers of a contents page, in a column of their own in the copy.
        {"contents with the page numbers apart",
         "Contents\n1 Installing packages . . . . . . .\n2 Removing packages . . . . . . .\n"
         "3 Updating packages . . . . . . .\n12\n14\n15",
         "1 Installing packages . . . . . . . . 12\n2 Removing packages . . . . . . 14\n3 Updating packages . . . . . 15",
         true},
        // A list of operators, one short line each, which the copy gives with their descriptions.
        {"short list lines",
         ":: access variables in a namespace\n$ @ component and slot extraction\n^ exponentiation\n"
         "- + (unary) minus and plus\n: sequence operator\n%xyz% |> special operators\n* / multiply, divide",
         "::\n$ @\n^\n- + (unary)\n:\n%xyz% |>\n* /", true},
        // A binary format table, which the copy gives column by column.
        {"binary format table",
         "Header: 2 CARD16 2 CARD16 4 CARD32 4 CARD32 MAJOR_VERSION 1 MINOR_VERSION 2 ALIAS_LIST_OFFSET "
         "PARENT_LIST_OFFSET AliasList: 4 CARD32 N_ALIASES",
         "Header:\n2   CARD16      MAJOR_VERSION 1\n2   CARD16      MINOR_VERSION 2\n"
         "4   CARD32      ALIAS_LIST_OFFSET\n4   CARD32      PARENT_LIST_OFFSET",
         true},
        // Few words but many characters: judged by the words, which must be there.
        {"index lines of other words", "Index\nemacs . . . . . . . . . . 67\nerror . . . . . . . . . . . 18",
         "zzqx . . . . . . . . . . . 67\nwwvy . . . . . . . . . . . 18", false},
        {"one word is too few", "Index\nemacs . . . . . . . . . . 67\nsetlevels . . . . . . 3",
         "setlevels . . . . . . . . . . . . . . . . . 3", false},
    };
    for (const auto& c : cases) expect_fuzzy_on_page_12(c.page, c.selection, c.found, c.name);
}

// A selection that ends in a word cut by a line-end hyphen ("occa-") holds only the start of a word
// that the page holds whole: the part neither counts against the page nor breaks its neighbours.
// Its other words stand on eight more pages, so that the part would weigh most.
TEST(Locate, AWordCutAtTheSelectionsLineEndHyphenIsNoMissingWord) {
    Fixture f;
    auto pages = filler(20);
    for (int i = 0; i < 8; ++i) pages[static_cast<std::size_t>(i)] += " Only rarely, ordinarily, were tests needed.";
    pages[11] = "Such tests ordinarily needed only occasionally run.";
    auto doc = f.add(1, pages);
    auto r = f.find({doc}, "tests ordinarily\nneeded only occa-");
    EXPECT_EQ(r.outcome, "fuzzy");
    ASSERT_TRUE(r.hit);
    EXPECT_EQ(r.hit->page_no, 12);
    // The same words without the cut part are too few for the fuzzy phase.
    EXPECT_EQ(f.find({doc}, "ordinarily needed only occa-").outcome, "not_found");
}

// A manual whose pages carry a running header (the chapter and the printed page number, 21 on the
// first page) and a running footer, as the drive's reader gives them: header first, footer last.
// A viewer's copy over a page end holds the footer, the page number and the next header between
// the two pages' own text, in its own order.
std::vector<std::string> manual_with_running_lines(std::vector<std::string> bodies) {
    for (std::size_t i = 0; i < bodies.size(); ++i)
        bodies[i] = "Chapter 2: Mixing and pouring " + std::to_string(21 + i) + "\n" + bodies[i] +
                    "\nConcrete Handbook, second edition";
    return bodies;
}

std::vector<std::string> handbook_bodies() {
    const char* const topics[] = {"aggregate grading", "cement storage", "water ratios", "slump testing",
                                  "formwork release", "vibration timing", "curing blankets", "joint cutting",
                                  "cold weather", "hot weather", "pump priming", "surface finishing"};
    std::vector<std::string> bodies;
    for (const char* topic : topics)
        bodies.push_back(std::string("Notes on ") + topic + ". Crews check the batch ticket before the truck "
                         "leaves the yard and again at the site gate.");
    // The end of page 5 and the start of page 6 are told apart by their own words only.
    bodies[4] += " Release agents are brushed thinly onto the panels so that the finished face stays clean "
                 "and the mixture is distribu-";
    bodies[5] = "ted evenly by the chute, in layers no deeper than the poker reaches, while the foreman "
                "watches the level marks. " + bodies[5];
    bodies[7] += " Saw cuts follow within a day, before shrinkage cracks choose their own lines";
    return bodies;
}

// A selection over a page end is matched against the end of one page and the start of the next
// with their running lines left out, and answered on the page where it starts; a word that a
// hyphen cuts at the page end is one word, whether the copy gives its parts or the word whole.
TEST(Locate, PassagesOverAPageEndWithTheRunningLinesBetween) {
    struct Case {
        const char* name;
        std::string selection;
        int page;  // 0: not found
    };
    const Case cases[] = {
        {"footer, page number and header between, as the copy holds them",
         "so that the finished face stays clean and the mixture is distribu-\nConcrete Handbook, second edition\n"
         "Chapter 2: Mixing and pouring 26\nted evenly by the chute, in layers",
         5},
        {"the viewer gives the page number before the header and no footer",
         "the finished face stays clean and the mixture is distribu-\n26\nChapter 2: Mixing and pouring\n"
         "ted evenly by the chute",
         5},
        {"lines copied as spaces", "the mixture is distribu- Concrete Handbook, second edition Chapter 2: Mixing and "
                                   "pouring 26 ted evenly by the chute, in layers no deeper",
         5},
        {"the cut word given whole, nothing between", "stays clean and the mixture is distributed evenly by the chute",
         5},
        {"only running lines of the first page follow its own text",
         "before shrinkage cracks choose their own lines\nConcrete Handbook, second edition\nChapter 2: Mixing and pouring 29",
         8},
        {"the start of another page than the next one", "stays clean and the mixture is distribu-\nConcrete Handbook, "
                                                        "second edition\nChapter 2: Mixing and pouring 29\nSaw cuts follow",
         0},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto doc = f.add(1, manual_with_running_lines(handbook_bodies()));
        auto r = f.find({doc}, c.selection);
        if (c.page == 0) {
            EXPECT_EQ(r.outcome, "not_found") << c.name;
            continue;
        }
        EXPECT_EQ(r.outcome, "fuzzy") << c.name;
        ASSERT_TRUE(r.hit) << c.name;
        EXPECT_EQ(r.hit->page_no, c.page) << c.name;
    }
}

// An index or contents line has few words once its page numbers are left out, which a page of
// running text may hold as well: it is found only on a page of such lines that holds its page
// numbers, else not at all.
TEST(Locate, AnIndexRowNeedsALeaderPageWithItsNumbers) {
    const std::string prose = "Casting against timber formwork leaves the grain on the face; steel formwork "
                              "gives a smooth one.";
    const std::string index = "Index\ncasting . . . . . . . . . 14    slump . . . . . . . . . 9\n"
                              "formwork . . . . . . . . 31    vibration . . . . . . 22";
    struct Case {
        const char* name;
        std::string index_page;
        std::string selection;
        int page;  // 0: not found
    };
    const Case cases[] = {
        {"the index page holds the row's words and numbers", index,
         "casting . . . . . . . . . . 14          formwork . . . . . . . . . 31", 12},
        {"numbers of the row that the index page does not hold", index,
         "casting . . . . . . . . . . 17          formwork . . . . . . . . . 36", 0},
        {"an index without one of the words: the prose page is no answer",
         "Index\ncasting . . . . . . . . . 14    slump . . . . . . . . . 9",
         "casting . . . . . . . . . . 14          formwork . . . . . . . . . 31", 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto pages = filler(20);
        pages[2] = prose;
        pages[11] = c.index_page;
        auto doc = f.add(1, pages);
        auto r = f.find({doc}, c.selection);
        EXPECT_EQ(r.outcome, c.page > 0 ? "fuzzy" : "not_found") << c.name;
        if (c.page > 0) {
            ASSERT_TRUE(r.hit) << c.name;
            EXPECT_EQ(r.hit->page_no, c.page) << c.name;
        }
    }
}

TEST(Locate, FuzzyTiesGoToDocumentOrderThenNearnessThenLowerPage) {
    Fixture f;
    const std::string words = "red green blue cyan";
    auto a = f.add(1, {"zz", "red, green, blue, cyan"}, "", "2024-02-01");
    auto b = f.add(2, {"red, green, blue, cyan", "zz"}, "", "2024-01-01");
    EXPECT_EQ(f.find({b, a}, words).hit->document_id, lower(a.document_id));  // a is newer: searched first

    Fixture g;
    auto pages = filler(30);
    pages[3] = pages[20] = "red, green, blue, cyan";
    pages[25] = "marker text";
    auto d = g.add(1, pages);
    EXPECT_EQ(g.find({d}, words).hit->page_no, 4);
    g.find({d}, "marker text");
    EXPECT_EQ(g.find({d}, words).hit->page_no, 21);
}

TEST(Locate, MissingAndDamagedCopies) {
    Fixture f;
    auto good = f.add(1, {"present text"});
    LocateDocument none{doc_id(2), "", std::string(64, 'a'), 1, ""};
    auto stale = f.add(3, {"old"});
    stale.text_sha256 = std::string(64, 'b');
    auto backwards = f.add(4, {"one", "two"});
    {
        auto idx = f.cache.copy_dir(kUser, backwards.document_id) / "pages.idx";
        std::string bytes = testing::read_file(idx);
        bytes[8] = 9;  // page 0 ends after page 1
        testing::write_file(idx, bytes);
    }
    auto r = f.find({good, none, stale, backwards}, "present text");
    EXPECT_EQ(r.outcome, "exact");
    EXPECT_EQ(r.missing, (std::vector<std::string>{none.document_id, stale.document_id, backwards.document_id}));
    EXPECT_EQ(f.locator.open_documents(), 1u);
}

TEST(Locate, ShortPagesFileFallsBackToPageReadsAndBadBytesEmptyTheMemory) {
    Fixture f;
    auto pages = filler(100);
    pages.back() = "the very last words 가나";
    auto doc = f.add(1, pages);
    const auto bin = f.cache.copy_dir(kUser, doc.document_id) / "pages.bin";
    const std::string original = testing::read_file(bin);
    fs::resize_file(bin, original.size() - 40);
    auto r = f.find({doc}, "of the");  // > 64 candidates, whole read refused, pages read one by one
    EXPECT_EQ(r.outcome, "exact");
    EXPECT_EQ(r.hit->page_no, 1);
    EXPECT_EQ(f.find({doc}, "last words").outcome, "not_found");

    testing::write_file(bin, original.substr(0, original.size() - 1));  // cuts the last page inside a character
    f.locator.clear_memory();
    r = f.find({doc}, "very last words");
    EXPECT_EQ(r.outcome, "not_found");
    EXPECT_EQ(f.locator.open_documents(), 0u);  // emptied: rebuilt from disk next time
    EXPECT_FALSE(f.locator.last_hit());
}

TEST(Locate, BudgetRunsOut) {
    Fixture f;
    auto pages = filler(10);
    pages[7] = "alpha beta gamma delta";
    auto doc = f.add(1, pages);
    f.clock.step = std::chrono::milliseconds(1);
    auto r = f.find({doc}, "alpha beta", "", 0.0);
    EXPECT_EQ(r.outcome, "timeout");
    EXPECT_FALSE(r.hit);
    EXPECT_EQ(r.checked, 0u);
    EXPECT_GT(r.ms, 0);
}

TEST(Locate, TimeoutEvenAfterAFuzzyPageWasAccepted) {
    Fixture f;
    auto pages = filler(10);
    pages[3] = pages[7] = "alpha, beta, gamma, delta";
    auto doc = f.add(1, pages);
    f.clock.step = std::chrono::milliseconds(1);
    // Growing budgets: timeouts first, then the fuzzy answer. One of the timeouts comes after the
    // exact phase (2 pages) and the first fuzzy page (accepted), before the second fuzzy page.
    bool late_after_accepting = false;
    for (int ms = 0; ms < 500; ++ms) {
        auto r = f.find({doc}, "alpha beta gamma delta", "", ms / 1000.0);
        if (r.outcome == "fuzzy") {
            EXPECT_EQ(r.hit->page_no, 4);
            break;
        }
        ASSERT_EQ(r.outcome, "timeout") << ms;
        EXPECT_FALSE(r.hit);
        EXPECT_FALSE(f.locator.last_hit());
        late_after_accepting |= r.checked == 3;
    }
    EXPECT_TRUE(late_after_accepting);
}

TEST(Locate, ForgetAndRewriteDropTheIndex) {
    Fixture f;
    auto doc = f.add(1, {"first version text"});
    EXPECT_EQ(f.find({doc}, "version text").outcome, "exact");
    EXPECT_EQ(f.locator.open_documents(), 1u);
    EXPECT_TRUE(f.locator.last_hit());
    auto doc2 = f.add(1, {"second edition words"});  // the write tells the locator to forget
    EXPECT_EQ(f.locator.open_documents(), 0u);
    EXPECT_EQ(f.locator.cached_pages(), 0u);
    EXPECT_FALSE(f.locator.last_hit());
    EXPECT_EQ(f.find({doc2}, "edition words").outcome, "exact");
    EXPECT_TRUE(f.cache.clear_cache());
    EXPECT_EQ(f.locator.open_documents(), 0u);
}

TEST(Locate, OpenIndexesAreBounded) {
    Fixture f;
    std::vector<LocateDocument> docs;
    for (int i = 0; i < 34; ++i) docs.push_back(f.add(i, {"small"}));
    f.find(docs, "small");
    EXPECT_EQ(f.locator.open_documents(), 32u);

    Fixture g;
    docs.clear();
    for (int i = 0; i < 7; ++i) docs.push_back(g.add(i, std::vector<std::string>(3000, "p")));
    g.find(docs, "absent");
    EXPECT_EQ(g.locator.open_documents(), 6u);  // 7 large indexes exceed 36 MiB
}

// Every index built from disk reads one sig.bin; this file system makes each such read cost
// `cost` of the clock's time, so a search over many documents runs late without sleeping.
class SlowSignatureFs : public testing::ForwardingFileSystem {
public:
    SlowSignatureFs(platform::FakeClock& clock, std::chrono::milliseconds cost) : clock_(clock), cost_(cost) {}
    std::string read_regular_file(const fs::path& p, std::uint64_t max_bytes) override {
        if (p.filename() == "sig.bin") {
            ++signature_reads;
            clock_.advance(cost_);
        }
        return real().read_regular_file(p, max_bytes);
    }
    int signature_reads = 0;

private:
    platform::FakeClock& clock_;
    std::chrono::milliseconds cost_;
};

TEST(Locate, OpeningManyDocumentsKeepsTheBudget) {
    platform::FakeClock clock;
    SlowSignatureFs slow(clock, std::chrono::milliseconds(100));
    Fixture f(slow);
    std::vector<LocateDocument> docs;
    for (int i = 0; i < 12; ++i) docs.push_back(f.add(i, {"page text of document " + std::to_string(i)}));
    // Three words whose inner word is on no page: no page is read and no fuzzy phase runs, so only
    // the opening of the documents takes time.
    const std::string selection = "absent phrase here";
    auto r = f.locator.locate(kUser, docs, selection, "", LOCATE_BUDGET_S, clock);
    EXPECT_EQ(r.outcome, "timeout");
    EXPECT_FALSE(r.hit);
    EXPECT_LE(r.ms, 600);  // late is noticed before the next index is built, not after all twelve
    EXPECT_EQ(slow.signature_reads, 6);

    // The indexes built so far stay in memory: the next search builds the other six and answers,
    // and the one after it needs no disk at all.
    r = f.locator.locate(kUser, docs, selection, "", LOCATE_BUDGET_S, clock);
    EXPECT_EQ(r.outcome, "not_found");
    EXPECT_LE(r.ms, 600);
    EXPECT_EQ(slow.signature_reads, 12);
    r = f.locator.locate(kUser, docs, selection, "", LOCATE_BUDGET_S, clock);
    EXPECT_EQ(r.outcome, "not_found");
    EXPECT_EQ(r.ms, 0);
    EXPECT_EQ(slow.signature_reads, 12);
    EXPECT_EQ(f.locator.locate(kUser, docs, "text of document 11", "", LOCATE_BUDGET_S, clock).hit->page_no, 1);
}

// Real documents: PDFs drawn with cairo, extracted by the PDF reader, copied into the cache.
std::vector<std::vector<std::string>> manual_pages() {
    return {
        {"Installing the toolkit", "Download the archive and unpack it into a folder of your choice.",
         "The installer checks the system and asks before it changes anything."},
        {"Configuring the build", "Each project describes its sources in a short file at its root.",
         "Run the configure step once, then build as often as you like.",
         "Warnings are shown in the order the compiler met them."},
        {"Working with modules", "A module groups related sources behind one public header.",
         "The package manager records which library each module needs and",
         "resolves the whole graph before the first compile starts."},
        {"Every dependency is pinned to the release that was tested with it,", "so a fresh checkout builds the same way on every machine.",
         "Upgrades happen deliberately, one dependency at a time."},
        {"Testing and release", "The test runner discovers every test in the tree.",
         "A release is cut only when the whole suite passes on a clean machine."},
    };
}

struct RealDocuments : Fixture {
    LocateDocument doc;
    Extraction extracted;
    RealDocuments() {
        testing::PdfSpec spec;
        spec.pages = manual_pages();
        const auto file = dir / "Toolkit Manual.pdf";
        testing::write_pdf(file, spec);
        extracted = extract_pdf(file.string());
        doc = add(1, extracted.pages, extracted.file_name, "2024-03-01");
    }
};

TEST(LocateRealPdf, ExactFuzzyAndAcrossAPageEnd) {
    RealDocuments f;
    ASSERT_EQ(f.extracted.page_count, 5);
    struct Case {
        std::string selection;
        std::string outcome;
        int page;
    };
    const Case cases[] = {
        {"checks the system and asks before", "exact", 1},
        {"The package manager records which library each module needs and\nresolves", "exact", 3},
        // Across the end of page 3, most words on page 4 but not enough of them side by side: pages
        // 3 and 4 together hold it, answered where it starts.
        {"resolves the whole graph before the first compile starts. Every dependency is pinned to the "
         "release that was tested with it",
         "fuzzy", 3},
        // Across the end of page 2, most words on page 2.
        {"Run the configure step once, then build as often as you like. Warnings are shown in the order "
         "the compiler met them. Working with",
         "fuzzy", 2},
        {"version option upgrade package archive", "not_found", 0},
    };
    for (const auto& c : cases) {
        auto r = f.find({f.doc}, c.selection, "Toolkit Manual.pdf - Viewer");
        EXPECT_EQ(r.outcome, c.outcome) << c.selection;
        if (c.page > 0 && r.hit) {
            EXPECT_EQ(r.hit->page_no, c.page) << c.selection;
        }
    }
}

TEST(LocateRealPdf, RepeatedWordsCountOnEveryBinaryDigit) {
    // A word counted 2, 4 or 8 times starts the page counters at binary digit 1, 2 or 3.
    RealDocuments f;
    struct Case {
        std::string selection;
        int page;
    };
    const Case cases[] = {
        {"the package package manager records which library", 3},
        {"module module module module groups related sources", 3},
        {"release release release release release release release release is cut only when", 5},
        {"zeta zeta zeta zeta zeta zeta zeta zeta zeta zeta", 0},
    };
    for (const auto& c : cases) {
        auto r = f.find({f.doc}, c.selection);
        EXPECT_EQ(r.outcome, c.page > 0 ? "fuzzy" : "not_found") << c.selection;
        if (c.page > 0 && r.hit) {
            EXPECT_EQ(r.hit->page_no, c.page) << c.selection;
        }
    }
}

TEST(OrderDocuments, TitleRankThenLastThenNewest) {
    std::vector<LocateDocument> docs = {
        {"a", "Notes.pdf", "", 0, "2024-01-03"},
        {"b", "Biology Notes.pdf", "", 0, "2024-01-01"},
        {"c", "zz.pdf", "", 0, "2024-01-05"},
        {"d", "other.pdf", "", 0, "2024-01-04"},
    };
    auto ids = [](const std::vector<LocateDocument>& v) {
        std::string s;
        for (const auto& d : v) s += d.document_id;
        return s;
    };
    EXPECT_EQ(ids(order_documents(docs, "Biology Notes.pdf - Viewer", std::nullopt)), "bacd");
    EXPECT_EQ(ids(order_documents(docs, "notes - viewer", std::nullopt)), "acdb");  // stem "notes"
    EXPECT_EQ(ids(order_documents(docs, "", std::string_view("D"))), "dcab");
    EXPECT_EQ(ids(order_documents(docs, "", std::nullopt)), "cdab");
    EXPECT_EQ(docs[0].document_id, "a");  // the input is not changed
}

TEST(ForegroundTitle, NeverFails) {
    EXPECT_EQ(foreground_title([] { return std::optional<std::string>("Book.pdf - Viewer"); }), "Book.pdf - Viewer");
    EXPECT_EQ(foreground_title([] { return std::optional<std::string>(); }), "");
    EXPECT_EQ(foreground_title([] { return std::optional<std::string>(""); }), "");
    EXPECT_EQ(foreground_title([] { return std::optional<std::string>(std::string(4097, 'x')); }), "");
    EXPECT_EQ(foreground_title([] { return std::optional<std::string>(std::string(4096, 'x')); }).size(), 4096u);
    EXPECT_EQ(foreground_title([]() -> std::optional<std::string> { throw std::runtime_error("x"); }), "");
}

}  // namespace
}  // namespace tarnwick::drive
