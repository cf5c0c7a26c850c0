#include "drive/pdf_extract.h"

#include <filesystem>
#include <system_error>

#include "foundation/text.h"
#include "platform/path_form.h"

namespace tarnwick::drive {
namespace {

namespace text = foundation::text;

constexpr std::string_view kDefaultFileName = "document.pdf";

void walk(const std::vector<platform::PdfOutlineNode>& nodes, int level, std::vector<TocEntry>& out) {
    for (const auto& node : nodes) {
        if (node.page_index) {
            std::string title = text::prefix(text::trim(clean_text(node.title)), TOC_TITLE_MAX);
            if (title.empty()) title = NO_TITLE;
            out.push_back({std::move(title), std::min(level, TOC_LEVEL_MAX), *node.page_index + 1, 0});
        }
        walk(node.children, level + 1, out);
    }
}

void drop_level(std::vector<TocEntry>& entries, int level) {
    std::erase_if(entries, [level](const TocEntry& e) { return e.level == level; });
}

}  // namespace

BookmarkToc bookmarks_to_toc(platform::PdfDocument& doc, int page_count) {
    std::vector<TocEntry> entries;
    try {
        walk(doc.outline(), 1, entries);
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

Extraction extract_pdf(std::string_view path, platform::PdfReader& reader, platform::FileSystem& fs) {
    if (!is_local_pdf_path(path)) throw DriveError(code::FILE_NOT_FOUND);
    std::filesystem::path file{std::string(path)};
    std::error_code ec;
    auto resolved = std::filesystem::canonical(file, ec);
    std::optional<platform::FileStatus> st;
    try {
        if (!ec) st = fs.stat(resolved);
    } catch (const std::system_error&) {
    }
    if (ec || !st || st->type != platform::FileStatus::Type::file) throw DriveError(code::FILE_NOT_FOUND);
    if (!reader.available()) throw DriveError(code::PDF_LIBRARY_MISSING);

    std::unique_ptr<platform::PdfDocument> doc;
    int count = 0;
    try {
        doc = reader.open(resolved);
        count = doc->page_count();
    } catch (...) {
        throw DriveError(code::PDF_UNREADABLE);
    }
    if (count < 1 || count > PAGE_LIMIT) throw DriveError(code::PAGE_COUNT_OUT_OF_RANGE);

    Extraction out;
    out.page_count = count;
    out.source_path = platform::canonical_path(resolved.string()).value_or(resolved.string());
    std::string name = text::prefix(clean_text(file.filename().string()), FILE_NAME_MAX);
    out.file_name = name.empty() ? std::string(kDefaultFileName) : name;

    out.pages.reserve(static_cast<std::size_t>(count));
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> raw;
        try {
            raw = doc->page_text(i);
        } catch (...) {
        }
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

    auto toc = bookmarks_to_toc(*doc, count);
    out.toc = std::move(toc.toc);
    out.toc_reason = std::move(toc.reason);
    out.toc_source = out.toc && !out.toc->empty() ? "bookmarks" : "none";
    return out;
}

}  // namespace tarnwick::drive
