#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::platform {

// One bookmark of a PDF's outline, in document order. Nesting is told by depth (1 for the
// outermost bookmarks), so an outline of any depth is read and walked without recursion.
struct PdfOutlineEntry {
    std::string title;              // UTF-8 as the reader gives it
    std::optional<int> page_index;  // 0-based destination page; none without one or when unresolvable
    int depth = 1;
    bool operator==(const PdfOutlineEntry&) const = default;
};

// Asked now and then while the reader works on one page or the outline; answering true makes it
// give up at once (the work is then incomplete, and the caller treats it as such).
using PdfStop = std::function<bool()>;

// The reader failed on the whole document or its outline (no detail: callers map it to a code).
class PdfFailure : public std::runtime_error {
public:
    PdfFailure() : std::runtime_error("pdf") {}
};

// The path no longer names an existing regular file when it is opened (removed, or a FIFO, device
// or folder put in its place).
class PdfNotAFile : public PdfFailure {};

// One open PDF document. Used by one thread at a time.
class PdfDocument {
public:
    virtual ~PdfDocument() = default;
    virtual int page_count() = 0;  // throws PdfFailure
    // None when the page gives no text or `stop` ended the page early.
    virtual std::optional<std::string> page_text(int index, const PdfStop& stop) = 0;
    virtual std::optional<std::string> title() = 0;  // metadata title; none when absent
    // Empty without one; throws PdfFailure when unreadable or when `stop` ended the walk.
    virtual std::vector<PdfOutlineEntry> outline(const PdfStop& stop) = 0;
    // Another document object over the same open file, for reading pages on another thread;
    // none when the reader has no such thing. Throws PdfFailure.
    virtual std::unique_ptr<PdfDocument> another() = 0;
};

// Opens PDF files leniently; an encrypted file is tried with the empty password.
class PdfReader {
public:
    virtual ~PdfReader() = default;
    virtual bool available() = 0;
    // Opens the file once; every later read of the document reads that one file. Throws PdfNotAFile
    // when the path does not name a regular file (without blocking on a FIFO), PdfFailure when the
    // file cannot be opened as a PDF.
    virtual std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) = 0;
};

// poppler: the file is opened once; poppler-glib reads the title and outline from that descriptor,
// and page texts come from poppler's own text output device over a duplicate of it, whose
// content-stream interpreter asks `stop` every few operators. Process-wide, never destroyed.
PdfReader& pdf_reader();
// The same reader over a descriptor of an open file, taken over (a PDF worker's job); PdfNotAFile
// unless it is a regular file.
std::unique_ptr<PdfDocument> open_pdf_descriptor(int fd);

// Documents a test describes, by path.
class FakePdfReader : public PdfReader {
public:
    struct Document {
        std::vector<std::optional<std::string>> pages;  // none: the page gives no text
        int page_count_override = -1;                   // >= 0: reported instead of pages.size()
        std::optional<std::string> title;
        std::vector<PdfOutlineEntry> outline;
        bool outline_fails = false;
        bool count_fails = false;
    };
    // A bookmark with the bookmarks nested under it, for writing outlines in tests.
    struct Bookmark {
        std::string title;
        std::optional<int> page_index;
        std::vector<Bookmark> children;
    };
    static std::vector<PdfOutlineEntry> flatten(const std::vector<Bookmark>& tree);
    bool available() override { return is_available; }
    std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) override;

    bool is_available = true;
    std::map<std::filesystem::path, Document> documents;  // a path not listed fails to open
    int page_text_calls = 0;
    // Called at the start of every page_text (a test moves its clock here); `stop` is then asked
    // once, and a page it ends gives no text.
    std::function<void(int index)> on_page_text;
    // Called before each bookmark of an outline is given (before `stop` is asked for it).
    std::function<void(std::size_t index)> on_outline_entry;
};

}  // namespace tarnwick::platform
