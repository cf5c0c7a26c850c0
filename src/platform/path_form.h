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

// Whether a path text names a file on a local disk of this platform, judged by the text alone:
// an absolute POSIX path ("/" followed by a name; "//" opens the implementation-defined network
// form and is refused), with no control character (below 32) and none of < > " | ? * \ (the
// characters that a Windows file name cannot hold, refused here as well so that one name passes
// on both platforms and never carries URL or shell meaning). Touches no file.
bool is_local_absolute_path(std::string_view path);

}  // namespace tarnwick::platform
