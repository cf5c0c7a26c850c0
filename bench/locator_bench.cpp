// The locator over a large cached document: 3,000 pages of about 1,800 characters each (the size
// of a long textbook), searched warm (index and rows in memory) and cold (index read from disk).
// BM_RealPdfs: the manuals that Debian's documentation packages ship (r-doc-pdf, gnuplot-doc,
// asymptote-doc, glpk-doc, valgrind, nettle-dev, gnucobol3), extracted by the drive into one
// drive's page copies; passages are cut from pdftotext's text of the same files (another reader, as
// a viewer's copy is) and located among all ten documents. BM_OtherTexts: passages from other texts
// installed on the machine (licences that no manual of the drive carries, FAQs, release notes,
// dpkg's notes on triggers, the shell manual's notes), which no page of the drive holds: located
// among all ten documents and in the one document of about 200 pages, they should be left not
// found. BM_Shapes: a second drive (R's manuals, libtasn1's and shared-mime-info's manuals)
// with passages cut from pdftotext's text with and without -layout, line breaks kept, and the
// shapes of manual pages (index and contents lines, line-end hyphens, short list lines, a binary
// format table); the other texts located in it. Both drives also get the shapes that cross a run
// of text (cross_shapes): a line-end hyphen inside the passage, a page end with the running
// header, footer and page number between the two pages' text, and one row of a two-column index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "drive/drive_core.h"
#include "drive/locator.h"
#include "drive/page_text.h"
#include "drive/pdf_extract.h"
#include "foundation/paths.h"
#include "real_pdfs.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;

constexpr const char* kUser = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kDoc = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// 3,000 pages of about 1,800 characters from a Zipf-like vocabulary.
std::vector<std::string> book(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> vocabulary;
    std::uniform_int_distribution<int> letter('a', 'z'), length(2, 9);
    for (int i = 0; i < 20000; ++i) {
        std::string w;
        for (int n = length(rng); n > 0; --n) w.push_back(static_cast<char>(letter(rng)));
        vocabulary.push_back(w);
    }
    // Common words recur on most pages, rare ones on few.
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::string> pages;
    for (int p = 0; p < 3000; ++p) {
        std::string page;
        while (page.size() < 1800) {
            auto i = static_cast<std::size_t>(std::pow(u(rng), 3.0) * vocabulary.size());
            page += vocabulary[std::min(i, vocabulary.size() - 1)];
            page += ' ';
        }
        pages.push_back(page);
    }
    return pages;
}

struct Library {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    drive::PageCopyCache cache{env};
    drive::Locator locator{cache};
    std::vector<std::string> pages;
    drive::LocateDocument doc;

    Library() {
        foundation::clear_path_memos();
        cache.attach_memory(&locator);
        pages = book(7);
        doc = {kDoc, "book.pdf", drive::text_sha(pages), 3000, "2024-01-01"};
        cache.write_copy(kUser, kDoc, pages, doc.text_sha256);
    }
    std::string passage(int page, std::size_t from, std::size_t length) const {
        return pages[static_cast<std::size_t>(page)].substr(from, length);
    }
};

Library& library() {
    static auto* lib = new Library();
    return *lib;
}

void run(benchmark::State& state, const std::string& selection, const char* outcome, bool cold) {
    auto& lib = library();
    for (auto _ : state) {
        if (cold) lib.locator.clear_memory();
        auto r = lib.locator.locate(kUser, {lib.doc}, selection, "");
        if (r.outcome != outcome) state.SkipWithError(("unexpected outcome " + r.outcome).c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_ExactWarm(benchmark::State& s) { run(s, library().passage(2100, 300, 240), "exact", false); }
void BM_ExactCold(benchmark::State& s) { run(s, library().passage(2100, 300, 240), "exact", true); }
// Two words: no inner word rules pages out, so the whole copy (5.4 MB) is read and searched at once.
void BM_ExactTwoWordsWarm(benchmark::State& s) {
    auto ws = drive::words(library().pages[2900]);
    run(s, ws[10] + " " + ws[11], "exact", false);
}
void BM_FuzzyWarm(benchmark::State& s) {
    // The words of a page in their order but with other punctuation (as another reader copies it).
    auto ws = drive::words(library().passage(1500, 100, 400));
    std::string copied;
    for (std::size_t i = 1; i + 1 < ws.size(); ++i) copied += ws[i] + (i % 3 == 0 ? ", " : " ");
    run(s, copied, "fuzzy", false);
}
void BM_MissWarm(benchmark::State& s) {
    run(s, "zzqx wwvy qqpk xxjj yyzz kkqq vvxx jjww", "not_found", false);
}

// Twelve documents of 3,000 pages: more indexes than the memory keeps (each about 8 MiB), so every
// search rebuilds evicted ones. Reports how long a search took and how often it ran out of budget.
struct Shelf {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    drive::PageCopyCache cache{env};
    drive::Locator locator{cache};
    std::vector<drive::LocateDocument> docs;
    std::string last_page_passage;
    Shelf() {
        foundation::clear_path_memos();
        cache.attach_memory(&locator);
        for (unsigned i = 0; i < 12; ++i) {
            auto pages = book(100 + i);
            char id[40];
            std::snprintf(id, sizeof id, "%08x-bbbb-4ccc-8ddd-eeeeeeeeeeee", i);
            docs.push_back({id, "book" + std::to_string(i) + ".pdf", drive::text_sha(pages), 3000, "2024-01-01"});
            cache.write_copy(kUser, id, pages, docs.back().text_sha256);
            if (i == 11) last_page_passage = pages[2999].substr(200, 240);
        }
    }
};

Shelf& shelf() {
    static auto* s = new Shelf();
    return *s;
}

void many(benchmark::State& state, const std::string& selection, bool cold) {
    auto& s = shelf();
    double timeouts = 0, total_ms = 0, max_ms = 0;
    for (auto _ : state) {
        if (cold) s.locator.clear_memory();
        auto r = s.locator.locate(kUser, s.docs, selection, "");
        timeouts += r.outcome == "timeout" ? 1 : 0;
        total_ms += static_cast<double>(r.ms);
        max_ms = std::max(max_ms, static_cast<double>(r.ms));
        benchmark::DoNotOptimize(r);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["timeout_share"] = timeouts / n;
    state.counters["mean_ms"] = total_ms / n;
    state.counters["max_ms"] = max_ms;
}

const std::string kMiss = "zzqx wwvy qqpk xxjj yyzz kkqq vvxx jjww";
void BM_TwelveDocsMissFirst(benchmark::State& s) { many(s, kMiss, true); }
void BM_TwelveDocsMissWarm(benchmark::State& s) { many(s, kMiss, false); }
void BM_TwelveDocsLastPageFirst(benchmark::State& s) { many(s, shelf().last_page_passage, true); }
void BM_TwelveDocsLastPageWarm(benchmark::State& s) { many(s, shelf().last_page_passage, false); }

// ---- real PDFs ----

// Real texts that are in no document of the drive (the GPL, LGPL and GFDL are left out: some of the
// manuals print them); 30 passages of twelve words each.
const char* const kOtherTexts[] = {
    "/usr/share/common-licenses/Apache-2.0",
    "/usr/share/common-licenses/Artistic",
    "/usr/share/common-licenses/BSD",
    "/usr/share/common-licenses/CC0-1.0",
    "/usr/share/common-licenses/MPL-1.1",
    "/usr/share/common-licenses/MPL-2.0",
    "/usr/share/doc/base-files/FAQ",
    "/usr/share/doc/man-db/FAQ",
    "/usr/share/doc/gcc-12-base/README.Bugs",
    "/usr/share/doc/dpkg/spec/triggers.txt",
    "/usr/share/doc/git/contrib/subtree/git-subtree.txt",
    "/usr/share/doc/git/RelNotes/2.30.0.txt",
    "/usr/share/doc/xz-utils/faq.txt.gz",
    "/usr/share/doc/zlib1g-dev/FAQ.gz",
    "/usr/share/doc/procps/FAQ.gz",
    "/usr/share/doc/bash/POSIX.gz",  // the shell manual's section on POSIX mode
    "/usr/share/doc/bash/INTRO.gz",
};

// pdftotext's pages (form feeds end them) as lines of whitespace-separated tokens, in its reading
// order or with -layout (columns kept side by side, as a viewer that copies what it shows).
using ToolPage = std::vector<std::vector<std::string>>;

std::vector<ToolPage> pdftotext_lines(const std::filesystem::path& file, bool layout) {
    std::vector<ToolPage> pages(1);
    const std::string cmd =
        std::string("pdftotext -q ") + (layout ? "-layout " : "") + "-enc UTF-8 '" + file.string() + "' -";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string all;
    char buf[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) all.append(buf, n);
    if (::pclose(pipe) != 0) return {};
    std::string token;
    pages.back().emplace_back();
    auto flush = [&] {
        if (!token.empty()) pages.back().back().push_back(token);
        token.clear();
    };
    for (char c : all) {
        if (c == '\f') {
            flush();
            pages.emplace_back();
            pages.back().emplace_back();
        } else if (c == '\n') {
            flush();
            pages.back().emplace_back();
        } else if (c == ' ' || c == '\t' || c == '\r') {
            flush();
        } else {
            token.push_back(c);
        }
    }
    flush();
    if (pages.back().size() == 1 && pages.back().front().empty()) pages.pop_back();
    return pages;
}

std::vector<std::string> tokens_of(const ToolPage& page) {
    std::vector<std::string> out;
    for (const auto& line : page) out.insert(out.end(), line.begin(), line.end());
    return out;
}

std::string join(const std::vector<std::string>& tokens, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += (i > from ? " " : "") + tokens[i];
    return out;
}

// `count` tokens of a page from token `token` of line `line` on, as a viewer copies them: tokens
// of a line apart by a space, lines (empty ones too) by a line feed. Empty when the page ends first.
std::string cut(const ToolPage& page, std::size_t line, std::size_t token, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (std::size_t l = line; l < page.size() && taken < count; ++l) {
        if (l > line) out += '\n';
        for (std::size_t t = l == line ? token : 0; t < page[l].size() && taken < count; ++t, ++taken)
            out += (t > (l == line ? token : 0) ? " " : "") + page[l][t];
    }
    return taken == count ? out : std::string();
}

// The letters of the ligatures U+FB00-FB06 (pdftotext, like the drive's reader, keeps them).
std::string unligature(std::string text) {
    static const char* const letters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    for (std::size_t at = text.find("\xEF\xAC"); at != std::string::npos; at = text.find("\xEF\xAC", at)) {
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last < 0x80 || last > 0x86) {
            at += 3;
            continue;
        }
        text.replace(at, 3, letters[last - 0x80]);
    }
    return text;
}

struct Passage {
    Passage(std::size_t d, int p, std::string t, bool laid = false) : doc(d), page_no(p), text(std::move(t)), layout(laid) {}
    std::size_t doc;
    int page_no;  // where the passage starts, 1-based
    std::string text;
    bool layout;  // cut from pdftotext -layout
    // Other pages whose text (pdftotext's, of the same kind, normalised) holds the passage too.
    std::vector<std::pair<std::size_t, int>> also;
};

// The lines of a page's running header and footer as pdftotext gives them: among the first and the
// last three lines that hold text, a page number alone (digits or a roman numeral), or a line that,
// its digits left out, stands there on at least three pages of the document. `top` and `bottom`
// count the lines (empty ones among them) that belong to the running text at either end.
struct RunningEdges {
    std::size_t top = 0, bottom = 0;
};

std::vector<RunningEdges> running_edges(const std::vector<ToolPage>& pages) {
    const auto key = [](const std::vector<std::string>& line) {
        std::string out;
        for (const auto& t : line) {
            std::string kept;
            for (char c : t)
                if (!std::isdigit(static_cast<unsigned char>(c))) kept.push_back(c);
            if (!kept.empty()) out += (out.empty() ? "" : " ") + kept;
        }
        return out;
    };
    const auto number_alone = [](const std::vector<std::string>& line) {
        if (line.size() != 1 || line[0].size() > 6) return false;
        const auto& t = line[0];
        return std::all_of(t.begin(), t.end(), ::isdigit) ||
               std::all_of(t.begin(), t.end(), [](char c) { return std::strchr("ivxlc", c) != nullptr; });
    };
    // The lines that hold text at either end of a page, from the outside in.
    const auto ends = [](const ToolPage& page, bool from_top) {
        std::vector<std::size_t> out;
        for (std::size_t k = 0; k < page.size() && out.size() < 3; ++k) {
            const std::size_t l = from_top ? k : page.size() - 1 - k;
            if (!page[l].empty()) out.push_back(l);
        }
        return out;
    };
    std::map<std::string, std::size_t> seen;
    for (const auto& page : pages) {
        std::set<std::string> here;
        for (bool top : {true, false})
            for (auto l : ends(page, top))
                if (auto k = key(page[l]); !k.empty()) here.insert(k);
        for (const auto& k : here) ++seen[k];
    }
    std::vector<RunningEdges> out;
    for (const auto& page : pages) {
        RunningEdges e;
        for (bool top : {true, false}) {
            std::size_t through = 0;  // lines from this end up to the last running one
            for (auto l : ends(page, top)) {
                const auto k = key(page[l]);
                if (!number_alone(page[l]) && !k.empty() && seen[k] < 3) break;
                through = top ? l + 1 : page.size() - l;
            }
            (top ? e.top : e.bottom) = through;
        }
        if (e.top + e.bottom > page.size()) e = {};
        out.push_back(e);
    }
    return out;
}

// The tokens of `lines` as a viewer copies them: apart by a space, lines by a line feed (or, for a
// viewer that joins lines, by a space too).
std::string copied(const std::vector<std::vector<std::string>>& lines, bool line_feeds) {
    std::string out;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (!out.empty()) out += line_feeds ? '\n' : ' ';
        for (std::size_t t = 0; t < line.size(); ++t) out += (t > 0 ? " " : "") + line[t];
    }
    return out;
}

// One drive of real PDFs, each extracted by the drive into its page copies, with pdftotext's text
// of the same files (another reader, as a viewer's copy is) to cut passages from.
struct PdfDrive {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    drive::PageCopyCache cache{env};
    drive::Locator locator{cache};
    std::vector<drive::LocateDocument> docs;
    std::vector<std::vector<ToolPage>> plain, layout;  // pdftotext's pages of every document
    std::vector<drive::Extraction> extracted;
    std::size_t pages = 0;
    std::string missing;

    PdfDrive() {
        foundation::clear_path_memos();
        cache.attach_memory(&locator);
    }

    // Extracts and stores one document; false when pdftotext sees another number of pages.
    bool add(const std::filesystem::path& file, bool with_layout) {
        auto x = drive::extract_pdf(file.string());
        auto tool = pdftotext_lines(file, false);
        auto laid = with_layout ? pdftotext_lines(file, true) : std::vector<ToolPage>{};
        if (tool.size() != x.pages.size() || (with_layout && laid.size() != x.pages.size())) {
            missing += file.string() + "(page counts differ) ";
            return false;
        }
        char id[40];
        std::snprintf(id, sizeof id, "%08zx-bbbb-4ccc-8ddd-eeeeeeeeeeee", docs.size());
        const std::string sha = drive::text_sha(x.pages);
        cache.write_copy(kUser, id, x.pages, sha);
        docs.push_back({id, x.file_name, sha, x.page_count, "2024-01-01"});
        pages += x.pages.size();
        plain.push_back(std::move(tool));
        layout.push_back(std::move(laid));
        extracted.push_back(std::move(x));
        return true;
    }

    // pdftotext's page texts of every document, normalised, in either kind.
    std::vector<std::vector<std::string>> normalized(bool laid) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& doc : laid ? layout : plain) {
            out.emplace_back();
            for (const auto& page : doc) out.back().push_back(drive::normalize_text(cut(page, 0, 0, tokens_of(page).size())));
        }
        return out;
    }

    // The shapes that cross what a reader sees as one run of text, cut from document `d` (whose
    // pdftotext text is there in both kinds), at most `most` of each kind and style:
    // - `hyphens`: twelve `-layout` tokens with a line-end hyphen among them, not on the last one
    //   ("coer-" / "cion,"), copied with the line feeds and as a viewer that joins lines copies it;
    // - `page_ends`: the end of one page's text and the start of the next one's with the running
    //   lines between them (footer, page number, header: what a viewer's copy holds), in either
    //   kind, four to eight tokens on each side of them;
    // - `rows`: one `-layout` line of two index or contents entries (two dot leaders with their page
    //   numbers), what a viewer gives for one row of a two-column index.
    void cross_shapes(std::size_t d, std::mt19937& gen, std::size_t most, std::vector<Passage>& hyphens,
                      std::vector<Passage>& page_ends, std::vector<Passage>& rows) const {
        const auto& laid = layout[d];
        const std::size_t n = laid.size();
        // Lines that end in a letter and a hyphen, the next one beginning with a small letter.
        std::vector<std::pair<std::size_t, std::size_t>> hyphen_lines;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t l = 0; l + 1 < laid[p].size(); ++l) {
                const auto& line = laid[p][l];
                if (line.size() < 3 || laid[p][l + 1].empty()) continue;
                const auto& last = line.back();
                if (last.size() >= 3 && last.back() == '-' && std::isalpha(static_cast<unsigned char>(last[last.size() - 2])) &&
                    std::islower(static_cast<unsigned char>(laid[p][l + 1].front()[0])))
                    hyphen_lines.emplace_back(p, l);
            }
        std::shuffle(hyphen_lines.begin(), hyphen_lines.end(), gen);
        std::size_t taken = 0;
        for (const auto& [p, l] : hyphen_lines) {
            if (taken == 2 * most) break;
            // Two to nine tokens of the hyphen's line, the rest from the lines after it.
            const std::size_t back = std::min<std::size_t>(2 + taken % 8, laid[p][l].size());
            auto text = cut(laid[p], l, laid[p][l].size() - back, 12);
            if (text.empty()) continue;
            if (taken % 2 == 1) std::replace(text.begin(), text.end(), '\n', ' ');
            hyphens.push_back({d, static_cast<int>(p) + 1, std::move(text), true});
            ++taken;
        }
        for (const bool kind_layout : {false, true}) {
            const auto& pages = kind_layout ? laid : plain[d];
            const auto edges = running_edges(pages);
            // The lines of a page's own text (between its running lines) and their tokens.
            auto body = [&](std::size_t p) {
                return std::vector<std::vector<std::string>>(pages[p].begin() + static_cast<std::ptrdiff_t>(edges[p].top),
                                                             pages[p].end() - static_cast<std::ptrdiff_t>(edges[p].bottom));
            };
            // The end of page p's text (`head` tokens), the running lines, the start of the next.
            auto over_end = [&](std::size_t p, std::size_t head) -> std::string {
                if (p + 1 >= n || (edges[p].bottom == 0 && edges[p + 1].top == 0)) return {};
                const auto tail_lines = body(p), head_lines = body(p + 1);
                std::size_t tail_count = 0, head_count = 0;
                for (const auto& line : tail_lines) tail_count += line.size();
                for (const auto& line : head_lines) head_count += line.size();
                if (tail_count < 40 || head_count < 40) return {};
                // The last `head` tokens of the first page's text, line by line.
                std::vector<std::vector<std::string>> lines;
                std::size_t need = head;
                for (auto it = tail_lines.rbegin(); it != tail_lines.rend() && need > 0; ++it) {
                    const std::size_t k = std::min(need, it->size());
                    lines.insert(lines.begin(), std::vector<std::string>(it->end() - static_cast<std::ptrdiff_t>(k), it->end()));
                    need -= k;
                }
                for (std::size_t l = pages[p].size() - edges[p].bottom; l < pages[p].size(); ++l) lines.push_back(pages[p][l]);
                for (std::size_t l = 0; l < edges[p + 1].top; ++l) lines.push_back(pages[p + 1][l]);
                need = 12 - head;
                for (const auto& line : head_lines) {
                    if (need == 0) break;
                    const std::size_t k = std::min(need, line.size());
                    lines.emplace_back(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(k));
                    need -= k;
                }
                return copied(lines, kind_layout);
            };
            std::uniform_int_distribution<std::size_t> any_page(0, n - 1);
            taken = 0;
            for (int tries = 0; taken < most && tries < 20000; ++tries) {
                const auto p = any_page(gen);
                auto text = over_end(p, 4 + taken % 5);
                if (text.empty()) continue;
                page_ends.push_back({d, static_cast<int>(p) + 1, std::move(text), kind_layout});
                ++taken;
            }
        }
        // Rows with two entries: two page numbers that a dot leader stands before.
        std::vector<std::pair<std::size_t, std::size_t>> row_lines;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t l = 0; l < laid[p].size(); ++l) {
                const auto& line = laid[p][l];
                std::size_t entries = 0;
                for (std::size_t t = 1; t < line.size(); ++t)
                    entries += std::all_of(line[t].begin(), line[t].end(), ::isdigit) && line[t - 1].ends_with(".") ? 1 : 0;
                const bool words_first = !line.empty() && std::isalpha(static_cast<unsigned char>(line[0][0]));
                if (entries >= 2 && words_first) row_lines.emplace_back(p, l);
            }
        std::shuffle(row_lines.begin(), row_lines.end(), gen);
        for (std::size_t k = 0; k < row_lines.size() && k < most; ++k) {
            const auto [p, l] = row_lines[k];
            rows.push_back({d, static_cast<int>(p) + 1, copied({laid[p][l]}, true), true});
        }
    }

    // Notes the other pages that hold each passage word for word (a line-end hyphen that a viewer
    // copied before a space joined, as the page holds it).
    void mark_duplicates(std::vector<Passage>& passages) const {
        const auto texts = normalized(false);
        const auto laid_texts = layout.empty() || layout.front().empty() ? texts : normalized(true);
        for (auto& p : passages) {
            auto n = drive::normalize_text(p.text);
            for (std::size_t at = n.find("- "); at != std::string::npos; at = n.find("- ", at + 1))
                if (at > 0 && std::isalpha(static_cast<unsigned char>(n[at - 1])) && at + 2 < n.size() &&
                    std::isalpha(static_cast<unsigned char>(n[at + 2])))
                    n.erase(at, 2);
            const auto& all = p.layout ? laid_texts : texts;
            for (std::size_t d = 0; d < all.size(); ++d)
                for (std::size_t i = 0; i < all[d].size(); ++i)
                    if ((d != p.doc || static_cast<int>(i) + 1 != p.page_no) && all[d][i].find(n) != std::string::npos)
                        p.also.emplace_back(d, static_cast<int>(i) + 1);
        }
    }

    // Twelve-word passages of the other texts that no page of the drive holds word for word (those
    // that one does are found rightly and do not count; their number goes to `in_drive`).
    std::vector<Passage> other_texts(std::size_t& in_drive) {
        std::vector<Passage> other;
        std::mt19937 rng_other(20240620);
        for (const char* const& name : kOtherTexts) {
            std::filesystem::path file = name;
            if (file.extension() == ".gz") {
                auto plain_file = dir / ("other-" + file.stem().string());
                if (!bench::gunzip(file, plain_file)) {
                    missing += std::string(name) + " ";
                    continue;
                }
                file = plain_file;
            }
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                missing += std::string(name) + " ";
                continue;
            }
            std::vector<std::string> tokens;
            for (std::string token; in >> token;) tokens.push_back(token);
            if (tokens.size() < 100) continue;
            std::uniform_int_distribution<std::size_t> at(0, tokens.size() - 12);
            for (int taken = 0; taken < 30; ++taken)
                other.push_back({static_cast<std::size_t>(&name - kOtherTexts), 0, join(tokens, at(rng_other), 12)});
        }
        std::vector<Passage> apart;
        const auto texts = normalized(false);
        in_drive = 0;
        for (auto& p : other) {
            const auto n = drive::normalize_text(p.text);
            bool seen = false;
            for (const auto& doc : texts)
                for (const auto& text : doc) seen = seen || text.find(n) != std::string::npos;
            if (seen) ++in_drive;
            else apart.push_back(p);
        }
        return apart;
    }
};

// The ten manuals of real_pdfs.h. Sets: 300 passages inside a page (30 a document), 100 over a
// page end (10 a document, 7/5 and 6/6), up to 30 a document from pages whose extracted text holds
// ligatures; passages of the other texts.
struct RealDrive : PdfDrive {
    std::vector<Passage> inside;  // twelve words within one page
    std::vector<Passage> split;   // twelve words over a page end (7/5 and 6/6)
    std::vector<Passage> folded;  // twelve words around one that both readers give with a ligature,
                                  // the ligatures written as letters
    std::vector<Passage> other;   // twelve words of a text that is not in the drive
    std::vector<Passage> hyphens, page_ends, rows;  // cross_shapes
    std::size_t other_in_drive = 0;  // passages of those that stand word for word in the drive: left out
    std::size_t small = 0;        // the document nearest 200 pages
    std::size_t folded_pages = 0;  // pages whose extracted text holds a ligature or a soft hyphen

    RealDrive() {
        // One generator per set, so that each set stays the same whatever the others take.
        std::mt19937 rng(20240617), rng_split(20240618), rng_folded(20240619), rng_cross(20240621);
        for (const auto& file : bench::real_pdf_files(dir.path(), missing)) {
            if (!add(file, true)) continue;
            const auto& x = extracted.back();
            std::vector<std::vector<std::string>> tool;
            for (const auto& page : plain.back()) tool.push_back(tokens_of(page));
            for (const auto& text : x.pages)
                if (text.find("\xEF\xAC") != std::string::npos || text.find("\xC2\xAD") != std::string::npos) ++folded_pages;
            const std::size_t d = docs.size() - 1;
            std::uniform_int_distribution<std::size_t> any_page(0, tool.size() - 1);
            for (int taken = 0, tries = 0; taken < 30 && tries < 10000; ++tries) {
                const auto p = any_page(rng);
                if (tool[p].size() < 40) continue;
                std::uniform_int_distribution<std::size_t> at(0, tool[p].size() - 12);
                inside.push_back({d, static_cast<int>(p) + 1, join(tool[p], at(rng), 12)});
                ++taken;
            }
            std::vector<std::size_t> ligature_pages;
            for (std::size_t p = 0; p < x.pages.size(); ++p)
                if (x.pages[p].find("\xEF\xAC") != std::string::npos) ligature_pages.push_back(p);
            // A window of pdftotext's tokens around a word that the extraction holds with a ligature.
            for (int taken = 0, tries = 0; taken < 30 && !ligature_pages.empty() && tries < 10000; ++tries) {
                const auto p = ligature_pages[std::uniform_int_distribution<std::size_t>(0, ligature_pages.size() - 1)(rng_folded)];
                const auto& page_text = x.pages[p];
                const auto at = page_text.find("\xEF\xAC", std::uniform_int_distribution<std::size_t>(0, page_text.size() - 1)(rng_folded));
                if (at == std::string::npos || tool[p].size() < 12) continue;
                std::size_t b = at, e = at;
                while (b > 0 && std::isalpha(static_cast<unsigned char>(page_text[b - 1]))) --b;
                e += 3;
                while (e < page_text.size() && std::isalpha(static_cast<unsigned char>(page_text[e]))) ++e;
                const std::string word = page_text.substr(b, e - b);
                std::size_t token = tool[p].size();
                for (std::size_t t = 0; t < tool[p].size() && token == tool[p].size(); ++t)
                    if (tool[p][t].find(word) != std::string::npos) token = t;
                if (token == tool[p].size()) continue;
                const std::size_t from = std::min(token > 5 ? token - 5 : 0, tool[p].size() - 12);
                // As a viewer that writes the letters copies it.
                folded.push_back({d, static_cast<int>(p) + 1, unligature(join(tool[p], from, 12))});
                ++taken;
            }
            for (int taken = 0, tries = 0; taken < 10 && tries < 10000; ++tries) {
                const auto p = any_page(rng_split);
                if (p + 1 >= tool.size() || tool[p].size() < 40 || tool[p + 1].size() < 40) continue;
                const std::size_t head = taken % 2 == 0 ? 7 : 6;
                split.push_back({d, static_cast<int>(p) + 1,
                                 join(tool[p], tool[p].size() - head, head) + " " + join(tool[p + 1], 0, 12 - head)});
                ++taken;
            }
            cross_shapes(d, rng_cross, 10, hyphens, page_ends, rows);
        }
        mark_duplicates(inside);
        mark_duplicates(folded);
        for (auto* set : {&hyphens, &page_ends, &rows}) mark_duplicates(*set);
        for (std::size_t i = 1; i < docs.size(); ++i)
            if (std::abs(docs[i].page_count - 200) < std::abs(docs[small].page_count - 200)) small = i;
        other = other_texts(other_in_drive);
    }
};

RealDrive& real_drive() {
    static auto* d = new RealDrive();
    return *d;
}

// A line of an index or a table of contents: a name, a dot leader, a page number.
bool leader_line(const std::vector<std::string>& line) {
    std::size_t dots = 0;
    for (const auto& t : line) dots += t == "." ? 1 : 0;
    return dots >= 3 && !line.empty() && std::all_of(line.back().begin(), line.back().end(), ::isdigit);
}

// R's manuals with the libtasn1 and shared-mime-info manuals (3,145 pages), passages cut
// from pdftotext's text with and without -layout and their line breaks kept. Sets: 150 inside a
// page of each kind (15 a document); the shapes that the page texts of manuals are full of: lines
// of indexes and tables of contents (dot leaders and page numbers), `-layout` lines that end in a
// hyphen (a word cut in two), runs of short list lines, and the binary format table of
// shared-mime-info's manual; passages of the other texts.
struct ShapesDrive : PdfDrive {
    std::vector<Passage> plain_set, layout_set, leaders, hyphens, lists, table, other;
    std::vector<Passage> hyphens_inside, page_ends, rows;  // cross_shapes
    std::size_t other_in_drive = 0;

    ShapesDrive() {
        std::mt19937 rng(20261217), rng_leaders(20261218), rng_hyphens(20261219), rng_lists(20261220),
            rng_table(20261221), rng_cross(20261222);
        for (const auto& file : bench::real_pdf_files(dir.path(), missing, bench::R_MANUAL_PDFS)) {
            if (!add(file, true)) continue;
            const std::size_t d = docs.size() - 1;
            // Twelve tokens of page p from line `line` on (of either kind).
            auto take = [&](std::vector<Passage>& set, bool laid, std::size_t p, std::size_t line, std::size_t back) {
                const auto& page = (laid ? layout : plain)[d][p];
                // Start up to `back` tokens before the line, on the line before it when it has them.
                std::size_t l = line, t = 0;
                if (back > 0 && l > 0 && !page[l - 1].empty()) {
                    --l;
                    t = page[l].size() - std::min(back, page[l].size());
                }
                auto text = cut(page, l, t, 12);
                if (text.empty()) return false;
                set.push_back({d, static_cast<int>(p) + 1, std::move(text), laid});
                return true;
            };
            const auto& pages_plain = plain[d];
            const std::size_t n = pages_plain.size();
            std::uniform_int_distribution<std::size_t> any_page(0, n - 1);
            for (const bool laid : {false, true}) {
                auto& set = laid ? layout_set : plain_set;
                for (int taken = 0, tries = 0; taken < 15 && tries < 10000; ++tries) {
                    const auto p = any_page(rng);
                    const auto& page = (laid ? layout : plain)[d][p];
                    if (tokens_of(page).size() < 40) continue;
                    const auto line = std::uniform_int_distribution<std::size_t>(0, page.size() - 1)(rng);
                    if (page[line].empty()) continue;
                    const auto t = std::uniform_int_distribution<std::size_t>(0, page[line].size() - 1)(rng);
                    auto text = cut(page, line, t, 12);
                    if (text.empty()) continue;
                    set.push_back({d, static_cast<int>(p) + 1, std::move(text), laid});
                    ++taken;
                }
            }
            // Every kind of shape: the lines where one starts, taken at random (at most 10 a document
            // and kind, the table 20 of each kind).
            auto shape = [&](std::vector<Passage>& set, std::mt19937& gen, bool laid, std::size_t most,
                             const std::function<bool(const ToolPage&, std::size_t)>& starts, std::size_t back) {
                std::vector<std::pair<std::size_t, std::size_t>> at;
                for (std::size_t p = 0; p < n; ++p) {
                    const auto& page = (laid ? layout : plain)[d][p];
                    for (std::size_t l = 0; l < page.size(); ++l)
                        if (starts(page, l)) at.emplace_back(p, l);
                }
                std::shuffle(at.begin(), at.end(), gen);
                std::size_t taken = 0;
                for (const auto& [p, l] : at) {
                    if (taken == most) break;
                    taken += take(set, laid, p, l, back) ? 1 : 0;
                }
            };
            // Index and contents lines: a line with a leader that another one follows.
            const auto leader = [](const ToolPage& page, std::size_t l) {
                return l + 1 < page.size() && leader_line(page[l]) && leader_line(page[l + 1]);
            };
            // A line that ends in a letter and a hyphen, the next one beginning with a letter.
            const auto hyphen = [](const ToolPage& page, std::size_t l) {
                if (l + 1 >= page.size() || page[l].empty() || page[l + 1].empty()) return false;
                const auto& last = page[l].back();
                const auto next = static_cast<unsigned char>(page[l + 1].front()[0]);
                return last.size() >= 3 && last.back() == '-' && std::isalpha(static_cast<unsigned char>(last[last.size() - 2])) &&
                       std::islower(next);
            };
            // Two short lines (one to three tokens, not a number alone) within the next three lines.
            const auto list = [](const ToolPage& page, std::size_t l) {
                auto short_line = [&](std::size_t k) {
                    return k < page.size() && !page[k].empty() && page[k].size() <= 3 &&
                           !std::all_of(page[k][0].begin(), page[k][0].end(), ::isdigit);
                };
                if (!short_line(l)) return false;
                for (std::size_t k = l + 1; k <= l + 3; ++k)
                    if (short_line(k)) return true;
                return false;
            };
            const auto card = [](const ToolPage& page, std::size_t l) {
                return std::find_if(page[l].begin(), page[l].end(), [](const std::string& t) {
                           return t.rfind("CARD", 0) == 0;
                       }) != page[l].end();
            };
            for (const bool laid : {false, true}) {
                shape(leaders, rng_leaders, laid, 10, leader, 0);
                shape(hyphens, rng_hyphens, laid, 10, hyphen, 0);
                shape(lists, rng_lists, laid, 10, list, 3);
                if (file.filename() == "shared-mime-info-spec.pdf") shape(table, rng_table, laid, 20, card, 1);
            }
            cross_shapes(d, rng_cross, 10, hyphens_inside, page_ends, rows);
        }
        for (auto* set : {&plain_set, &layout_set, &leaders, &hyphens, &lists, &table, &hyphens_inside, &page_ends, &rows})
            mark_duplicates(*set);
        other = other_texts(other_in_drive);
    }
};

ShapesDrive& shapes_drive() {
    static auto* d = new ShapesDrive();
    return *d;
}

// With LOCATOR_BENCH_MISSES set, every passage not answered on its page is printed.
bool print_misses() { return std::getenv("LOCATOR_BENCH_MISSES") != nullptr; }

void measure(benchmark::State& state, PdfDrive& d, const std::vector<Passage>& passages, const char* label) {
    if (d.docs.size() < 10) {
        state.SkipWithError(("documents missing: " + d.missing).c_str());
        return;
    }
    std::size_t right = 0, wrong = 0, none = 0, timeouts = 0, crashes = 0, next_page = 0, unique = 0, right_unique = 0,
                exact = 0, duplicate = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        d.locator.clear_memory();
        right = wrong = none = timeouts = crashes = next_page = unique = right_unique = exact = duplicate = 0;
        ms.clear();
        for (const auto& p : passages) {
            const auto start = std::chrono::steady_clock::now();
            try {
                auto r = d.locator.locate(kUser, d.docs, p.text, "");
                if (r.outcome == "timeout") ++timeouts;
                if (r.outcome == "exact") ++exact;
                const bool same_doc = r.hit && r.hit->document_id == d.docs[p.doc].document_id;
                const bool ambiguous = !p.also.empty();
                unique += ambiguous ? 0 : 1;
                if (!r.hit) {
                    ++none;
                } else if (same_doc && r.hit->page_no == p.page_no) {
                    ++right;
                    right_unique += ambiguous ? 0 : 1;
                } else {
                    next_page += same_doc && r.hit->page_no == p.page_no + 1 ? 1 : 0;
                    for (const auto& [doc, page] : p.also)
                        if (r.hit->document_id == d.docs[doc].document_id && r.hit->page_no == page) {
                            ++duplicate;
                            break;
                        }
                    ++wrong;
                }
                if (print_misses() && !(same_doc && r.hit->page_no == p.page_no))
                    std::cerr << label << " miss: doc " << p.doc << " page " << p.page_no << (p.layout ? " (layout)" : "")
                              << " -> " << r.outcome << (r.hit ? " page " + std::to_string(r.hit->page_no) : "") << "\n  ["
                              << p.text << "]\n";
            } catch (...) {
                ++crashes;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    if (ms.empty()) {
        state.SkipWithError("no passages");
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    const auto n = static_cast<double>(passages.size());
    state.counters["passages"] = n;
    state.counters["pages"] = static_cast<double>(d.pages);
    state.counters["right_pct"] = 100.0 * right / n;
    state.counters["right_or_duplicate_pct"] = 100.0 * (right + duplicate) / n;  // or a page that holds it too
    state.counters["wrong_pct"] = 100.0 * wrong / n;
    state.counters["next_page_pct"] = 100.0 * next_page / n;  // over a page end: the page where it ends
    state.counters["unique"] = static_cast<double>(unique);
    state.counters["exact_pct"] = 100.0 * exact / n;
    state.counters["right_of_unique_pct"] = unique > 0 ? 100.0 * right_unique / unique : 0;
    state.counters["none_pct"] = 100.0 * none / n;
    state.counters["timeouts"] = static_cast<double>(timeouts);
    state.counters["crashes"] = static_cast<double>(crashes);
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
    std::cerr << label << ": " << right << " of " << passages.size() << " on the right page\n";
}

// Passages that no document holds, searched among `docs`: how many are left not found.
void measure_absent(benchmark::State& state, PdfDrive& d, const std::vector<Passage>& other,
                    std::size_t in_drive, const std::vector<drive::LocateDocument>& docs, const char* label) {
    if (d.docs.size() < 10 || other.empty()) {
        state.SkipWithError(("documents or texts missing: " + d.missing).c_str());
        return;
    }
    std::size_t none = 0, exact = 0, fuzzy = 0, timeouts = 0;
    std::vector<double> ms;
    std::size_t pages = 0;
    for (const auto& doc : docs) pages += static_cast<std::size_t>(doc.page_count);
    for (auto _ : state) {
        d.locator.clear_memory();
        none = exact = fuzzy = timeouts = 0;
        ms.clear();
        for (const auto& p : other) {
            const auto start = std::chrono::steady_clock::now();
            auto r = d.locator.locate(kUser, docs, p.text, "");
            none += r.outcome == "not_found" ? 1 : 0;
            exact += r.outcome == "exact" ? 1 : 0;
            fuzzy += r.outcome == "fuzzy" ? 1 : 0;
            timeouts += r.outcome == "timeout" ? 1 : 0;
            if (print_misses() && r.outcome != "not_found")
                std::cerr << label << " located: text " << p.doc << " -> " << r.outcome << " page "
                          << (r.hit ? r.hit->page_no : 0) << "\n  [" << p.text << "]\n";
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    const auto n = static_cast<double>(other.size());
    state.counters["passages"] = n;
    state.counters["in_drive_left_out"] = static_cast<double>(in_drive);
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["not_found_pct"] = 100.0 * none / n;
    state.counters["fuzzy_pct"] = 100.0 * fuzzy / n;
    state.counters["exact_pct"] = 100.0 * exact / n;
    state.counters["timeouts"] = static_cast<double>(timeouts);
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, static_cast<std::size_t>(0.99 * ms.size()))];
    std::cerr << label << ": " << none << " of " << other.size() << " left not found\n";
}

void BM_OtherTextsAllDocuments(benchmark::State& s) {
    auto& d = real_drive();
    measure_absent(s, d, d.other, d.other_in_drive, d.docs, "other texts, ten documents");
}
void BM_OtherTextsOneDocument(benchmark::State& s) {
    auto& d = real_drive();
    if (d.docs.empty()) {
        s.SkipWithError("documents missing");
        return;
    }
    measure_absent(s, d, d.other, d.other_in_drive, {d.docs[d.small]}, "other texts, one document");
}

void BM_RealPdfsInsidePage(benchmark::State& s) { measure(s, real_drive(), real_drive().inside, "inside a page"); }
void BM_RealPdfsOverPageEnd(benchmark::State& s) { measure(s, real_drive(), real_drive().split, "over a page end"); }
void BM_RealPdfsLigatures(benchmark::State& s) { measure(s, real_drive(), real_drive().folded, "ligature pages"); }
void BM_RealPdfsHyphenInside(benchmark::State& s) {
    measure(s, real_drive(), real_drive().hyphens, "line-end hyphen inside");
}
void BM_RealPdfsPageEndRunning(benchmark::State& s) {
    measure(s, real_drive(), real_drive().page_ends, "over a page end, running lines between");
}
void BM_RealPdfsIndexRows(benchmark::State& s) { measure(s, real_drive(), real_drive().rows, "index rows"); }
BENCHMARK(BM_RealPdfsInsidePage)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealPdfsHyphenInside)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealPdfsPageEndRunning)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealPdfsIndexRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealPdfsOverPageEnd)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealPdfsLigatures)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OtherTextsAllDocuments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OtherTextsOneDocument)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ShapesPlain(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().plain_set, "shapes: plain"); }
void BM_ShapesLayout(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().layout_set, "shapes: -layout"); }
void BM_ShapesLeaders(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().leaders, "shapes: dot leaders"); }
void BM_ShapesHyphens(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().hyphens, "shapes: line-end hyphens"); }
void BM_ShapesLists(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().lists, "shapes: short list lines"); }
void BM_ShapesTable(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().table, "shapes: format table"); }
void BM_ShapesHyphenInside(benchmark::State& s) {
    measure(s, shapes_drive(), shapes_drive().hyphens_inside, "shapes: line-end hyphen inside");
}
void BM_ShapesPageEndRunning(benchmark::State& s) {
    measure(s, shapes_drive(), shapes_drive().page_ends, "shapes: over a page end, running lines between");
}
void BM_ShapesIndexRows(benchmark::State& s) { measure(s, shapes_drive(), shapes_drive().rows, "shapes: index rows"); }
void BM_ShapesOtherTexts(benchmark::State& s) {
    auto& d = shapes_drive();
    measure_absent(s, d, d.other, d.other_in_drive, d.docs, "shapes: other texts");
}
BENCHMARK(BM_ShapesPlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesLayout)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesLeaders)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesHyphens)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesLists)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesTable)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesHyphenInside)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesPageEndRunning)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesIndexRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapesOtherTexts)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_TwelveDocsMissFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwelveDocsMissWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwelveDocsLastPageFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwelveDocsLastPageWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactTwoWordsWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuzzyWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MissWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
