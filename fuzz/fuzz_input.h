#pragma once
// Small helpers shared by the fuzz targets: the input as text and cut into fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each NUL byte into at most `max_fields` fields (the last one keeps the rest).
inline std::vector<std::string> fields(std::string_view text, std::size_t max_fields) {
    std::vector<std::string> out;
    while (out.size() + 1 < max_fields) {
        auto nul = text.find('\0');
        if (nul == std::string_view::npos) break;
        out.emplace_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    out.emplace_back(text);
    return out;
}

}  // namespace tarnwick::fuzzing
