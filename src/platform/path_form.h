#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The one form in which the program compares paths on this platform: the lexical normal form of
// an absolute POSIX path ("/" separators, repeated separators collapsed, "." dropped, ".." removing
// the component before it, no trailing "/"). No case folding: Linux file systems are case-sensitive.
// None when the path is not absolute. Touches no file.
std::optional<std::string> canonical_path(std::string_view path);

}  // namespace tarnwick::platform
