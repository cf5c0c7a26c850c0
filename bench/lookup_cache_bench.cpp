// A lookup answered from the engine's cache (both sources hit): the cost of forming the two keys,
// the title key and readiness token included, and of handing out the deep copies.
#include <benchmark/benchmark.h>

#include "backend/auth_context.h"
#include "lookup/quon_lookup.h"

namespace {

using tarnwick::backend::Json;
using namespace tarnwick::lookup;

// The engine is local, so each run of this function starts with an empty cache and must fill it
// before the timed loop.
void BM_CachedLookup(benchmark::State& state) {
    auto fetch = [](std::string_view text, const std::optional<std::string>&, const tarnwick::backend::Deadline&,
                    const tarnwick::backend::ContextPtr&) -> Json {
        return Json{{"status", "ok"}, {"korean", "번역된 문장입니다."}, {"original", std::string(text)},
                    {"provider", "google_v2"}, {"target", "ko"}, {"source", "en"}, {"chars", 3}};
    };
    auto dict = [](std::string_view text, const std::optional<std::string>&, const tarnwick::backend::Deadline&,
                   const tarnwick::backend::ContextPtr&) -> Json {
        Json senses = Json::array();
        // Six senses of four strings each give the cached answer a nested tree, so that handing
        // out a deep copy has a real cost.
        for (int i = 0; i < 6; ++i)
            senses.push_back({{"korean", "달리다"}, {"definition", "to move swiftly on foot"}, {"pos", "verb"},
                              {"example", "She runs every morning before work."}});
        return Json{{"status", "ok"}, {"word", std::string(text)}, {"lemma", "run"}, {"phonetic", "rʌn"},
                    {"senses", senses}, {"korean", "달리다, 달리다"}};
    };
    tarnwick::backend::auth_runtime().establish("bench-user", nullptr, "capture");
    LookupEngine engine({{"mydict", dict}, {"papago", fetch}});
    const std::optional<std::string> title = "Chapter 3: Rivers and their deltas - Google Chrome";
    std::size_t reports = 0;
    OnPartial count = [&](std::string_view, const Json&, std::string_view) { ++reports; };
    // Text and title must match those in the timed loop. With another title the keys could differ,
    // and the first timed lookup would then measure a miss.
    engine.lookup("run", count, std::nullopt, title);  // fills the cache
    for (auto _ : state) engine.lookup("run", count, std::nullopt, title);
    benchmark::DoNotOptimize(reports);
    // One item is one lookup, so the reported item rate is lookups per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup);

}  // namespace
