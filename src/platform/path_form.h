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
// form and is refused) with no control character (below 32, or DEL). Every other character is an
// ordinary file-name character here, the Windows-only ones (< > " | ? * \) and ":" included.
// Touches no file.
bool is_local_absolute_path(std::string_view path);

// The UTF-8 text to show for a file name whose bytes are not UTF-8. A Linux name is bytes (Korean
// names from Windows archives are often CP949): decoded from the locale's character set when that
// is not UTF-8, else from CP949. None when neither decodes the whole name. The bytes themselves are
// what names the file; this text is only shown.
std::optional<std::string> legacy_file_name_text(std::string_view bytes);

}  // namespace tarnwick::platform
