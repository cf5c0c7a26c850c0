/*
 * Decides which addresses leave the program and hands only the validated value to the default
 * handler. An address arrives as JSON from open_url's caller or from handle_new_window; resolve
 * sorts it into web, file or refused, and open_url opens it and logs the outcome. File URLs are
 * split, decoded and canonicalized before the disk is asked. The installation half keeps a
 * process-wide table keyed by the hooks object and guarded by a mutex, so the new-window handler
 * is put in place once however often it is requested.
 */
#include "app/url_policy.h"

#include <map>
#include <mutex>

#include "drive/drive_core.h"
#include "foundation/log.h"
#include "platform/path_form.h"

namespace tarnwick::app::url_policy {

using base::json::Json;

namespace {

bool has_control(std::string_view text) {
    for (char c : text) {
        // Without the cast, UTF-8 bytes above 127 would be negative where char is signed and count
        // as control characters.
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return true;
    }
    return false;
}

std::string lower_prefix(std::string_view text, std::size_t n) {
    std::string out(text.substr(0, n));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The parts after "scheme://": the host of the authority (user information and port dropped) and
// the rest from the first "/", "?" or "#". None when the authority is malformed.
struct Split {
    std::string host;
    std::string path;  // up to "?" or "#"
};
// For "user@host:80/a?b" the authority is "user@host:80", the host "host" and the path "/a". An
// empty host is returned as such; the callers decide whether it is allowed.
std::optional<Split> split_after_scheme(std::string_view rest) {
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        // In a bracketed host such as "[::1]:80" the colons belong to the address, so the port is
        // looked for only after the bracket.
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (host.find_first_of(" []\\") != std::string_view::npos && host.front() != '[') return std::nullopt;
    Split s{std::string(host), std::string(tail.substr(0, tail.find_first_of("?#")))};
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "%41" i + 2 is 2 with size 3, while a trailing
        // "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%20" gives 2 * 16 + 0 = 32, a space. Decoding is a single pass, so "%2541"
                // becomes "%41" and is not decoded again.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

constexpr std::string_view FILE_PREFIX = "file:///";

Resolution refused(std::string_view why) { return {"", "", std::string(why)}; }

void log_open(std::string_view where, const OpenResult& result) {
    try {
        Json fields{{"where", where}, {"status", result.opened ? "ok" : "error"}};
        fields["reason"] = result.reason ? Json(*result.reason) : Json(nullptr);
        foundation::log::event("url_open", fields);
    } catch (...) {
    }
}

struct InstallState {
    bool armed = false;
    bool replaced = false;
};
struct Installs {
    std::mutex mutex;
    std::map<platform::NewWindowHooks*, InstallState> by_hooks;
};
Installs& installs() {
    static auto* all = new Installs;
    return *all;
}

}  // namespace

std::optional<std::string> file_url_path(std::string_view url) {
    if (lower_prefix(url, FILE_PREFIX.size()) != FILE_PREFIX || has_control(url)) return std::nullopt;
    auto split = split_after_scheme(url.substr(std::string_view("file://").size()));
    if (!split || !split->host.empty()) return std::nullopt;
    // The URL's path is the absolute local path itself on this platform (a Windows path would lose
    // its leading "/" before the drive letter).
    std::string path = percent_decode(split->path);
    // The test runs on the decoded path and again on its canonical form, because the canonical
    // form is what the caller gets.
    if (!drive::is_local_pdf_path(path)) return std::nullopt;
    auto normal = platform::canonical_path(path);
    if (!normal || !drive::is_local_pdf_path(*normal)) return std::nullopt;
    return normal;
}

Resolution resolve(const Json& url, platform::FileSystem& fs) {
    if (!url.is_string()) return refused(reason::URL_REFUSED);
    const std::string& text = url.get_ref<const std::string&>();
    if (text.empty() || has_control(text)) return refused(reason::URL_REFUSED);
    std::string head = lower_prefix(text, FILE_PREFIX.size());
    for (std::string_view scheme : {"http://", "https://"}) {
        if (head.starts_with(scheme)) {
            auto split = split_after_scheme(std::string_view(text).substr(scheme.size()));
            if (!split || split->host.empty()) return refused(reason::URL_REFUSED);
            return {"web", text, ""};
        }
    }
    if (head == FILE_PREFIX) {
        auto path = file_url_path(text);
        if (!path) return refused(reason::URL_PATH_REFUSED);
        std::optional<platform::FileStatus> status;
        // A stat that throws leaves the status empty and is reported like a missing file.
        try {
            status = fs.stat(*path);
        } catch (...) {
        }
        if (!status || status->type != platform::FileStatus::Type::file) return refused(reason::FILE_NOT_FOUND);
        return {"file", *path, ""};
    }
    return refused(reason::URL_REFUSED);
}

OpenResult open_url(const Json& url, std::string_view where, platform::DefaultHandler& handler,
                    platform::FileSystem& fs) {
    OpenResult result;
    Resolution r = resolve(url, fs);
    if (r.kind.empty()) {
        result.reason = r.reason;
    } else {
        bool ok = false;
        try {
            ok = r.kind == "web" ? handler.open_web(r.value) : handler.open_file(r.value);
        } catch (...) {
        }
        result.opened = ok;
        if (!ok) result.reason = std::string(reason::URL_OPEN_FAILED);
    }
    log_open(where, result);
    return result;
}

void handle_new_window(platform::NewWindowRequest& request, platform::DefaultHandler& handler,
                       platform::FileSystem& fs) {
    try {
        request.set_handled();
    } catch (...) {
    }
    // An unreadable address becomes JSON null, which resolve refuses because it is no string, so
    // the attempt is still logged.
    std::optional<std::string> uri;
    try {
        uri = request.uri();
    } catch (...) {
    }
    open_url(uri ? Json(*uri) : Json(nullptr), "new_window", handler, fs);
}

bool install_new_window_policy(platform::NewWindowHooks& hooks, platform::DefaultHandler& handler,
                               platform::FileSystem& fs) {
    auto replace = [&hooks, &handler, &fs] {
        {
            // The claim is made under the lock, but replace_handler runs after its release; of
            // several callers only the first gets past this block.
            std::lock_guard lock(installs().mutex);
            auto& state = installs().by_hooks[&hooks];
            if (state.replaced) return;
            state.replaced = true;
        }
        hooks.replace_handler(
            [&handler, &fs](platform::NewWindowRequest& request) { handle_new_window(request, handler, fs); });
    };
    // If an earlier call armed the callback, replacing here first makes that callback return early
    // when it fires.
    if (hooks.renderer_loaded()) {
        replace();
        return true;
    }
    {
        // Setting armed before registering keeps a second call from registering another callback.
        std::lock_guard lock(installs().mutex);
        auto& state = installs().by_hooks[&hooks];
        if (state.armed || state.replaced) return state.replaced;
        state.armed = true;
    }
    // Called without the lock because replace takes the same non-recursive mutex and would
    // deadlock if it ran at once.
    hooks.after_renderer_loads(replace);
    return false;
}

// Uses find so that a query adds no entry. Once the renderer is loaded, being armed is not enough:
// the replacement must have been claimed.
bool new_window_policy_installed(platform::NewWindowHooks& hooks) {
    std::lock_guard lock(installs().mutex);
    auto it = installs().by_hooks.find(&hooks);
    if (it == installs().by_hooks.end()) return false;
    return hooks.renderer_loaded() ? it->second.replaced : (it->second.armed || it->second.replaced);
}

}  // namespace tarnwick::app::url_policy
