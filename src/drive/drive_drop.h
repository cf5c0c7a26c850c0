#pragma once
#include <string>
#include <vector>

#include "foundation/json.h"
#include "platform/fs.h"

// Files dropped onto the management page. The page only learns names and sizes; the host learns the
// drag's paths (the web view's text/uri-list). A path is handed on only when it is really the file
// the page saw.
namespace tarnwick::drive {

using foundation::json::Json;

// Entries {"name", "path" (the verified full local path, or null)} of dropped-file records
// {name, path, size}, one per record in the order dropped (a value that is not a list is empty;
// items that are not records are skipped). A path stays only when name and path are texts, the path
// is a local absolute one (no network form), and it names a regular file whose size and base name
// are the ones reported; any file-system failure drops it.
Json verified(const Json& files, platform::FileSystem& fs = platform::real_fs());

// Pairs the drop's paths (from the uri-list, in order) with the page's {name, size} records (in
// the same order) and verifies them; a record without a path of its own gets none.
Json dropped_entries(const std::vector<std::string>& uri_paths, const Json& page_records,
                     platform::FileSystem& fs = platform::real_fs());

// The script the host runs in the page for a non-empty list: nothing happens when the page has no
// driveDropped function. Empty for an empty list.
std::string dropped_script(const Json& entries);

}  // namespace tarnwick::drive
