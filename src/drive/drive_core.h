#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"

namespace tarnwick::drive {

// The drive's limits, one table for the whole drive. Character counts are code points.
inline constexpr int PAGE_LIMIT = 3000;
inline constexpr std::size_t PAGE_CHARS_LIMIT = 20000;
inline constexpr std::size_t DOC_CHARS_LIMIT = 30000000;
inline constexpr std::size_t NO_TEXT_MIN_CHARS = 200;
// A drive name's limit ("NAME_MAX" would collide with the C library's macro of that name).
inline constexpr std::size_t DRIVE_NAME_MAX = 40;
inline constexpr std::size_t FILE_NAME_MAX = 200;
inline constexpr std::size_t DOC_TITLE_MAX = 300;
inline constexpr std::size_t TOC_TITLE_MAX = 120;
inline constexpr int TOC_LEVEL_MAX = 3;
inline constexpr std::size_t TOC_ITEMS_MAX = 2000;
inline constexpr std::size_t POPUP_NAME_MAX = 40;
inline constexpr std::size_t POPUP_PROMPT_MAX = 300;
inline constexpr std::size_t SELECTION_MAX = 2000;
inline constexpr std::size_t MESSAGE_MAX = 500;
inline constexpr std::array<std::string_view, 2> MODES = {"document", "selection_only"};
inline constexpr std::size_t UPLOAD_BATCH_MAX = 20;
inline constexpr int TRASH_DAYS = 30;
inline constexpr std::array<std::string_view, 2> SETTING_KEYS = {"ai_popup_size", "ai_detect"};
// Extraction of one PDF: a larger file, or one whose pages and outline are not read within
// EXTRACT_BASE_S + EXTRACT_PAGE_S per page (70 s for 3,000 pages), is unreadable. Pages read at
// about 2 ms each on one core; the margin covers slow machines and dense pages, not files built
// to keep the reader busy.
inline constexpr std::uint64_t PDF_FILE_MAX_BYTES = 536870912;  // 512 MiB
inline constexpr double EXTRACT_BASE_S = 10.0;
inline constexpr double EXTRACT_PAGE_S = 0.02;

// The close waits this long for running uploads to discard their documents; what is left then is
// cleaned at a later start.
inline constexpr double UPLOAD_CLOSE_WAIT_S = 10.0;

inline constexpr std::string_view NO_TITLE = "(제목 없음)";

namespace code {
inline constexpr std::string_view FILE_NOT_FOUND = "file_not_found";
inline constexpr std::string_view PDF_LIBRARY_MISSING = "pdf_library_missing";
inline constexpr std::string_view PDF_UNREADABLE = "pdf_unreadable";
inline constexpr std::string_view PAGE_COUNT_OUT_OF_RANGE = "page_count_out_of_range";
inline constexpr std::string_view PAGE_TEXT_TOO_LONG = "page_text_too_long";
inline constexpr std::string_view USER_TEXT_QUOTA_EXCEEDED = "user_text_quota_exceeded";
// An upload stopped because the window is closing (only the log hears it).
inline constexpr std::string_view UPLOAD_INTERRUPTED = "upload_interrupted";
}  // namespace code

// The drive's failure: one fixed lower-case code (the drive guard turns it into {"error": code}).
class DriveError : public foundation::CodedError {
public:
    explicit DriveError(std::string_view code)
        : CodedError(code, "DriveError", foundation::ErrorFamily::runtime) {}
};

// NUL characters removed; a text that is not valid UTF-8 gets U+FFFD for every encoded surrogate
// and every other malformed sequence. Applied to every text taken from a PDF.
std::string clean_text(std::string_view text);

// A file's own name (its path's last component) as the drive shows it: a name that is not UTF-8
// (one from another system's archive) decoded from the locale's character set or CP949 where that
// decodes it whole, else cleaned as above; cut to FILE_NAME_MAX characters.
std::string file_name_of(std::string_view path);

// The document fingerprint built page by page: SHA-256 of the pages' UTF-8 bytes with one form
// feed between two pages, 64 lower-case hex digits.
class TextSha {
public:
    void add(std::string_view page);
    std::string hexdigest() const;

private:
    foundation::Sha256 sha_;
    std::size_t pages_ = 0;
};
std::string text_sha(const std::vector<std::string>& pages);

// The one rule for "this path names a local PDF file" (text only, never the disk).
bool is_local_pdf_path(std::string_view path);

// One table-of-contents entry; page numbers are 1-based.
struct TocEntry {
    std::string title;
    int level = 1;
    int page_start = 1;
    int page_end = 0;
    bool operator==(const TocEntry&) const = default;
};
void PrintTo(const TocEntry& e, std::ostream* os);  // readable test failures

// Fills page_end of every entry; none when the entries break the range rules.
std::optional<std::vector<TocEntry>> toc_ranges(std::vector<TocEntry> items, int page_count);

}  // namespace tarnwick::drive
