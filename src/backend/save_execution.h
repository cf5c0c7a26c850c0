#pragma once
#include <optional>
#include <string>

#include "backend/save_lifecycle.h"
#include "base/json.h"

// The backend side of the save pipeline: the process's registry, accepting and starting works under
// the current account, the sender that makes exactly one write attempt and proves its commit, the
// management window's review save, the save status and the close with saves.
namespace tarnwick::backend {

inline constexpr std::string_view SAVE_WORD_RPC = "save_word_snapshot_v1";
inline constexpr double REVIEW_WAIT_S = 5.0;
inline constexpr double SAVE_CLOSE_DEFAULT_S = 12.0;

namespace close_choice {
inline constexpr std::string_view WAIT = "Wait";
inline constexpr std::string_view CANCEL_CLOSE = "Cancel close";
inline constexpr std::string_view EXIT_WITH_WARNING = "Exit with warning";
}  // namespace close_choice

// The process's registry (capacity 64, 3 attempts, 3 s apart): made on first use, never destroyed.
SaveRegistry& save_works();

// Throws SaveError "SAVE_STALE_ADMISSION" when the work's context is not current, else what accept throws.
SaveWork accept_save_work(const SaveWork& work, bool upstream_accepted = false, SaveRegistry& reg = save_works());
// Hands the work to a driver (sender, currency test, one session refresh as recovery); the row at once.
SaveResult start_save_work(const SaveWork& work, SaveRegistry& reg = save_works());
// Accepts again as accepted upstream, starts, and waits for the driver at most `wait_budget_s`.
SaveResult drive_save_work(const SaveWork& work, double wait_budget_s = REVIEW_WAIT_S,
                           SaveRegistry& reg = save_works());
// The proving row of one known/unknown answer. Throws SaveError "SAVE_INVALID_PAYLOAD",
// "SAVE_STALE_COMPLETION", "SAVE_NOT_CONFIRMED" or "server_contract_unavailable" (outcome: the row).
Json save_review(const Json& is_known, const std::optional<std::string>& word_id,
                 const std::optional<std::string>& sentence_id, SaveRegistry& reg = save_works());
// With an id, that work's row (only for the caller's own current context); else the stats.
// Throws SaveError "SAVE_OPERATION_UNAVAILABLE".
Json save_status(const std::optional<std::string>& operation_id = std::nullopt, SaveRegistry& reg = save_works());
// {state, counts, choices?}: "COMPLETED", "CANCELLED_CLOSE", "EXIT_WITH_WARNING" or "UNRESOLVED".
Json save_close(double timeout_s = SAVE_CLOSE_DEFAULT_S, const std::optional<std::string>& choice = std::nullopt,
                SaveRegistry& reg = save_works());

// The sender: one write attempt inside the work's own context, never retrying by itself.
Outcome execute_save_work(const SaveWork& work);
// Whether a returned row holds every written member with the same JSON type and value.
bool own_row_proof(const Json& returned, const Json& written);

}  // namespace tarnwick::backend
