// Costs of the theme and reload events: every open card reads the theme every 250 ms, and the
// backend client sets the reload event after each source change.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "backend/reload_signal.h"
#include "capture/ui_theme.h"
#include "foundation/digest.h"
#include "platform/named_objects.h"

namespace {

using namespace tarnwick;

struct BenchObjects {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-" + foundation::random_hex(8));
    std::unique_ptr<platform::NamedObjects> objects = platform::make_linux_named_objects(root, 1);
    ~BenchObjects() {
        objects.reset();
        std::filesystem::remove_all(root);
    }
};

void BM_ThemeGetMode(benchmark::State& state) {
    BenchObjects o;
    capture::ui_theme::ThemeEvent theme(*o.objects);
    theme.set_mode("light");
    for (auto _ : state) benchmark::DoNotOptimize(theme.get_mode());
}
BENCHMARK(BM_ThemeGetMode);

void BM_ThemeSetMode(benchmark::State& state) {
    BenchObjects o;
    capture::ui_theme::ThemeEvent theme(*o.objects);
    bool light = false;
    for (auto _ : state) benchmark::DoNotOptimize(theme.set_mode((light = !light) ? "light" : "dark"));
}
BENCHMARK(BM_ThemeSetMode);

void BM_RestyleColour(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(capture::ui_theme::restyled("#F5F5F5", "light"));
        benchmark::DoNotOptimize(capture::ui_theme::restyled("#ff5a5a", "light"));
    }
}
BENCHMARK(BM_RestyleColour);

void BM_ReloadSignalThenConsume(benchmark::State& state) {
    BenchObjects o;
    backend::reload_signal::ReloadSignal window(*o.objects), capture(*o.objects);
    for (auto _ : state) {
        window.signal();
        benchmark::DoNotOptimize(capture.wait(std::chrono::milliseconds(0)));
    }
}
BENCHMARK(BM_ReloadSignalThenConsume);

}  // namespace
