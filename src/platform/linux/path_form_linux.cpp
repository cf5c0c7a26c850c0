#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <filesystem>

#include "platform/path_form.h"

namespace tarnwick::platform {

std::optional<std::string> canonical_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // lexically_normal collapses separators and resolves "." and ".." ("/.." is "/"), but keeps the
    // trailing "/" of a folder.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool is_local_absolute_path(std::string_view path) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return false;
    // Any other byte may stand in a Linux file name ("What is it?.pdf" is common); control
    // characters never do in a name a person chose.
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return false;
    }
    return true;
}

namespace {

// The whole of `bytes` converted from `charset` to UTF-8; none when any byte does not convert.
std::optional<std::string> to_utf8(std::string_view bytes, const char* charset) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in(bytes), out(bytes.size() * 4 + 4, '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size(), room = out.size();
    const std::size_t done = iconv(cd, &from, &left, &to, &room);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1) || left != 0) return std::nullopt;
    out.resize(out.size() - room);
    return out;
}

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), read without changing the
// process's own locale.
std::string locale_charset() {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (user == static_cast<locale_t>(nullptr)) return "";
    std::string charset = nl_langinfo_l(CODESET, user);
    freelocale(user);
    return charset;
}

}  // namespace

std::optional<std::string> legacy_file_name_text(std::string_view bytes) {
    const std::string charset = locale_charset();
    if (!charset.empty() && charset != "UTF-8" && charset != "ANSI_X3.4-1968")
        if (auto text = to_utf8(bytes, charset.c_str())) return text;
    return to_utf8(bytes, "CP949");
}

}  // namespace tarnwick::platform
