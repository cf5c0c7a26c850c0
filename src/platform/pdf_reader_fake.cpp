#include "platform/pdf_reader.h"

namespace tarnwick::platform {
namespace {

class FakeDocument final : public PdfDocument {
public:
    FakeDocument(const FakePdfReader::Document& doc, int& calls) : doc_(doc), calls_(calls) {}
    int page_count() override {
        if (doc_.count_fails) throw PdfFailure();
        return doc_.page_count_override >= 0 ? doc_.page_count_override : static_cast<int>(doc_.pages.size());
    }
    std::optional<std::string> page_text(int index) override {
        ++calls_;
        if (index < 0 || index >= static_cast<int>(doc_.pages.size())) return std::nullopt;
        return doc_.pages[static_cast<std::size_t>(index)];
    }
    std::optional<std::string> title() override { return doc_.title; }
    std::vector<PdfOutlineNode> outline() override {
        if (doc_.outline_fails) throw PdfFailure();
        return doc_.outline;
    }

private:
    const FakePdfReader::Document& doc_;
    int& calls_;
};

}  // namespace

std::unique_ptr<PdfDocument> FakePdfReader::open(const std::filesystem::path& absolute_path) {
    auto it = documents.find(absolute_path);
    if (it == documents.end()) throw PdfFailure();
    return std::make_unique<FakeDocument>(it->second, page_text_calls);
}

}  // namespace tarnwick::platform
