// Feeds recorded-style key streams through KeyGestures the way the keys worker does: the synthetic
// test, the word tap and, for C presses under Ctrl, the AI talk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "capture/key_gestures.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::capture::KeyEvent;
using tarnwick::capture::KeyGestures;
using tarnwick::capture::MonoTime;

constexpr std::size_t EVENTS = 1'000'000;

// Typing with shortcuts, word taps and Ctrl+C pairs mixed in, 40 ms apart.
std::vector<KeyEvent> key_stream() {
    using namespace tarnwick::capture;
    struct Step {
        std::uint32_t vk;
        bool press, injected;
    };
    const std::vector<Step> pattern = {
        // A word tap and the program's own synthetic copy after it.
        {VK_LCONTROL, true, false}, {VK_LMENU, true, false}, {VK_LMENU, false, false}, {VK_LCONTROL, false, false},
        {VK_LCONTROL, true, true}, {VK_C, true, true}, {VK_C, false, true}, {VK_LCONTROL, false, true},
        {65, true, false}, {65, false, false}, {66, true, false}, {66, false, false},  // typing
        // An AI talk.
        {VK_LCONTROL, true, false}, {VK_C, true, false}, {VK_C, false, false}, {VK_C, true, false},
        {VK_C, false, false}, {VK_LCONTROL, false, false},
        // Ctrl+X.
        {VK_LCONTROL, true, false}, {88, true, false}, {88, false, false}, {VK_LCONTROL, false, false},
    };
    std::vector<KeyEvent> out;
    out.reserve(EVENTS);
    MonoTime t = MonoTime{} + 1000s;
    while (out.size() < EVENTS) {
        for (const auto& step : pattern) {
            if (out.size() == EVENTS) break;
            out.push_back({Key{step.vk, std::nullopt}, step.press, step.injected, t});
            t += 40ms;
        }
    }
    return out;
}

void BM_KeyGestures_Feed(benchmark::State& state) {
    const auto events = key_stream();
    std::size_t fires = 0;
    for (auto _ : state) {
        KeyGestures keys(tarnwick::platform::system_clock(), [](std::string_view, const auto&) {});
        bool ctrl_down = false;
        for (const auto& e : events) {
            using namespace tarnwick::capture;
            if (keys.synthetic(e.injected, e.t)) continue;
            const auto vk = key_vk(e.key).value_or(0);
            if (keys.tap(key_vk(e.key), e.is_press, e.t)) {
                ++fires;
                keys.open_synthetic_window(e.t, /*held=*/false);  // what the copy writes
            }
            if (vk == VK_LCONTROL || vk == VK_RCONTROL) {
                ctrl_down = e.is_press;
                if (e.is_press) keys.double_copy.ctrl_press();
            } else if (vk == VK_C) {
                if (!e.is_press) {
                    keys.double_copy.release_c();
                } else if (ctrl_down) {
                    if (!keys.suppressed(e.t) && keys.double_copy.copy_press(e.t)) ++fires;
                } else {
                    keys.double_copy.other_press();
                }
            } else if (e.is_press) {
                keys.double_copy.other_press();
            }
        }
    }
    benchmark::DoNotOptimize(fires);
    // Gestures recognised per pass, to show the stream exercises both detectors.
    state.counters["fires_per_pass"] = static_cast<double>(fires) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * events.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyGestures_Feed)->Unit(benchmark::kMillisecond);

}  // namespace
