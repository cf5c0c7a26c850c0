// PDF extraction through the real reader: an ordinary drawn document, a small hostile file (300
// pages sharing one compressed stream of a million no-op operators) that the extraction deadline
// ends as unreadable, and one TJ array of tens of millions of strings in the window's stand-in and
// in a PDF worker. Reports the seconds one extraction took.
#include <benchmark/benchmark.h>

#include <chrono>

#include "drive/pdf_extract.h"
#include "forked_run.h"
#include "support/child_process.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;

void extract(benchmark::State& state, const std::filesystem::path& file, bool expect_unreadable) {
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool unreadable = false;
        try {
            benchmark::DoNotOptimize(drive::extract_pdf(file.string()));
        } catch (const drive::DriveError& e) {
            unreadable = e.code() == "pdf_unreadable";
        }
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (unreadable != expect_unreadable) state.SkipWithError("unexpected outcome");
    }
    state.counters["worst_s"] = worst;
}

void BM_OrdinaryHundredPages(benchmark::State& state) {
    static testing::TempDir dir;
    static const auto file = [] {
        testing::PdfSpec spec;
        for (int p = 0; p < 100; ++p) {
            std::vector<std::string> lines;
            for (int l = 0; l < 40; ++l) lines.push_back("Line " + std::to_string(l) + " of page " + std::to_string(p) + ": words enough to fill a printed line.");
            spec.pages.push_back(lines);
        }
        auto f = dir / "ordinary.pdf";
        testing::write_pdf(f, spec);
        return f;
    }();
    extract(state, file, false);
}

void BM_HostileSharedStream(benchmark::State& state) {
    static testing::TempDir dir;
    static const auto file = [] {
        auto f = dir / "busy.pdf";
        testing::write_busy_pdf(f, 300, 1000000);
        return f;
    }();
    extract(state, file, true);
}

// One TJ array of 20 or 40 million strings (about 100 KB): in a fresh forked process, extracted
// there as the window extracted before (killed after 90 s), and through a PDF worker as the window
// extracts now. `window_peak_mib` is the forked process's peak, `child_peak_mib` the worker's.
void long_tj(benchmark::State& state, std::size_t elements, bool in_worker) {
    static testing::TempDir dir;
    const auto file = dir / ("tj" + std::to_string(elements) + ".pdf");
    if (!std::filesystem::exists(file)) testing::write_long_tj_pdf(file, elements, "(a)");
    for (auto _ : state) {
        bench::ForkedRun run = bench::run_forked(
            [&] {
                try {
                    if (in_worker) testing::program_extractor()->extract(file.string());
                    else drive::extract_pdf(file.string());
                    return 0;
                } catch (const drive::DriveError&) {
                    return 1;
                }
            },
            90);
        state.counters["seconds"] = run.seconds;
        state.counters["window_peak_mib"] = run.window_mib;
        state.counters["child_peak_mib"] = run.child_mib;
        state.counters["finished"] = run.finished ? 1 : 0;
        state.counters["unreadable"] = run.outcome == 1 ? 1 : 0;
        state.counters["file_kib"] = static_cast<double>(std::filesystem::file_size(file)) / 1024.0;
    }
}

BENCHMARK_CAPTURE(long_tj, in_process_20m, 20'000'000, false)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(long_tj, worker_20m, 20'000'000, true)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(long_tj, in_process_40m, 40'000'000, false)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(long_tj, worker_40m, 40'000'000, true)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_OrdinaryHundredPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileSharedStream)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
