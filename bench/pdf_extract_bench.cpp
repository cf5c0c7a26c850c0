// PDF extraction through the real reader: an ordinary drawn document, and a small hostile file
// (300 pages sharing one compressed stream of a million no-op operators) that the extraction
// deadline ends as unreadable. Reports the seconds one extraction took.
#include <benchmark/benchmark.h>

#include <chrono>

#include "drive/pdf_extract.h"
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

BENCHMARK(BM_OrdinaryHundredPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileSharedStream)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
