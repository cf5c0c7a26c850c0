#include <poppler.h>
// poppler's own classes: the text output device and the content-stream interpreter, which can be
// stopped part-way through a page (poppler-glib offers no way to do that).
#include <poppler/Gfx.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/TextOutputDev.h>
#include <poppler/Link.h>
#include <poppler/UTF.h>
#include <poppler/goo/gfile.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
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

// A text string of the file (PDFDocEncoding or UTF-16 with its mark) as UTF-8; code points that
// are no characters become U+FFFD.
std::string text_string_utf8(const GooString& text) {
    Unicode* u = nullptr;
    const int n = TextStringToUCS4(text.toStr(), &u);
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::uint32_t c = u[i];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    gfree(u);
    return out;
}

// The outline read from the file's objects one bookmark at a time (poppler's own outline reader
// reads every bookmark of a level before the first one is given, in time and memory that no one
// bounds: a million siblings take seconds), in document order: a bookmark, its children, then
// the next one. `stop` is asked before every bookmark; a bookmark met twice ends its branch.
class OutlineWalk {
public:
    explicit OutlineWalk(PDFDoc& doc) : doc_(doc) {}

    std::vector<PdfOutlineEntry> run(const PdfStop& stop) {
        std::vector<PdfOutlineEntry> out;
        Object catalog = doc_.getXRef()->getCatalog();
        if (!catalog.isDict()) return out;
        Object outlines = catalog.dictLookup("Outlines");
        if (!outlines.isDict()) return out;
        // What is left to read: the next bookmark of each open level, with its depth.
        std::vector<std::pair<Ref, int>> pending;
        if (const Object& first = outlines.dictLookupNF("First"); first.isRef()) pending.emplace_back(first.getRef(), 1);
        std::set<Ref> seen;
        while (!pending.empty()) {
            auto [ref, depth] = pending.back();
            pending.pop_back();
            if (!seen.insert(ref).second) continue;
            if (stop && stop()) throw PdfFailure();
            Object item = doc_.getXRef()->fetch(ref);
            if (!item.isDict()) continue;
            PdfOutlineEntry entry;
            entry.depth = depth;
            if (Object title = item.dictLookup("Title"); title.isString()) entry.title = text_string_utf8(*title.getString());
            entry.page_index = destination(item);
            out.push_back(std::move(entry));
            if (const Object& next = item.dictLookupNF("Next"); next.isRef()) pending.emplace_back(next.getRef(), depth);
            if (const Object& kid = item.dictLookupNF("First"); kid.isRef()) pending.emplace_back(kid.getRef(), depth + 1);
        }
        return out;
    }

private:
    // The 0-based page a bookmark goes to: its destination, or a go-to action's; a named
    // destination is looked up in the document. None for other actions (web links, other files).
    std::optional<int> destination(const Object& item) {
        std::unique_ptr<LinkAction> action;
        if (Object dest = item.dictLookup("Dest"); !dest.isNull()) {
            action = LinkAction::parseDest(&dest);
        } else if (Object a = item.dictLookup("A"); !a.isNull()) {
            action = LinkAction::parseAction(&a);
        }
        if (!action || action->getKind() != actionGoTo) return std::nullopt;
        const auto* go = static_cast<const LinkGoTo*>(action.get());
        std::unique_ptr<LinkDest> named;
        const LinkDest* dest = go->getDest();
        if (dest == nullptr && go->getNamedDest() != nullptr) {
            named = doc_.findDest(go->getNamedDest());
            dest = named.get();
        }
        if (dest == nullptr || !dest->isOk()) return std::nullopt;
        const int page = dest->isPageRef() ? page_of(dest->getPageRef()) : dest->getPageNum();
        if (page < 1) return std::nullopt;  // destination page numbers are 1-based
        return page - 1;
    }

    // Page numbers by page object, made once (the catalog's own lookup walks every page).
    int page_of(Ref ref) {
        if (!pages_) {
            pages_.emplace();
            Catalog* catalog = doc_.getCatalog();
            const int n = catalog != nullptr ? catalog->getNumPages() : 0;
            for (int i = 1; i <= n; ++i)
                if (const Ref* r = catalog->getPageRef(i)) pages_->emplace(*r, i);
        }
        auto it = pages_->find(ref);
        return it == pages_->end() ? 0 : it->second;
    }

    PDFDoc& doc_;
    std::optional<std::map<Ref, int>> pages_;
};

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

std::unique_ptr<PdfDocument> open_descriptor(int fd);

class PopplerPdf final : public PdfDocument {
public:
    // `fd`: a descriptor of the file that `doc` was opened from; this document owns it.
    PopplerPdf(PopplerDocument* doc, int fd) : fd_(fd), doc_(doc), file_(GooFile::open(fd)) {}
    std::unique_ptr<PdfDocument> another() override {
        const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) throw PdfFailure();
        return open_descriptor(fd);
    }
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
        PDFDoc* core = core_doc();
        if (core == nullptr) throw PdfFailure();
        return OutlineWalk(*core).run(stop);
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

    int fd_;  // owned by file_
    GlobalParamsIniter params_{quiet};  // poppler's global settings live while a document does
    GObjectPtr<PopplerDocument> doc_;
    std::unique_ptr<GooFile> file_;  // outlives the core document, whose stream reads it
    bool core_tried_ = false;
    std::unique_ptr<PDFDoc> core_;
};

// `fd`: an open regular file, taken over.
std::unique_ptr<PdfDocument> open_descriptor(int fd) {
    // poppler-glib takes the duplicate (it closes it with the document); both read one file.
    const int glib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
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

class PopplerReader final : public PdfReader {
public:
    bool available() override { return true; }
    std::unique_ptr<PdfDocument> open(const std::filesystem::path& absolute_path) override {
        const int fd = open_regular_file(absolute_path.c_str());
        if (fd < 0) {
            if (names_no_regular_file(errno)) throw PdfNotAFile();
            throw PdfFailure();
        }
        return open_descriptor(fd);
    }
};

}  // namespace

PdfReader& pdf_reader() {
    static auto* reader = new PopplerReader();
    return *reader;
}

std::unique_ptr<PdfDocument> open_pdf_descriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw PdfNotAFile();
    }
    return open_descriptor(fd);
}

}  // namespace tarnwick::platform
