#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_core.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pdf_reader.h"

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
BookmarkToc bookmarks_to_toc(platform::PdfDocument& doc, int page_count, const platform::PdfStop& stop = {});

// Throws DriveError (file_not_found, pdf_library_missing, pdf_unreadable, page_count_out_of_range,
// page_text_too_long, user_text_quota_exceeded). A file larger than PDF_FILE_MAX_BYTES, or one
// whose pages and outline are not read within the budget (none: EXTRACT_BASE_S + EXTRACT_PAGE_S
// per page, counted from the start), is pdf_unreadable.
Extraction extract_pdf(std::string_view path, platform::PdfReader& reader = platform::pdf_reader(),
                       platform::FileSystem& fs = platform::real_fs(),
                       platform::Clock& clock = platform::system_clock(), std::optional<double> budget_s = std::nullopt);

}  // namespace tarnwick::drive
