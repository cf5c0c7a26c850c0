#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The two forms derived from a window's raw title: the stored title a source row carries, and the
// title key that is the reading context of the dictionary, the title vectors and the lookup cache.
// Both blank out credentials shown inside a web address. The window, process and address-bar
// queries join this module with the capture's window reading.
namespace tarnwick::lookup {

inline constexpr std::size_t TITLE_LIMIT = 300;  // code points, the backend's own cut

// (title with every address that carries a user name replaced by one space, blanks folded, trimmed;
// number of addresses blanked). A title without "://" or without a match comes back unchanged, 0.
// The first redaction of a title in the process writes `title_redacted` with its count.
std::pair<std::string, std::size_t> redact_title(std::string_view title);

// The stored title: redacted, NO_TITLE when empty or absent, cut to 300 code points.
std::string normalize_title(const std::optional<std::string>& title);

// Zero-width characters, tab counters and one browser tail removed (the inner step of the key).
std::string strip_for_key(std::string_view text);

// The title key, or none when the title is absent or only blanks after redaction.
std::optional<std::string> title_key_for(const std::optional<std::string>& title);

}  // namespace tarnwick::lookup
