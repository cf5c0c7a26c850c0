#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::platform {

// One bookmark of a PDF's outline, with the bookmarks nested under it.
struct PdfOutlineNode {
    std::string title;               // UTF-8 as the reader gives it
    std::optional<int> page_index;   // 0-based destination page; none without one or when unresolvable
    std::vector<PdfOutlineNode> children;
};

// The reader failed on the whole document or its outline (no detail: callers map it to a code).
class PdfFailure : public std::runtime_error {
public:
    PdfFailure() : std::runtime_error("pdf") {}
};

// One open PDF document. Used by one thread at a time.
class PdfDocument {
public:
    virtual ~PdfDocument() = default;
    virtual int page_count() = 0;                               // throws PdfFailure
    virtual std::optional<std::string> page_text(int index) = 0;  // none when the page gives no text
    virtual std::optional<std::string> title() = 0;             // metadata title; none when absent
    virtual std::vector<PdfOutlineNode> outline() = 0;          // empty without one; throws PdfFailure
};

// Opens PDF files leniently; an encrypted file is tried with the empty password.
class PdfReader {
public:
    virtual ~PdfReader() = default;
    virtual bool available() = 0;
    // Throws PdfFailure when the file cannot be opened.
    virtual std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) = 0;
};

// poppler-glib. Process-wide, never destroyed.
PdfReader& pdf_reader();

// Documents a test describes, by path.
class FakePdfReader : public PdfReader {
public:
    struct Document {
        std::vector<std::optional<std::string>> pages;  // none: the page gives no text
        int page_count_override = -1;                   // >= 0: reported instead of pages.size()
        std::optional<std::string> title;
        std::vector<PdfOutlineNode> outline;
        bool outline_fails = false;
        bool count_fails = false;
    };
    bool available() override { return is_available; }
    std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) override;

    bool is_available = true;
    std::map<std::filesystem::path, Document> documents;  // a path not listed fails to open
    int page_text_calls = 0;
};

}  // namespace tarnwick::platform
