/*
 * Serves PDF documents from descriptions held in memory, with failures and early stops on demand.
 * open looks the path up and returns a FakeDocument that reads the description in place and
 * reports back to the reader through its call counter and hooks. Each hook runs before `stop` is
 * asked, so a test can move its clock there and see the work end at that point.
 */
#include "platform/pdf_reader.h"

namespace tarnwick::platform {
namespace {

class FakeDocument final : public PdfDocument {
public:
    FakeDocument(const FakePdfReader::Document& doc, FakePdfReader& reader) : doc_(doc), reader_(reader) {}
    int page_count() override {
        if (doc_.count_fails) throw PdfFailure();
        // An override changes only the reported count; page_text still gives none past the real
        // pages.
        return doc_.page_count_override >= 0 ? doc_.page_count_override : static_cast<int>(doc_.pages.size());
    }
    std::optional<std::string> page_text(int index, const PdfStop& stop) override {
        ++reader_.page_text_calls;
        if (reader_.on_page_text) reader_.on_page_text(index);
        if (stop && stop()) return std::nullopt;
        if (index < 0 || index >= static_cast<int>(doc_.pages.size())) return std::nullopt;
        return doc_.pages[static_cast<std::size_t>(index)];
    }
    std::optional<std::string> title() override { return doc_.title; }
    std::vector<PdfOutlineEntry> outline(const PdfStop& stop) override {
        if (doc_.outline_fails) throw PdfFailure();
        for (std::size_t i = 0; i < doc_.outline.size(); ++i) {
            if (reader_.on_outline_entry) reader_.on_outline_entry(i);
            if (stop && stop()) throw PdfFailure();  // asked before every bookmark, as poppler's walk
        }
        return doc_.outline;
    }
    // One document object per open: pages are read on the opening thread.
    std::unique_ptr<PdfDocument> another() override { return nullptr; }

private:
    // Both are borrowed, so the reader and its map entry must outlive the document.
    const FakePdfReader::Document& doc_;
    FakePdfReader& reader_;
};

}  // namespace

std::unique_ptr<PdfDocument> FakePdfReader::open(const std::filesystem::path& absolute_path) {
    auto it = documents.find(absolute_path);
    if (it == documents.end()) throw PdfFailure();
    return std::make_unique<FakeDocument>(it->second, *this);
}

std::vector<PdfOutlineEntry> FakePdfReader::flatten(const std::vector<Bookmark>& tree) {
    std::vector<PdfOutlineEntry> out;
    // (siblings, next index) per open level, so deep test outlines need no deep recursion either.
    std::vector<std::pair<const std::vector<Bookmark>*, std::size_t>> stack{{&tree, 0}};
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (next == list->size()) {
            stack.pop_back();
            continue;
        }
        // Advance `next` before anything is pushed: emplace_back may move the stack's storage and
        // leave `list` and `next` dangling. `b` points into the tree and stays valid.
        const Bookmark& b = (*list)[next++];
        // The number of open levels is the depth: A holding B, followed by C, gives A 1, B 2, C 1.
        out.push_back({b.title, b.page_index, static_cast<int>(stack.size())});
        if (!b.children.empty()) stack.emplace_back(&b.children, 0);
    }
    return out;
}

}  // namespace tarnwick::platform
