// The drive against outside yardsticks: text extraction of one large drawn PDF and of ten real
// manuals by the drive (in this process, and in a PDF worker as the window extracts) and by
// poppler's pdftotext in the same run (ratio = pdftotext's time / the drive's), the same for several
// documents at once, and upload throughput (pages a second, extraction included) against the local
// backend over HTTPS.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "drive/drive_server.h"
#include "drive/pdf_extract.h"
#include "platform/env.h"
#include "real_pdfs.h"
#include "support/backend_account.h"
#include "support/child_process.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

testing::PdfSpec dense_book(int pages, const std::string& word) {
    testing::PdfSpec spec;
    for (int p = 0; p < pages; ++p) {
        std::vector<std::string> lines;
        for (int l = 0; l < 40; ++l)
            lines.push_back(word + " line " + std::to_string(l) + " of page " + std::to_string(p) +
                            ": words enough to fill a printed line.");
        spec.pages.push_back(lines);
    }
    return spec;
}

testing::TempDir& bench_dir() {
    static auto* dir = new testing::TempDir();
    return *dir;
}

const std::vector<fsys::path>& books() {
    static const auto* files = [] {
        auto* out = new std::vector<fsys::path>();
        for (int i = 0; i < 4; ++i) {
            fsys::path f = bench_dir() / ("book" + std::to_string(i) + ".pdf");
            testing::write_pdf(f, dense_book(1000, "w" + std::to_string(i)));
            out->push_back(f);
        }
        return out;
    }();
    return *files;
}

bool pdftotext(const fsys::path& file) {
    std::string cmd = "pdftotext -q '" + file.string() + "' '" + file.string() + ".txt'";
    return std::system(cmd.c_str()) == 0;
}

void BM_ExtractVsPdftotext(benchmark::State& state) {
    const fsys::path& file = books()[0];
    auto worker = testing::program_extractor();
    double drive_s = 0, worker_s = 0, tool_s = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(drive::extract_pdf(file.string()));
        drive_s += since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(worker->extract(file.string()));
        worker_s += since(t);
        t = Clock::now();
        if (!pdftotext(file)) state.SkipWithError("pdftotext failed (poppler-utils)");
        tool_s += since(t);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["drive_s"] = drive_s / n;
    state.counters["pdftotext_s"] = tool_s / n;
    state.counters["ratio"] = tool_s / drive_s;
    state.counters["worker_s"] = worker_s / n;
    state.counters["ratio_worker"] = tool_s / worker_s;
    state.counters["pages"] = 1000;
}

// Four documents: the drive's extractions on four threads at once, against pdftotext run on them
// one after the other and four at once.
void BM_ExtractFourInParallel(benchmark::State& state) {
    const auto& files = books();
    double drive_s = 0, tool_seq_s = 0, tool_par_s = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        {
            std::vector<std::thread> threads;
            for (const auto& f : files) threads.emplace_back([&f] { benchmark::DoNotOptimize(drive::extract_pdf(f.string())); });
            for (auto& th : threads) th.join();
        }
        drive_s += since(t);
        t = Clock::now();
        for (const auto& f : files) pdftotext(f);
        tool_seq_s += since(t);
        t = Clock::now();
        {
            std::vector<std::thread> threads;
            for (const auto& f : files) threads.emplace_back([&f] { pdftotext(f); });
            for (auto& th : threads) th.join();
        }
        tool_par_s += since(t);
    }
    state.counters["drive_s"] = drive_s / static_cast<double>(state.iterations());
    state.counters["ratio_vs_sequential"] = tool_seq_s / drive_s;
    state.counters["ratio_vs_parallel"] = tool_par_s / drive_s;
}

// The ten Debian manuals of real_pdfs.h (those installed), each extracted by the drive in this
// process (as the window extracted them before), in a PDF worker of the program (as the window
// extracts them now) and by pdftotext. Ratios are pdftotext's time over the drive's, over all
// documents and for the document where the drive fares worst.
void BM_RealPdfs(benchmark::State& state) {
    std::string missing;
    static const auto files = bench::real_pdf_files(bench_dir().path(), missing);
    if (files.empty()) {
        state.SkipWithError("no manual installed");
        return;
    }
    auto worker = testing::program_extractor();
    double here_s = 0, worker_s = 0, tool_s = 0, worst_here = 1e9, worst_worker = 1e9;
    for (auto _ : state) {
        for (const auto& f : files) {
            auto t = Clock::now();
            benchmark::DoNotOptimize(drive::extract_pdf(f.string()));
            const double here = since(t);
            t = Clock::now();
            benchmark::DoNotOptimize(worker->extract(f.string()));
            const double there = since(t);
            t = Clock::now();
            if (!pdftotext(f)) state.SkipWithError("pdftotext failed (poppler-utils)");
            const double tool = since(t);
            here_s += here;
            worker_s += there;
            tool_s += tool;
            worst_here = std::min(worst_here, tool / here);
            worst_worker = std::min(worst_worker, tool / there);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["documents"] = static_cast<double>(files.size());
    state.counters["in_process_s"] = here_s / n;
    state.counters["worker_s"] = worker_s / n;
    state.counters["pdftotext_s"] = tool_s / n;
    state.counters["ratio_in_process"] = tool_s / here_s;
    state.counters["ratio_worker"] = tool_s / worker_s;
    state.counters["worst_ratio_in_process"] = worst_here;
    state.counters["worst_ratio_worker"] = worst_worker;
}

void BM_UploadThroughput(benchmark::State& state) {
    testing::DevBackend server;
    testing::BackendAccount me(server, "bench-upload@example.com");
    platform::FakeEnv env{{"LOCALAPPDATA", (bench_dir() / "local").string()}};
    drive::DriveLocal local(env, platform::real_fs(), platform::system_clock(),
                            [&]() -> std::optional<std::string> { return me.user_id(); });
    drive::PageCopyCache copies(env, platform::real_fs(), platform::system_clock());
    drive::DriveServer service(drive::DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                                        platform::system_clock(), {}, {}});
    std::string drive_id = service.create_drive("bench")["drive_id"];
    const int pages = 450;
    int n = 0;
    double total_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fsys::path f = bench_dir() / ("upload" + std::to_string(n) + ".pdf");
        testing::write_pdf(f, dense_book(pages, "u" + std::to_string(n++)));
        state.ResumeTiming();
        auto t = Clock::now();
        auto r = service.upload_document(drive_id, f.string());
        total_s += since(t);
        if (r.value("status", "") != "ready") state.SkipWithError("upload failed");
    }
    state.counters["pages_per_s"] = pages * static_cast<double>(state.iterations()) / total_s;
}

BENCHMARK(BM_ExtractVsPdftotext)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractFourInParallel)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RealPdfs)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_UploadThroughput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
