#pragma once
#include <string>
#include <string_view>

#include "backend/supa_library.h"
#include "platform/clock.h"

// The trash: folders and sources go to the trash and come back with their whole content in one
// server transaction; single words and sentences by themselves. Nothing is erased here. The listing
// shows only what can be restored as a unit.
namespace tarnwick::backend::supa {

inline constexpr std::string_view RPC_DELETE_FOLDER = "delete_folder_tx";
inline constexpr std::string_view RPC_DELETE_SOURCE = "delete_source_tx";
inline constexpr std::string_view RPC_RESTORE_FOLDER = "restore_folder_tx";
inline constexpr std::string_view RPC_RESTORE_SOURCE = "restore_source_tx";

namespace code {
inline constexpr std::string_view MUTATION_UNCONFIRMED = "MUTATION_UNCONFIRMED";
inline constexpr std::string_view MUTATION_OUTCOME_UNKNOWN = "MUTATION_OUTCOME_UNKNOWN";
inline constexpr std::string_view SERVER_CONTRACT_UNAVAILABLE = "server_contract_unavailable";
}  // namespace code

// The fixed texts of the not-found failures.
inline constexpr std::string_view WORD_NOT_TRASHABLE = "단어가 없거나 내 것이 아니거나 이미 휴지통에 있습니다.";
inline constexpr std::string_view WORD_NOT_IN_TRASH = "단어가 없거나 내 것이 아니거나 휴지통이 아닙니다.";
inline constexpr std::string_view SENTENCE_NOT_IN_TRASH = "문장이 없거나 내 것이 아니거나 휴지통이 아닙니다.";

// Calls a folder or source procedure and checks its reply. A failed call is SaveError
// "server_contract_unavailable" (the procedure does not exist) or "MUTATION_UNCONFIRMED", with
// outcome {error_code}; a reply that is not the required shape is "MUTATION_OUTCOME_UNKNOWN". The
// counts of the four trash procedures must be integers ≥ 0 (not booleans). Other names are only
// required to answer an object. `bound`: what the procedure's reply can hold.
Json mutation_rpc(std::string_view name, const Json& params, postgrest::ReplyBound bound);

// Each returns the procedure's reply and invalidates the sources (reload event).
Json delete_folder(std::string_view folder_id);
Json delete_source(std::string_view source_id);
Json restore_folder(std::string_view folder_id);
Json restore_source(std::string_view source_id);

// Trashes one live word by itself; returns the deletion stamp. NotFound otherwise. No reload event.
std::string delete_word(std::string_view word_id, platform::Clock& clock = platform::system_clock());
// The restored row with source_requires_restore (true: its source or folder is still in the trash;
// null when that could not be read). Invalidates the sources. NotFound when not in the trash.
Json restore_word(std::string_view word_id);
Json restore_sentence(std::string_view sentence_id);

// {folders, sources, words, sentences}: the roots of deletions, and words and sentences trashed by
// themselves inside a live source; each list in the order of its id.
Json list_trash();

}  // namespace tarnwick::backend::supa
