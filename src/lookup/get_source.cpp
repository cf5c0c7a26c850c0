/*
 * Describes the window the user is reading: its program, its title and, for a listed browser, its
 * address. SourceReader::get_source finds the process name first, since that decides if an address
 * is looked for, then reads the address between two checks that the window is unchanged and cleans
 * it. Titles take one of two paths, both starting with redact_title: normalize_title makes the
 * shown text, title_key_for the key a dictionary lookup sends. Failures of the platform calls
 * become empty values. The compiled patterns and the process-wide redaction memo are shared
 * between calls.
 */
#include "lookup/get_source.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "backend/postgrest.h"
#include "foundation/constants.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::lookup {
namespace {

namespace text = foundation::text;
using base::json::Json;

// Patterns in the design's terms: a blank is any Unicode white space, "\w" a letter or digit of any
// script or "_", "\d" a decimal digit.
#define BLANK "\\p{White_Space}"
#define NON_BLANK "\\P{White_Space}"
#define WORD "[\\p{L}\\p{Nd}_]"
#define DIGIT "\\p{Nd}"
// The blanks on both sides are required, so the hyphen in "well-known" does not separate anything
// while the one in "Page - Work" does.
#define SEPARATOR BLANK "+[\\-\\u2013\\u2014]" BLANK "+"

// Compiled once and never destroyed (threads still deriving titles at exit keep using them).
const icu::RegexPattern& pattern(const char* source, uint32_t flags = 0) {
    // The caller keeps the reference in a static, so each pattern is compiled once. ICU patterns
    // are immutable and can be shared between threads; matchers are not, which is why they are
    // made per call.
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    auto* compiled = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), flags, parse, status);
    if (U_FAILURE(status)) std::abort();  // a fault in a constant pattern
    return *compiled;
}

const icu::RegexPattern& credential_address() {
    // Matches an address that carries a user name, with or without a password, before an "@", and
    // runs on to the next blank. The user part excludes "/", so an "@" further along a plain path
    // does not start a match.
    static const auto& p = pattern("[A-Za-z][A-Za-z0-9+.\\-]{0,30}://[^" BLANK "/@:]+(?::[^" BLANK "@]*)?@" NON_BLANK "*");
    return p;
}
const icu::RegexPattern& blank_runs() {
    static const auto& p = pattern(BLANK "{2,}");
    return p;
}
const icu::RegexPattern& tab_counter() {
    // Matches the count a browser adds for its other tabs, such as " and 3 more pages" or " 외 페이지
    // 3개". It is not tied to the end of the title, because the browser's name may follow.
    static const auto& p =
        pattern(BLANK "*(?:외 페이지 " DIGIT "+개|and " DIGIT "+ more pages?)", UREGEX_CASE_INSENSITIVE);
    return p;
}
const icu::RegexPattern& bare_host() {
    // Needs at least two labels joined by dots, followed by the end, "/", "?" or "#":
    // "docs.page/a" matches, "docs" does not. looks_like_address applies it from the start of the
    // text.
    static const auto& p = pattern("[\\p{L}\\p{Nd}_\\-]+(?:\\.[\\p{L}\\p{Nd}_\\-]+)+(?:/|\\z|\\?|#)");
    return p;
}

// The id goes into the "title_key_strip" event; the source is the pattern text. The rule that
// allows for a profile name must precede the one without: for "Page - Work - Browser" the second
// alone would leave "Page - Work".
struct TailRule {
    const char* id;
    const char* source;
};
// Tried in this order; only the first that matches at the end is applied. Case-sensitive.
constexpr TailRule TAIL_RULES[] = {
    {"3a", SEPARATOR "[^\\-\\u2013\\u2014]{1,20}" SEPARATOR "Microsoft" BLANK "+Edge" BLANK "*\\z"},
    {"3b", SEPARATOR "Microsoft" BLANK "+Edge" BLANK "*\\z"},
    {"3c", SEPARATOR "(?:Google Chrome|Chromium|Mozilla Firefox|Whale|Brave|Opera)" BLANK "*\\z"},
};
const icu::RegexPattern& tail(std::size_t i) {
    // The three patterns are listed by hand in the order of TAIL_RULES; a new rule has to be added
    // here too, since strip_for_key walks the whole rule table by index.
    static const std::array<const icu::RegexPattern*, 3> compiled = {
        &pattern(TAIL_RULES[0].source), &pattern(TAIL_RULES[1].source), &pattern(TAIL_RULES[2].source)};
    return *compiled[i];
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The matcher keeps a reference to `input`, which must outlive it.
std::unique_ptr<icu::RegexMatcher> matcher(const icu::RegexPattern& p, const icu::UnicodeString& input) {
    // Returns null when ICU cannot build the matcher; the callers treat that as no match.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(p.matcher(input, status));
    if (U_FAILURE(status)) return nullptr;
    return m;
}

// Every match replaced; the count of matches when asked.
icu::UnicodeString replace_all(const icu::RegexPattern& p, const icu::UnicodeString& input,
                               const icu::UnicodeString& replacement, std::size_t* count = nullptr) {
    auto m = matcher(p, input);
    // On this path `count` is left untouched, so a caller that asks for it must set it to zero
    // beforehand.
    if (!m) return input;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    std::size_t n = 0;
    while (m->find(status) && U_SUCCESS(status)) {
        // Copies the text since the previous match and then the replacement; appendTail adds what
        // follows the last match. In ICU replacements "$" and a backslash have special meaning,
        // which the space and the empty text used here avoid.
        m->appendReplacement(out, replacement, status);
        ++n;
    }
    m->appendTail(out);
    if (count != nullptr) *count = n;
    return out;
}

bool safe_event(const Diagnostics& d, std::string_view kind, const Json& fields) {
    if (!d.event) return false;
    try {
        return d.event(kind, fields);
    } catch (...) {
        return false;  // a logging failure never reaches the caller
    }
}

constexpr std::string_view ZERO_WIDTH[] = {"\u200B", "\u200C", "\u200D", "\u200E", "\u200F", "\u2060", "\uFEFF"};

std::string remove_zero_width(std::string s) {
    for (std::string_view z : ZERO_WIDTH) {
        // The search resumes at the erased position, so a run of these characters is removed
        // completely. Matching bytes is enough, because in UTF-8 one character's encoding cannot
        // begin inside another's.
        for (auto at = s.find(z); at != std::string::npos; at = s.find(z, at)) s.erase(at, z.size());
    }
    return s;
}

constexpr std::string_view SCHEMES[] = {"http://", "https://", "file://", "ftp://"};

bool has_scheme(std::string_view v) {
    return std::any_of(std::begin(SCHEMES), std::end(SCHEMES), [&](std::string_view s) { return v.starts_with(s); });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_drive_path(std::string_view v) {
    return v.size() >= 3 && is_ascii_letter(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/');
}

// A local file as Chromium on Linux shows it in its address bar: an absolute path ("/home/me/a.pdf").
bool is_local_path(std::string_view v) { return v.size() >= 2 && v[0] == '/' && v[1] != '/'; }

bool has_blank(std::string_view v) {
    // The text is decoded to code points first, because a blank outside ASCII takes several bytes.
    for (char32_t c : text::to_u32(v))
        if (text::is_space(c)) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" without two hex digits stays. Bytes that are
// not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the byte "A".
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    // The check waits for the whole text because one character may be spread over several escapes:
    // "%EA%B0%80" is the single character "가".
    if (!text::valid_utf8(out)) out = text::from_u32(text::to_u32(out));
    return out;
}

// Form encoding: letters, digits and "-._~" kept, a space as "+", every other byte as "%XX".
std::string form_encode(std::string_view s) {
    std::string encoded = backend::postgrest::percent_encode(s);
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // After percent encoding, "%20" can only stand for a space: a "%" in the input has itself
        // become "%25".
        if (encoded.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

// The whole key is compared in lower case, so a key that merely begins like a listed one is kept.
bool is_tracking_key(std::string_view key) {
    std::string lower = text::to_lower(key);
    return std::find(TRACKING_KEYS.begin(), TRACKING_KEYS.end(), lower) != TRACKING_KEYS.end();
}

// Where the host part of an address lies: [begin, end) after "scheme://"; none without "//".
std::optional<std::pair<std::size_t, std::size_t>> host_part(std::string_view head) {
    std::size_t colon = head.find(':');
    std::size_t start = 0;
    if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(head[0]) &&
        std::all_of(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        })) {
        start = colon + 1;
    }
    if (head.substr(start, 2) != "//") return std::nullopt;
    std::size_t begin = start + 2;
    std::size_t end = head.find_first_of("/?", begin);
    if (end == std::string_view::npos) end = head.size();
    return std::pair{begin, end};
}

}  // namespace

bool RedactionMemo::first_time(std::string_view title) {
    // Only a hash is kept, not the title. Two titles with the same hash count as one, which costs
    // no more than a log event.
    std::size_t fingerprint = std::hash<std::string_view>{}(title);
    std::lock_guard lock(mutex_);
    if (seen_.count(fingerprint) != 0) return false;
    // Emptying the set at the limit bounds its memory; a title seen before that can then count as
    // new once more.
    if (seen_.size() >= REDACTION_MEMO_LIMIT) seen_.clear();
    seen_.insert(fingerprint);
    return true;
}

const Diagnostics& process_diagnostics() {
    static const auto* diagnostics = new Diagnostics{
        [](std::string_view kind, const Json& fields) { return foundation::log::event(kind, fields); },
        [](std::string_view where, const std::exception& error) { foundation::log::caught(where, error); },
        new RedactionMemo};
    return *diagnostics;
}

Redaction redact_title(std::string_view title, const Diagnostics& diagnostics) {
    // The pattern cannot match without "://", so most of the work is skipped for titles that lack
    // it.
    if (title.find("://") == std::string_view::npos) return {std::string(title), 0};
    std::size_t count = 0;
    // Each address becomes a space, so the words around it do not run together; "Docs X page",
    // with X such an address, ends as "Docs page" once the blank runs are reduced.
    icu::UnicodeString blanked =
        replace_all(credential_address(), icu::UnicodeString::fromUTF8(title), icu::UnicodeString(u" "), &count);
    // A title without a match is returned exactly as given, with its own blanks; trimming applies
    // just to redacted ones.
    if (count == 0) return {std::string(title), 0};
    std::string result = text::trim(utf8(replace_all(blank_runs(), blanked, icu::UnicodeString(u" "))));
    // Without a memo each redaction is logged. The event carries the count and not the text.
    if (diagnostics.memo == nullptr || diagnostics.memo->first_time(title))
        safe_event(diagnostics, "title_redacted", Json{{"count", count}});
    return {std::move(result), count};
}

std::string normalize_title(std::optional<std::string_view> title, const Diagnostics& diagnostics) {
    if (!title) return std::string(foundation::NO_TITLE);
    // Redaction comes before the cut: a cut through an address could remove its "@", and the
    // remaining user name would no longer be recognised. A title that is nothing but such an
    // address becomes NO_TITLE.
    std::string redacted = redact_title(*title, diagnostics).title;
    if (redacted.empty()) return std::string(foundation::NO_TITLE);
    return text::prefix(redacted, TITLE_LIMIT);
}

std::string strip_for_key(std::string_view input, const Diagnostics& diagnostics) {
    std::string trimmed = text::trim(input);
    if (trimmed.empty()) return trimmed;
    // Zero-width characters go first: a browser may put one between the words of its name.
    icu::UnicodeString s = replace_all(tab_counter(), icu::UnicodeString::fromUTF8(remove_zero_width(trimmed)),
                                       icu::UnicodeString());
    std::optional<std::string_view> rule;
    for (std::size_t i = 0; i < std::size(TAIL_RULES); ++i) {
        auto m = matcher(tail(i), s);
        UErrorCode status = U_ZERO_ERROR;
        if (m && m->find(status) && U_SUCCESS(status)) {
            // start and truncate both count UTF-16 units, so the position can be used directly on
            // `s`, whatever script the title is in.
            int32_t start = m->start(status);
            if (U_FAILURE(status)) continue;
            s.truncate(start);
            rule = TAIL_RULES[i].id;
            break;
        }
    }
    std::string result = text::trim(utf8(s));
    // A title such as "and 3 more pages" would be stripped to nothing; the trimmed title is then
    // used so that a key remains.
    if (result.empty()) return trimmed;
    std::size_t len_in = text::length(trimmed), len_out = text::length(result);
    // Reports a strip that leaves less than half: from 10 characters, 4 are reported and 5 are
    // not. The rule is null when only the tab count was removed.
    if (len_out * 2 < len_in) {
        safe_event(diagnostics, "title_key_strip",
                   Json{{"rule", rule ? Json(std::string(*rule)) : Json(nullptr)}, {"len_in", len_in}, {"len_out", len_out}});
    }
    return result;
}

// Unlike normalize_title, a missing or blank title yields no key at all, and dictionary generation
// then sends no request.
std::optional<std::string> title_key_for(std::optional<std::string_view> title, const Diagnostics& diagnostics) {
    if (!title) return std::nullopt;
    std::string redacted = redact_title(*title, diagnostics).title;
    if (text::is_blank(redacted)) return std::nullopt;
    // The cut comes after the tail is gone, so that a long title still loses it.
    std::string key = text::prefix(strip_for_key(redacted, diagnostics), TITLE_LIMIT);
    if (key.empty()) return std::nullopt;
    return key;
}

bool looks_like_address(std::string_view value) {
    std::string v = text::trim(value);
    if (v.empty()) return false;
    if (has_scheme(v) || is_drive_path(v) || is_local_path(v)) return true;
    // Schemes and file paths are accepted with blanks before this point. A bare host is not, so
    // typed text such as "docs.page/a b" is refused although its beginning matches the pattern.
    if (has_blank(v)) return false;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(v);
    auto m = matcher(bare_host(), input);
    UErrorCode status = U_ZERO_ERROR;
    return m && m->lookingAt(status) && U_SUCCESS(status);
}

std::string normalize_address(std::string_view value) {
    std::string v = text::trim(value);
    if (has_scheme(v)) return v;
    if (is_drive_path(v)) {
        std::replace(v.begin(), v.end(), '\\', '/');
        return "file:///" + v;
    }
    if (is_local_path(v)) return "file://" + v;
    return "https://" + v;
}

// Cuts the fragment and drops tracking parameters, keeping the order of the others. If t were a
// tracking key, "?a=1&t=2&&b" would become "?a=1&b=": empty pieces vanish and a key without "="
// gains one.
std::string clean_url(std::string_view url) {
    std::string_view head = url.substr(0, url.find('#'));
    if (auto host = host_part(head)) {
        std::string_view h = head.substr(host->first, host->second - host->first);
        // An address whose host part opens a bracket it does not close (or the reverse) cannot be parsed.
        if ((h.find('[') == std::string_view::npos) != (h.find(']') == std::string_view::npos))
            return std::string(url);
    }
    std::size_t q = head.find('?');
    if (q == std::string_view::npos) return std::string(head);
    std::string out(head.substr(0, q));
    std::string_view query = head.substr(q + 1);
    std::string kept;
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            // The piece is split at the first "=", so "a=b=c" has the value "b=c". The key is
            // decoded before the comparison; otherwise an escaped tracking key would slip past it.
            std::size_t eq = piece.find('=');
            std::string key = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            if (!is_tracking_key(key)) {
                if (!kept.empty()) kept += '&';
                kept += form_encode(key);
                kept += '=';
                kept += form_encode(value);
            }
        }
        // The loop must end here on the last piece: npos + 1 wraps to 0, so the next line would
        // remove nothing and the loop would not finish.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // When no parameter is left, the "?" goes as well.
    if (!kept.empty()) out += '?' + kept;
    return out;
}

std::optional<std::string> stable_source_url(const Window& window, const std::function<Window()>& read_identity,
                                             const std::function<std::optional<std::string>(const Window&)>& read_url) {
    // The identity is read before and after the address. If the user switches windows during the
    // read, the address could belong to another window than the title, so none is returned.
    if (read_identity() != window) return std::nullopt;
    std::optional<std::string> url = read_url(window);
    if (read_identity() != window) return std::nullopt;
    return url;
}

SourceReader::SourceReader(platform::Foreground& foreground, platform::ProcessFacade& processes,
                           platform::Accessibility* accessibility, const Diagnostics& diagnostics,
                           platform::Clock& clock)
    : foreground_(foreground),
      processes_(processes),
      accessibility_(accessibility),
      diagnostics_(diagnostics),
      clock_(clock) {}

Window SourceReader::get_active_window() {
    try {
        auto active = foreground_.active_window();
        if (!active) return {};
        std::string title = std::move(active->title);
        // Invalid UTF-8 is repaired by decoding and encoding again, so later steps get a valid
        // title.
        if (!text::valid_utf8(title)) title = text::from_u32(text::to_u32(title));
        return {active->id, std::move(title)};
    } catch (...) {
        return {};
    }
}

std::uint32_t SourceReader::get_window_pid(std::uint64_t window) {
    if (window == 0) return 0;
    try {
        return foreground_.window_pid(window);
    } catch (...) {
        return 0;
    }
}

std::string SourceReader::get_process_name(std::uint64_t window) {
    std::uint32_t pid = get_window_pid(window);
    if (pid == 0) return {};
    try {
        auto identity = processes_.query(pid);
        if (!identity) return {};
        const std::string& path = identity->absolute_exe_path;
        // Without a "/" rfind gives npos, and npos + 1 is 0, so the whole path is the name.
        // "/opt/App/Viewer" gives "viewer"; get_source relies on the lower case when it searches
        // the browser list.
        return text::to_lower(std::string_view(path).substr(path.rfind('/') + 1));
    } catch (...) {
        return {};
    }
}

std::optional<std::string> SourceReader::read_address(platform::AccessibleElement& element) {
    std::optional<std::string> value;
    try {
        value = element.value();
    } catch (...) {
        value.reset();  // the first interface failing says nothing: the second is asked
    }
    // The second interface is asked when the first fails and also when it gives an empty text. The
    // result still has to look like an address, so search words typed into the field yield
    // nothing.
    if (!value || value->empty()) {
        try {
            value = element.legacy_value();
        } catch (const std::exception& error) {
            if (diagnostics_.caught) {
                try {
                    diagnostics_.caught("get_source._read_value", error);
                } catch (...) {
                }
            }
            value.reset();
        }
    }
    if (value && !value->empty() && looks_like_address(*value)) return normalize_address(*value);
    return std::nullopt;
}

std::optional<std::string> SourceReader::get_browser_url(const Window& window) {
    if (accessibility_ == nullptr) return std::nullopt;
    // The time limit covers fetching the root element as well as the walk.
    const platform::MonoTime deadline = clock_.monotonic() + ADDRESS_READ_BUDGET;
    std::unique_ptr<platform::AccessibleElement> root;
    try {
        root = accessibility_->window_element(
            {window.handle, get_window_pid(window.handle), window.title, ADDRESS_READ_BUDGET});
    } catch (...) {
        return std::nullopt;
    }
    if (!root) return std::nullopt;
    // Depth first, parent before children; page content below a document is never walked. Once
    // the budget is spent no element is asked any more.
    bool spent = false;
    std::function<std::optional<std::string>(platform::AccessibleElement&, int)> visit =
        [&](platform::AccessibleElement& element, int depth) -> std::optional<std::string> {
        // Tested before each element is asked. Setting `spent` lets the calls further up stop
        // their loops without trying the remaining siblings.
        if (spent || clock_.monotonic() >= deadline) {
            spent = true;
            return std::nullopt;
        }
        std::optional<std::vector<std::unique_ptr<platform::AccessibleElement>>> children;
        try {
            auto kind = element.kind();
            // The edit field is tested before the depth limit, so a field at ADDRESS_WALK_DEPTH is
            // still read although its children would not be. An edit field without an address is
            // walked further like any other element.
            if (kind == platform::ElementKind::edit) {
                if (auto address = read_address(element)) return address;
            }
            if (kind == platform::ElementKind::document || depth >= ADDRESS_WALK_DEPTH) return std::nullopt;
            children = element.children();
        } catch (...) {
            // Only this branch is given up; the caller's loop continues with the next sibling.
            return std::nullopt;  // this element is skipped
        }
        if (!children) return std::nullopt;
        for (auto& child : *children) {
            if (auto address = visit(*child, depth + 1)) return address;
            if (spent) break;
        }
        return std::nullopt;
    };
    return visit(*root, 0);
}

SourceDescription SourceReader::get_source(const std::optional<Window>& frozen) {
    // A frozen window is described even if another is now in front, but its address is then left
    // out, because stable_source_url compares it with the active window.
    Window window = frozen ? *frozen : get_active_window();
    SourceDescription out;
    out.process = get_process_name(window.handle);
    auto browsers = platform::chromium_browser_executables();
    if (std::find(browsers.begin(), browsers.end(), out.process) != browsers.end()) {
        out.url = stable_source_url(
            window, [this] { return get_active_window(); }, [this](const Window& w) { return get_browser_url(w); });
        if (out.url && !out.url->empty()) out.url = clean_url(*out.url);
    }
    out.title = normalize_title(window.title, diagnostics_);
    return out;
}

}  // namespace tarnwick::lookup
