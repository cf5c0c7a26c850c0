// Covers of files built to be hard to draw: drawn in the window's own process (as covers were
// drawn before the cover child) and through the cover child under its limits. Each run is a fresh
// forked process, so its peak memory is its own: `window_peak_mib` is that process's (the
// window's stand-in), `child_peak_mib` the largest cover child's, `seconds` the wall time, and
// `finished` 0 when a drawing in process did not end within the cap (it is then killed).
//   taskset -c 2-7 build/release/bench/cover_limits_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>

#include <atomic>
#include <thread>

#include "forked_run.h"
#include "foundation/threads.h"
#include "drive/drive_thumbs.h"
#include "platform/pdf_reader.h"
#include "platform/pdf_render.h"
#include "support/child_process.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fsys = std::filesystem;

constexpr int kCapSeconds = 60;  // the longest a drawing in process is given before it is killed

const fsys::path& hostile(const std::string& name) {
    static testing::TempDir* dir = new testing::TempDir();
    static std::map<std::string, fsys::path>* made = new std::map<std::string, fsys::path>();
    auto it = made->find(name);
    if (it != made->end()) return it->second;
    fsys::path f = *dir / (name + ".pdf");
    if (name == "image20000") testing::write_huge_image_pdf(f, 20000);
    if (name == "image30000") testing::write_huge_image_pdf(f, 30000);
    if (name == "fills") testing::write_fills_pdf(f, 10'000'000);
    if (name == "nesting_forms") testing::write_nesting_forms_pdf(f);
    if (name == "ordinary") testing::write_pdf(f, {.pages = {{"An ordinary first page."}}, .title = "", .outline = {}});
    return made->emplace(name, f).first->second;
}

void cover(benchmark::State& state, const std::string& name, bool in_child) {
    const fsys::path file = hostile(name);
    for (auto _ : state) {
        bench::ForkedRun run = bench::run_forked([&] {
            try {
                if (in_child) {
                    auto renderer = testing::program_cover_renderer();
                    renderer->render_first_page(file, drive::WIDTH, drive::MAX_HEIGHT);
                } else {
                    platform::render_cover_here(file, drive::WIDTH, drive::MAX_HEIGHT);
                }
                return 0;
            } catch (const platform::PdfFailure&) {
                return 1;
            }
        }, kCapSeconds);
        state.counters["seconds"] = run.seconds;
        state.counters["window_peak_mib"] = run.window_mib;
        state.counters["child_peak_mib"] = run.child_mib;
        state.counters["finished"] = run.finished ? 1 : 0;
        state.counters["failed"] = run.outcome == 1 ? 1 : 0;
        state.counters["file_kib"] = static_cast<double>(fsys::file_size(file)) / 1024.0;
    }
}

// A drive of 50 documents shown for the first time: 50 covers asked two at a time, as the page asks
// for them. "one_child_a_cover" starts a child for every cover (how covers were drawn before);
// "workers" is the window's renderer (a worker draws covers while they are asked, a spare loads
// ahead). `children` is how many programs were started.
void drive_of_50(benchmark::State& state, bool reuse) {
    static testing::TempDir* dir = new testing::TempDir();
    static std::vector<fsys::path>* files = [] {
        auto* out = new std::vector<fsys::path>();
        for (int i = 0; i < 50; ++i) {
            fsys::path f = *dir / ("doc" + std::to_string(i) + ".pdf");
            testing::write_pdf(f, {.pages = {{"Document " + std::to_string(i), "Its first page."}, {"Second."}},
                                   .title = "",
                                   .outline = {}});
            out->push_back(f);
        }
        return out;
    }();
    for (auto _ : state) {
        platform::PdfWorkers workers({testing::program_path(), testing::program_path().string()},
                                     platform::linux_child_processes(foundation::start_thread), reuse ? 2 : 0, reuse);
        auto renderer = platform::make_child_pdf_renderer(workers, reuse ? platform::cover_limits() : platform::ChildLimits{});
        std::atomic<std::size_t> next{0}, drawn{0};
        const auto started = std::chrono::steady_clock::now();
        auto pump = [&] {
            for (std::size_t i; (i = next++) < files->size();) {
                try {
                    renderer->render_first_page((*files)[i], drive::WIDTH, drive::MAX_HEIGHT);
                    ++drawn;
                } catch (const platform::PdfFailure&) {
                }
            }
        };
        std::thread a(pump), b(pump);
        a.join();
        b.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["seconds"] = seconds;
        state.counters["per_cover_ms"] = seconds * 1000.0 / static_cast<double>(files->size());
        state.counters["drawn"] = static_cast<double>(drawn.load());
        state.counters["children"] = static_cast<double>(workers.started());
    }
}

void register_all() {
    for (const char* name : {"ordinary", "image20000", "image30000", "fills", "nesting_forms"}) {
        benchmark::RegisterBenchmark((std::string("BM_Cover/in_process/") + name).c_str(),
                                     [name](benchmark::State& s) { cover(s, name, false); })
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark((std::string("BM_Cover/child/") + name).c_str(),
                                     [name](benchmark::State& s) { cover(s, name, true); })
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    // Last: these start children from this process, and the forked runs above must not inherit its
    // child processes' state (their spawner thread would not exist in a fork).
    benchmark::RegisterBenchmark("BM_DriveOf50Covers/one_child_a_cover", [](benchmark::State& s) { drive_of_50(s, false); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_DriveOf50Covers/workers", [](benchmark::State& s) { drive_of_50(s, true); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
}

const int registered = (register_all(), 0);

}  // namespace
