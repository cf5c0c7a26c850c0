// Word cards on a private Xvfb: spawn request → card mapped on screen, and fill → the GUI loop idle
// again (layout and repaint done). Percentiles are reported as counters (p50_ms, p99_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "capture/popup_manager.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick;

// Member order matters: the server must be running before the toolkit and the probe connect to its
// display, and reverse destruction removes the probe before the server stops.
struct Screen {
    testing::PrivateXServer xs;  // stopped at exit, after the last GTK call
    platform::PopupToolkit* tk = platform::gtk_popup_toolkit(xs.display());
    testing::XProbe probe{xs.display()};
};
// Built on the first call and then shared, so both benchmarks use one X server and one toolkit.
Screen& screen() {
    static Screen s;
    return s;
}

// Sorts the caller's samples in place. With 200 samples, p50 is the element at index 100 and p99
// the one at index 198, the second largest. An empty list sets no counters, which also keeps
// size() - 1 from wrapping.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Call this with timing running and after the sample is stored. Pumping here handles the closing
// work now, so it isn't charged to the next card.
void close_untimed(benchmark::State& state, Screen& s, capture::PopupManager& manager, const capture::CardKey& key) {
    state.PauseTiming();
    manager.close(key);
    s.tk->pump(5ms);
    state.ResumeTiming();
}

void BM_SpawnToMapped(benchmark::State& state) {
    auto& s = screen();
    auto& clock = platform::system_clock();
    capture::PopupLedger ledger(clock);
    capture::PopupManager manager(*s.tk, ledger, clock, [] { return std::string("dark"); });
    std::vector<double> ms;
    long long n = 0;
    for (auto _ : state) {
        // A new number for each card, so no key is used twice within a run.
        const capture::CardKey key{++n, "bench"};
        const auto t = std::chrono::steady_clock::now();
        manager.spawn_loading(key, "went", "영어 사전", std::nullopt);
        // Read straight after the spawn, so the card and its window must already exist when
        // spawn_loading returns; only the mapping is waited for.
        const auto id = manager.card(key)->window->native_id();
        while (!s.probe.geometry(id).viewable) s.tk->pump(0ms);
        ms.push_back(since(t));
        close_untimed(state, s, manager, key);
    }
    percentiles(state, ms);
}
BENCHMARK(BM_SpawnToMapped)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_FillToIdle(benchmark::State& state) {
    auto& s = screen();
    auto& clock = platform::system_clock();
    capture::PopupLedger ledger(clock);
    capture::PopupManager manager(*s.tk, ledger, clock, [] { return std::string("dark"); });
    const std::vector<lookup::Section> sections = {
        {"뜻", "가다 (go의 과거형). 어떤 곳으로 움직여 이동했다."},
        {"예문", "She went to school early. — 그녀는 일찍 학교에 갔다."},
    };
    std::vector<double> ms;
    long long n = 0;
    for (auto _ : state) {
        // Creating the card and handling its first events stay outside the measurement, leaving
        // only the work that fill causes.
        state.PauseTiming();
        const capture::CardKey key{++n, "bench"};
        manager.spawn_loading(key, "went", "영어 사전", std::nullopt);
        s.tk->pump(5ms);
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        manager.fill(key, sections);
        s.tk->pump(0ms);  // until nothing is pending: layout, size and paint handled
        ms.push_back(since(t));
        close_untimed(state, s, manager, key);
    }
    percentiles(state, ms);
}
// The fixed count gives the percentiles 200 samples, where the library would otherwise choose the
// number of iterations itself.
BENCHMARK(BM_FillToIdle)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
