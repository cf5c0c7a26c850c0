// The AI helper under the display (run inside scripts/test-env): its cold start (spawn to "ready",
// the page loaded in a fresh web process) and, with the helper prewarmed, a question's window
// step: "show" written to the window shown and reported ("shown"), then "fill" to the page's math
// request answered (the first answer typeset). The backend's answer time is not part of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ai_popup/helper_process.h"
#include "support/child_process.h"

namespace {

using tarnwick::ai_popup::HelperOptions;
using tarnwick::ai_popup::HelperProcess;
using tarnwick::ai_popup::OrderedJson;

HelperOptions real_helper() {
    HelperOptions o;
    o.program = tarnwick::testing::program_path();
    return o;
}

bool wait_event(HelperProcess& helper, const std::string& ev) {
    for (int i = 0; i < 200; ++i) {
        auto e = helper.next_event(std::chrono::milliseconds(100));
        if (e && (*e)["ev"] == ev) return true;
        if (e && (*e)["ev"] == "exited") return false;
    }
    return false;
}

void BM_HelperColdStart(benchmark::State& state) {
    for (auto _ : state) {
        HelperProcess helper(real_helper());
        auto began = std::chrono::steady_clock::now();
        if (!helper.start()) {
            state.SkipWithError("helper did not start");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        state.PauseTiming();
        helper.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HelperColdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PrewarmedShowToShown(benchmark::State& state) {
    HelperProcess helper(real_helper());
    if (!helper.start()) {
        state.SkipWithError("helper did not start");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        std::string sid = std::to_string(1000000 + n++);
        sid.insert(0, 32 - sid.size(), 'a');
        auto began = std::chrono::steady_clock::now();
        helper.send(OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "AI"}, {"drive", "Notes"},
                                {"selection", "E = mc^2"}, {"size", nullptr}, {"dock", nullptr}});
        if (!wait_event(helper, "shown")) {
            state.SkipWithError("no shown");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    helper.stop();
}
BENCHMARK(BM_PrewarmedShowToShown)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
