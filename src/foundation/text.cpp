/*
 * Measures, cuts, trims and maps UTF-8 text with ICU. What counts or cuts decodes to UTF-32 first,
 * so an index is a whole code point and no character is split; case mapping and composition go
 * through ICU's UTF-16 strings instead.
 */
#include "foundation/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarnwick::foundation::text {

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is always room enough.
    out.reserve(s.size());
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < len) {
        UChar32 c;
        // Moves i on by at least one byte even over a bad sequence, where c turns negative, so the
        // loop ends on any input.
        U8_NEXT(p, i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        uint8_t buf[4];
        int32_t n = 0;
        UBool error = false;
        // Reports an error for surrogates and values above U+10FFFF, which have no UTF-8 form;
        // U+FFFD is written in their place.
        U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t length(std::string_view s) { return to_u32(s).size(); }

std::string prefix(std::string_view s, std::size_t n) {
    auto u = to_u32(s);
    // Text that is short enough keeps its original bytes, bad sequences included; only a cut text
    // is re-encoded. The first 2 of "né!" are "né", three bytes.
    if (u.size() <= n) return std::string(s);
    return from_u32(std::u32string_view(u).substr(0, n));
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alnum(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

std::string trim(std::string_view s) {
    auto u = to_u32(s);
    std::size_t b = 0, e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    return from_u32(std::u32string_view(u).substr(b, e - b));
}

bool is_blank(std::string_view s) {
    for (char32_t c : to_u32(s))
        if (!is_space(c)) return false;
    return true;
}

std::string to_lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string out;
    // The root locale keeps "I" to "i" on a Turkish system too.
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string out;
    // The result can be longer than the input: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string to_nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);  // ICU's own data missing: leave the text as it is
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

}  // namespace tarnwick::foundation::text
