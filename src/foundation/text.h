#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::foundation::text {

// Unicode helpers over UTF-8. Invalid UTF-8 is treated as U+FFFD per bad sequence.
bool valid_utf8(std::string_view s);
// Length in code points (the design's "characters").
std::size_t length(std::string_view s);
// The first `n` code points.
std::string prefix(std::string_view s, std::size_t n);
// Unicode white space (White_Space property) trimmed from both ends.
std::string trim(std::string_view s);
bool is_space(char32_t c);
// A Unicode letter (L*) or decimal digit (Nd) of any script.
bool is_alnum(char32_t c);
// A Unicode letter (L*) of any script.
bool is_letter(char32_t c);
bool is_blank(std::string_view s);  // empty or only white space
// Full Unicode case mapping (locale-independent root rules).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Canonical composition (NFC): a letter followed by a combining accent becomes the one accented
// letter where Unicode has it ("cafe" + U+0301 → "café").
std::string to_nfc(std::string_view s);
// Decodes UTF-8 into code points and back.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

}  // namespace tarnwick::foundation::text
