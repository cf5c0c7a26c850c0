#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/supa_library.h"

// Folders arrange sources in a tree: creating, renaming, listing, moving (one backend procedure) and
// reordering. Trashing and restoring them are in supa_trash.h.
namespace tarnwick::backend::supa {

inline constexpr std::string_view RPC_MOVE_FOLDER = "move_folder_safe_v1";

namespace code {
inline constexpr std::string_view MOVE_OUTCOME_UNKNOWN = "MOVE_OUTCOME_UNKNOWN";
inline constexpr std::string_view REORDER_MISMATCH = "REORDER_MISMATCH";
}  // namespace code

// The inserted row; InvalidArgument when a given parent is not my live folder. Position: after the
// highest sibling (0 for the first). No reload event.
Json create_folder(std::string_view name, const std::optional<std::string>& parent_id);
// The updated row; InvalidArgument when it is not my live folder. No reload event.
Json rename_folder(std::string_view folder_id, std::string_view name);
// All my live folders as {folder_id, name, parent_id, position}, ordered by position, created_at,
// folder_id, read in full.
Json list_folders();
// folder id → parent id (none: the root) of all my live folders, read in full.
std::map<std::string, std::optional<std::string>> folder_parent_map(const Me& m);
// The moved row, proven by the procedure's reply (SaveError "MOVE_OUTCOME_UNKNOWN" otherwise, and
// the failures of mutation_rpc); invalidates the sources.
Json move_folder(std::string_view folder_id, const std::optional<std::string>& new_parent_id);
// {reordered: n}; InvalidArgument "REORDER_MISMATCH" unless `ordered_ids` are exactly the live
// siblings under the parent, each once (nothing is written then). No reload event.
Json reorder_folders(const std::optional<std::string>& parent_id, const std::vector<std::string>& ordered_ids);

}  // namespace tarnwick::backend::supa
