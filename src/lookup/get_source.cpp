#include "lookup/get_source.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "foundation/constants.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::lookup {
namespace {

using foundation::json::Json;

// "\s" of these rules is any Unicode white space, "\S" anything else, "\w" a letter or digit of any
// script or "_", "\d" a decimal digit.
constexpr std::string_view REDACT_PATTERN =
    R"([A-Za-z][A-Za-z0-9+.\-]{0,30}://[^\p{White_Space}/@:]+(?::[^\p{White_Space}@]*)?@\P{White_Space}*)";
constexpr std::string_view BLANK_RUN_PATTERN = R"(\p{White_Space}{2,})";
constexpr std::string_view TAB_COUNTER_PATTERN =
    R"(\p{White_Space}*(?:외 페이지 \p{Nd}+개|and \p{Nd}+ more pages?))";
constexpr std::string_view SEP = R"(\p{White_Space}+[\-–—]\p{White_Space}+)";

struct Tail {
    std::string_view rule;
    std::string pattern;
};

const std::array<Tail, 3>& tails() {
    static const auto* t = new std::array<Tail, 3>{{
        {"3a", std::string(SEP) + R"([^\-–—]{1,20})" + std::string(SEP) +
                   R"(Microsoft\p{White_Space}+Edge\p{White_Space}*$)"},
        {"3b", std::string(SEP) + R"(Microsoft\p{White_Space}+Edge\p{White_Space}*$)"},
        {"3c", std::string(SEP) + R"((?:Google Chrome|Chromium|Mozilla Firefox|Whale|Brave|Opera)\p{White_Space}*$)"},
    }};
    return *t;
}

constexpr std::array<char32_t, 7> ZERO_WIDTH{0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2060, 0xFEFF};

icu::UnicodeString u(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Compiled once; a pattern is shared by threads, each use makes its own matcher.
const icu::RegexPattern& compiled(std::string_view pattern, uint32_t flags = 0) {
    static std::mutex mutex;
    static auto* cache = new std::map<std::pair<std::string, uint32_t>, std::unique_ptr<icu::RegexPattern>>;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(std::string(pattern), flags);
    auto it = cache->find(key);
    if (it != cache->end()) return *it->second;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(u(pattern), flags, parse, status));
    if (U_FAILURE(status) || !p) throw std::logic_error("title pattern");
    return *cache->emplace(std::move(key), std::move(p)).first->second;
}

// Every match replaced by `with`; the number of matches in `count`.
icu::UnicodeString replace_all(const icu::UnicodeString& text, const icu::RegexPattern& pattern,
                               const icu::UnicodeString& with, std::size_t* count = nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out;
    std::size_t n = 0;
    while (m->find(status) && U_SUCCESS(status)) {
        m->appendReplacement(out, with, status);
        ++n;
    }
    m->appendTail(out);
    if (count) *count = n;
    return out;
}

// The redaction memo: fingerprints of titles whose redaction was logged, at most 256.
void note_redaction(std::string_view title, std::size_t count) {
    static std::mutex mutex;
    static auto* seen = new std::unordered_set<std::size_t>;
    std::size_t fingerprint = std::hash<std::string_view>{}(title);
    {
        std::lock_guard lock(mutex);
        if (seen->count(fingerprint)) return;
        if (seen->size() >= 256) seen->clear();
        seen->insert(fingerprint);
    }
    try {
        foundation::log::event("title_redacted", Json{{"count", count}});
    } catch (...) {
    }
}

}  // namespace

std::pair<std::string, std::size_t> redact_title(std::string_view title) {
    if (title.find("://") == std::string_view::npos) return {std::string(title), 0};
    std::size_t n = 0;
    icu::UnicodeString out = replace_all(u(title), compiled(REDACT_PATTERN), u(" "), &n);
    if (n == 0) return {std::string(title), 0};
    out = replace_all(out, compiled(BLANK_RUN_PATTERN), u(" "));
    std::string result = foundation::text::trim(utf8(out));
    note_redaction(title, n);
    return {result, n};
}

std::string normalize_title(const std::optional<std::string>& title) {
    std::string redacted = title ? redact_title(*title).first : std::string();
    if (redacted.empty()) return std::string(foundation::NO_TITLE);
    return foundation::text::prefix(redacted, TITLE_LIMIT);
}

std::string strip_for_key(std::string_view text) {
    const std::string trimmed = foundation::text::trim(text);
    if (trimmed.empty()) return trimmed;
    std::u32string cps = foundation::text::to_u32(trimmed);
    std::erase_if(cps, [](char32_t c) { return std::find(ZERO_WIDTH.begin(), ZERO_WIDTH.end(), c) != ZERO_WIDTH.end(); });
    icu::UnicodeString s = u(foundation::text::from_u32(cps));
    s = replace_all(s, compiled(TAB_COUNTER_PATTERN, UREGEX_CASE_INSENSITIVE), icu::UnicodeString());
    std::optional<std::string_view> rule;
    for (const auto& tail : tails()) {
        std::size_t n = 0;
        icu::UnicodeString cut = replace_all(s, compiled(tail.pattern), icu::UnicodeString(), &n);
        if (n > 0) {
            s = cut;
            rule = tail.rule;
            break;
        }
    }
    std::string result = foundation::text::trim(utf8(s));
    if (result.empty()) return trimmed;
    std::size_t len_in = foundation::text::length(trimmed), len_out = foundation::text::length(result);
    if (len_out * 2 < len_in) {
        try {
            foundation::log::event("title_key_strip", Json{{"rule", rule ? Json(std::string(*rule)) : Json(nullptr)},
                                                           {"len_in", len_in},
                                                           {"len_out", len_out}});
        } catch (...) {
        }
    }
    return result;
}

std::optional<std::string> title_key_for(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    std::string redacted = redact_title(*title).first;
    if (foundation::text::is_blank(redacted)) return std::nullopt;
    std::string key = foundation::text::prefix(strip_for_key(redacted), TITLE_LIMIT);
    if (key.empty()) return std::nullopt;
    return key;
}

}  // namespace tarnwick::lookup
