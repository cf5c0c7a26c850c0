/*
 * Holds the drive's rules for text and outlines: cleaning text and file names, fingerprinting page
 * texts, recognising PDF paths and computing the page ranges of a table of contents. The functions
 * work on their arguments alone; only TextSha keeps state, so its pages must be added in document
 * order.
 */
#include "drive/drive_core.h"

#include <algorithm>

#include "foundation/text.h"
#include "platform/path_form.h"

namespace tarnwick::drive {

std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (foundation::text::valid_utf8(text)) {
        for (char c : text)
            if (c != '\0') out.push_back(c);
        return out;
    }
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b == 0) {
            ++i;
            continue;
        }
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // An encoded surrogate (ED A0..BF 80..BF) is one character and becomes one U+FFFD.
        if (b == 0xED && i + 2 < n && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF && (p[i + 2] & 0xC0) == 0x80) {
            out += kReplacement;
            i += 3;
            continue;
        }
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (len > 1 && i + len <= n && foundation::text::valid_utf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // One mark stands for the lead byte and up to len - 1 continuation bytes after it: E2
            // 82 41 becomes U+FFFD followed by "A".
            out += kReplacement;
            ++i;
            while (i < n && (p[i] & 0xC0) == 0x80 && len-- > 1) ++i;
        }
    }
    return out;
}

std::string file_name_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A name that is not UTF-8 is shown decoded from its own character set where that works.
    std::optional<std::string> text;
    if (!foundation::text::valid_utf8(name)) text = platform::legacy_file_name_text(name);
    return foundation::text::prefix(clean_text(text ? std::string_view(*text) : name), FILE_NAME_MAX);
}

void TextSha::add(std::string_view page) {
    // The separator keeps page borders in the digest: "ab","c" and "a","bc" differ. Counting
    // pages, not bytes, keeps it after an empty first page too.
    if (pages_ > 0) sha_.add("\f");
    sha_.add(page);
    ++pages_;
}

std::string TextSha::hexdigest() const { return sha_.hex(); }

std::string text_sha(const std::vector<std::string>& pages) {
    TextSha sha;
    for (const auto& page : pages) sha.add(page);
    return sha.hexdigest();
}

bool is_local_pdf_path(std::string_view path) {
    // Without this check size() - 4 would wrap around for a shorter path and substr would throw.
    if (path.size() < 4) return false;
    std::string tail(path.substr(path.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (tail != ".pdf") return false;
    return platform::is_local_absolute_path(path);
}

void PrintTo(const TocEntry& e, std::ostream* os) {
    *os << "{" << e.title << ", L" << e.level << ", " << e.page_start << "-" << e.page_end << "}";
}

std::optional<std::vector<TocEntry>> toc_ranges(std::vector<TocEntry> items, int page_count) {
    const std::size_t n = items.size();
    for (std::size_t i = 0; i < n; ++i) {
        int end = page_count;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (items[j].level <= items[i].level) {
                // An entry ends just before the next one of equal or higher rank, but not before
                // its last inner entry starts. With A (level 1, page 1), B (level 2, page 5) and C
                // (level 1, page 5), A ends at max(5, 4) = 5.
                end = std::max(items[j - 1].page_start, items[j].page_start - 1);
                break;
            }
        }
        items[i].page_end = end;
    }
    const TocEntry* last_top = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = items[i];
        if (e.page_start < 1 || e.page_start > e.page_end || e.page_end > page_count) return std::nullopt;
        if (i > 0 && e.page_start < items[i - 1].page_start) return std::nullopt;
        if (e.level == 1) {
            // Strictly greater, because two top entries may share the page where one ends and the
            // next begins.
            if (last_top != nullptr && last_top->page_end > e.page_start) return std::nullopt;
            last_top = &e;
        }
    }
    return items;
}

}  // namespace tarnwick::drive
