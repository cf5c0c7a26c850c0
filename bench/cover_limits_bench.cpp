// Covers of files built to be hard to draw: drawn in the window's own process (as covers were
// drawn before the cover child) and through the cover child under its limits. Each run is a fresh
// forked process, so its peak memory is its own: `window_peak_mib` is that process's (the
// window's stand-in), `child_peak_mib` the largest cover child's, `seconds` the wall time, and
// `finished` 0 when a drawing in process did not end within the cap (it is then killed).
//   taskset -c 2-7 build/release/bench/cover_limits_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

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

struct Report {
    int outcome = -1;  // 0 drawn, 1 failed (a limit or a broken file)
    long self_peak_kib = 0, child_peak_kib = 0;
};

struct Run {
    double seconds = 0;
    double window_mib = 0, child_mib = 0;
    bool finished = false;
    int outcome = -1;
};

Run measure(const std::function<int()>& draw) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Report r;
        r.outcome = draw();
        rusage own{}, kids{};
        ::getrusage(RUSAGE_SELF, &own);
        ::getrusage(RUSAGE_CHILDREN, &kids);
        r.self_peak_kib = own.ru_maxrss;  // wait4's figure would be the larger of it and the children's
        r.child_peak_kib = kids.ru_maxrss;
        ssize_t ignored = ::write(fds[1], &r, sizeof r);
        (void)ignored;
        _exit(0);
    }
    ::close(fds[1]);
    Run run;
    Report r;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, kCapSeconds * 1000) == 1 && ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        run.finished = true;
        run.outcome = r.outcome;
        run.child_mib = static_cast<double>(r.child_peak_kib) / 1024.0;
    } else {
        ::kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    rusage self{};
    ::wait4(pid, &status, 0, &self);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.window_mib = static_cast<double>(run.finished ? r.self_peak_kib : self.ru_maxrss) / 1024.0;
    return run;
}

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
        Run run = measure([&] {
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
        });
        state.counters["seconds"] = run.seconds;
        state.counters["window_peak_mib"] = run.window_mib;
        state.counters["child_peak_mib"] = run.child_mib;
        state.counters["finished"] = run.finished ? 1 : 0;
        state.counters["failed"] = run.outcome == 1 ? 1 : 0;
        state.counters["file_kib"] = static_cast<double>(fsys::file_size(file)) / 1024.0;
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
}

const int registered = (register_all(), 0);

}  // namespace
