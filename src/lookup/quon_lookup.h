#pragma once
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth_context.h"
#include "backend/embed_client.h"
#include "lookup/dict_supabase.h"
#include "lookup/lookup_result.h"
#include "lookup/title_readiness.h"
#include "platform/clock.h"

// The lookup of one captured word or sentence over several sources at once, under one deadline,
// each source's answer handed to the caller as soon as it may be reported, with an account-scoped
// cache in memory. The engine has its own 8 call slots, apart from the process-wide transport set,
// so that lookups never wait behind background calls.
namespace tarnwick::lookup {

inline constexpr double LOOKUP_SECONDS = 12.0;
inline constexpr double TRANSLATION_PHASE_SECONDS = 8.0;
inline constexpr std::string_view TRANSLATION_REVISION = "translate-sentence-v1";
inline constexpr std::size_t CACHE_ROWS = 500;
inline constexpr double OK_SECONDS = 300;
inline constexpr double NOT_A_WORD_SECONDS = 600;
inline constexpr std::size_t LOOKUP_SLOTS = 8;
inline constexpr std::size_t TRANSLATION_MAX_CHARS = 300;
inline constexpr std::size_t DETECTED_LANGUAGE_MAX_CHARS = 32;
inline constexpr std::string_view TRANSLATION_PROVIDER = "google_v2";
inline constexpr std::string_view TRANSLATION_TARGET = "ko";

// A source's fetch: (text, raw window title or none, the lookup's deadline, its account context).
using FetchFn = std::function<LookupResult(std::string_view, const std::optional<std::string>&,
                                           const backend::Deadline&, const backend::ContextPtr&)>;
struct Source {
    std::string name;
    FetchFn fetch;
};
// "mydict" (the dictionary) and "papago" (the server translation), in this order.
extern const std::vector<Source>& SOURCES;

// (source name, result, via): via is "캐시" for a cached result, "API" for a fetched one or a time-out.
using OnPartial = std::function<void(std::string_view, const LookupResult&, std::string_view)>;

// Every part of a cache key; a row is found again only when all of them are equal.
struct CacheKey {
    backend::AccountIdentity account;
    std::string text;
    std::string source;
    std::optional<std::string> title;  // the raw title, for the dictionary only
    std::string revision{TRANSLATION_REVISION};
    ReadinessToken readiness;
    long long word_revision = 0;  // the dictionary's revision of the word, else 0
    friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
};

class LookupEngine {
public:
    LookupEngine(std::vector<Source> sources = SOURCES, platform::Clock& clock = platform::system_clock(),
                 TitleReadiness& readiness = title_readiness(), GenerationRevisions& revisions = generation_revisions(),
                 std::size_t slots = LOOKUP_SLOTS, std::size_t rows = CACHE_ROWS);

    // Reports on the calling thread, one report per source at most, never raising. `sources`: names
    // in the order to report (unknown names ignored; none: all); `deadline` none: 12 s from now.
    void lookup(std::string_view text, const OnPartial& on_partial,
                const std::optional<std::vector<std::string>>& sources = std::nullopt,
                const std::optional<std::string>& context_title = std::nullopt,
                std::optional<backend::Deadline> deadline = std::nullopt,
                const std::function<bool()>& is_current = nullptr);

    // None: no key can be formed (no account).
    std::optional<CacheKey> cache_key(std::string_view text, std::string_view source,
                                      const std::optional<std::string>& title, const backend::ContextPtr& ctx);
    std::optional<LookupResult> cache_get(std::string_view text, std::string_view source,
                                          const std::optional<std::string>& title, const backend::ContextPtr& ctx);
    void cache_save(std::string_view text, std::string_view source, const LookupResult& result,
                    const std::optional<std::string>& title, const backend::ContextPtr& ctx,
                    const std::optional<CacheKey>& expected = std::nullopt);
    std::size_t cache_rows();

    // {inflight, capacity, started, singleflight_joined} of the engine's own slots.
    backend::Json slot_stats() { return slots_.stats(); }

private:
    struct Row {
        LookupResult result;
        platform::MonoTime expiry;
        std::optional<long long> mark;  // the global generation revision, for a "not_found" row
        std::list<CacheKey>::iterator order;
    };

    void run_lookup(std::string_view text, const OnPartial& on_partial,
                    const std::optional<std::vector<std::string>>& sources,
                    const std::optional<std::string>& context_title, std::optional<backend::Deadline> deadline,
                    const std::function<bool()>& is_current);
    std::optional<double> lifetime(std::string_view text, std::string_view source, const LookupResult& result);

    std::vector<Source> sources_;
    platform::Clock& clock_;
    TitleReadiness& readiness_;
    GenerationRevisions& revisions_;
    std::size_t rows_;
    backend::BoundedCalls slots_;
    std::mutex mutex_;
    std::list<CacheKey> order_;  // least recently used first
    std::map<CacheKey, Row> cache_;
};

// The capture process's engine: made on first use, never destroyed.
LookupEngine& lookup_engine();

// `lookup` of the process's engine.
void lookup(std::string_view text, const OnPartial& on_partial,
            const std::optional<std::vector<std::string>>& sources = std::nullopt,
            const std::optional<std::string>& context_title = std::nullopt,
            std::optional<backend::Deadline> deadline = std::nullopt,
            const std::function<bool()>& is_current = nullptr);

// {"lookup": the engine's slots, "transport": the process-wide set}.
backend::Json inflight_stats();

// The server translation of one sentence; never raises.
LookupResult fetch_papago(std::string_view text, const backend::ContextPtr& ctx = nullptr,
                          std::optional<backend::Deadline> deadline = std::nullopt);
// The "ok" translation result of a wire record for `text`, or a failure record.
LookupResult normalize_translation(const backend::Json& wire, std::string_view text);

}  // namespace tarnwick::lookup
