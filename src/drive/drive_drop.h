#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/web_window.h"

// Files dropped onto the management page. The web window learns the drag's paths (its
// text/uri-list) with each file's name and size as the drag brought them; a path is handed on to
// the page only when it is still that file at the drop.
namespace tarnwick::drive {

using base::json::Json;

// Entries {"name", "path" (the verified full local path, or null)} of dropped-file records
// {name, path, size}, one per record in the order dropped (a value that is not a list is empty;
// items that are not records are skipped). A path stays only when name and path are texts, the path
// is a local absolute one (no network form), and it names a regular file whose size and base name
// are the ones reported; any file-system failure drops it.
Json verified(const Json& files, platform::FileSystem& fs = platform::real_fs());

// Pairs the drop's paths (from the uri-list, in order) with its {name, size} records (in the same
// order) and verifies them; a record without a path of its own gets none.
Json dropped_entries(const std::vector<std::string>& uri_paths, const Json& page_records,
                     platform::FileSystem& fs = platform::real_fs());

// The script the host runs in the page for a non-empty list: nothing happens when the page has no
// driveDropped function. Empty for an empty list.
std::string dropped_script(const Json& entries);

// The local paths that drops onto one window handed to its page: the only paths the page may
// upload by naming them. A window's page is no source of paths of its own (a script could name any
// file). At most DROP_GRANTS_MAX are kept; the oldest go first.
inline constexpr std::size_t DROP_GRANTS_MAX = 1000;
class DropGrants {
public:
    // The verified paths of dropped entries ({"name", "path"}, as dropped_entries answers them).
    void grant(const Json& entries);
    // True when every item of `paths` is a text that a drop granted (an empty list is none).
    bool all_granted(const Json& paths) const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> order_;
    std::set<std::string, std::less<>> paths_;
};

// Where a failure while handling a drop is recorded (by kind only).
inline constexpr std::string_view DROP_CAUGHT_WHERE = "main.drive_drop";

// One drop onto an attached element: the drag's paths paired with its records and verified;
// for a non-empty list the page's driveDropped hears it. A failure is recorded, never thrown.
// The paths handed on are granted in `grants` (when given) before the page hears of them.
void handle_drop(platform::WebWindow& window, const std::vector<std::string>& uri_paths, const Json& page_records,
                 platform::FileSystem& fs = platform::real_fs(), DropGrants* grants = nullptr);

// Registers the drop handler on the element `selector` of the window's page; `attached` (may be
// empty) hears whether the element existed (a missing one attaches nothing). `fs` and `grants`
// (may be null) must outlive the window.
void attach(platform::WebWindow& window, std::string_view selector = "#content",
            std::function<void(bool)> attached = {}, platform::FileSystem& fs = platform::real_fs(),
            DropGrants* grants = nullptr);

}  // namespace tarnwick::drive
