/*
 * Turns messages into single text lines and back and checks session ids, keeping no state between
 * calls.
 */
#include "ai_popup/helper_protocol.h"

#include <algorithm>

namespace tarnwick::ai_popup::helper_protocol {

std::string encode_line(const OrderedJson& message) {
    std::string line = base::json::spaced_ascii(message);
    line += '\n';
    return line;
}

std::optional<Json> decode_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto value = base::json::parse(line);
    // Text that does not parse and JSON of another kind, such as [1], both give none, so callers
    // can look up members directly.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

bool valid_sid(const Json& sid) {
    if (!sid.is_string()) return false;
    const auto& s = sid.get_ref<const std::string&>();
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tarnwick::ai_popup::helper_protocol
