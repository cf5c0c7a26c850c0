#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "base/json.h"
#include "platform/fs.h"

// The management page is one HTML text assembled from the `ui` folder of the program's resource
// folder: a manifest names the shell, the style sheets and scripts (inlined at two markers) and the
// vendor files (the math script and the fonts, shipped as they are with their licence files).
// Nothing may escape the folder, collide or close its element early.
namespace tarnwick::app::page_assembly {

inline constexpr std::string_view STYLE_MARKER = "<!-- TARNWICK:STYLES -->";
inline constexpr std::string_view SCRIPT_MARKER = "<!-- TARNWICK:SCRIPTS -->";
inline constexpr std::string_view MANIFEST = "manifest.json";

namespace code {
inline constexpr std::string_view UI_MANIFEST_SCHEMA = "UI_MANIFEST_SCHEMA";
inline constexpr std::string_view UI_MANIFEST_VERSION = "UI_MANIFEST_VERSION";
inline constexpr std::string_view UI_MANIFEST_RESOURCE_LIST = "UI_MANIFEST_RESOURCE_LIST";
inline constexpr std::string_view UI_RESOURCE_PATH = "UI_RESOURCE_PATH";
inline constexpr std::string_view UI_RESOURCE_DUPLICATE_OR_NONCANONICAL = "UI_RESOURCE_DUPLICATE_OR_NONCANONICAL";
inline constexpr std::string_view UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT = "UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT";
inline constexpr std::string_view UI_RESOURCE_BOM = "UI_RESOURCE_BOM";
// Bytes that are not strict UTF-8 (the code is ours: the rule names none).
inline constexpr std::string_view UI_RESOURCE_ENCODING = "UI_RESOURCE_ENCODING";
inline constexpr std::string_view UI_SHELL_MARKERS = "UI_SHELL_MARKERS";
inline constexpr std::string_view UI_RESOURCE_MARKER_COLLISION = "UI_RESOURCE_MARKER_COLLISION";
inline constexpr std::string_view UI_RESOURCE_CLOSING_TAG = "UI_RESOURCE_CLOSING_TAG";
// The font reader over a manifest that parses but is not an object.
inline constexpr std::string_view UI_FONTS_UNAVAILABLE = "UI_FONTS_UNAVAILABLE";
}  // namespace code

class PageAssemblyError : public foundation::CodedError {
public:
    explicit PageAssemblyError(std::string_view code)
        : CodedError(code, "PageAssemblyError", foundation::ErrorFamily::value) {}
};

// The resource folder the page comes from: the program's resource folder in the packaged program;
// in a development run the build tree's staged copy (the source tree holds no vendor files).
std::filesystem::path page_resource_dir();
// Its `ui` folder.
std::filesystem::path ui_dir();

// The assembled page text. Throws PageAssemblyError with one of the codes above.
std::string load_html(const std::filesystem::path& ui = ui_dir(), platform::FileSystem& fs = platform::real_fs());
// The page as the window shows it: the assembled text with a new nonce on the script element that
// holds the scripts (the window runs no script of the page without it), and that nonce. Throws as
// load_html, and UI_SHELL_MARKERS when the script marker is not inside a script element.
struct Page {
    std::string html;
    std::string script_nonce;
};
Page load_page(const std::filesystem::path& ui = ui_dir(), platform::FileSystem& fs = platform::real_fs());
// The ordered inventory (manifest, shell, styles, scripts, vendor files), relative to `ui`, under
// the same validation; the build packs exactly these files.
std::vector<std::string> resource_files(const std::filesystem::path& ui = ui_dir(),
                                        platform::FileSystem& fs = platform::real_fs());
// The vendor files alone: the math script and its folder's LICENSE, then each font and its folder's
// LICENSE (each LICENSE once).
std::vector<std::string> vendor_files(const std::filesystem::path& ui = ui_dir(),
                                      platform::FileSystem& fs = platform::real_fs());

// The font records {family, weight, style, format, data (base64)}, read afresh on every call from
// the manifest of `resources`/ui, else of its parent's ui; [] when there is none. Bad entries and
// unreadable files, links leading out of that ui folder included, are skipped. Throws
// PageAssemblyError UI_FONTS_UNAVAILABLE when the deciding manifest is not an object.
base::json::Json fonts(const std::filesystem::path& resources = page_resource_dir(),
                             platform::FileSystem& fs = platform::real_fs());

// The math script's text, read on the first call and remembered (also when empty); empty when the
// script is missing, unreadable or would lead out of its ui folder.
class MathScript {
public:
    explicit MathScript(std::filesystem::path resources, platform::FileSystem& fs = platform::real_fs())
        : resources_(std::move(resources)), fs_(fs) {}
    const std::string& source();

private:
    std::filesystem::path resources_;
    platform::FileSystem& fs_;
    std::once_flag once_;
    std::string text_;
};
// The process's math script (page_resource_dir()).
const std::string& source();

}  // namespace tarnwick::app::page_assembly
