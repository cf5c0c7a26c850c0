#pragma once
// Reads the diagnostics log another process wrote into its log folder.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarnwick::testing {

// The records of one event kind (named as written, or stored hashed) in every ".jsonl" file of
// `folder`, in file order; none when the folder does not exist.
std::vector<base::json::Json> logged_events(const std::filesystem::path& folder, std::string_view kind);

}  // namespace tarnwick::testing
