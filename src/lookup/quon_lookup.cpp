/*
 * Answers a lookup by trying the in-memory cache for each chosen source, submitting a fetch to the
 * engine's call slots on a miss, then waiting for the submissions in the order they were made.
 * Cache hits are reported while misses are still being submitted, so a hit can arrive before the
 * answer of a source listed earlier. A fetched result is offered to the cache with the key taken
 * before its fetch, and is stored only if a key computed afterwards is equal. One mutex guards the
 * row map and its recency list, which must always change together.
 */
#include "lookup/quon_lookup.h"

#include <algorithm>
#include <chrono>

#include "lookup/dict_backend.h"

namespace tarnwick::lookup {
namespace {

using backend::ContextPtr;
using backend::Deadline;
using backend::Json;

// The order here is the report order when the caller names no sources. The second adapter drops
// the title and swaps the last two arguments, because fetch_papago takes the context before the
// deadline.
std::vector<Source> default_sources() {
    return {
        {std::string(SOURCE_DICTIONARY),
         [](std::string_view text, const std::optional<std::string>& title, const Deadline& d, const ContextPtr& ctx) {
             return fetch_dict(text, title, d, ctx);
         }},
        {std::string(SOURCE_TRANSLATION),
         [](std::string_view text, const std::optional<std::string>&, const Deadline& d, const ContextPtr& ctx) {
             return fetch_papago(text, ctx, d);
         }},
    };
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// The vector is never deleted, so it stays readable during process exit. It is filled by a dynamic
// initialiser, and the order of those between source files is unspecified, so static initialisers
// elsewhere must not depend on it.
const std::vector<Source>& SOURCES = *new std::vector<Source>(default_sources());

// The clock, readiness and revisions objects are held by reference and must outlive the engine.
LookupEngine::LookupEngine(std::vector<Source> sources, platform::Clock& clock, TitleReadiness& readiness,
                           GenerationRevisions& revisions, std::size_t slots, std::size_t rows)
    : sources_(std::move(sources)),
      clock_(clock),
      readiness_(readiness),
      revisions_(revisions),
      rows_(rows),
      slots_(slots, clock, std::string(backend::TRANSPORT_THREAD)) {}

std::optional<CacheKey> LookupEngine::cache_key(std::string_view text, std::string_view source,
                                                const std::optional<std::string>& title, const ContextPtr& ctx) {
    auto account = backend::identity(ctx);
    if (!account) return std::nullopt;
    bool dictionary = source == SOURCE_DICTIONARY;
    CacheKey key;
    key.account = std::move(*account);
    key.text = std::string(text);
    key.source = std::string(source);
    // Translation ignores the title, so the same sentence captured in two windows shares one row.
    key.title = dictionary ? title : std::nullopt;
    // Reads key.title rather than the argument, so it must come after the line that sets it.
    key.readiness = readiness_.readiness_token(key.title, ctx);
    key.word_revision = dictionary ? revisions_.word(text) : 0;
    return key;
}

std::optional<LookupResult> LookupEngine::cache_get(std::string_view text, std::string_view source,
                                                    const std::optional<std::string>& title, const ContextPtr& ctx) {
    if (!backend::completion_is_current(ctx)) return std::nullopt;
    auto key = cache_key(text, source, title, ctx);  // outside the lock: it takes other locks
    if (!key) return std::nullopt;
    long long global = revisions_.global();
    std::lock_guard lock(mutex_);
    auto it = cache_.find(*key);
    if (it == cache_.end()) return std::nullopt;
    Row& row = it->second;
    // A row is already dead at its expiry instant: saved at 100 s for 300 s, it is served at 399 s
    // and dropped at 400 s. A marked row also dies as soon as the global revision differs from its
    // mark.
    if (clock_.monotonic() >= row.expiry || (row.mark && *row.mark != global)) {
        // The list node goes first, because its iterator is stored in the map row that the next
        // line destroys.
        order_.erase(row.order);
        cache_.erase(it);
        return std::nullopt;
    }
    // Splicing moves the node to the most recently used end without invalidating row.order.
    order_.splice(order_.end(), order_, row.order);
    return row.result;
}

// Decides both whether a result may be cached and for how long; no value means it is not stored.
std::optional<double> LookupEngine::lifetime(std::string_view text, std::string_view source,
                                             const LookupResult& result) {
    std::string_view s = result_status(result);
    if (s == status::OK) {
        if (source == SOURCE_DICTIONARY) {
            if (result_status(normalize_result(result, text)) != status::OK) return std::nullopt;
        } else if (source == SOURCE_TRANSLATION) {
            // The original must equal the requested text, so that an answer to another sentence is
            // never stored under this one.
            if (!result.contains("korean") || !backend::text_field(result["korean"]) ||
                text_member(result, "original") != text)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        return OK_SECONDS;
    }
    // The one negative answer worth keeping is the dictionary's refusal of a non-word, and all
    // three generation fields must agree. Time-outs and other failures get no lifetime, so the
    // next lookup asks again.
    if (s == status::NOT_FOUND && source == SOURCE_DICTIONARY &&
        text_member(result, "generation_status") == generation_status::UNAVAILABLE &&
        text_member(result, "generation_reason") == lookup_reason::REJECTED &&
        text_member(result, "generation_detail") == lookup_reason::NOT_A_WORD)
        return NOT_A_WORD_SECONDS;
    return std::nullopt;
}

void LookupEngine::cache_save(std::string_view text, std::string_view source, const LookupResult& result,
                              const std::optional<std::string>& title, const ContextPtr& ctx,
                              const std::optional<CacheKey>& expected) {
    if (!result.is_object() || !backend::completion_is_current(ctx)) return;
    auto life = lifetime(text, source, result);
    if (!life) return;
    auto key = cache_key(text, source, title, ctx);
    // A key that turned over during the fetch (the title's readiness, the word's revision) means the
    // result belongs to the old key: a sense just generated is never cached.
    if (!key || (expected && *expected != *key)) return;
    std::optional<long long> mark;
    // Ties a negative row to the present global revision, so cache_get drops it once that revision
    // moves.
    if (result_status(result) == status::NOT_FOUND) mark = revisions_.global();
    LookupResult copy = result;
    std::lock_guard lock(mutex_);
    // The account may have changed while the key was computed or the lock awaited, so the context
    // is tested again just before writing.
    if (!backend::completion_is_current(ctx)) return;
    platform::MonoTime expiry = clock_.monotonic() + seconds(*life);
    auto it = cache_.find(*key);
    if (it != cache_.end()) {
        it->second.result = std::move(copy);
        it->second.expiry = expiry;
        it->second.mark = mark;
        order_.splice(order_.end(), order_, it->second.order);
    } else {
        // The list node is made first because the row stores an iterator to it.
        order_.push_back(*key);
        cache_.emplace(*key, Row{std::move(copy), expiry, mark, std::prev(order_.end())});
    }
    // With a limit of 500, saving a 501st key evicts the least recently used row. The map is
    // erased before the pop because the key is read from the list's front node.
    while (cache_.size() > rows_) {
        cache_.erase(order_.front());
        order_.pop_front();
    }
}

// Expired rows are counted too, since they are removed only when they are looked up or evicted.
std::size_t LookupEngine::cache_rows() {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

void LookupEngine::lookup(std::string_view text, const OnPartial& on_partial,
                          const std::optional<std::vector<std::string>>& sources,
                          const std::optional<std::string>& context_title, std::optional<Deadline> deadline,
                          const std::function<bool()>& is_current) {
    try {
        run_lookup(text, on_partial, sources, context_title, deadline, is_current);
    } catch (...) {
        // Nothing raises to the lookup worker: what was not reported stays unreported.
    }
}

void LookupEngine::run_lookup(std::string_view text, const OnPartial& on_partial,
                              const std::optional<std::vector<std::string>>& sources,
                              const std::optional<std::string>& context_title, std::optional<Deadline> deadline,
                              const std::function<bool()>& is_current) {
    // One context serves the whole lookup, so an account change midway ends it instead of mixing
    // two accounts.
    ContextPtr ctx = backend::auth_context();
    Deadline d = deadline ? *deadline : Deadline::after(LOOKUP_SECONDS, clock_);
    auto current = [&] {
        if (!backend::completion_is_current(ctx)) return false;
        try {
            // No callback counts as current, while one that throws counts as not current.
            return !is_current || is_current();
        } catch (...) {
            return false;
        }
    };
    auto report = [&](std::string_view name, const LookupResult& result, std::string_view via) {
        try {
            on_partial(name, result, via);
        } catch (...) {
            // a caller's failure never ends the lookup of the other sources
        }
    };
    if (!current()) return;

    std::vector<const Source*> chosen;
    for (const Source& s : sources_) {
        bool asked = !sources || std::find(sources->begin(), sources->end(), s.name) != sources->end();
        if (asked) chosen.push_back(&s);
    }
    if (sources) {  // the caller's order
        std::vector<const Source*> ordered;
        // Repeated names are reported once, at their first position: papago, mydict, papago
        // becomes papago, mydict. An empty list chooses nothing, unlike an absent one.
        for (const auto& name : *sources)
            for (const Source* s : chosen)
                if (s->name == name && std::find(ordered.begin(), ordered.end(), s) == ordered.end()) ordered.push_back(s);
        chosen = std::move(ordered);
    }

    struct Pending {
        const Source* source;
        std::optional<std::string> title;
        std::optional<CacheKey> key;
        backend::BoundedCalls::Submission submission;
    };
    std::vector<Pending> pending;
    // The submitted call needs its own copy of the text, because a view could dangle if the call
    // outlasts this function.
    std::string owned_text(text);
    for (const Source* s : chosen) {
        std::optional<std::string> title = s->name == SOURCE_DICTIONARY ? context_title : std::nullopt;
        if (auto hit = cache_get(text, s->name, title, ctx)) {
            if (current() && d.remaining() > 0) report(s->name, *hit, via::CACHE);
            continue;
        }
        // Taken before the submission, so that a revision moving during the fetch shows up as a
        // key mismatch in cache_save.
        auto key = cache_key(text, s->name, title, ctx);
        FetchFn fetch = s->fetch;
        auto submission = slots_.submit(
            [fetch, owned_text, title, d, ctx] { return fetch(owned_text, title, d, ctx); }, ctx, d, LOOKUP_SECONDS);
        pending.push_back(Pending{s, std::move(title), std::move(key), std::move(submission)});
    }

    for (Pending& p : pending) {
        // Checked on both sides of the wait, since the capture can be superseded during it;
        // returning leaves the remaining sources unreported.
        if (!current()) return;
        Json result = slots_.wait(p.submission);
        if (!current()) return;
        // A result that comes in after the deadline is replaced by a time-out and is not cached.
        // The loop goes on, so the remaining sources get their own reports.
        if (d.remaining() <= 0) {
            report(p.source->name, backend::failure(lookup_reason::CALLER_TIMEOUT), via::API);
            continue;
        }
        if (!result.is_object()) result = backend::failure(lookup_reason::MALFORMED_LOOKUP);
        cache_save(text, p.source->name, result, p.title, ctx, p.key);
        report(p.source->name, result, via::API);
    }
}

LookupEngine& lookup_engine() {
    static auto* engine = new LookupEngine;  // its slot threads outlive any caller: never destroyed
    return *engine;
}

void lookup(std::string_view text, const OnPartial& on_partial, const std::optional<std::vector<std::string>>& sources,
            const std::optional<std::string>& context_title, std::optional<Deadline> deadline,
            const std::function<bool()>& is_current) {
    lookup_engine().lookup(text, on_partial, sources, context_title, deadline, is_current);
}

Json inflight_stats() {
    // Asking for the figures creates the engine if no lookup has run yet.
    return Json{{"lookup", lookup_engine().slot_stats()}, {"transport", backend::CALLS.stats()}};
}

}  // namespace tarnwick::lookup
