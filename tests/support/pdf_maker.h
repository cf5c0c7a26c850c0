#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

// One bookmark: to a page (1-based), to a named destination placed on that page, or (page 0) a
// web link, which has no destination in the document.
struct PdfBookmark {
    std::string title;
    int page = 0;
    bool named = false;
    std::vector<PdfBookmark> children;
};

struct PdfSpec {
    std::vector<std::vector<std::string>> pages;  // lines of text per page
    std::string title;                            // metadata title; none when empty
    std::vector<PdfBookmark> outline;
};

// Draws a small PDF with cairo's PDF surface (text pages, metadata title, outline).
void write_pdf(const std::filesystem::path& file, const PdfSpec& spec);

}  // namespace tarnwick::testing
