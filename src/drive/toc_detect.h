#pragma once
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_core.h"
#include "base/json.h"
#include "platform/clock.h"

namespace tarnwick::drive::toc_detect {

// A table of contents proposed for documents without bookmarks (development runs only, where the
// upload hands the chosen pages to an outside provider): choosing the printed contents pages, and
// confirming the provider's candidates against the body text. Pure computations over page texts.

inline constexpr int SCAN_MIN_PAGES = 40;
inline constexpr int SCAN_PERCENT = 15;
inline constexpr int SCAN_MAX_PAGES = 120;
inline constexpr std::size_t LINE_MAX_CHARS = 200;
inline constexpr std::size_t PRINTED_DIGITS = 4;
inline constexpr int MARK_MIN_LINES = 4;
inline constexpr std::size_t PICK_MAX_PAGES = 8;
inline constexpr std::size_t PICK_MAX_CHARS = 20000;
inline constexpr std::size_t FALLBACK_PAGES = 12;
inline constexpr int STRONG_POINTS = 3;
inline constexpr int KEY_POINTS = 30;
inline constexpr double BUDGET_S = 2.0;
inline constexpr std::size_t CONFIRM_MIN = 5;
inline constexpr int CONFIRM_PERCENT = 80;
inline constexpr int SHIFT_MIN = -10;
inline constexpr int SHIFT_MAX = 80;
inline constexpr std::size_t VOTE_MAX = 16;
inline constexpr std::size_t VOTE_SURE = 6;
inline constexpr std::size_t FUZZY_MIN_WORDS = 2;
inline constexpr int FUZZY_PERCENT = 80;
inline constexpr std::size_t LISTING_MIN = 4;

struct ContentsStats {
    std::vector<int> pages;  // the pages chosen (1-based, ascending)
    std::vector<int> skip;   // the chosen pages that are not body text
    bool fallback = false;   // no page looked like contents
};

// The pages of a document of n pages that are searched for printed contents.
int front_scope(int page_count);

// A line (trimmed) that reads "title .... 12"; the title and the printed page, 1..page_count.
struct ContentsLine {
    std::string title;
    int printed = 0;
};
std::optional<ContentsLine> contents_line(const std::string& line, int page_count);
bool is_dotted_line(const std::string& line);
bool is_numbered_line(const std::string& line);
bool is_contents_heading(const std::string& line);

// Page numbers (1-based, ascending) to send to the provider; fills `stats`.
std::vector<int> contents_pages(const std::vector<std::string>& pages, ContentsStats& stats);

// Pages among the first `limit` that list many candidate titles (the pages to skip after a fallback).
std::vector<int> listing_pages(const base::json::Json& candidates, const std::vector<std::string>& pages,
                               int limit = SCAN_MAX_PAGES);

// The candidates placed in the body and validated by toc_ranges, or none. Candidates are untrusted:
// records with "title" (text), "level" (integer) and "printed" (integer or none); anything else is
// ignored. The deadline is a monotonic instant of `clock`.
std::optional<std::vector<TocEntry>> confirm(const base::json::Json& candidates,
                                             const std::vector<std::string>& pages, const std::vector<int>& skip,
                                             platform::Clock& clock, std::optional<platform::MonoTime> deadline = {});

}  // namespace tarnwick::drive::toc_detect
