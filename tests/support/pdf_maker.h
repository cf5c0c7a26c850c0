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

// A small file that keeps a PDF interpreter busy: `pages` pages that all draw one shared,
// compressed content stream of `operators` no-op operators ("q Q" pairs count as two).
void write_busy_pdf(const std::filesystem::path& file, int pages, std::size_t operators);

// Small files that are hard to draw (text extraction never decodes images, so they upload):
// one page showing a `side` by `side` interpolated grey image whose compressed stream is tiny
// (20,000 gives 400 MB of samples from about 400 KB, drawn from a 1.6 GB surface);
void write_huge_image_pdf(const std::filesystem::path& file, int side);
// one page of `fills` fills of the whole page (a form of fills drawn again and again);
void write_fills_pdf(const std::filesystem::path& file, std::size_t fills);
// one page drawing nested forms, each drawing the next one four times, `levels` deep.
void write_nesting_forms_pdf(const std::filesystem::path& file, int levels = 20);

// One page whose text is shown by a single TJ operator with an array of `elements` elements (each
// `element`: a number is a kerning step, a string is text), Flate-compressed: 40 million strings
// make a file of about 120 KB that takes a reader's parser gigabytes. Made a piece at a time, so
// this process stays small.
void write_long_tj_pdf(const std::filesystem::path& file, std::size_t elements, const std::string& element = "0 ");

// One page of text ("The text of the only page.") and an outline of `bookmarks` bookmarks to it,
// all at the first level, packed in compressed object streams (PDF 1.5) so that a million of them
// make a file of about 16 MB.
void write_outline_pdf(const std::filesystem::path& file, std::size_t bookmarks);

// Rewrites `in` as `out` encrypted (AES-256) with a user password (empty: anyone may open it)
// and an owner password.
void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& user_password,
                 const std::string& owner_password);

}  // namespace tarnwick::testing
