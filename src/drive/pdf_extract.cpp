#include "drive/pdf_extract.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/text.h"
#include "platform/path_form.h"

namespace tarnwick::drive {
namespace {

namespace text = foundation::text;

constexpr std::string_view kDefaultFileName = "document.pdf";

void drop_level(std::vector<TocEntry>& entries, int level) {
    std::erase_if(entries, [level](const TocEntry& e) { return e.level == level; });
}

}  // namespace

BookmarkToc bookmarks_to_toc(platform::PdfDocument& doc, int page_count, const platform::PdfStop& stop) {
    std::vector<TocEntry> entries;
    try {
        // The reader gives the outline flat with each bookmark's depth: any depth is walked in one
        // loop, and everything below level 3 counts as level 3.
        for (const auto& node : doc.outline(stop)) {
            if (!node.page_index) continue;
            std::string title = text::prefix(text::trim(clean_text(node.title)), TOC_TITLE_MAX);
            if (title.empty()) title = NO_TITLE;
            entries.push_back({std::move(title), std::clamp(node.depth, 1, TOC_LEVEL_MAX), *node.page_index + 1, 0});
        }
    } catch (...) {
        return {std::nullopt, "outline_unreadable"};
    }
    if (entries.empty()) return {std::nullopt, "none"};
    if (entries.size() > TOC_ITEMS_MAX) drop_level(entries, 3);
    if (entries.size() > TOC_ITEMS_MAX) drop_level(entries, 2);
    if (entries.size() > TOC_ITEMS_MAX) return {std::nullopt, "toc_too_many"};
    if (entries.empty()) return {std::nullopt, "none"};
    auto ranged = toc_ranges(std::move(entries), page_count);
    if (!ranged) return {std::nullopt, "toc_invalid"};
    return {std::move(ranged), "bookmarks"};
}

Extraction extract_pdf(std::string_view path, platform::PdfReader& reader, platform::FileSystem& fs,
                       platform::Clock& clock, std::optional<double> budget_s) {
    const auto started = clock.monotonic();
    double budget = budget_s.value_or(EXTRACT_BASE_S);  // until the page count is known
    auto late = [&] { return platform::seconds_between(started, clock.monotonic()) > budget; };
    if (!is_local_pdf_path(path)) throw DriveError(code::FILE_NOT_FOUND);
    std::filesystem::path file{std::string(path)};
    std::optional<std::filesystem::path> resolved;
    std::optional<platform::FileStatus> st;
    try {
        resolved = fs.real_path(file);
        if (resolved) st = fs.stat(*resolved);
    } catch (const std::system_error&) {
        st.reset();
    }
    if (!st || st->type != platform::FileStatus::Type::file) throw DriveError(code::FILE_NOT_FOUND);
    if (!reader.available()) throw DriveError(code::PDF_LIBRARY_MISSING);
    // Opening parses the whole file: its size bounds that time and the reader's memory.
    if (st->size > PDF_FILE_MAX_BYTES) throw DriveError(code::PDF_UNREADABLE);

    std::unique_ptr<platform::PdfDocument> doc;
    int count = 0;
    try {
        doc = reader.open(*resolved);
        count = doc->page_count();
    } catch (const platform::PdfNotAFile&) {
        // Removed, or a FIFO or device put in its place since the test above.
        throw DriveError(code::FILE_NOT_FOUND);
    } catch (...) {
        throw DriveError(code::PDF_UNREADABLE);
    }
    if (count < 1 || count > PAGE_LIMIT) throw DriveError(code::PAGE_COUNT_OUT_OF_RANGE);
    if (!budget_s) budget = EXTRACT_BASE_S + EXTRACT_PAGE_S * count;

    Extraction out;
    out.page_count = count;
    // The path the user chose, not a link's target: the target's own name need not end in ".pdf".
    out.source_path = platform::canonical_path(path).value_or(std::string(path));
    std::string name = file_name_of(path);
    out.file_name = name.empty() ? std::string(kDefaultFileName) : name;

    out.pages.reserve(static_cast<std::size_t>(count));
    std::size_t total = 0;
    // The deadline is checked between pages, and the reader asks it every few operators inside a
    // page, so a file built to keep the interpreter busy ends as unreadable instead of hanging.
    const platform::PdfStop stop = late;
    for (int i = 0; i < count; ++i) {
        if (late()) throw DriveError(code::PDF_UNREADABLE);
        std::optional<std::string> raw;
        try {
            raw = doc->page_text(i, stop);
        } catch (...) {
        }
        if (late()) throw DriveError(code::PDF_UNREADABLE);  // the page may have been cut short
        std::string page = raw ? clean_text(*raw) : std::string();
        std::size_t chars = text::length(page);
        if (chars > PAGE_CHARS_LIMIT) throw DriveError(code::PAGE_TEXT_TOO_LONG);
        total += chars;
        if (total > DOC_CHARS_LIMIT) throw DriveError(code::USER_TEXT_QUOTA_EXCEEDED);
        out.pages.push_back(std::move(page));
    }

    try {
        if (auto title = doc->title(); title && !text::is_blank(*title))
            out.doc_title = text::prefix(text::trim(clean_text(*title)), DOC_TITLE_MAX);
    } catch (...) {
        out.doc_title.reset();
    }
    if (out.doc_title && out.doc_title->empty()) out.doc_title.reset();

    auto toc = bookmarks_to_toc(*doc, count, stop);
    if (late()) throw DriveError(code::PDF_UNREADABLE);
    out.toc = std::move(toc.toc);
    out.toc_reason = std::move(toc.reason);
    out.toc_source = out.toc && !out.toc->empty() ? "bookmarks" : "none";
    return out;
}

}  // namespace tarnwick::drive
