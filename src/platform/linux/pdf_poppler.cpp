#include <poppler.h>
// poppler's own classes: the text output device and the content-stream interpreter, which can be
// stopped part-way through a page (poppler-glib offers no way to do that).
#include <poppler/Gfx.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/gfile.h>

#include <functional>
#include <utility>

#include "platform/linux/regular_file.h"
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

// The outline in document order, walked with a stack of iterators instead of recursion, so no
// nesting depth can exhaust the thread's stack (deep bookmarks count at the deepest level the
// caller keeps).
std::vector<PdfOutlineEntry> walk(PopplerDocument* doc, PopplerIndexIter* root, const PdfStop& stop) {
    std::vector<PdfOutlineEntry> out;
    std::vector<PopplerIndexIter*> stack{root};  // the caller owns and frees the root
    auto release = [&] {
        for (std::size_t i = 1; i < stack.size(); ++i) poppler_index_iter_free(stack[i]);
        stack.resize(1);
    };
    try {
        bool fresh = true;  // the iterator on top points at an entry not yet read
        while (!stack.empty()) {
            PopplerIndexIter* iter = stack.back();
            if (!fresh) {
                if (poppler_index_iter_next(iter)) {
                    fresh = true;
                } else {
                    if (stack.size() > 1) poppler_index_iter_free(iter);
                    stack.pop_back();
                    continue;
                }
            }
            if (stop && stop()) throw PdfFailure();
            PdfOutlineEntry entry;
            entry.depth = static_cast<int>(stack.size());
            PopplerAction* action = poppler_index_iter_get_action(iter);
            if (action != nullptr) {
                if (action->any.title != nullptr) entry.title = action->any.title;
                if (action->type == POPPLER_ACTION_GOTO_DEST) entry.page_index = dest_page(doc, action->goto_dest.dest);
                poppler_action_free(action);
            }
            out.push_back(std::move(entry));
            fresh = false;
            if (PopplerIndexIter* child = poppler_index_iter_get_child(iter)) {
                stack.push_back(child);
                fresh = true;
            }
        }
    } catch (...) {
        release();
        throw;
    }
    return out;
}

// poppler's error messages (about damaged or unusual files) are not ours to print.
void quiet(ErrorCategory, Goffset, const char*) {}

bool stop_requested(void* data) {
    const auto* stop = static_cast<const PdfStop*>(data);
    return *stop && (*stop)();
}

// The page text as poppler-glib's poppler_page_get_text gives it (the text device in physical
// layout, the page's crop box at 72 dpi, glyph-wise selection of the whole page), but with the
// interpreter asking `stop` every few operators, so one page of endless operators cannot hold the
// thread beyond the caller's deadline.
std::optional<std::string> core_page_text(PDFDoc& doc, int index, const PdfStop& stop) {
    Page* page = doc.getPage(index + 1);
    if (page == nullptr) return std::nullopt;
    TextOutputDev device(nullptr, true, 0, false, false);
    if (!device.isOk()) return std::nullopt;
    std::unique_ptr<Gfx> gfx(page->createGfx(&device, 72.0, 72.0, 0, false, true, -1, -1, -1, -1, false,
                                             stop_requested, const_cast<PdfStop*>(&stop)));
    page->display(gfx.get());
    device.endPage();
    TextPage* text = device.takeText();  // reference-counted: released, never deleted
    gfx.reset();
    if (text == nullptr) return std::nullopt;
    if (stop && stop()) {
        text->decRefCnt();
        return std::nullopt;
    }
    PDFRectangle whole(0, 0, page->getCropWidth(), page->getCropHeight());
    if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(whole.x2, whole.y2);
    std::unique_ptr<GooString> selected(text->getSelectionText(&whole, selectionStyleGlyph));
    text->decRefCnt();
    if (!selected) return std::nullopt;
    return selected->toStr();
}

class PopplerPdf final : public PdfDocument {
public:
    // `fd`: a descriptor of the file that `doc` was opened from; this document owns it.
    PopplerPdf(PopplerDocument* doc, int fd) : doc_(doc), file_(GooFile::open(fd)) {}
    int page_count() override {
        int n = poppler_document_get_n_pages(doc_.p);
        if (n < 0) throw PdfFailure();
        return n;
    }
    std::optional<std::string> page_text(int index, const PdfStop& stop) override {
        if (index < 0 || index >= page_count()) return std::nullopt;
        PDFDoc* core = core_doc();
        if (core == nullptr) return std::nullopt;
        return core_page_text(*core, index, stop);
    }
    std::optional<std::string> title() override {
        gchar* t = poppler_document_get_title(doc_.p);
        if (t == nullptr) return std::nullopt;
        return take_text(t);
    }
    std::vector<PdfOutlineEntry> outline(const PdfStop& stop) override {
        PopplerIndexIter* iter = poppler_index_iter_new(doc_.p);
        if (iter == nullptr) return {};
        try {
            auto out = walk(doc_.p, iter, stop);
            poppler_index_iter_free(iter);
            return out;
        } catch (...) {
            poppler_index_iter_free(iter);
            throw;
        }
    }

private:
    // The same open file read by poppler itself for the page texts, on first use (never the path
    // again: a file swapped in there since is not this document).
    PDFDoc* core_doc() {
        if (!core_tried_ && file_) {
            core_tried_ = true;
            // The empty password, as for the glib document (which opened, so this one does too).
            auto* stream = new FileStream(file_.get(), 0, false, file_->size(), Object(objNull));
            auto doc = std::make_unique<PDFDoc>(stream, GooString(""), GooString(""));
            if (doc->isOk()) core_ = std::move(doc);
        }
        return core_.get();
    }

    GlobalParamsIniter params_{quiet};  // poppler's global settings live while a document does
    GObjectPtr<PopplerDocument> doc_;
    std::unique_ptr<GooFile> file_;  // outlives the core document, whose stream reads it
    bool core_tried_ = false;
    std::unique_ptr<PDFDoc> core_;
};

class PopplerReader final : public PdfReader {
public:
    bool available() override { return true; }
    std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) override {
        const int fd = open_regular_file(absolute_path.c_str());
        if (fd < 0) {
            if (names_no_regular_file(errno)) throw PdfNotAFile();
            throw PdfFailure();
        }
        // poppler-glib takes the duplicate (it closes it with the document); both read one file.
        const int glib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (glib_fd < 0) {
            ::close(fd);
            throw PdfFailure();
        }
        GError* error = nullptr;
        // The empty password opens files that are encrypted without a user password.
        PopplerDocument* doc = poppler_document_new_from_fd(glib_fd, "", &error);
        if (doc == nullptr) {
            g_clear_error(&error);
            ::close(fd);
            throw PdfFailure();
        }
        return std::make_unique<PopplerPdf>(doc, fd);
    }
};

}  // namespace

PdfReader& pdf_reader() {
    static auto* reader = new PopplerReader();
    return *reader;
}

}  // namespace tarnwick::platform
