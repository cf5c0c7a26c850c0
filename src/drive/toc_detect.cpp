/*
 * Finds the front pages that look like a printed contents list, and places proposed titles on the
 * pages where they occur. contents_pages marks and scores pages line by line and picks the best
 * run of marked ones. confirm cleans the untrusted candidates, locates them by printed number plus
 * a voted shift or else by reading order, and keeps the longest run whose pages never decrease.
 * Titles and page texts pass through the same plain form before they are compared, and a skipped
 * page reads as empty, so a title is not found in the list itself. Page numbers count from 1
 * throughout.
 */
#include "drive/toc_detect.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_set>

#include "drive/page_text.h"
#include "foundation/text.h"

namespace tarnwick::drive::toc_detect {
namespace {

namespace text = foundation::text;
using std::u32string;

constexpr std::array<char32_t, 5> kLeaders = {U'.', U'\u00B7', U'\u2026', U'\u2025', U'\u22EF'};
// Words that, standing alone before a number, make a reference or a label and not an entry: "Page
// 12" or "Figure 3" is no contents line. Entries here must be lower case, since the lookup lowers
// the title first.
const std::set<std::string> kBareTitles = {
    "chapter", "part",    "section", "appendix", "unit",     "lecture", "lesson", "module", "volume",
    "book",    "page",    "pages",   "figure",   "fig",      "table",   "step",   "problem", "exercise",
    "example", "theorem", "lemma",   "equation", "eq",       "contents", "table of contents",
    "장",      "절",      "부",      "편",       "쪽",       "그림",    "표",     "목차",   "차례"};
const std::set<std::string> kHeadWords = {"contents", "table", "of", "brief", "detailed",
                                          "full",     "continued", "cont", "the"};

bool is_leader(char32_t c) { return std::find(kLeaders.begin(), kLeaders.end(), c) != kLeaders.end(); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::size_t letters(const u32string& s) {
    std::size_t n = 0;
    for (char32_t c : s) n += text::is_letter(c) ? 1 : 0;
    return n;
}

u32string trim32(const u32string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && text::is_space(s[b])) ++b;
    while (e > b && text::is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Strips the final dots and colons before trimming, so "Figure :" is looked up as "figure".
bool is_bare_title(const u32string& title) {
    u32string t = title;
    while (!t.empty() && (t.back() == U'.' || t.back() == U':')) t.pop_back();
    return kBareTitles.count(text::to_lower(text::from_u32(trim32(t)))) != 0;
}

// An empty page gives one empty line, and a page ending in a newline gives a last empty one;
// callers skip these.
std::vector<std::string> lines_of(const std::string& page) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= page.size()) {
        auto end = page.find('\n', start);
        if (end == std::string::npos) end = page.size();
        out.push_back(text::trim(std::string_view(page).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

bool is_bare_number(const u32string& line) {
    if (line.empty() || line.size() > PRINTED_DIGITS) return false;
    return std::all_of(line.begin(), line.end(), is_digit);
}

// What one page shows of being a contents page. A heading marks it alone, while each kind of line
// needs MARK_MIN_LINES; points only rank runs of pages already marked.
struct Marks {
    bool heading = false;
    int numbered = 0, contents = 0, dotted = 0;
    int points = 0;
    bool marked() const {
        return heading || numbered >= MARK_MIN_LINES || contents >= MARK_MIN_LINES || dotted >= MARK_MIN_LINES;
    }
};

Marks mark_page(const std::string& page, int page_count) {
    Marks m;
    int strong = 0, weak = 0, alone = 0, bare = 0;
    for (const auto& line : lines_of(page)) {
        if (line.empty()) continue;
        if (is_bare_number(text::to_u32(line))) {
            ++bare;
            continue;
        }
        if (is_contents_heading(line)) m.heading = true;
        bool numbered = is_numbered_line(line), contents = contents_line(line, page_count).has_value(),
             dotted = is_dotted_line(line);
        m.numbered += numbered;
        m.contents += contents;
        m.dotted += dotted;
        if (dotted || (numbered && contents)) {
            ++strong;
        } else if (numbered || contents) {
            ++weak;
            if (numbered) ++alone;
        }
    }
    // With 5 labelled lines that lack a number and 3 bare numbers, 3 pairs score as strong and 2
    // lines stay weak. paired is at most alone, which is at most weak, so the subtraction cannot
    // go below zero.
    int paired = std::min(alone, bare);
    m.points = (strong + paired) * STRONG_POINTS + (weak - paired) + (m.heading ? KEY_POINTS : 0);
    return m;
}

// The page-copy normalisation, then "4. 7" read as "4.7" (labels typed with spaces around the dot).
std::string plain(const std::string& s) {
    std::string n = normalize_text(s);
    auto u = text::to_u32(n);
    bool spaced = false;
    for (std::size_t i = 0; i + 2 < u.size() && !spaced; ++i)
        spaced = (u[i] == U'.' && u[i + 1] == U' ' && is_digit(u[i + 2])) ||
                 (u[i] == U' ' && u[i + 1] == U'.' && is_digit(u[i + 2]));
    // Without a spaced dot before a digit the normalised text is final, and the rebuild below is
    // not needed.
    if (!spaced) return n;
    u32string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        // "4. 7": at the dot, out ends in "4" and the next non-space is "7", so the dot is kept
        // and i jumps over the space. In "4. Intro" no digit follows, and the text stays as it is.
        if (u[i] == U'.' && !out.empty() && is_digit(out.back())) {
            // drop the white space before the dot, then after it when a digit follows
            std::size_t j = i + 1;
            while (j < u.size() && text::is_space(u[j])) ++j;
            if (j < u.size() && is_digit(u[j])) {
                out.push_back(U'.');
                i = j - 1;
                continue;
            }
        }
        // "4 . 7": the space after "4" is dropped only when a dot and then a digit follow; i lands
        // on the dot, which the branch above then handles. The space in "4 Intro" is kept.
        if (text::is_space(u[i]) && !out.empty() && is_digit(out.back())) {
            std::size_t j = i;
            while (j < u.size() && text::is_space(u[j])) ++j;
            if (j + 1 < u.size() && u[j] == U'.') {
                std::size_t k = j + 1;
                while (k < u.size() && text::is_space(u[k])) ++k;
                if (k < u.size() && is_digit(u[k])) {
                    i = j - 1;
                    continue;
                }
            }
        }
        out.push_back(u[i]);
    }
    return text::from_u32(out);
}

// True when the character before byte offset `at` is neither alphanumeric nor a dot. The dot
// matters for labels: "2 Scope" must not match inside "1.2 Scope".
bool starts_word(const std::string& hay, std::size_t at) {
    if (at == 0) return true;
    // the character before `at` (UTF-8: step back over continuation bytes)
    std::size_t b = at - 1;
    while (b > 0 && (static_cast<unsigned char>(hay[b]) & 0xC0) == 0x80) --b;
    auto prev = text::to_u32(std::string_view(hay).substr(b, at - b));
    char32_t c = prev.empty() ? U' ' : prev.back();
    return !(text::is_alnum(c) || c == U'.');
}

// Goes on past a hit inside a word, since a later one may start a word. The end of the needle is
// not checked, so "Intro" also matches "Introduction".
bool contains_at_word_start(const std::string& hay, const std::string& needle) {
    if (needle.empty()) return false;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        if (starts_word(hay, at)) return true;
    return false;
}

// A leading number label: digits, dot-separated groups, an optional dot, then white space.
std::size_t label_length(const u32string& s) {
    // Returns the number of characters before the title text, 0 without a leading digit: "4.7
    // Intro" gives 4, "1. Scope" gives 3. The white space may be absent.
    std::size_t i = 0;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    while (i + 1 < s.size() && s[i] == U'.' && is_digit(s[i + 1])) {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && s[i] == U'.') ++i;
    while (i < s.size() && text::is_space(s[i])) ++i;
    return i;
}

// One proposed title on its way to a page. needles[0] is the whole title in plain form and is
// never empty after cleaning; needles[1], when present, is the title without its number label.
// words comes from needles[0], and page stays empty until the title is located.
struct Candidate {
    std::string title;
    int level = 1;
    std::optional<int> printed;
    std::vector<std::string> needles;
    std::vector<std::string> words;
    std::optional<int> page;
    bool fuzzy = false;
};

// Turns untrusted JSON into candidates, leaving out items it cannot use. The input's order is
// kept, which the search by reading order and the final run in confirm depend on.
std::vector<Candidate> clean_candidates(const base::json::Json& input) {
    std::vector<Candidate> out;
    if (!input.is_array()) return out;
    for (const auto& item : input) {
        if (!item.is_object()) continue;
        auto t = item.find("title");
        if (t == item.end() || !t->is_string()) continue;
        // white-space runs to single spaces
        u32string u;
        for (char32_t c : text::to_u32(clean_text(t->get<std::string>()))) {
            if (text::is_space(c)) {
                if (!u.empty() && u.back() != U' ') u.push_back(U' ');
            } else {
                u.push_back(c);
            }
        }
        u = trim32(u);
        // spaces inside a leading label of digits and dots removed ("4 . 7 Intro" -> "4.7 Intro")
        if (!u.empty() && is_digit(u[0])) {
            // "4 . 7 Intro": end stops at the "I", label_end steps back before the space, and the
            // label becomes "4.7". That last space stays with rest, so label and title do not run
            // together.
            std::size_t end = 0;
            while (end < u.size() && (is_digit(u[end]) || u[end] == U'.' || u[end] == U' ')) ++end;
            std::size_t label_end = end;
            while (label_end > 0 && u[label_end - 1] == U' ') --label_end;
            u32string label;
            for (std::size_t i = 0; i < label_end; ++i)
                if (u[i] != U' ') label.push_back(u[i]);
            u32string rest = u.substr(label_end);
            u = label + rest;
        }
        // The cut counts code points, so it cannot split a UTF-8 sequence; trimming again removes
        // a space left at the cut.
        u = trim32(u.substr(0, TOC_TITLE_MAX));
        std::size_t alnum = 0;
        for (char32_t c : u) alnum += text::is_alnum(c) ? 1 : 0;
        if (alnum < 2) continue;
        Candidate c;
        c.title = text::from_u32(u);
        c.needles.push_back(plain(c.title));
        // "4.7 Intro" also gets the needle "Intro", for pages where the label is missing or set
        // apart. A rest with fewer than three letters would match too easily and adds none.
        if (std::size_t cut = label_length(u); cut > 0) {
            u32string rest = u.substr(cut);
            if (rest != u && letters(rest) >= 3) {
                auto second = plain(text::from_u32(rest));
                if (second != c.needles[0]) c.needles.push_back(second);
            }
        }
        if (c.needles[0].empty()) continue;
        auto lv = item.find("level");
        c.level = lv != item.end() && lv->is_number_integer() ? std::clamp<std::int64_t>(lv->get<std::int64_t>(), 1, 3)
                                                              : 1;
        auto pr = item.find("printed");
        // A number outside this range is dropped but its title kept; the upper bound also makes
        // the cast to int lossless.
        if (pr != item.end() && pr->is_number_integer() && pr->get<std::int64_t>() >= 1 &&
            pr->get<std::int64_t>() <= 1'000'000)
            c.printed = static_cast<int>(pr->get<std::int64_t>());
        c.words = words(c.needles[0]);
        out.push_back(std::move(c));
    }
    return out;
}

// Plain body texts and word sets, built once per page and only when a candidate looks there.
class Bodies {
public:
    // Holds pages by reference, so they must outlive this object; the skipped numbers are copied.
    Bodies(const std::vector<std::string>& pages, const std::vector<int>& skip) : pages_(pages) {
        for (int p : skip) skip_.insert(p);
    }
    int count() const { return static_cast<int>(pages_.size()); }
    // A skipped page, or a number outside the document, gives an empty string, so callers may pass
    // a printed number plus a shift unchecked. The returned reference survives later calls,
    // because inserting into a std::map moves no element.
    const std::string& body(int page) {
        auto it = bodies_.find(page);
        if (it != bodies_.end()) return it->second;
        std::string b;
        if (page >= 1 && page <= count() && skip_.count(page) == 0) b = plain(pages_[static_cast<std::size_t>(page - 1)]);
        return bodies_.emplace(page, std::move(b)).first->second;
    }
    const std::unordered_set<std::string>& word_set(int page) {
        auto it = words_.find(page);
        if (it != words_.end()) return it->second;
        auto ws = words(body(page));
        return words_.emplace(page, std::unordered_set<std::string>(ws.begin(), ws.end())).first->second;
    }
    // The page's lines, each in plain form, joined by single spaces, with where each line starts.
    std::pair<std::string, std::vector<std::size_t>> lines(int page) {
        // Built anew on each call, unlike body and word_set. The starts are byte offsets taken
        // after the joining space, so each points at the first character of a line.
        std::pair<std::string, std::vector<std::size_t>> out;
        if (page < 1 || page > count() || skip_.count(page) != 0) return out;
        for (const auto& line : lines_of(pages_[static_cast<std::size_t>(page - 1)])) {
            auto p = plain(line);
            if (p.empty()) continue;
            if (!out.first.empty()) out.first += ' ';
            out.second.push_back(out.first.size());
            out.first += p;
        }
        return out;
    }

private:
    const std::vector<std::string>& pages_;
    std::set<int> skip_;
    std::map<int, std::string> bodies_;
    std::map<int, std::unordered_set<std::string>> words_;
};

bool any_needle(Bodies& bodies, int page, const Candidate& c) {
    for (const auto& n : c.needles)
        if (contains_at_word_start(bodies.body(page), n)) return true;
    return false;
}

// Needs both an absolute number and a share of the total; multiplying instead of dividing avoids
// losing a fraction to integer division.
bool enough_found(std::size_t found, std::size_t total) {
    return found >= CONFIRM_MIN && found * 100 >= total * CONFIRM_PERCENT;
}

// Thrown by the deadline check in confirm and caught at its end, so it never leaves that function.
struct Timeout {};

}  // namespace

// The percentage is rounded up, then raised to the minimum and capped by the maximum and by n, so
// the result never passes the last page.
int front_scope(int n) {
    int pct = (n * SCAN_PERCENT + 99) / 100;
    return std::min({n, SCAN_MAX_PAGES, std::max(SCAN_MIN_PAGES, pct)});
}

// Reads a line from its end: the digits, then the spaces and leaders, then the title. "Intro ....
// 12" in a document of 100 pages gives "Intro" and 12. A number beyond the page count is refused,
// as it cannot be told from any other figure ending a line.
std::optional<ContentsLine> contents_line(const std::string& line_text, int page_count) {
    u32string line = trim32(text::to_u32(line_text));
    if (line.size() < 3 || line.size() > LINE_MAX_CHARS) return std::nullopt;
    std::size_t d = line.size();
    while (d > 0 && is_digit(line[d - 1])) --d;
    std::size_t digits = line.size() - d;
    // Bounding the digits before std::stoi keeps long digit strings away from it.
    if (digits < 1 || digits > PRINTED_DIGITS) return std::nullopt;
    int printed = std::stoi(text::from_u32(line.substr(d)));
    if (printed < 1 || printed > page_count) return std::nullopt;
    std::size_t t = d;
    int spaces = 0, leaders = 0;
    while (t > 0 && (text::is_space(line[t - 1]) || is_leader(line[t - 1]))) {
        --t;
        (text::is_space(line[t]) ? spaces : leaders)++;
    }
    // One space or two leaders must separate title and number, so neither "Version2" nor "v1.2" is
    // an entry.
    if (spaces < 1 && leaders < 2) return std::nullopt;
    u32string title = line.substr(0, t);
    if (letters(title) < 2 || is_bare_title(title)) return std::nullopt;
    return ContentsLine{text::from_u32(title), printed};
}

// Looks for three leaders in a row, allowing one space between neighbours: in ". . ." the index
// steps over each space and run reaches 3. Two spaces in a row reset the run.
bool is_dotted_line(const std::string& line_text) {
    u32string line = text::to_u32(line_text);
    int run = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (is_leader(line[i])) {
            if (++run >= 3) return true;
            if (i + 1 < line.size() && text::is_space(line[i + 1]) && i + 2 < line.size() && is_leader(line[i + 2])) ++i;
        } else {
            run = 0;
        }
    }
    return false;
}

// Accepts one to three digits, then up to three more dotted groups, then at least two letters.
// "1.2 Scope" passes; a line starting with "2019" fails on its fourth digit.
bool is_numbered_line(const std::string& line_text) {
    u32string s = trim32(text::to_u32(line_text));
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t b = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - b;
    };
    auto d = digits();
    if (d < 1 || d > 3) return false;
    for (int group = 0; group < 3; ++group) {
        std::size_t save = i;
        while (i < s.size() && text::is_space(s[i])) ++i;
        if (i < s.size() && s[i] == U'.') {
            ++i;
            while (i < s.size() && text::is_space(s[i])) ++i;
            auto g = digits();
            if (g >= 1 && g <= 3) continue;
        }
        // Goes back to before the dot when no valid group follows it. For "1. Scope" this leaves
        // the dot to the optional final-dot step after the loop.
        i = save;
        break;
    }
    if (i < s.size() && s[i] == U'.') ++i;
    return letters(s.substr(i)) >= 2;
}

// Each run of a-z letters must be a known heading word or made of Roman numeral letters, and
// "contents" must be among them. "Table of Contents iv" passes, while "Contents of the box" fails
// on "box".
bool is_contents_heading(const std::string& line_text) {
    u32string line = trim32(text::to_u32(line_text));
    if (line.size() > 40) return false;
    u32string lower = text::to_u32(text::to_lower(text::from_u32(line)));
    // Keeping only letters lets a heading typed with a gap, "목 차", be read as "목차".
    u32string only_letters;
    for (char32_t c : lower)
        if (text::is_letter(c)) only_letters.push_back(c);
    if (only_letters.starts_with(U"목차") || only_letters.starts_with(U"차례")) return only_letters.size() <= 6;
    bool has_contents = false;
    std::size_t i = 0;
    while (i < lower.size()) {
        if (lower[i] < U'a' || lower[i] > U'z') {
            ++i;
            continue;
        }
        std::size_t b = i;
        while (i < lower.size() && lower[i] >= U'a' && lower[i] <= U'z') ++i;
        std::string word = text::from_u32(lower.substr(b, i - b));
        // Tested before the word list, or a page number such as "iv" would reject the heading.
        // Only the letters are checked, not whether they form a valid numeral.
        if (word.find_first_not_of("ivxlcdm") == std::string::npos) continue;  // a Roman page number
        if (kHeadWords.count(word) == 0) return false;
        has_contents |= word == "contents";
    }
    return has_contents;
}

std::vector<int> contents_pages(const std::vector<std::string>& pages, ContentsStats& stats) {
    const int n = static_cast<int>(pages.size());
    const int scope = front_scope(n);
    std::vector<Marks> marks;
    for (int p = 1; p <= scope; ++p) marks.push_back(mark_page(pages[static_cast<std::size_t>(p - 1)], n));
    auto chars = [&](int p) { return text::length(pages[static_cast<std::size_t>(p - 1)]); };

    std::vector<int> taken, skip;
    int best_first = 0, best_last = 0, best_score = -1;
    for (int p = 1; p <= scope;) {
        if (!marks[static_cast<std::size_t>(p - 1)].marked()) {
            ++p;
            continue;
        }
        int first = p, score = 0;
        while (p <= scope && marks[static_cast<std::size_t>(p - 1)].marked()) {
            // Only as many pages as can be picked add to the score, so a long run of marked pages
            // does not win by length alone.
            if (p - first < static_cast<int>(PICK_MAX_PAGES)) score += marks[static_cast<std::size_t>(p - 1)].points;
            ++p;
        }
        // The strict comparison keeps the earlier run on a tie; a best score still at -1
        // afterwards means no page was marked.
        if (score > best_score) {
            best_score = score;
            best_first = first;
            best_last = p - 1;
        }
    }
    std::size_t total = 0;
    auto take = [&](int p, std::size_t max_pages) {
        if (p < 1 || p > scope || taken.size() >= max_pages) return false;
        // The size limit does not apply to the first page taken, so one very long page is still
        // sent rather than none.
        if (!taken.empty() && total + chars(p) > PICK_MAX_CHARS) return false;
        taken.push_back(p);
        total += chars(p);
        return true;
    };
    if (best_score >= 0) {
        bool whole = true;
        for (int p = best_first; p <= best_last; ++p)
            if (!take(p, PICK_MAX_PAGES)) {
                whole = false;
                break;
            }
        skip = taken;
        // Neighbours are added only when the whole run fitted. For a run of pages 3 to 5, page 2
        // is sent and skipped, while page 6 is sent but not skipped: the first chapter may begin
        // there, and skipping it would hide that title.
        if (whole) {
            if (take(best_first - 1, PICK_MAX_PAGES)) skip.push_back(best_first - 1);
            take(best_last + 1, PICK_MAX_PAGES);
        }
        stats.fallback = false;
    } else {
        // With no marked page the leading pages are sent and skip stays empty; the caller then
        // finds the pages to skip with listing_pages.
        for (int p = 1; p <= scope; ++p)
            if (!take(p, FALLBACK_PAGES)) break;
        stats.fallback = true;
    }
    // The neighbours were appended out of order, while the provider expects ascending pages and
    // the caller reads the last element as the highest page.
    std::sort(taken.begin(), taken.end());
    std::sort(skip.begin(), skip.end());
    stats.pages = taken;
    stats.skip = skip;
    return taken;
}

std::vector<int> listing_pages(const base::json::Json& candidates, const std::vector<std::string>& pages,
                               int limit) {
    auto cleaned = clean_candidates(candidates);
    // A tenth of the titles, rounded up, but at least LISTING_MIN: 45 titles ask for 5 unless the
    // minimum is higher. An ordinary page holds a few titles, a contents list many.
    const std::size_t needed = std::max(LISTING_MIN, (cleaned.size() + 9) / 10);
    std::vector<int> out;
    const int last = std::min(limit, static_cast<int>(pages.size()));
    for (int p = 1; p <= last; ++p) {
        auto body = plain(pages[static_cast<std::size_t>(p - 1)]);
        std::size_t hits = 0;
        for (const auto& c : cleaned) hits += contains_at_word_start(body, c.needles[0]) ? 1 : 0;
        if (hits >= needed) out.push_back(p);
    }
    return out;
}

std::optional<std::vector<TocEntry>> confirm(const base::json::Json& candidates,
                                             const std::vector<std::string>& pages, const std::vector<int>& skip,
                                             platform::Clock& clock, std::optional<platform::MonoTime> deadline) {
    const auto until = deadline.value_or(clock.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::duration<double>(BUDGET_S)));
    // Called once per candidate, so the time limit can be passed by the search for a single
    // candidate, not more.
    auto check = [&] {
        if (clock.monotonic() > until) throw Timeout{};
    };
    try {
        auto all = clean_candidates(candidates);
        std::vector<Candidate> cands;
        for (const auto& c : all)
            if (c.printed) cands.push_back(c);
        // Printed numbers are used when at least half of the titles carry one, for example 10 of
        // 20 if that meets CONFIRM_MIN; titles without a number are then left out. Otherwise every
        // title is used and the numbers are ignored.
        const bool by_printed = cands.size() >= CONFIRM_MIN && cands.size() * 2 >= all.size();
        if (!by_printed) cands = all;
        if (cands.size() < CONFIRM_MIN) return std::nullopt;
        Bodies bodies(pages, skip);
        const int n = bodies.count();

        if (by_printed) {
            // Votes for the shift between a printed number and the page's position in the file: a
            // title printed as 12 and found on page 20 votes for 8.
            std::map<int, std::size_t> votes;
            // The step is rounded up, so at most VOTE_MAX titles are sampled, spread over the
            // whole list and not taken from its start.
            const std::size_t k = std::max<std::size_t>(1, (cands.size() + VOTE_MAX - 1) / VOTE_MAX);
            std::size_t sampled = 0;
            for (std::size_t i = 0; i < cands.size(); i += k) {
                const auto& c = cands[i];
                for (const auto& needle : c.needles) {
                    std::vector<int> ds;
                    for (int d = SHIFT_MIN; d <= SHIFT_MAX; ++d)
                        if (contains_at_word_start(bodies.body(*c.printed + d), needle)) ds.push_back(d);
                    if (ds.empty()) continue;
                    // A title may recur on several pages, as in running headers, so it votes for
                    // each shift that fits; the true shift is the one on which different titles
                    // agree.
                    for (int d : ds) ++votes[d];
                    break;
                }
                ++sampled;
                check();
                std::size_t best = 0;
                for (const auto& [d, v] : votes) best = std::max(best, v);
                // Stops early once enough titles are sampled and one shift clearly leads, which
                // saves preparing more page texts.
                if (sampled >= VOTE_SURE && best >= 5 && best * 100 >= sampled * CONFIRM_PERCENT) break;
            }
            if (votes.empty()) return std::nullopt;
            int shift = 0;
            std::size_t most = 0;
            // The map is ordered by shift, so on a tie the smallest shift wins.
            for (const auto& [d, v] : votes)
                if (v > most) {
                    most = v;
                    shift = d;
                }
            std::size_t found = 0;
            for (auto& c : cands) {
                const int base = *c.printed + shift;
                // The expected page is tried first, then the one after, then the one before, which
                // absorbs an error of one page.
                for (int p : {base, base + 1, base - 1}) {
                    if (any_needle(bodies, p, c)) {
                        c.page = p;
                        break;
                    }
                }
                // Tried only after the exact search has failed on all three pages. It needs enough
                // of the title's words on the page in whatever order, so a title broken up by
                // extraction can still be placed; short titles are left out, as their words match
                // by chance.
                if (!c.page) {
                    for (int p : {base, base + 1, base - 1}) {
                        if (c.words.size() < FUZZY_MIN_WORDS) break;
                        const auto& set = bodies.word_set(p);
                        std::size_t hit = 0;
                        for (const auto& w : c.words) hit += set.count(w);
                        if (hit >= FUZZY_MIN_WORDS && hit * 100 >= c.words.size() * FUZZY_PERCENT) {
                            c.page = p;
                            c.fuzzy = true;
                            break;
                        }
                    }
                }
                found += c.page ? 1 : 0;
                check();
            }
            if (!enough_found(found, cands.size())) return std::nullopt;
            std::vector<Candidate> placed;
            for (auto& c : cands) {
                // Enough other titles have confirmed the shift, so one not found takes its
                // computed page. With a shift of 8 and 45 pages, a title printed as 40 would land
                // on 48 and is dropped.
                int p = c.page.value_or(*c.printed + shift);
                if (p < 1 || p > n) continue;
                c.page = p;
                placed.push_back(c);
            }
            cands = std::move(placed);
        } else {
            // Without usable printed numbers, titles are sought in list order, each from the page
            // of the last one found. That page is searched again because two titles can share it;
            // a title not found leaves the cursor where it was.
            int cursor = 1;
            std::size_t found = 0;
            std::vector<Candidate> placed;
            for (auto& c : cands) {
                for (int p = cursor; p <= n && !c.page; ++p)
                    if (contains_at_word_start(bodies.body(p), c.needles[0])) c.page = p;
                // Without its label a title can be ordinary words in a sentence, so here it must
                // begin a line. Since lines are joined by spaces, a title wrapped over two lines
                // still matches.
                if (!c.page && c.needles.size() > 1) {
                    for (int p = cursor; p <= n && !c.page; ++p) {
                        auto [joined, starts] = bodies.lines(p);
                        for (auto s : starts)
                            if (joined.compare(s, c.needles[1].size(), c.needles[1]) == 0) {
                                c.page = p;
                                break;
                            }
                    }
                }
                if (c.page) {
                    cursor = *c.page;
                    ++found;
                    placed.push_back(c);
                }
                check();
            }
            // Compared with the full list, so this must come before cands is replaced by the
            // placed titles.
            if (!enough_found(found, cands.size())) return std::nullopt;
            cands = std::move(placed);
        }

        // The longest run whose pages never decrease (patience method, predecessor links).
        std::vector<std::size_t> tails, prev(cands.size(), SIZE_MAX);
        // tails[k] is the candidate with the lowest page that ends a run of k + 1. Pages 3, 9, 5,
        // 5, 8 keep 3, 5, 5, 8: the first 5 replaces 9, and upper_bound lets the equal 5 extend
        // the run instead of replacing it.
        for (std::size_t i = 0; i < cands.size(); ++i) {
            auto it = std::upper_bound(tails.begin(), tails.end(), *cands[i].page,
                                       [&](int v, std::size_t t) { return v < *cands[t].page; });
            if (it != tails.begin()) prev[i] = *(it - 1);
            if (it == tails.end()) tails.push_back(i);
            else *it = i;
        }
        std::vector<std::size_t> keep;
        // Follows the links back from the end of the longest run; SIZE_MAX marks a run's first
        // element and also covers an empty list.
        for (std::size_t at = tails.empty() ? SIZE_MAX : tails.back(); at != SIZE_MAX; at = prev[at]) keep.push_back(at);
        std::reverse(keep.begin(), keep.end());
        // Checked again because the run may be shorter than the list of placed titles; too many
        // entries refuse the whole result rather than cut it.
        if (keep.size() > TOC_ITEMS_MAX || keep.size() < CONFIRM_MIN) return std::nullopt;
        // Levels are moved up so that the shallowest kept one becomes 1: levels 2, 3, 2 become 1,
        // 2, 1. Starting from 3 is enough, as cleaning clamps levels to 1 to 3.
        int min_level = 3;
        for (auto i : keep) min_level = std::min(min_level, cands[i].level);
        std::vector<TocEntry> entries;
        for (auto i : keep) entries.push_back({cands[i].title, cands[i].level - min_level + 1, *cands[i].page, 0});
        return toc_ranges(std::move(entries), n);
    } catch (const Timeout&) {
        // Running out of time gives no table at all, not the part placed so far.
        return std::nullopt;
    }
}

}  // namespace tarnwick::drive::toc_detect
