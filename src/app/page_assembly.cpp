#include "app/page_assembly.h"

#include <algorithm>
#include <map>
#include <set>

#include "foundation/build_info.h"
#include "foundation/digest.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace tarnwick::app::page_assembly {
namespace {

using base::json::Json;
namespace fs = std::filesystem;

[[noreturn]] void fail(std::string_view c) { throw PageAssemblyError(c); }

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto cut = path.find('/', start);
        out.emplace_back(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return out;
        start = cut + 1;
    }
}

// The "/"-folder of a relative path ("" for a file at the top).
std::string folder_of(std::string_view path) {
    auto cut = path.rfind('/');
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string license_beside(std::string_view path) {
    auto dir = folder_of(path);
    return dir.empty() ? std::string("LICENSE") : dir + "/LICENSE";
}

// A path with every link resolved that lies inside the resolved root and is a regular file.
std::optional<fs::path> inside_root(const fs::path& root, std::string_view relative, platform::FileSystem& files) {
    try {
        auto real_root = files.real_path(root);
        auto real = files.real_path(root / fs::path(std::string(relative)));
        if (!real_root || !real || !foundation::is_at_or_under(*real, *real_root) || *real == *real_root)
            return std::nullopt;
        auto st = files.stat(*real);
        if (!st || st->type != platform::FileStatus::Type::file) return std::nullopt;
        return real;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A resource's text: strict UTF-8 without a byte-order mark.
std::string read_text(const fs::path& path, platform::FileSystem& files) {
    std::string bytes;
    try {
        bytes = files.read_file(path);
    } catch (const std::exception&) {
        fail(code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT);
    }
    if (!foundation::text::valid_utf8(bytes)) fail(code::UI_RESOURCE_ENCODING);
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) fail(code::UI_RESOURCE_BOM);
    return bytes;
}

struct Validated {
    std::string shell;
    std::vector<std::string> styles, scripts, vendor;
    std::map<std::string, fs::path> real;  // relative name -> resolved file
};

bool is_text_list(const Json& v) { return v.is_array() && !v.empty(); }

void check_name(const Json& value, std::set<std::string>& taken) {
    if (!value.is_string()) fail(code::UI_RESOURCE_PATH);
    const auto& name = value.get_ref<const std::string&>();
    if (name.empty() || name.find('\\') != std::string::npos || name.find(':') != std::string::npos ||
        name.front() == '/')
        fail(code::UI_RESOURCE_PATH);
    auto parts = segments(name);
    for (const auto& s : parts)
        if (s == "." || s == "..") fail(code::UI_RESOURCE_PATH);
    for (const auto& s : parts)
        if (s.empty()) fail(code::UI_RESOURCE_DUPLICATE_OR_NONCANONICAL);  // "a//b", "a/"
    if (!taken.insert(foundation::text::to_lower(name)).second) fail(code::UI_RESOURCE_DUPLICATE_OR_NONCANONICAL);
}

Validated validate(const fs::path& ui, platform::FileSystem& files) {
    auto manifest_path = inside_root(ui, MANIFEST, files);
    if (!manifest_path) fail(code::UI_MANIFEST_SCHEMA);
    auto manifest = base::json::parse(read_text(*manifest_path, files));
    static const std::set<std::string> required{"schema_version", "shell", "styles", "scripts"};
    static const std::set<std::string> optional{"math", "fonts"};
    if (!manifest || !manifest->is_object()) fail(code::UI_MANIFEST_SCHEMA);
    for (const auto& key : required)
        if (!manifest->contains(key)) fail(code::UI_MANIFEST_SCHEMA);
    for (const auto& [key, value] : manifest->items())
        if (!required.count(key) && !optional.count(key)) fail(code::UI_MANIFEST_SCHEMA);
    const Json& m = *manifest;
    if (m.contains("fonts") && !m["fonts"].is_array()) fail(code::UI_MANIFEST_RESOURCE_LIST);
    if (!m["schema_version"].is_number_integer() || m["schema_version"].get<long long>() != 1)
        fail(code::UI_MANIFEST_VERSION);
    if (!m["shell"].is_string() || !is_text_list(m["styles"]) || !is_text_list(m["scripts"]))
        fail(code::UI_MANIFEST_RESOURCE_LIST);
    auto vendor_path = [](const Json& v) {
        return v.is_string() && v.get_ref<const std::string&>().rfind("vendor/", 0) == 0;
    };
    Json vendor = Json::array();
    auto add_vendor = [&](const std::string& p) {
        if (std::find(vendor.begin(), vendor.end(), Json(p)) == vendor.end()) vendor.push_back(p);
    };
    if (m.contains("math")) {
        if (!vendor_path(m["math"])) fail(code::UI_RESOURCE_PATH);
        vendor.push_back(m["math"]);
        vendor.push_back(license_beside(m["math"].get_ref<const std::string&>()));
    }
    for (const auto& font : m.value("fonts", Json::array())) {
        if (!font.is_object() || !vendor_path(font.value("path", Json())) || !font.value("family", Json()).is_string() ||
            !font.value("weight", Json()).is_string())
            fail(code::UI_RESOURCE_PATH);
        // The font path itself is checked below like every other name (a duplicate fails there).
        vendor.push_back(font["path"]);
        add_vendor(license_beside(font["path"].get_ref<const std::string&>()));
    }

    std::vector<Json> names{m["shell"]};
    for (const auto& s : m["styles"]) names.push_back(s);
    for (const auto& s : m["scripts"]) names.push_back(s);
    for (const auto& s : vendor) names.push_back(s);
    std::set<std::string> taken{std::string(MANIFEST)};
    Validated out;
    for (const auto& name : names) {
        check_name(name, taken);
        const auto& text = name.get_ref<const std::string&>();
        auto real = inside_root(ui, text, files);
        if (!real) fail(code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT);
        out.real[text] = *real;
    }
    out.shell = m["shell"];
    for (const auto& s : m["styles"]) out.styles.push_back(s);
    for (const auto& s : m["scripts"]) out.scripts.push_back(s);
    for (const auto& s : vendor) out.vendor.push_back(s);
    return out;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;  // a letter of another script continues the word too
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// "</tag" in any letter case with a word boundary after it (the end of the text counts).
bool has_closing_tag(std::string_view text, std::string_view tag) {
    std::string lower = ascii_lower(text);
    std::string needle = "</" + std::string(tag);
    for (auto at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
        auto after = at + needle.size();
        if (after >= lower.size() || !word_char(lower[after])) return true;
    }
    return false;
}

// Validated "vendor/..." path of a reader's manifest entry: no empty, ".", "..", "\" or ":" segment.
bool reader_vendor_path(const Json& v) {
    if (!v.is_string()) return false;
    auto parts = segments(v.get_ref<const std::string&>());
    if (parts.size() < 2 || parts.front() != "vendor") return false;
    return std::none_of(parts.begin(), parts.end(), [](const std::string& s) {
        return s.empty() || s == "." || s == ".." || s.find('\\') != std::string::npos ||
               s.find(':') != std::string::npos;
    });
}

// The readers' manifest: the first of resources/ui and resources/../ui that can be read and parsed.
struct ReaderManifest {
    fs::path ui;
    Json manifest;
};
std::optional<ReaderManifest> reader_manifest(const fs::path& resources, platform::FileSystem& files) {
    for (const auto& ui : {resources / "ui", resources.parent_path() / "ui"}) {
        auto path = inside_root(ui, MANIFEST, files);
        if (!path) continue;
        try {
            auto parsed = base::json::parse_bytes(files.read_file(*path));
            if (parsed) return ReaderManifest{ui, *parsed};
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

bool ends_with_ttf(std::string_view path) {
    return path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == ".ttf";
}

// The shell with `nonce` on the script element that holds the script marker: the last "<script"
// tag before the marker, ended before it, with no "</script" between. None when there is no such
// element.
std::optional<std::string> with_script_nonce(const std::string& shell, std::string_view nonce) {
    const std::string lower = ascii_lower(shell);
    const auto marker = shell.find(SCRIPT_MARKER);
    constexpr std::string_view open = "<script";
    for (auto at = lower.rfind(open, marker); at != std::string::npos;
         at = at == 0 ? std::string::npos : lower.rfind(open, at - 1)) {
        const auto name_end = at + open.size();
        if (word_char(lower[name_end])) continue;  // another element's name ("<scripts")
        const auto tag_end = lower.find('>', name_end);
        if (tag_end >= marker || lower.find("</script", tag_end) < marker) return std::nullopt;
        std::string out = shell;
        out.insert(name_end, " nonce=\"" + std::string(nonce) + "\"");
        return out;
    }
    return std::nullopt;
}

std::string assemble(const fs::path& ui, platform::FileSystem& files, std::string_view script_nonce) {
    auto v = validate(ui, files);
    std::string shell = read_text(v.real.at(v.shell), files);
    if (count_of(shell, STYLE_MARKER) != 1 || count_of(shell, SCRIPT_MARKER) != 1) fail(code::UI_SHELL_MARKERS);
    if (!script_nonce.empty()) {
        auto marked = with_script_nonce(shell, script_nonce);
        if (!marked) fail(code::UI_SHELL_MARKERS);
        shell = std::move(*marked);
    }
    std::string styles, scripts;
    for (const auto& s : v.styles) styles += read_text(v.real.at(s), files);
    for (const auto& s : v.scripts) scripts += read_text(v.real.at(s), files);
    for (const auto* text : {&styles, &scripts})
        if (text->find(STYLE_MARKER) != std::string::npos || text->find(SCRIPT_MARKER) != std::string::npos)
            fail(code::UI_RESOURCE_MARKER_COLLISION);
    if (has_closing_tag(scripts, "script") || has_closing_tag(styles, "style")) fail(code::UI_RESOURCE_CLOSING_TAG);
    // One pass: the text put in for one marker is never searched again.
    auto style_at = shell.find(STYLE_MARKER);
    auto script_at = shell.find(SCRIPT_MARKER);
    bool style_first = style_at < script_at;
    auto first_at = style_first ? style_at : script_at;
    auto first_len = (style_first ? STYLE_MARKER : SCRIPT_MARKER).size();
    auto second_at = style_first ? script_at : style_at;
    auto second_len = (style_first ? SCRIPT_MARKER : STYLE_MARKER).size();
    std::string out;
    out.reserve(shell.size() + styles.size() + scripts.size());
    out.append(shell, 0, first_at);
    out += style_first ? styles : scripts;
    out.append(shell, first_at + first_len, second_at - first_at - first_len);
    out += style_first ? scripts : styles;
    out.append(shell, second_at + second_len, std::string::npos);
    return out;
}

}  // namespace

fs::path page_resource_dir() {
    if (foundation::is_packaged()) return foundation::resource_dir();
    return TARNWICK_STAGED_RESOURCE_DIR;
}

fs::path ui_dir() { return page_resource_dir() / "ui"; }

std::string load_html(const fs::path& ui, platform::FileSystem& files) { return assemble(ui, files, {}); }

Page load_page(const fs::path& ui, platform::FileSystem& files) {
    Page page;
    page.script_nonce = foundation::random_hex(16);
    page.html = assemble(ui, files, page.script_nonce);
    return page;
}

std::vector<std::string> resource_files(const fs::path& ui, platform::FileSystem& files) {
    auto v = validate(ui, files);
    std::vector<std::string> out{std::string(MANIFEST), v.shell};
    out.insert(out.end(), v.styles.begin(), v.styles.end());
    out.insert(out.end(), v.scripts.begin(), v.scripts.end());
    out.insert(out.end(), v.vendor.begin(), v.vendor.end());
    return out;
}

std::vector<std::string> vendor_files(const fs::path& ui, platform::FileSystem& files) { return validate(ui, files).vendor; }

Json fonts(const fs::path& resources, platform::FileSystem& files) {
    auto found = reader_manifest(resources, files);
    if (!found) return Json::array();
    if (!found->manifest.is_object()) fail(code::UI_FONTS_UNAVAILABLE);
    const Json& list = found->manifest.value("fonts", Json());
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        if (!entry.is_object() || !reader_vendor_path(entry.value("path", Json())) ||
            !entry.value("family", Json()).is_string() || !entry.value("weight", Json()).is_string())
            continue;
        const auto& path = entry["path"].get_ref<const std::string&>();
        auto real = inside_root(found->ui, path, files);
        if (!real) continue;
        std::string bytes;
        try {
            bytes = files.read_file(*real);
        } catch (const std::exception&) {
            continue;
        }
        const Json& style = entry.value("style", Json());
        out.push_back(Json{{"family", entry["family"]},
                           {"weight", entry["weight"]},
                           {"style", style.is_string() ? style : Json("normal")},
                           {"format", ends_with_ttf(path) ? "truetype" : "woff2"},
                           {"data", foundation::base64_encode(bytes)}});
    }
    return out;
}

const std::string& MathScript::source() {
    std::call_once(once_, [this] {
        for (const auto& ui : {resources_ / "ui", resources_.parent_path() / "ui"}) {
            try {
                auto path = inside_root(ui, MANIFEST, fs_);
                if (!path) continue;
                auto manifest = base::json::parse_bytes(fs_.read_file(*path));
                if (!manifest || !manifest->is_object() || !reader_vendor_path(manifest->value("math", Json())))
                    continue;
                auto script = inside_root(ui, (*manifest)["math"].get_ref<const std::string&>(), fs_);
                if (!script) continue;
                auto text = fs_.read_file(*script);
                if (!foundation::text::valid_utf8(text)) continue;
                text_ = std::move(text);
                return;
            } catch (const std::exception&) {
            }
        }
    });
    return text_;
}

const std::string& source() {
    static auto* script = new MathScript(page_resource_dir());  // page threads read it; never destroyed
    return script->source();
}

}  // namespace tarnwick::app::page_assembly
