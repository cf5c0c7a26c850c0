#pragma once
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth_context.h"
#include "backend/embed_client.h"
#include "lookup/lookup_result.h"
#include "platform/network_state.h"

// The dictionary source "mydict": the backend procedure `dict_lookup` with the word, its lower-case
// form, its base-form candidates and the title key; when the word has no entry and the window has a
// title key, the sense-generation function is asked to write one.
namespace tarnwick::lookup {

inline constexpr std::string_view DICT_PROCEDURE = "dict_lookup";
inline constexpr double PROCEDURE_TIMEOUT_S = 2.0;
inline constexpr std::size_t WORD_MAX_CHARS = 45;
inline constexpr double GENERATION_PHASE_S = 8.0;
inline constexpr std::size_t WORD_REVISION_MEMORY = 2000;
inline constexpr std::size_t PHONETIC_MAX_CHARS = 1000;
inline constexpr std::size_t SENSES_MAX = 1000;

// The generation revisions: a global counter raised by every completed sense generation, and one per
// word (as looked up, or the lemma the server returned), least recently raised forgotten beyond 2,000.
class GenerationRevisions {
public:
    long long global();
    long long word(std::string_view word);  // 0 for an unknown word
    // Raises the global revision and those of word and lemma (empty values skipped).
    void raise(std::string_view word, std::string_view lemma);

private:
    std::mutex mutex_;
    long long global_ = 0;
    std::list<std::string> order_;  // least recently raised first
    std::map<std::string, std::pair<long long, std::list<std::string>::iterator>, std::less<>> words_;
};

// The process's revisions: made on first use, never destroyed.
GenerationRevisions& generation_revisions();
long long generation_revision();
long long word_generation_revision(std::string_view word);

// The dictionary lookup of one word; never raises. `context_title` is the raw window title.
LookupResult fetch_supabase(std::string_view word, const std::optional<std::string>& context_title,
                            std::optional<backend::Deadline> deadline = std::nullopt,
                            const backend::ContextPtr& ctx = nullptr);

// The validated "ok" or "not_found" result of a procedure answer, or a failure record.
LookupResult normalize_result(const LookupResult& data, std::string_view word);

// The network state asked after a transport failure (tests: a fake). Never destroyed.
void set_network_state(std::shared_ptr<platform::NetworkState> state);

}  // namespace tarnwick::lookup
