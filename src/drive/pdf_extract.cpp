#include "drive/pdf_extract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <system_error>

#include "foundation/text.h"
#include "foundation/threads.h"
#include "platform/path_form.h"

namespace tarnwick::drive {
namespace {

namespace text = foundation::text;

constexpr std::string_view kDefaultFileName = "document.pdf";

void drop_level(std::vector<TocEntry>& entries, int level) {
    std::erase_if(entries, [level](const TocEntry& e) { return e.level == level; });
}

}  // namespace

BookmarkToc bookmarks_to_toc(platform::PdfDocument& doc, int page_count, const platform::PdfStop& stop,
                             platform::Clock& clock) {
    std::vector<TocEntry> entries;
    std::size_t asked = 0;
    bool too_many = false;
    const auto begun = clock.monotonic();
    // The reader asks before every bookmark.
    const platform::PdfStop bounded = [&] {
        if (++asked > OUTLINE_WALK_MAX) {
            too_many = true;
            return true;
        }
        return (stop && stop()) || platform::seconds_between(begun, clock.monotonic()) > OUTLINE_WALK_S;
    };
    try {
        // The reader gives the outline flat with each bookmark's depth: any depth is walked in one
        // loop, and everything below level 3 counts as level 3.
        for (const auto& node : doc.outline(bounded)) {
            if (!node.page_index) continue;
            std::string title = text::prefix(text::trim(clean_text(node.title)), TOC_TITLE_MAX);
            if (title.empty()) title = NO_TITLE;
            entries.push_back({std::move(title), std::clamp(node.depth, 1, TOC_LEVEL_MAX), *node.page_index + 1, 0});
        }
    } catch (...) {
        return {std::nullopt, too_many ? "toc_too_many" : "outline_unreadable"};
    }
    if (entries.empty()) return {std::nullopt, "none"};
    if (entries.size() > TOC_ITEMS_MAX) drop_level(entries, 3);
    if (entries.size() > TOC_ITEMS_MAX) drop_level(entries, 2);
    if (entries.size() > TOC_ITEMS_MAX) return {std::nullopt, "toc_too_many"};
    if (entries.empty()) return {std::nullopt, "none"};
    auto ranged = toc_ranges(std::move(entries), page_count);
    if (!ranged) return {std::nullopt, "toc_invalid"};
    return {std::move(ranged), "bookmarks"};
}

namespace {

// The file a path names, as extraction takes it: the path rule and an existing regular file
// (file_not_found), the reader (pdf_library_missing), the size cap (pdf_unreadable).
std::filesystem::path checked_file(std::string_view path, bool reader_available, platform::FileSystem& fs) {
    if (!is_local_pdf_path(path)) throw DriveError(code::FILE_NOT_FOUND);
    std::optional<std::filesystem::path> resolved;
    std::optional<platform::FileStatus> st;
    try {
        resolved = fs.real_path(std::filesystem::path{std::string(path)});
        if (resolved) st = fs.stat(*resolved);
    } catch (const std::system_error&) {
        st.reset();
    }
    if (!st || st->type != platform::FileStatus::Type::file) throw DriveError(code::FILE_NOT_FOUND);
    if (!reader_available) throw DriveError(code::PDF_LIBRARY_MISSING);
    // Opening parses the whole file: its size bounds that time and the reader's memory.
    if (st->size > PDF_FILE_MAX_BYTES) throw DriveError(code::PDF_UNREADABLE);
    return *resolved;
}

// The names that come from the path, not the file.
void name_after(Extraction& x, std::string_view path) {
    // The path the user chose, not a link's target: the target's own name need not end in ".pdf".
    x.source_path = platform::canonical_path(path).value_or(std::string(path));
    std::string name = file_name_of(path);
    x.file_name = name.empty() ? std::string(kDefaultFileName) : name;
}

double budget_for(int pages) { return EXTRACT_BASE_S + EXTRACT_PAGE_S * pages; }

}  // namespace

namespace {

// The raw texts of all pages, read by `threads` threads that take pages in small runs (none for a
// page that gives no text or fails); a page cut short by `stop` ends the reading as unreadable.
std::vector<std::optional<std::string>> pages_in_parallel(platform::PdfDocument& doc, int count, int threads,
                                                          const platform::PdfStop& stop) {
    std::vector<std::unique_ptr<platform::PdfDocument>> more;
    try {
        for (int t = 1; t < threads; ++t)
            if (auto d = doc.another()) more.push_back(std::move(d));
    } catch (...) {
    }
    std::vector<std::optional<std::string>> raw(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::atomic<bool> cut{false};
    constexpr int kRun = 4;
    auto work = [&](platform::PdfDocument& d) {
        for (int first; !cut && (first = next.fetch_add(kRun)) < count;) {
            for (int i = first; i < std::min(first + kRun, count); ++i) {
                if (stop()) {
                    cut = true;
                    return;
                }
                try {
                    raw[static_cast<std::size_t>(i)] = d.page_text(i, stop);
                } catch (...) {
                }
            }
        }
    };
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < more.size(); ++t) {
        try {
            running.push_back(foundation::start_thread("drive-pdf-pages", [&, t] { work(*more[t]); }));
        } catch (...) {
            break;  // the threads that started and this one read every page
        }
    }
    work(doc);
    for (auto& th : running) th.join();
    if (cut || stop()) throw DriveError(code::PDF_UNREADABLE);
    return raw;
}

}  // namespace

Extraction read_pdf(platform::PdfDocument& doc, platform::Clock& clock, platform::MonoTime started,
                    std::optional<double> budget_s, const std::function<void(int)>& counted, int threads) {
    double budget = budget_s.value_or(EXTRACT_BASE_S);  // until the page count is known
    auto late = [&] { return platform::seconds_between(started, clock.monotonic()) > budget; };
    int count = 0;
    try {
        count = doc.page_count();
    } catch (...) {
        throw DriveError(code::PDF_UNREADABLE);
    }
    if (count < 1 || count > PAGE_LIMIT) throw DriveError(code::PAGE_COUNT_OUT_OF_RANGE);
    if (!budget_s) budget = budget_for(count);
    if (counted) counted(count);

    Extraction out;
    out.page_count = count;
    out.pages.reserve(static_cast<std::size_t>(count));
    std::size_t total = 0;
    // The deadline is checked between pages, and the reader asks it every few operators inside a
    // page, so a file built to keep the interpreter busy ends as unreadable instead of hanging.
    const platform::PdfStop stop = late;
    std::vector<std::optional<std::string>> read_ahead;
    if (threads > 1 && count >= PARALLEL_PAGES_MIN) read_ahead = pages_in_parallel(doc, count, threads, stop);
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> raw;
        if (!read_ahead.empty()) {
            raw = std::move(read_ahead[static_cast<std::size_t>(i)]);
        } else {
            if (late()) throw DriveError(code::PDF_UNREADABLE);
            try {
                raw = doc.page_text(i, stop);
            } catch (...) {
            }
            if (late()) throw DriveError(code::PDF_UNREADABLE);  // the page may have been cut short
        }
        std::string page = raw ? clean_text(*raw) : std::string();
        std::size_t chars = text::length(page);
        if (chars > PAGE_CHARS_LIMIT) throw DriveError(code::PAGE_TEXT_TOO_LONG);
        total += chars;
        if (total > DOC_CHARS_LIMIT) throw DriveError(code::USER_TEXT_QUOTA_EXCEEDED);
        out.pages.push_back(std::move(page));
    }

    try {
        if (auto title = doc.title(); title && !text::is_blank(*title))
            out.doc_title = text::prefix(text::trim(clean_text(*title)), DOC_TITLE_MAX);
    } catch (...) {
        out.doc_title.reset();
    }
    if (out.doc_title && out.doc_title->empty()) out.doc_title.reset();

    // The text is in: an outline cut short by its own bound or by the budget only costs the table
    // of contents.
    auto toc = bookmarks_to_toc(doc, count, stop, clock);
    out.toc = std::move(toc.toc);
    out.toc_reason = std::move(toc.reason);
    out.toc_source = out.toc && !out.toc->empty() ? "bookmarks" : "none";
    return out;
}

Extraction extract_pdf(std::string_view path, platform::PdfReader& reader, platform::FileSystem& fs,
                       platform::Clock& clock, std::optional<double> budget_s) {
    const auto started = clock.monotonic();
    const std::filesystem::path file = checked_file(path, reader.available(), fs);
    std::unique_ptr<platform::PdfDocument> doc;
    try {
        doc = reader.open(file);
    } catch (const platform::PdfNotAFile&) {
        // Removed, or a FIFO or device put in its place since the test above.
        throw DriveError(code::FILE_NOT_FOUND);
    } catch (...) {
        throw DriveError(code::PDF_UNREADABLE);
    }
    Extraction out = read_pdf(*doc, clock, started, budget_s);
    name_after(out, path);
    return out;
}

// ---- the answer of a PDF worker ----

namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_text(std::string& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads the payload front to back; every read is checked against what is left.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    std::optional<std::uint32_t> u32() {
        if (s_.size() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s_[static_cast<std::size_t>(i)]);
        s_.remove_prefix(4);
        return v;
    }
    std::optional<bool> flag() {
        if (s_.empty() || static_cast<unsigned char>(s_[0]) > 1) return std::nullopt;
        bool v = s_[0] == 1;
        s_.remove_prefix(1);
        return v;
    }
    // A text of at most `max_chars` characters that cleaning would leave as it is.
    std::optional<std::string> text(std::size_t max_chars) {
        auto n = u32();
        if (!n || *n > s_.size() || *n > max_chars * 4) return std::nullopt;
        std::string_view t = s_.substr(0, *n);
        s_.remove_prefix(*n);
        if (t.find('\0') != std::string_view::npos || !text::valid_utf8(t) || text::length(t) > max_chars)
            return std::nullopt;
        return std::string(t);
    }
    bool done() const { return s_.empty(); }

private:
    std::string_view s_;
};

constexpr std::array<std::string_view, 5> kTocReasons = {"bookmarks", "none", "outline_unreadable", "toc_too_many",
                                                         "toc_invalid"};
// The codes a worker may answer; anything else is pdf_unreadable.
constexpr std::array<std::string_view, 5> kWorkerCodes = {code::FILE_NOT_FOUND, code::PDF_UNREADABLE,
                                                          code::PAGE_COUNT_OUT_OF_RANGE, code::PAGE_TEXT_TOO_LONG,
                                                          code::USER_TEXT_QUOTA_EXCEEDED};

// The largest answer of a document within the limits: its characters at four bytes each, the
// lengths, the title and a full table of contents.
constexpr std::size_t kAnswerMax = 4 * DOC_CHARS_LIMIT + 4 * static_cast<std::size_t>(PAGE_LIMIT) + 4 * DOC_TITLE_MAX +
                                   TOC_ITEMS_MAX * (16 + 4 * TOC_TITLE_MAX) + 1024;
constexpr std::size_t kFrameHead = 5;

}  // namespace

std::string extraction_frame(char tag, std::string_view payload) {
    std::string out(1, tag);
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::string extraction_payload(const Extraction& x) {
    std::string out;
    std::size_t size = 64;
    for (const auto& p : x.pages) size += 4 + p.size();
    out.reserve(size);
    put32(out, static_cast<std::uint32_t>(x.page_count));
    for (const auto& p : x.pages) put_text(out, p);
    out.push_back(x.doc_title ? 1 : 0);
    if (x.doc_title) put_text(out, *x.doc_title);
    out.push_back(x.toc ? 1 : 0);
    if (x.toc) {
        put32(out, static_cast<std::uint32_t>(x.toc->size()));
        for (const auto& e : *x.toc) {
            put32(out, static_cast<std::uint32_t>(e.level));
            put32(out, static_cast<std::uint32_t>(e.page_start));
            put_text(out, e.title);
        }
    }
    put_text(out, x.toc_reason);
    return out;
}

std::optional<Extraction> read_extraction(std::string_view payload, int page_count) {
    if (page_count < 1 || page_count > PAGE_LIMIT) return std::nullopt;
    Cursor in(payload);
    Extraction x;
    auto count = in.u32();
    if (!count || *count != static_cast<std::uint32_t>(page_count)) return std::nullopt;
    x.page_count = page_count;
    x.pages.reserve(static_cast<std::size_t>(page_count));
    std::size_t total = 0;
    for (int i = 0; i < page_count; ++i) {
        auto page = in.text(PAGE_CHARS_LIMIT);
        if (!page) return std::nullopt;
        total += text::length(*page);
        if (total > DOC_CHARS_LIMIT) return std::nullopt;
        x.pages.push_back(std::move(*page));
    }
    auto has_title = in.flag();
    if (!has_title) return std::nullopt;
    if (*has_title) {
        x.doc_title = in.text(DOC_TITLE_MAX);
        if (!x.doc_title || x.doc_title->empty()) return std::nullopt;
    }
    auto has_toc = in.flag();
    if (!has_toc) return std::nullopt;
    if (*has_toc) {
        auto n = in.u32();
        if (!n || *n < 1 || *n > TOC_ITEMS_MAX) return std::nullopt;
        std::vector<TocEntry> entries;
        for (std::uint32_t i = 0; i < *n; ++i) {
            auto level = in.u32(), start = in.u32();
            auto title = in.text(TOC_TITLE_MAX);
            if (!level || !start || !title || title->empty() || *level < 1 || *level > TOC_LEVEL_MAX ||
                *start > static_cast<std::uint32_t>(page_count))
                return std::nullopt;
            entries.push_back({std::move(*title), static_cast<int>(*level), static_cast<int>(*start), 0});
        }
        // The ends are worked out here again, and the rules checked.
        x.toc = toc_ranges(std::move(entries), page_count);
        if (!x.toc) return std::nullopt;
    }
    auto reason = in.text(32);
    if (!reason || !in.done() || std::find(kTocReasons.begin(), kTocReasons.end(), *reason) == kTocReasons.end() ||
        (*reason == "bookmarks") != x.toc.has_value())
        return std::nullopt;
    x.toc_reason = std::move(*reason);
    x.toc_source = x.toc ? "bookmarks" : "none";
    return x;
}

std::string extract_request(platform::MonoTime started) {
    std::string out(1, EXTRACT_JOB);
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
    put32(out, static_cast<std::uint32_t>(ns >> 32));
    put32(out, static_cast<std::uint32_t>(ns & 0xFFFFFFFFu));
    return out;
}

bool extract_job(platform::PdfJob& job, const std::function<bool(std::string_view)>& send) {
    const std::string_view request = job.request();
    platform::Clock& clock = platform::system_clock();
    const auto now = clock.monotonic();
    // The budget counts from the window's start of the job (one monotonic clock for the machine).
    platform::MonoTime started = now;
    if (request.size() == 9 && request[0] == EXTRACT_JOB) {
        Cursor in(request.substr(1));
        const std::uint64_t ns = static_cast<std::uint64_t>(*in.u32()) << 32 | *in.u32();
        const platform::MonoTime asked{std::chrono::duration_cast<platform::MonoTime::duration>(std::chrono::nanoseconds(ns))};
        if (asked <= now && now - asked < std::chrono::seconds(60)) started = asked;
    } else {
        return send(extraction_frame('E', code::PDF_UNREADABLE));
    }
    bool sent = true;
    try {
        std::unique_ptr<platform::PdfDocument> doc;
        try {
            doc = platform::open_pdf_descriptor(job.take_file());
        } catch (...) {
            throw DriveError(code::PDF_UNREADABLE);
        }
        std::string count;
        // Two threads: measured on real manuals, a third or fourth adds nothing (poppler's shared
        // state), one alone falls behind pdftotext.
        const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
        Extraction x = read_pdf(
            *doc, clock, started, std::nullopt,
            [&](int pages) {
                put32(count, static_cast<std::uint32_t>(pages));
                sent = send(extraction_frame('N', count));
                if (!sent) throw DriveError(code::PDF_UNREADABLE);
            },
            threads);
        return send(extraction_frame('X', extraction_payload(x)));
    } catch (const DriveError& e) {
        return sent && send(extraction_frame('E', e.code()));
    } catch (...) {
        return sent && send(extraction_frame('E', code::PDF_UNREADABLE));
    }
}

platform::ChildLimits extract_limits() {
    platform::ChildLimits limits;
    // The whole budget of the largest document, and the answer's time.
    limits.deadline = std::chrono::milliseconds(
        static_cast<std::int64_t>((EXTRACT_BASE_S + EXTRACT_PAGE_S * PAGE_LIMIT + EXTRACT_ANSWER_S) * 1000));
    limits.cpu_seconds = static_cast<std::uint64_t>(EXTRACT_BASE_S + EXTRACT_PAGE_S * PAGE_LIMIT + EXTRACT_ANSWER_S) + 1;
    limits.jobs_per_child = 1;
    return limits;
}

namespace {

class ChildExtractor final : public PdfExtractor {
public:
    ChildExtractor(platform::PdfWorkers& workers, platform::FileSystem& fs) : workers_(workers), fs_(fs) {}

    Extraction extract(std::string_view path) override {
        const auto started = std::chrono::steady_clock::now();
        const std::filesystem::path file = checked_file(path, true, fs_);
        auto until = [&](double seconds) {
            return started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds + EXTRACT_ANSWER_S));
        };
        try {
            auto worker = workers_.take(extract_limits());
            worker->start_job(file, extract_request(started));
            std::string bytes;
            std::size_t at = 0;
            int pages = 0;
            platform::MonoTime deadline = until(EXTRACT_BASE_S);  // until the page count is known
            for (;;) {
                worker->read(bytes, at + kFrameHead, kAnswerMax, deadline);
                const char tag = bytes[at];
                std::uint32_t length = 0;
                for (std::size_t i = 1; i < kFrameHead; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
                if (length > kAnswerMax) throw platform::PdfFailure();
                worker->read(bytes, at + kFrameHead + length, kAnswerMax, deadline);
                std::string_view payload = std::string_view(bytes).substr(at + kFrameHead, length);
                at += kFrameHead + length;
                const bool last = at == bytes.size();
                if (tag == 'N' && pages == 0 && length == 4) {
                    Cursor in(payload);
                    pages = static_cast<int>(*in.u32());
                    if (pages < 1 || pages > PAGE_LIMIT) throw platform::PdfFailure();
                    deadline = until(budget_for(pages));
                    continue;
                }
                if (tag == 'E' && last) {
                    auto known = std::find(kWorkerCodes.begin(), kWorkerCodes.end(), payload);
                    if (known == kWorkerCodes.end()) throw platform::PdfFailure();
                    worker->reusable();
                    throw DriveError(*known);
                }
                if (tag != 'X' || pages == 0 || !last) throw platform::PdfFailure();
                auto x = read_extraction(payload, pages);
                if (!x) throw platform::PdfFailure();
                worker->reusable();
                name_after(*x, path);
                return std::move(*x);
            }
        } catch (const platform::PdfNotAFile&) {
            // Removed, or a FIFO or device put in its place since the test above.
            throw DriveError(code::FILE_NOT_FOUND);
        } catch (const platform::PdfFailure&) {
            throw DriveError(code::PDF_UNREADABLE);  // a limit, the worker's end, or a broken answer
        }
    }

private:
    platform::PdfWorkers& workers_;
    platform::FileSystem& fs_;
};

}  // namespace

std::unique_ptr<PdfExtractor> make_child_extractor(platform::PdfWorkers& workers, platform::FileSystem& fs) {
    return std::make_unique<ChildExtractor>(workers, fs);
}

}  // namespace tarnwick::drive
