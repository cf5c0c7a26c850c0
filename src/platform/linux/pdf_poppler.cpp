#include <poppler.h>

#include <functional>

#include "platform/pdf_reader.h"

namespace tarnwick::platform {
namespace {

template <typename T>
struct GObjectPtr {
    T* p = nullptr;
    explicit GObjectPtr(T* v) : p(v) {}
    ~GObjectPtr() {
        if (p != nullptr) g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
};

std::string take_text(gchar* s) {
    if (s == nullptr) return {};
    std::string out(s);
    g_free(s);
    return out;
}

// The 0-based page of a destination; named destinations are looked up in the document.
std::optional<int> dest_page(PopplerDocument* doc, PopplerDest* dest) {
    if (dest == nullptr) return std::nullopt;
    int page_num = 0;
    if (dest->type == POPPLER_DEST_NAMED) {
        if (dest->named_dest == nullptr) return std::nullopt;
        PopplerDest* found = poppler_document_find_dest(doc, dest->named_dest);
        if (found == nullptr) return std::nullopt;
        page_num = found->page_num;
        poppler_dest_free(found);
    } else if (dest->type == POPPLER_DEST_UNKNOWN) {
        return std::nullopt;
    } else {
        page_num = dest->page_num;
    }
    if (page_num < 1) return std::nullopt;  // destination page numbers are 1-based
    return page_num - 1;
}

std::vector<PdfOutlineNode> walk(PopplerDocument* doc, PopplerIndexIter* iter, int depth) {
    std::vector<PdfOutlineNode> out;
    // A malformed outline can nest without end; deeper than any real book means unreadable.
    if (depth > 64) throw PdfFailure();
    do {
        PdfOutlineNode node;
        PopplerAction* action = poppler_index_iter_get_action(iter);
        if (action != nullptr) {
            if (action->any.title != nullptr) node.title = action->any.title;
            if (action->type == POPPLER_ACTION_GOTO_DEST) node.page_index = dest_page(doc, action->goto_dest.dest);
            poppler_action_free(action);
        }
        if (PopplerIndexIter* child = poppler_index_iter_get_child(iter)) {
            try {
                node.children = walk(doc, child, depth + 1);
            } catch (...) {
                poppler_index_iter_free(child);
                throw;
            }
            poppler_index_iter_free(child);
        }
        out.push_back(std::move(node));
    } while (poppler_index_iter_next(iter));
    return out;
}

class PopplerPdf final : public PdfDocument {
public:
    explicit PopplerPdf(PopplerDocument* doc) : doc_(doc) {}
    int page_count() override {
        int n = poppler_document_get_n_pages(doc_.p);
        if (n < 0) throw PdfFailure();
        return n;
    }
    std::optional<std::string> page_text(int index) override {
        GObjectPtr<PopplerPage> page(poppler_document_get_page(doc_.p, index));
        if (page.p == nullptr) return std::nullopt;
        gchar* text = poppler_page_get_text(page.p);
        if (text == nullptr) return std::nullopt;
        return take_text(text);
    }
    std::optional<std::string> title() override {
        gchar* t = poppler_document_get_title(doc_.p);
        if (t == nullptr) return std::nullopt;
        return take_text(t);
    }
    std::vector<PdfOutlineNode> outline() override {
        PopplerIndexIter* iter = poppler_index_iter_new(doc_.p);
        if (iter == nullptr) return {};
        try {
            auto out = walk(doc_.p, iter, 1);
            poppler_index_iter_free(iter);
            return out;
        } catch (...) {
            poppler_index_iter_free(iter);
            throw;
        }
    }

private:
    GObjectPtr<PopplerDocument> doc_;
};

class PopplerReader final : public PdfReader {
public:
    bool available() override { return true; }
    std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) override {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &error);
        if (uri == nullptr) {
            g_clear_error(&error);
            throw PdfFailure();
        }
        // The empty password opens files that are encrypted without a user password.
        PopplerDocument* doc = poppler_document_new_from_file(uri, "", &error);
        g_free(uri);
        if (doc == nullptr) {
            g_clear_error(&error);
            throw PdfFailure();
        }
        return std::make_unique<PopplerPdf>(doc);
    }
};

}  // namespace

PdfReader& pdf_reader() {
    static auto* reader = new PopplerReader();
    return *reader;
}

}  // namespace tarnwick::platform
