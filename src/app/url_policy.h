#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/default_handler.h"
#include "platform/fs.h"
#include "platform/new_window.h"

// Which addresses the program hands to the operating system: web addresses with a host and file
// URLs of existing local PDF files, opened with the default handler (never inside the program) as
// exactly the validated value. A web view never opens a second window.
namespace tarnwick::app::url_policy {

namespace reason {
inline constexpr std::string_view URL_REFUSED = "url_refused";
inline constexpr std::string_view URL_PATH_REFUSED = "url_path_refused";
inline constexpr std::string_view FILE_NOT_FOUND = "file_not_found";
inline constexpr std::string_view URL_OPEN_FAILED = "url_open_failed";
}  // namespace reason

struct Resolution {
    std::string kind;    // "web", "file", or empty when refused
    std::string value;   // the unchanged address, or the validated local path
    std::string reason;  // the refusal reason when refused
};

// The validated local path of a local-PDF file URL; never looks at the disk.
std::optional<std::string> file_url_path(std::string_view url);
// Decides; a file must be an existing regular file now.
Resolution resolve(const base::json::Json& url, platform::FileSystem& fs = platform::real_fs());

struct OpenResult {
    bool opened = false;
    std::optional<std::string> reason;
};
// Resolves, opens and logs "url_open" (never the address); never fails. `where` is "open_url" or
// "new_window".
OpenResult open_url(const base::json::Json& url, std::string_view where,
                    platform::DefaultHandler& handler = platform::real_default_handler(),
                    platform::FileSystem& fs = platform::real_fs());

// The new-window handler: marks the request handled first, then opens its address (only logged).
void handle_new_window(platform::NewWindowRequest& request, platform::DefaultHandler& handler,
                       platform::FileSystem& fs);

// Puts the handler in place over `hooks`; idempotent. True when it is in place now, false when it
// will be as soon as the renderer loads. `hooks`, `handler` and `fs` must outlive the process.
bool install_new_window_policy(platform::NewWindowHooks& hooks,
                               platform::DefaultHandler& handler = platform::real_default_handler(),
                               platform::FileSystem& fs = platform::real_fs());
// Whether the handler is in place, or, before the renderer loads, whether the installation is armed.
bool new_window_policy_installed(platform::NewWindowHooks& hooks);

}  // namespace tarnwick::app::url_policy
