// What the capture's lookup and save workers pay for the registry: acceptance, pinning and the
// stats read are map operations under one lock and never wait for the network.
#include <benchmark/benchmark.h>

#include "backend/save_lifecycle.h"

using namespace tarnwick;
using backend::Json;

namespace {

backend::ContextPtr context() {
    static auto ctx = std::make_shared<const backend::AuthContext>(backend::AuthContext{"user-1", 1, nullptr, "capture"});
    return ctx;
}

Json word_payload() {
    return Json{{"lemma", "run"},
                {"phonetic", "rʌn"},
                {"korean", "달리다"},
                {"senses", {{{"korean", "달리다"}, {"definition", "to move fast"}, {"example", "I run."}, {"pos", "verb"}}}},
                {"capture", {{"hwnd", 42}, {"raw_title", "A page"}}}};
}

// Making a work (payload frozen to canonical JSON), accepting, pinning and cancelling it.
void BM_AcceptPinCancel(benchmark::State& state) {
    backend::SaveRegistry reg;
    Json payload = word_payload();
    for (auto _ : state) {
        auto w = reg.accept(backend::SaveWork::create("word", context(), payload));
        reg.pin_source(w.operation_id(), "source-1");
        reg.cancel(w.operation_id());
    }
}
BENCHMARK(BM_AcceptPinCancel);

// The stats read with a full registry of unfinished works beside `range` finished rows.
void BM_Stats(benchmark::State& state) {
    backend::SaveRegistry reg;
    Json payload = word_payload();
    for (int i = 0; i < state.range(0); ++i) {
        auto w = reg.accept(backend::SaveWork::create("word", context(), payload));
        reg.cancel(w.operation_id());
    }
    for (int i = 0; i < 64; ++i) reg.accept(backend::SaveWork::create("word", context(), payload));
    for (auto _ : state) benchmark::DoNotOptimize(reg.stats());
}
BENCHMARK(BM_Stats)->Arg(0)->Arg(1000)->Arg(10000);

}  // namespace
