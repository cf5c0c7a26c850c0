#pragma once
// Figures of a benchmark whose samples are taken by hand: the median, the 90th percentile and the
// number of samples, as counters named after what was measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::bench {

inline void report_ms(benchmark::State& state, const std::string& name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
    state.counters[name + "_p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    state.counters[name + "_n"] = static_cast<double>(ms.size());
}

}  // namespace tarnwick::bench
