#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_core.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pdf_reader.h"
#include "platform/pdf_workers.h"

namespace tarnwick::drive {

// What one PDF yields for the drive. Built by extract_pdf, stored nowhere.
struct Extraction {
    std::string file_name;                // own name, cleaned, cut to 200; "document.pdf" when empty
    std::optional<std::string> doc_title;  // metadata title, cleaned, trimmed, cut to 300
    int page_count = 0;
    std::string source_path;  // the path as chosen, absolute and normalised (a link is kept, not followed)
    std::vector<std::string> pages;
    std::optional<std::vector<TocEntry>> toc;
    std::string toc_source;  // "bookmarks" or "none"
    std::string toc_reason;  // "bookmarks", "none", "outline_unreadable", "toc_too_many", "toc_invalid"
};

// The table of contents a PDF's bookmarks give: entries or none, and the reason code.
struct BookmarkToc {
    std::optional<std::vector<TocEntry>> toc;
    std::string reason;
};
// The outline's own bound: at most OUTLINE_WALK_MAX bookmarks are read ("toc_too_many" past it)
// within OUTLINE_WALK_S ("outline_unreadable" past it, or past `stop`), so an outline of a
// million bookmarks costs the document its table of contents, never its text.
inline constexpr std::size_t OUTLINE_WALK_MAX = 50'000;
inline constexpr double OUTLINE_WALK_S = 2.0;
BookmarkToc bookmarks_to_toc(platform::PdfDocument& doc, int page_count, const platform::PdfStop& stop = {},
                             platform::Clock& clock = platform::system_clock());

// Throws DriveError (file_not_found, pdf_library_missing, pdf_unreadable, page_count_out_of_range,
// page_text_too_long, user_text_quota_exceeded). A file larger than PDF_FILE_MAX_BYTES, or one
// whose pages and outline are not read within the budget (none: EXTRACT_BASE_S + EXTRACT_PAGE_S
// per page, counted from the start), is pdf_unreadable.
Extraction extract_pdf(std::string_view path, platform::PdfReader& reader = platform::pdf_reader(),
                       platform::FileSystem& fs = platform::real_fs(),
                       platform::Clock& clock = platform::system_clock(), std::optional<double> budget_s = std::nullopt);

// The extraction of an open document, counted from `started` (extract_pdf after its checks of the
// path): the page count (told to `counted` as soon as it is known), pages, title and outline.
// Throws DriveError as extract_pdf; file_name and source_path are left empty.
// With `threads` above 1, a document of at least PARALLEL_PAGES_MIN pages is read by that many
// threads, each with a document object of its own (PdfDocument::another), the checks still made
// page by page in page order.
inline constexpr int PARALLEL_PAGES_MIN = 32;
Extraction read_pdf(platform::PdfDocument& doc, platform::Clock& clock, platform::MonoTime started,
                    std::optional<double> budget_s = std::nullopt, const std::function<void(int)>& counted = {},
                    int threads = 1);

// What takes a PDF's text for the drive.
class PdfExtractor {
public:
    virtual ~PdfExtractor() = default;
    // As extract_pdf.
    virtual Extraction extract(std::string_view path) = 0;
};

// Extraction in a PDF worker (one child of its own for each document) under EXTRACT_LIMITS and
// the budget: the path is checked here as extract_pdf checks it, the file opened here once and
// handed over, and the answer read back within a size bound and validated. The worker tells the
// page count first, which sets the deadline: the budget plus EXTRACT_ANSWER_S for the answer.
// A worker past a limit, ended, or answering anything else is pdf_unreadable.
inline constexpr double EXTRACT_ANSWER_S = 1.0;
platform::ChildLimits extract_limits();
std::unique_ptr<PdfExtractor> make_child_extractor(platform::PdfWorkers& workers,
                                                   platform::FileSystem& fs = platform::real_fs());

// The worker's side: an extraction job's request ('X' and the instant the window started it),
// and the job itself: the job's PDF extracted, each answer frame handed to `send` as it is ready
// (the page count first); false when `send` failed.
inline constexpr char EXTRACT_JOB = 'X';
std::string extract_request(platform::MonoTime started);
bool extract_job(platform::PdfJob& job, const std::function<bool(std::string_view)>& send);

// The extraction's answer frames (a tag, a 4-byte big-endian length, the payload): 'N' the page
// count, 'E' a failure's code, 'X' the extraction. read_extraction parses an 'X' payload for a
// document of `page_count` pages; none unless every part is within the drive's limits.
std::string extraction_frame(char tag, std::string_view payload);
std::string extraction_payload(const Extraction& x);
std::optional<Extraction> read_extraction(std::string_view payload, int page_count);

}  // namespace tarnwick::drive
