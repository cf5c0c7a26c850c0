#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/page_copy_cache.h"
#include "platform/clock.h"

namespace tarnwick::drive {

inline constexpr double LOCATE_BUDGET_S = 0.5;
inline constexpr std::size_t FUZZY_MIN_WORDS = 4;
inline constexpr double FUZZY_MIN_RATIO = 0.6;  // of the weighted words
// The fuzzy phase judges by the words that tell pages apart. A word weighs FUZZY_WEIGHT_SCALE times
// log2(pages / pages holding it), nothing when more than FUZZY_COMMON_SHARE of the drive's pages
// (with FUZZY_PRIOR_PAGES pages of other text counted in) hold it. A page is accepted when it holds
// 60 % of the weighted words, at least FUZZY_MIN_TELLING occurrences of words that weigh, and side by
// side at least FUZZY_NEIGHBOUR_RATIO (and FUZZY_MIN_NEIGHBOURS) of the passage's neighbouring words
// with a weighing one among them.
inline constexpr std::size_t FUZZY_MIN_TELLING = 3;
inline constexpr double FUZZY_COMMON_SHARE = 0.5;
inline constexpr std::size_t FUZZY_PRIOR_PAGES = 2;
inline constexpr double FUZZY_WEIGHT_SCALE = 4.0;
inline constexpr std::size_t FUZZY_MIN_NEIGHBOURS = 3;
inline constexpr double FUZZY_NEIGHBOUR_RATIO = 0.6;
// Page numbers after a leader (LEADER_MIN_MARKS punctuation marks) are no words. A selection of at
// least FUZZY_SPARSE_CHARS characters a word (and at least FUZZY_SPARSE_MIN_WORDS words: an index
// line, a row of a format table) is judged by the words it has: 60 % of their weight and two
// occurrences that weigh, side by side or not.
inline constexpr std::size_t LEADER_MIN_MARKS = 3;
inline constexpr std::size_t FUZZY_SPARSE_CHARS = 10;
inline constexpr std::size_t FUZZY_SPARSE_MIN_WORDS = 2;
// Over a page end (before the fuzzy phase): at most PAGE_END_MAX_PAIRS pairs of a page and the next
// one a document, nearest first, are read. A page's running header and footer are the runs at
// either end (at most RUNNING_MAX_RUNS) that it shares with a page one or two away, any number
// for any number, and at least up to a number among its first or last RUNNING_NUMBER_RUNS runs
// that such a page continues (its page number).
inline constexpr std::size_t PAGE_END_MAX_PAIRS = 64;
inline constexpr std::size_t RUNNING_MAX_RUNS = 24;
inline constexpr std::size_t RUNNING_NUMBER_RUNS = 12;
// A page accepted alone by the fuzzy phase is answered as the page before it when its running
// header stands inside the selection after words of which 60 % end the page before (its last
// STARTS_BEFORE_WINDOW runs of own text, or three runs a word): the passage starts there.
inline constexpr std::size_t STARTS_BEFORE_WINDOW = 40;
inline constexpr std::size_t MAX_OPEN_DOCS = 6;
inline constexpr std::size_t MAX_OPEN_DOCS_HARD = 32;
inline constexpr std::size_t MAX_INDEX_BYTES = 37748736;  // 36 MiB
inline constexpr std::size_t COLS_MAX = 4096;
inline constexpr std::size_t COL_ENTRY_BYTES = 128;
inline constexpr std::size_t MAX_PAGES_MEM = 256;
inline constexpr std::size_t BULK_MIN_PAGES = 64;
inline constexpr std::uint64_t BULK_MAX_BYTES = 8388608;  // 8 MiB
inline constexpr std::size_t TITLE_MAX_CHARS = 4096;

// One ready document of the drive being asked about. Only document_id is required.
struct LocateDocument {
    std::string document_id;
    std::string file_name;
    std::string text_sha256;
    int page_count = 0;
    std::string created_at;  // ISO time text
};

struct LocateHit {
    std::string document_id;  // lower case
    int page_no = 0;          // 1-based
    std::string match;        // "exact" or "fuzzy"
    bool operator==(const LocateHit&) const = default;
};

struct LocateResult {
    std::optional<LocateHit> hit;
    std::string outcome = "not_found";  // "exact", "fuzzy", "not_found" or "timeout"
    std::vector<std::string> missing;   // ids as they came in, without a usable page copy
    std::size_t checked = 0;            // pages examined
    long long ms = 0;
};

// Search order: documents whose file name occurs in the window title first (longer names first),
// then the last hit's document, then newest first. The input is not changed.
std::vector<LocateDocument> order_documents(const std::vector<LocateDocument>& documents,
                                            std::string_view window_title,
                                            std::optional<std::string_view> last_document_id);

// Finds the document and page of a copied passage in the page copies: the passage itself first,
// then the page sharing most of its words, within a time budget. One search at a time; the memory
// (open indexes, cached pages, the last hit) lives as long as the object.
class Locator : public CopyMemory {
public:
    explicit Locator(PageCopyCache& cache);
    ~Locator() override;

    // Never throws for a missing or damaged copy or a file error.
    LocateResult locate(std::string_view account_id, const std::vector<LocateDocument>& documents,
                        std::string_view selection, std::string_view window_title,
                        double budget_s = LOCATE_BUDGET_S, platform::Clock& clock = platform::system_clock());

    void forget(std::string_view document_id) override;
    void clear_memory() override;

    // What the memory holds (for diagnostics and tests).
    std::size_t open_documents();
    std::size_t cached_pages();
    std::optional<std::pair<std::string, int>> last_hit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's locator, attached to page_copies(). Created on first use, never destroyed.
Locator& locator();

// The foreground window's title as the question path uses it: "" when there is none, when it is
// empty or longer than 4,096 characters, or when reading it fails.
std::string foreground_title(const std::function<std::optional<std::string>()>& active_window_title);

}  // namespace tarnwick::drive
