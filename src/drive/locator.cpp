#include "drive/locator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "drive/page_text.h"
#include "foundation/text.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;
namespace text = foundation::text;
using Mask = std::vector<std::uint64_t>;

// A page that does not decode: the copy cannot be trusted any more.
struct PageDecodeError {};

bool any(const Mask& m) {
    for (auto w : m)
        if (w != 0) return true;
    return false;
}

std::uint64_t read_le64(std::string_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// One page copy in memory: the signature rows and the page offsets.
struct DocIndex {
    std::string id;
    fsys::path dir;
    std::size_t n = 0, width = 0;
    std::string sig;
    std::vector<std::uint64_t> offsets;
    Mask full;
    std::unordered_map<std::uint32_t, Mask> rows;
    std::list<std::uint32_t> row_order;  // decoded first, dropped first
    std::size_t cost = 0;
    // Per page, the runs of its running header and footer once worked out (-1: not yet).
    std::vector<std::pair<int, int>> running;

    Mask row(std::uint32_t r) {
        if (auto it = rows.find(r); it != rows.end()) return it->second;
        Mask m(full.size(), 0);
        const auto* base = reinterpret_cast<const unsigned char*>(sig.data()) + static_cast<std::size_t>(r) * width;
        for (std::size_t b = 0; b < width; ++b) m[b / 8] |= static_cast<std::uint64_t>(base[b]) << (8 * (b % 8));
        for (std::size_t w = 0; w < m.size(); ++w) m[w] &= full[w];
        rows.emplace(r, m);
        row_order.push_back(r);
        if (rows.size() > COLS_MAX) {
            rows.erase(row_order.front());
            row_order.pop_front();
        }
        return m;
    }
};

std::shared_ptr<DocIndex> build_index(platform::FileSystem& fs, const fsys::path& dir, std::string id, int pages) {
    auto idx = std::make_shared<DocIndex>();
    idx->id = std::move(id);
    idx->dir = dir;
    idx->n = static_cast<std::size_t>(pages);
    idx->width = (idx->n + 7) / 8;
    // Each read is bounded by the size the meta demands; a larger file, a link or a FIFO put in a
    // file's place after the copy was checked fails the read at once.
    idx->sig = fs.read_regular_file(dir / "sig.bin", SIG_BITS * idx->width);
    if (idx->sig.size() != SIG_BITS * idx->width) throw LocateError(locate_code::COPY_CORRUPT);
    std::string raw = fs.read_regular_file(dir / "pages.idx", 8 * (idx->n + 1));
    if (raw.size() != 8 * (idx->n + 1)) throw LocateError(locate_code::COPY_CORRUPT);
    idx->offsets.resize(idx->n + 1);
    for (std::size_t i = 0; i <= idx->n; ++i) {
        idx->offsets[i] = read_le64(raw, i * 8);
        // Offsets that run backwards would make page spans negative.
        if (i > 0 ? idx->offsets[i] < idx->offsets[i - 1] : idx->offsets[0] != 0)
            throw LocateError(locate_code::COPY_CORRUPT);
    }
    idx->full.assign((idx->n + 63) / 64, 0);
    for (std::size_t i = 0; i < idx->n; ++i) idx->full[i / 64] |= std::uint64_t{1} << (i % 64);
    idx->cost = idx->sig.size() + 8 * (idx->n + 1) + COLS_MAX * (idx->width + idx->width / 8 + COL_ENTRY_BYTES);
    return idx;
}

// pages.bin handles, opened on first use and closed after each document.
class Reader {
public:
    explicit Reader(platform::FileSystem& fs) : fs_(fs) {}
    ~Reader() { close(); }

    std::string page(const DocIndex& idx, std::size_t i) {
        auto& f = open(idx);
        const std::uint64_t begin = idx.offsets[i], end = idx.offsets[i + 1];
        if (begin >= f.size) return {};
        auto bytes = f.file->read_at(begin, static_cast<std::size_t>(std::min(end, f.size) - begin));
        if (!text::valid_utf8(bytes)) throw PageDecodeError{};
        return bytes;
    }
    // The copy whole, only when the file holds exactly the bytes the index says.
    std::optional<std::string> whole(const DocIndex& idx) {
        auto& f = open(idx);
        const std::uint64_t last = idx.offsets.back();
        auto bytes = f.file->read_at(0, static_cast<std::size_t>(std::min(last + 1, f.size)));
        if (bytes.size() != last) return std::nullopt;
        return bytes;
    }
    void close() { files_.clear(); }

private:
    struct Open {
        std::unique_ptr<platform::InputFile> file;
        std::uint64_t size = 0;
    };
    Open& open(const DocIndex& idx) {
        auto it = files_.find(idx.id);
        if (it != files_.end()) return it->second;
        const auto path = idx.dir / "pages.bin";
        Open o;
        o.file = fs_.open_read(path);
        auto st = fs_.lstat(path);
        o.size = st ? st->size : 0;
        return files_.emplace(idx.id, std::move(o)).first->second;
    }
    platform::FileSystem& fs_;
    std::map<std::string, Open> files_;
};

struct CachedPage {
    std::string text;
    std::optional<std::unordered_set<std::string>> words;
};

// "word- word" (a viewer's hyphenated line break) joined into "wordword". With `compounds`, also
// "word-word": a compound that the page copy broke at a line end holds joined ("well-\nknown" is
// "wellknown" there), while a viewer that lays the lines out otherwise copies it whole.
std::string joined_variant(const std::string& normalized, bool compounds = false) {
    auto u = text::to_u32(normalized);
    std::u32string out;
    out.reserve(u.size());
    std::size_t i = 0;
    while (i < u.size()) {
        if (i + 2 < u.size() && is_word_char(u[i]) && u[i + 1] == U'-') {
            if (i + 3 < u.size() && u[i + 2] == U' ' && is_word_char(u[i + 3])) {
                out.push_back(u[i]);
                out.push_back(u[i + 3]);
                i += 4;
                continue;
            }
            if (compounds && is_word_char(u[i + 2])) {
                out.push_back(u[i]);
                i += 2;
                continue;
            }
        }
        out.push_back(u[i++]);
    }
    return text::from_u32(out);
}

struct Late {};  // the budget ran out

// Whether a line-end hyphen that nothing joined stands at u[i]: "-" before a space (a viewer that
// copies line breaks as spaces) or at the end of the text (a word cut at the end of a page or of
// the selection).
bool unjoined_hyphen(const std::u32string& u, std::size_t i) {
    return i < u.size() && u[i] == U'-' && (i + 1 == u.size() || u[i + 1] == U' ');
}

// The words that the fuzzy phase judges by: the words of a normalised text without the page
// numbers of index and contents lines (a number that a leader, a run of at least
// LEADER_MIN_MARKS punctuation marks, stands before), which neither count nor stand between two
// words; those numbers go to `numbers` when it is given. In a selection, a word before a line-end
// hyphen that nothing joined it to ("occa-" at the end, "distribu- " before a running header) is
// only part of a word that the page holds whole: it is left out too.
std::vector<std::string> fuzzy_words(std::string_view normalized, bool selection,
                                     std::vector<std::string>* numbers = nullptr) {
    const auto u = text::to_u32(normalized);
    std::vector<std::string> out;
    std::size_t i = 0, marks = 0;
    while (i < u.size()) {
        if (!is_word_char(u[i])) {
            marks += text::is_space(u[i]) ? 0 : 1;
            ++i;
            continue;
        }
        const std::size_t b = i;
        bool digits = true;
        for (; i < u.size() && is_word_char(u[i]); ++i) digits &= u[i] >= U'0' && u[i] <= U'9';
        const bool page_number = digits && marks >= LEADER_MIN_MARKS;
        marks = 0;
        auto word = text::from_u32(std::u32string_view(u).substr(b, i - b));
        if (page_number) {
            if (numbers != nullptr && std::find(numbers->begin(), numbers->end(), word) == numbers->end())
                numbers->push_back(std::move(word));
            continue;
        }
        const bool cut = selection && unjoined_hyphen(u, i);
        if (i - b < 2 || cut) continue;
        out.push_back(std::move(word));
    }
    return out;
}

// Whether `digits` stands in a normalised page text as a page number of an index or contents line:
// a number of its own after a leader's dot, a list's comma or another number (". 24", "47, 71", a
// column of numbers "12 14"), glued to the next column's word or not.
bool holds_number(std::string_view page, std::string_view digits) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (auto at = page.find(digits); at != std::string_view::npos; at = page.find(digits, at + 1)) {
        const auto end = at + digits.size();
        if (end < page.size() && is_digit(page[end])) continue;
        std::size_t before = at;
        while (before > 0 && page[before - 1] == ' ') --before;
        if (before > 0 && (page[before - 1] == '.' || page[before - 1] == ',' || (before < at && is_digit(page[before - 1]))))
            return true;
    }
    return false;
}

// Whether a normalised text holds a dot leader: LEADER_MIN_MARKS dots in a row, spaces between them
// or not (". . .", "...").
bool holds_leader(std::string_view t) {
    std::size_t dots = 0;
    for (char c : t) {
        if (c == '.') {
            if (++dots >= LEADER_MIN_MARKS) return true;
        } else if (c != ' ') {
            dots = 0;
        }
    }
    return false;
}

// A word run of a normalised text, and whether a line-end hyphen that nothing joined follows it.
struct Run {
    std::string text;
    bool hyphen = false;
};

std::vector<Run> hyphen_runs(std::string_view normalized) {
    const auto u = text::to_u32(normalized);
    std::vector<Run> out;
    std::size_t i = 0;
    while (i < u.size()) {
        if (!is_word_char(u[i])) {
            ++i;
            continue;
        }
        const std::size_t b = i;
        while (i < u.size() && is_word_char(u[i])) ++i;
        out.push_back({text::from_u32(std::u32string_view(u).substr(b, i - b)), unjoined_hyphen(u, i)});
    }
    return out;
}

// The selection normalised with every line-end hyphen's parts kept apart ("distribu- tion"): over a
// page end the line after the hyphen may be a running header, whose first word the normalisation
// would glue to the cut word. The page-end match joins the parts where the pages hold them joined.
std::string hyphens_apart(std::string_view selection) {
    std::string raw(selection);
    for (std::size_t at = raw.find('-'); at != std::string::npos; at = raw.find('-', at + 1))
        for (std::size_t k = at + 1; k < raw.size() && std::strchr(" \t\r\n\f\v", raw[k]) != nullptr; ++k)
            if (raw[k] == '\n') raw[k] = ' ';
    return normalize_text(raw);
}

bool digits_only(const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How many runs at one end of a page belong to its running header (`end` false) or footer (true),
// judged against the pages near it (`near`: each with its distance, -2 to +2): the runs that the
// page shares there with one of them, any number standing for any number (a header repeated with
// its page number), and at least up to a number near that end that a nearby page continues (its
// page number: page i + d shows the number + d).
std::size_t running_length(const std::vector<Run>& page, const std::vector<std::pair<int, const std::vector<Run>*>>& near,
                           bool end) {
    const auto at = [end](const std::vector<Run>& r, std::size_t k) -> const std::string& {
        return end ? r[r.size() - 1 - k].text : r[k].text;
    };
    const auto number = [](const std::string& t) -> long { return digits_only(t) && t.size() <= 5 ? std::stol(t) : -1; };
    std::size_t best = 0;
    for (const auto& [d, other] : near) {
        std::size_t k = 0;
        while (k < RUNNING_MAX_RUNS && k < page.size() && k < other->size()) {
            const auto& x = at(page, k);
            const auto& y = at(*other, k);
            if (x != y && !(digits_only(x) && digits_only(y))) break;
            ++k;
        }
        best = std::max(best, k);
        for (std::size_t k1 = 0; k1 < RUNNING_NUMBER_RUNS && k1 < page.size(); ++k1) {
            const long v = number(at(page, k1));
            if (v < 0) continue;
            for (std::size_t k2 = 0; k2 < RUNNING_NUMBER_RUNS && k2 < other->size(); ++k2)
                if (number(at(*other, k2)) == v + d) best = std::max(best, k1 + 1);
        }
    }
    return std::min(best, page.size());
}

// Whether selection runs s[0, i) stand at the end of `a`, the first one perhaps cut at its start.
// A line-end hyphen's parts on one side match the word whole on the other.
bool stands_at_end(const std::vector<Run>& s, std::size_t i, const std::vector<Run>& a) {
    auto k = static_cast<std::ptrdiff_t>(i) - 1, r = static_cast<std::ptrdiff_t>(a.size()) - 1;
    const auto S = [&](std::ptrdiff_t x) -> const Run& { return s[static_cast<std::size_t>(x)]; };
    const auto A = [&](std::ptrdiff_t x) -> const Run& { return a[static_cast<std::size_t>(x)]; };
    while (k >= 0) {
        if (r < 0) return false;
        if (k == 0) return A(r).text.ends_with(S(0).text);
        if (S(k).text == A(r).text) {
            --k, --r;
        } else if (S(k - 1).hyphen && (k - 1 == 0 ? A(r).text.ends_with(S(k - 1).text + S(k).text)
                                                   : A(r).text == S(k - 1).text + S(k).text)) {
            k -= 2, --r;
        } else if (r >= 1 && A(r - 1).hyphen && A(r - 1).text + A(r).text == S(k).text) {
            --k, r -= 2;
        } else {
            return false;
        }
    }
    return true;
}

// Whether selection runs s[j, end) stand at the start of `b`, the last one perhaps cut at its end.
bool stands_at_start(const std::vector<Run>& s, std::size_t j, const std::vector<Run>& b) {
    std::size_t k = j, r = 0;
    while (k < s.size()) {
        if (r >= b.size()) return false;
        if (k + 1 == s.size()) return b[r].text.starts_with(s[k].text);
        if (s[k].text == b[r].text) {
            ++k, ++r;
        } else if (s[k].hyphen && (k + 2 == s.size() ? b[r].text.starts_with(s[k].text + s[k + 1].text)
                                                     : b[r].text == s[k].text + s[k + 1].text)) {
            k += 2, ++r;
        } else if (b[r].hyphen && r + 1 < b.size() && b[r].text + b[r + 1].text == s[k].text) {
            ++k, r += 2;
        } else {
            return false;
        }
    }
    return true;
}

// A page and the next one, their running header and footer left out (`a`, `b`: the runs of their
// own text; `running`: every word of the four running parts). Which page a selection over their
// page end starts on: the selection must be the end of `a`, then running words only (the footer,
// page number and header in whatever order the viewer gave them, or none), then the start of `b`,
// with at least FUZZY_MIN_WORDS words of the pages' own text. A word that a hyphen cut at the
// page end may come whole. Answers 0 (the first page), 1 (the second: nothing of the first page's
// own text was selected) or none.
std::optional<int> page_end_match(const std::vector<Run>& s, const std::vector<Run>& a, const std::vector<Run>& b,
                                  const std::unordered_set<std::string>& running) {
    const std::size_t m = s.size();
    std::vector<std::size_t> words_before(m + 1, 0);
    for (std::size_t k = 0; k < m; ++k) words_before[k + 1] = words_before[k] + (text::length(s[k].text) >= 2 ? 1 : 0);
    const auto try_split = [&](const std::vector<Run>& x, const std::vector<Run>& y, bool running_between) -> std::optional<int> {
        for (std::size_t i = m + 1; i-- > 0;) {
            if (i > 0 && !stands_at_end(s, i, x)) continue;
            for (std::size_t j = i; j <= m; ++j) {
                if (j > i && (!running_between || running.count(s[j - 1].text) == 0)) break;
                if (j < m && !stands_at_start(s, j, y)) continue;
                if ((i == 0 || j == m) && i == j) continue;  // one page's own text alone: not over the page end
                const std::size_t own = words_before[i] + (words_before[m] - words_before[j]);
                if (own < FUZZY_MIN_WORDS) continue;
                return i == 0 ? 1 : 0;
            }
        }
        return std::nullopt;
    };
    if (a.empty() || b.empty() || m == 0) return std::nullopt;
    if (auto hit = try_split(a, b, true)) return hit;
    // The viewer gave the word cut at the page end whole ("distribution" for "distribu-" / "tion").
    if (!a.back().hyphen) return std::nullopt;
    std::vector<Run> x(a), y(b.begin() + 1, b.end());
    x.back() = {a.back().text + b.front().text, false};
    if (y.empty()) return std::nullopt;
    return try_split(x, y, false);
}

// The pages that have a next page (bit i: pages i and i + 1 can be read together).
Mask pair_starts(const DocIndex& idx) {
    Mask m = idx.full;
    if (idx.n > 0) m[(idx.n - 1) / 64] &= ~(std::uint64_t{1} << ((idx.n - 1) % 64));
    return m;
}

// Bit i set when page i or page i + 1 has the row's bit, for the pair starts.
Mask with_next(const Mask& row, const Mask& starts) {
    Mask out(row.size(), 0);
    for (std::size_t k = 0; k < row.size(); ++k) {
        const std::uint64_t next = (row[k] >> 1) | (k + 1 < row.size() ? row[k + 1] << 63 : 0);
        out[k] = (row[k] | next) & starts[k];
    }
    return out;
}


// Pages whose bit is set.
std::size_t pages_of(const Mask& m) {
    std::size_t n = 0;
    for (auto w : m) n += static_cast<std::size_t>(std::popcount(w));
    return n;
}

// What a selection word tells about where it stands, from how many of the drive's pages may hold
// it: nothing for a word on more than half of them (two pages of other text counted in, so that a
// drive of one or two pages still tells its words apart), else FUZZY_WEIGHT_SCALE times
// log2(pages / holders); a word on no page weighs as one on a single page.
std::size_t word_weight(std::size_t holders, std::size_t pages) {
    const double all = static_cast<double>(pages + FUZZY_PRIOR_PAGES);
    if (static_cast<double>(holders) > FUZZY_COMMON_SHARE * all) return 0;
    const double rarity = std::log2(all / static_cast<double>(std::max<std::size_t>(holders, 1)));
    return static_cast<std::size_t>(std::lround(FUZZY_WEIGHT_SCALE * rarity));
}

// The selection's neighbouring words (two words next to each other) of which at least one tells
// pages apart, and whether a page's words hold enough of them side by side.
class Neighbours {
public:
    Neighbours(const std::vector<std::string>& selection, const std::function<bool(const std::string&)>& telling) {
        for (std::size_t i = 0; i + 1 < selection.size(); ++i) {
            if (!telling(selection[i]) && !telling(selection[i + 1])) continue;
            std::string pair = selection[i] + ' ' + selection[i + 1];
            if (std::find(pairs_.begin(), pairs_.end(), pair) == pairs_.end()) pairs_.push_back(std::move(pair));
            firsts_.insert(selection[i]);
        }
        needed_ = std::max(FUZZY_MIN_NEIGHBOURS,
                           static_cast<std::size_t>(std::ceil(FUZZY_NEIGHBOUR_RATIO * static_cast<double>(pairs_.size()))));
    }
    bool enough_possible() const { return pairs_.size() >= needed_; }
    bool enough_in(const std::vector<std::string>& page_words) const {
        std::vector<bool> seen(pairs_.size(), false);
        std::size_t count = 0;
        for (std::size_t i = 0; i + 1 < page_words.size() && count < needed_; ++i) {
            if (firsts_.count(page_words[i]) == 0) continue;
            const std::string pair = page_words[i] + ' ' + page_words[i + 1];
            for (std::size_t k = 0; k < pairs_.size(); ++k) {
                if (!seen[k] && pairs_[k] == pair) {
                    seen[k] = true;
                    ++count;
                }
            }
        }
        return count >= needed_;
    }

private:
    std::vector<std::string> pairs_;
    std::unordered_set<std::string> firsts_;
    std::size_t needed_ = 0;
};

}  // namespace

struct Locator::Impl {
    explicit Impl(PageCopyCache& c) : cache(c) {}
    PageCopyCache& cache;
    std::recursive_mutex lock;
    std::list<std::shared_ptr<DocIndex>> docs;  // least recently used first
    std::list<std::pair<std::pair<std::string, std::size_t>, CachedPage>> pages;  // least recently used first
    std::map<std::pair<std::string, std::size_t>, decltype(pages)::iterator> page_at;
    std::optional<std::pair<std::string, int>> last;

    void drop_pages_of(const std::string& id) {
        for (auto it = pages.begin(); it != pages.end();) {
            if (it->first.first == id) {
                page_at.erase(it->first);
                it = pages.erase(it);
            } else {
                ++it;
            }
        }
    }

    void forget(const std::string& id) {
        std::erase_if(docs, [&](const auto& d) { return d->id == id; });
        drop_pages_of(id);
        if (last && last->first == id) last.reset();
    }

    void clear() {
        docs.clear();
        pages.clear();
        page_at.clear();
        last.reset();
    }

    bool in_memory(std::string_view document_id) const {
        const std::string id = foundation::text::to_lower(document_id);
        return std::any_of(docs.begin(), docs.end(), [&](const auto& x) { return x->id == id; });
    }

    std::shared_ptr<DocIndex> open_document(std::string_view account_id, const LocateDocument& d) {
        const std::string id = foundation::text::to_lower(d.document_id);
        for (auto it = docs.begin(); it != docs.end(); ++it) {
            if ((*it)->id == id) {
                docs.splice(docs.end(), docs, it);
                return docs.back();
            }
        }
        std::shared_ptr<DocIndex> idx;
        try {
            auto meta = cache.complete_copy(account_id, d.document_id, d.text_sha256);
            if (!meta) return nullptr;
            idx = build_index(cache.fs(), cache.copy_dir(account_id, d.document_id), id, meta->page_count);
        } catch (...) {
            return nullptr;
        }
        docs.push_back(idx);
        auto total = [&] {
            std::size_t sum = 0;
            for (const auto& x : docs) sum += x->cost;
            return sum;
        };
        while (docs.size() > MAX_OPEN_DOCS && (docs.size() > MAX_OPEN_DOCS_HARD || total() > MAX_INDEX_BYTES)) {
            drop_pages_of(docs.front()->id);
            docs.pop_front();
        }
        return idx;
    }

    CachedPage& page(Reader& reader, const DocIndex& idx, std::size_t i, const std::string* bulk = nullptr) {
        auto key = std::make_pair(idx.id, i);
        if (auto it = page_at.find(key); it != page_at.end()) {
            pages.splice(pages.end(), pages, it->second);
            return it->second->second;
        }
        std::string t;
        if (bulk != nullptr) {
            t = bulk->substr(idx.offsets[i], idx.offsets[i + 1] - idx.offsets[i]);
            if (!text::valid_utf8(t)) throw PageDecodeError{};
        } else {
            t = reader.page(idx, i);
        }
        pages.push_back({key, CachedPage{std::move(t), std::nullopt}});
        page_at[key] = std::prev(pages.end());
        if (pages.size() > MAX_PAGES_MEM) {
            page_at.erase(pages.front().first);
            pages.pop_front();
        }
        return pages.back().second;
    }

    // Distance from the last hit when it lies in this document, else 0 (pages then go in order).
    std::size_t nearness(const DocIndex& idx, std::size_t i) const {
        if (!last || last->first != idx.id) return 0;
        auto at = static_cast<std::size_t>(last->second - 1);
        return i > at ? i - at : at - i;
    }
};

std::vector<LocateDocument> order_documents(const std::vector<LocateDocument>& documents,
                                            std::string_view window_title,
                                            std::optional<std::string_view> last_document_id) {
    const std::string title = text::to_lower(window_title);
    const std::string last = last_document_id ? foundation::text::to_lower(*last_document_id) : std::string();
    struct Item {
        const LocateDocument* doc;
        std::size_t rank;
        bool is_last;
    };
    std::vector<Item> items;
    for (const auto& d : documents) items.push_back({&d, 0, false});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.doc->created_at > b.doc->created_at; });
    for (auto& item : items) {
        item.is_last = !last.empty() && foundation::text::to_lower(item.doc->document_id) == last;
        std::string name = text::to_lower(text::trim(item.doc->file_name));
        if (name.empty() || title.empty()) continue;
        if (title.find(name) != std::string::npos) {
            item.rank = text::length(name);
            continue;
        }
        std::string stem = name.ends_with(".pdf") ? name.substr(0, name.size() - 4) : name;
        if (text::length(stem) >= 3 && title.find(stem) != std::string::npos) item.rank = text::length(stem);
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if ((a.rank > 0) != (b.rank > 0)) return a.rank > 0;
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.is_last && !b.is_last;
    });
    std::vector<LocateDocument> out;
    for (const auto& item : items) out.push_back(*item.doc);
    return out;
}

Locator::Locator(PageCopyCache& cache) : impl_(std::make_unique<Impl>(cache)) {}
Locator::~Locator() = default;

void Locator::forget(std::string_view document_id) {
    std::lock_guard guard(impl_->lock);
    impl_->forget(foundation::text::to_lower(document_id));
}

void Locator::clear_memory() {
    std::lock_guard guard(impl_->lock);
    impl_->clear();
}

std::size_t Locator::open_documents() {
    std::lock_guard guard(impl_->lock);
    return impl_->docs.size();
}

std::size_t Locator::cached_pages() {
    std::lock_guard guard(impl_->lock);
    return impl_->pages.size();
}

std::optional<std::pair<std::string, int>> Locator::last_hit() {
    std::lock_guard guard(impl_->lock);
    return impl_->last;
}

LocateResult Locator::locate(std::string_view account_id, const std::vector<LocateDocument>& documents,
                             std::string_view selection, std::string_view window_title, double budget_s,
                             platform::Clock& clock) {
    std::lock_guard guard(impl_->lock);
    Impl& m = *impl_;
    const auto start = clock.monotonic();
    auto check_late = [&] {
        if (platform::seconds_between(start, clock.monotonic()) > budget_s) throw Late{};
    };
    LocateResult result;
    Reader reader(m.cache.fs());

    auto answer = [&](const DocIndex& idx, std::size_t page, const char* match) {
        m.last = std::make_pair(idx.id, static_cast<int>(page + 1));
        result.hit = LocateHit{idx.id, static_cast<int>(page + 1), match};
        result.outcome = match;
    };

    const std::string normalized = normalize_text(selection);
    std::optional<std::string_view> last_id;
    if (m.last) last_id = m.last->first;
    std::vector<std::shared_ptr<DocIndex>> open;
    bool late = false;
    for (const auto& d : order_documents(documents, window_title, last_id)) {
        // Building an index reads a whole sig.bin: many large documents (or indexes evicted by the
        // ones opened before them) must not carry the search past its budget.
        if (!m.in_memory(d.document_id) && platform::seconds_between(start, clock.monotonic()) > budget_s) {
            late = true;
            break;
        }
        if (auto idx = m.open_document(account_id, d)) {
            open.push_back(std::move(idx));
        } else {
            result.missing.push_back(d.document_id);
        }
    }

    if (late) {
        result.outcome = "timeout";
    } else if (!normalized.empty() && !open.empty()) {
        try {
            const std::string joined = joined_variant(normalized);
            std::vector<std::string> texts{normalized};
            if (joined != normalized) texts.push_back(joined);
            if (const auto whole = joined_variant(joined, true); whole != joined) texts.push_back(whole);
            bool found = false;
            for (const auto& t : texts) {
                auto runs = word_runs(t);
                std::vector<std::string> inner;
                for (std::size_t r = 1; r + 1 < runs.size(); ++r)
                    if (text::length(runs[r]) >= 2 && std::find(inner.begin(), inner.end(), runs[r]) == inner.end())
                        inner.push_back(runs[r]);
                for (const auto& idx : open) {
                    Mask cand = idx->full;
                    for (const auto& w : inner) {
                        auto row = idx->row(signature_row(w));
                        for (std::size_t k = 0; k < cand.size(); ++k) cand[k] &= row[k];
                        if (!any(cand)) break;
                    }
                    std::vector<std::size_t> order;
                    for (std::size_t i = 0; i < idx->n; ++i)
                        if ((cand[i / 64] >> (i % 64)) & 1) order.push_back(i);
                    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                        return std::make_pair(m.nearness(*idx, a), a) < std::make_pair(m.nearness(*idx, b), b);
                    });
                    bool bulk_done = false;
                    if (order.size() > BULK_MIN_PAGES && idx->offsets.back() <= BULK_MAX_BYTES) {
                        check_late();
                        if (auto whole = reader.whole(*idx)) {
                            bulk_done = true;
                            std::vector<bool> hits(idx->n, false);
                            const std::boyer_moore_horspool_searcher searcher(t.begin(), t.end());
                            auto from = whole->begin();
                            for (;;) {
                                auto at = std::search(from, whole->end(), searcher);
                                if (at == whole->end()) break;
                                const auto pos = static_cast<std::uint64_t>(at - whole->begin());
                                auto up = std::upper_bound(idx->offsets.begin(), idx->offsets.end(), pos);
                                const auto page = static_cast<std::size_t>(up - idx->offsets.begin()) - 1;
                                if (pos + t.size() <= idx->offsets[page + 1]) {
                                    hits[page] = true;
                                    from = whole->begin() + static_cast<std::ptrdiff_t>(idx->offsets[page + 1]);
                                } else {
                                    from = at + 1;
                                }
                            }
                            std::size_t position = 0;
                            for (auto i : order) {
                                ++position;
                                if (hits[i] && m.page(reader, *idx, i, &*whole).text.find(t) != std::string::npos) {
                                    result.checked += position;
                                    answer(*idx, i, "exact");
                                    found = true;
                                    break;
                                }
                            }
                            if (!found) result.checked += order.size();
                        }
                    }
                    if (!bulk_done) {
                        for (auto i : order) {
                            check_late();
                            ++result.checked;
                            if (m.page(reader, *idx, i).text.find(t) != std::string::npos) {
                                answer(*idx, i, "exact");
                                found = true;
                                break;
                            }
                        }
                    }
                    reader.close();
                    if (found) break;
                }
                if (found) break;
            }

            // The word runs of the pages read for the page-end match and the start check below.
            std::map<std::pair<const DocIndex*, std::size_t>, std::vector<Run>> runs_of;
            const auto page_runs = [&](DocIndex& idx, std::size_t i) -> const std::vector<Run>& {
                const auto key = std::make_pair(&idx, i);
                if (auto it = runs_of.find(key); it != runs_of.end()) return it->second;
                check_late();
                ++result.checked;
                return runs_of.emplace(key, hyphen_runs(m.page(reader, idx, i).text)).first->second;
            };
            // A page's running header and footer in runs, worked out once and kept with the index.
            const auto running = [&](DocIndex& idx, std::size_t i) {
                if (idx.running.empty()) idx.running.assign(idx.n, {-1, -1});
                auto& memo = idx.running[i];
                if (memo.first < 0) {
                    std::vector<std::pair<int, const std::vector<Run>*>> near;
                    for (int step : {-2, -1, 1, 2}) {
                        const auto j = static_cast<std::ptrdiff_t>(i) + step;
                        if (j >= 0 && j < static_cast<std::ptrdiff_t>(idx.n))
                            near.emplace_back(step, &page_runs(idx, static_cast<std::size_t>(j)));
                    }
                    const auto& mine = page_runs(idx, i);
                    const std::size_t head = running_length(mine, near, false);
                    const std::size_t foot = std::min(running_length(mine, near, true), mine.size() - head);
                    memo = {static_cast<int>(head), static_cast<int>(foot)};
                }
                return std::make_pair(static_cast<std::size_t>(memo.first), static_cast<std::size_t>(memo.second));
            };
            // The selection's runs for both, made when first needed (an exact hit needs none).
            std::optional<std::vector<Run>> selection_runs;
            const auto runs_of_selection = [&]() -> const std::vector<Run>& {
                if (!selection_runs) selection_runs = hyphen_runs(hyphens_apart(selection));
                return *selection_runs;
            };
            // Whether a passage that page q holds enough of starts on page q - 1: q's running header
            // stands inside the selection, after words that end the page before (its own text,
            // within the last STARTS_BEFORE_WINDOW runs or three a word).
            const auto starts_on_previous = [&](DocIndex& idx, std::size_t q) {
                const auto& runs = runs_of_selection();
                const std::size_t head_q = running(idx, q).first;
                const std::size_t foot_p = running(idx, q - 1).second;
                const auto& rq = page_runs(idx, q);
                const auto& rp = page_runs(idx, q - 1);
                std::unordered_set<std::string> header, between;
                for (std::size_t k = 0; k < head_q; ++k) header.insert(rq[k].text);
                between = header;
                for (std::size_t k = rp.size() - foot_p; k < rp.size(); ++k) between.insert(rp[k].text);
                // The header's start in the selection: one of its runs, another running run after it.
                std::size_t at = 0;
                for (std::size_t k = 1; k + 1 < runs.size() && at == 0; ++k)
                    if (header.count(runs[k].text) != 0 && between.count(runs[k + 1].text) != 0) at = k;
                if (at == 0) return false;
                std::vector<const std::string*> before;
                for (std::size_t k = 0; k < at; ++k)
                    if (text::length(runs[k].text) >= 2 && between.count(runs[k].text) == 0) before.push_back(&runs[k].text);
                if (before.size() < 2) return false;
                const std::size_t own_end = rp.size() - foot_p;
                const std::size_t window = std::max(STARTS_BEFORE_WINDOW, 3 * before.size());
                std::unordered_set<std::string> tail;
                for (std::size_t k = own_end > window ? own_end - window : 0; k < own_end; ++k) tail.insert(rp[k].text);
                std::size_t ending = 0;
                for (const auto* w : before) ending += tail.count(*w);
                return static_cast<double>(ending) >= FUZZY_MIN_RATIO * static_cast<double>(before.size());
            };

            // Over a page end: the end of one page and the start of the next, the running lines
            // between them left out, before any page is judged by shared words (the next page alone
            // often holds enough of them: its own header is in the selection).
            if (!found) {
                const auto& runs = runs_of_selection();
                std::size_t own_words = 0;
                for (const auto& r : runs) own_words += text::length(r.text) >= 2 ? 1 : 0;
                // The words that must stand on the page or the next one: not the first and the last
                // (perhaps cut), nor the parts of a line-end hyphen (the pages may hold them joined).
                std::vector<std::string> inner;
                for (std::size_t k = 1; k + 1 < runs.size(); ++k) {
                    if (runs[k].hyphen || runs[k - 1].hyphen || text::length(runs[k].text) < 2) continue;
                    if (std::find(inner.begin(), inner.end(), runs[k].text) == inner.end()) inner.push_back(runs[k].text);
                }
                for (std::size_t d = 0; d < open.size() && own_words >= FUZZY_MIN_WORDS && !found; ++d) {
                    auto& idx = *open[d];
                    if (idx.n < 2) continue;
                    const Mask starts = pair_starts(idx);
                    Mask cand = starts;
                    for (const auto& w : inner) {
                        const Mask row = with_next(idx.row(signature_row(w)), starts);
                        for (std::size_t k = 0; k < cand.size(); ++k) cand[k] &= row[k];
                        if (!any(cand)) break;
                    }
                    std::vector<std::size_t> order;
                    for (std::size_t i = 0; i + 1 < idx.n; ++i)
                        if ((cand[i / 64] >> (i % 64)) & 1) order.push_back(i);
                    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                        return std::make_pair(m.nearness(idx, x), x) < std::make_pair(m.nearness(idx, y), y);
                    });
                    if (order.size() > PAGE_END_MAX_PAIRS) order.resize(PAGE_END_MAX_PAIRS);
                    for (const auto p : order) {
                        const auto [head_p, foot_p] = running(idx, p);
                        const auto [head_q, foot_q] = running(idx, p + 1);
                        const auto& rp = page_runs(idx, p);
                        const auto& rq = page_runs(idx, p + 1);
                        std::unordered_set<std::string> running_words;
                        for (std::size_t k = 0; k < rp.size(); ++k)
                            if (k < head_p || k >= rp.size() - foot_p) running_words.insert(rp[k].text);
                        for (std::size_t k = 0; k < rq.size(); ++k)
                            if (k < head_q || k >= rq.size() - foot_q) running_words.insert(rq[k].text);
                        const std::vector<Run> a(rp.begin() + static_cast<std::ptrdiff_t>(head_p),
                                                 rp.end() - static_cast<std::ptrdiff_t>(foot_p));
                        const std::vector<Run> b(rq.begin() + static_cast<std::ptrdiff_t>(head_q),
                                                 rq.end() - static_cast<std::ptrdiff_t>(foot_q));
                        if (auto which = page_end_match(runs, a, b, running_words)) {
                            answer(idx, p + static_cast<std::size_t>(*which), "fuzzy");
                            found = true;
                            break;
                        }
                    }
                    reader.close();
                    runs_of.clear();  // the pages stay cached; their runs are made again when needed
                }
            }

            if (!found) {
                std::vector<std::string> selection_numbers;
                const auto selection_words = fuzzy_words(joined, true, &selection_numbers);
                // Few words for many characters (index and contents lines, rows of a format table):
                // judged by the words it has, however few.
                const bool sparse = selection_words.size() >= FUZZY_SPARSE_MIN_WORDS &&
                                    text::length(joined) >= FUZZY_SPARSE_CHARS * selection_words.size();
                const bool leader_line = sparse && holds_leader(joined);
                if (selection_words.size() >= FUZZY_MIN_WORDS || sparse) {
                    std::vector<std::pair<std::string, std::size_t>> counts;
                    for (const auto& w : selection_words) {
                        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == w; });
                        if (it == counts.end()) counts.emplace_back(w, 1);
                        else ++it->second;
                    }
                    // How many pages of the open documents may hold each word (the pages of its
                    // signature rows: a row shared with another word only makes the number larger).
                    std::vector<std::size_t> holders(counts.size(), 0);
                    std::size_t total_pages = 0;
                    for (const auto& idx : open) {
                        total_pages += idx->n;
                        for (std::size_t k = 0; k < counts.size(); ++k)
                            holders[k] += pages_of(idx->row(signature_row(counts[k].first)));
                    }
                    // Each word counts its occurrences times its weight; a word on most pages counts nothing.
                    std::vector<std::size_t> value(counts.size());
                    std::size_t total = 0, telling = 0;
                    for (std::size_t k = 0; k < counts.size(); ++k) {
                        const std::size_t weight = word_weight(holders[k], total_pages);
                        value[k] = counts[k].second * weight;
                        total += value[k];
                        if (weight > 0) telling += counts[k].second;
                    }
                    const auto telling_word = [&](const std::string& w) {
                        for (std::size_t k = 0; k < counts.size(); ++k)
                            if (counts[k].first == w) return value[k] > 0;
                        return false;
                    };
                    const Neighbours neighbours(selection_words, telling_word);
                    // The smallest integer not below 60 % of the weighted words (3 of 5, 6 of 10
                    // words of one weight).
                    const auto needed = static_cast<std::size_t>(std::ceil(FUZZY_MIN_RATIO * static_cast<double>(total)));
                    struct Candidate {
                        std::size_t bound, rank, near, page;
                        DocIndex* idx;
                    };
                    // First every page on its own; when none is accepted, every page together with
                    // the next one (a passage running over a page end), answered on the page where
                    // it starts.
                    for (const bool pairs : {false, true}) {
                        const std::size_t min_telling = sparse ? FUZZY_SPARSE_MIN_WORDS : FUZZY_MIN_TELLING;
                        if (telling < min_telling || (!sparse && !neighbours.enough_possible())) break;
                        std::vector<Candidate> candidates;
                        for (std::size_t rank = 0; rank < open.size(); ++rank) {
                            auto& idx = *open[rank];
                            const Mask starts = pairs ? pair_starts(idx) : idx.full;
                            // Bit-sliced counters: digits[j] holds binary digit j of every bound.
                            std::vector<Mask> digits;
                            for (std::size_t k = 0; k < counts.size(); ++k) {
                                const std::size_t amount = value[k];
                                if (amount == 0) continue;
                                const Mask row = pairs ? with_next(idx.row(signature_row(counts[k].first)), starts)
                                                       : idx.row(signature_row(counts[k].first));
                                for (std::size_t j = 0; (amount >> j) != 0; ++j) {
                                    if (((amount >> j) & 1) == 0) continue;
                                    Mask carry = row;
                                    for (std::size_t d = j; any(carry); ++d) {
                                        // An amount's first set digit may lie above every digit made so far.
                                        while (digits.size() <= d) digits.emplace_back(idx.full.size(), 0);
                                        for (std::size_t w = 0; w < carry.size(); ++w) {
                                            const auto both = digits[d][w] & carry[w];
                                            digits[d][w] ^= carry[w];
                                            carry[w] = both;
                                        }
                                    }
                                }
                            }
                            for (std::size_t i = 0; i < idx.n; ++i) {
                                std::size_t bound = 0;
                                for (std::size_t d = 0; d < digits.size(); ++d)
                                    if ((digits[d][i / 64] >> (i % 64)) & 1) bound += std::size_t{1} << d;
                                if (bound >= needed) candidates.push_back({bound, rank, m.nearness(idx, i), i, &idx});
                            }
                            check_late();
                        }
                        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                            if (a.bound != b.bound) return a.bound > b.bound;
                            return std::tie(a.rank, a.near, a.page) < std::tie(b.rank, b.near, b.page);
                        });
                        std::optional<Candidate> best;
                        std::size_t best_overlap = 0;
                        std::vector<bool> present(counts.size());
                        for (const auto& c : candidates) {
                            if (best && c.bound < best_overlap) break;
                            std::fill(present.begin(), present.end(), false);
                            std::vector<CachedPage*> read;
                            for (std::size_t p = c.page; p <= c.page + (pairs ? 1 : 0); ++p) {
                                check_late();
                                ++result.checked;
                                auto& cached = m.page(reader, *c.idx, p);
                                if (!cached.words) {
                                    auto ws = words(cached.text);
                                    cached.words.emplace(ws.begin(), ws.end());
                                }
                                for (std::size_t k = 0; k < counts.size(); ++k)
                                    if (cached.words->count(counts[k].first) != 0) present[k] = true;
                                read.push_back(&cached);
                            }
                            // A word that a hyphen cut at the page end is one word of the pair.
                            std::string across;
                            if (pairs) {
                                const auto tail = hyphen_runs(read[0]->text);
                                const auto head = hyphen_runs(read[1]->text);
                                if (!tail.empty() && tail.back().hyphen && !head.empty())
                                    across = tail.back().text + head.front().text;
                                for (std::size_t k = 0; k < counts.size() && !across.empty(); ++k)
                                    if (counts[k].first == across) present[k] = true;
                            }
                            std::size_t overlap = 0, told = 0;
                            for (std::size_t k = 0; k < counts.size(); ++k) {
                                if (!present[k] || value[k] == 0) continue;
                                overlap += value[k];
                                told += counts[k].second;
                            }
                            if (overlap < needed || told < min_telling) continue;
                            // An index or contents line comes from a page of such lines, and is
                            // told apart by its page numbers as well: the page must hold a leader
                            // and at least half of the numbers.
                            if (leader_line) {
                                bool leader = false;
                                for (const auto* page : read) leader = leader || holds_leader(page->text);
                                if (!leader) continue;
                            }
                            if (leader_line && !selection_numbers.empty()) {
                                std::size_t held = 0;
                                for (const auto& number : selection_numbers) {
                                    bool on_page = false;
                                    for (const auto* page : read) on_page = on_page || holds_number(page->text, number);
                                    held += on_page ? 1 : 0;
                                }
                                if (2 * held < selection_numbers.size()) continue;
                            }
                            if (best && (overlap < best_overlap ||
                                         (overlap == best_overlap &&
                                          std::tie(c.rank, c.near, c.page) >= std::tie(best->rank, best->near, best->page))))
                                continue;
                            // The words must also stand side by side as in the passage: shared words
                            // alone are what any text of the same field has.
                            // (Not asked of a selection judged by the words it has: another reader
                            // gives index columns and table rows in another order.)
                            if (!sparse) {
                                std::vector<std::string> sequence;
                                for (const auto* page : read) {
                                    auto ws = fuzzy_words(page->text, false);
                                    // The parts of the word cut at the page end stand as that word.
                                    if (!across.empty() && page == read[1] && !sequence.empty() && !ws.empty()) {
                                        sequence.back() = across;
                                        ws.erase(ws.begin());
                                    }
                                    sequence.insert(sequence.end(), std::make_move_iterator(ws.begin()),
                                                    std::make_move_iterator(ws.end()));
                                }
                                if (!neighbours.enough_in(sequence)) continue;
                            }
                            best = c;
                            best_overlap = overlap;
                        }
                        if (best) {
                            // A page accepted alone whose running header stands inside the
                            // selection after words that the page before holds rather than it:
                            // the passage starts on the page before.
                            std::size_t page = best->page;
                            if (!pairs && page > 0 && starts_on_previous(*best->idx, page)) --page;
                            answer(*best->idx, page, "fuzzy");
                            break;
                        }
                    }
                }
            }
        } catch (const Late&) {
            result.outcome = "timeout";
            result.hit.reset();
        } catch (...) {
            // A damaged copy or a file error: start again from disk next time.
            m.clear();
            result.outcome = "not_found";
            result.hit.reset();
        }
    }
    reader.close();
    result.ms = std::llround(platform::seconds_between(start, clock.monotonic()) * 1000.0);
    return result;
}

Locator& locator() {
    static auto* instance = [] {
        auto* l = new Locator(page_copies());
        page_copies().attach_memory(l);
        return l;
    }();
    return *instance;
}

std::string foreground_title(const std::function<std::optional<std::string>()>& active_window_title) {
    try {
        auto title = active_window_title ? active_window_title() : std::nullopt;
        if (!title) return "";
        auto chars = text::length(*title);
        if (chars == 0 || chars > TITLE_MAX_CHARS) return "";
        return *title;
    } catch (...) {
        return "";
    }
}

}  // namespace tarnwick::drive
