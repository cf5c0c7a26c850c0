// The capture process idle after its boot: `tarnwick --capture` signed in on the local backend (as
// the management window starts it), on the display of the environment (the suite's test-env gives
// Xvfb), left alone for 60 s after "capture_ready". Counters: resident memory at the end (MB), CPU
// over the 60 s as a percentage of one core, and the boot (ms). Run under scripts/test-env.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/digest.h"
#include "support/capture_account.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

double rss_mb(long pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double cpu_seconds(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_CaptureIdleAfterBoot(benchmark::State& state) {
    testing::ExclusiveTurn turn("capture-mutex");
    testing::DevBackend backend;
    testing::CaptureAccount account(backend);
    for (auto _ : state) {
        testing::ChildProcess capture("/usr/bin/env", account.capture_command(foundation::random_hex(16)));
        const auto start = std::chrono::steady_clock::now();
        if (!testing::eventually([&] { return !testing::logged_events(account.paths().logs, "capture_ready").empty(); },
                                 60s)) {
            state.SkipWithError("the capture process did not boot");
            return;
        }
        const double boot_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double cpu_start = cpu_seconds(capture.pid());
        std::this_thread::sleep_for(60s);
        const double cpu = cpu_seconds(capture.pid()) - cpu_start;
        state.counters["rss_mb"] = rss_mb(capture.pid());
        state.counters["cpu_pct"] = cpu / 60.0 * 100.0;
        state.counters["boot_ms"] = boot_ms;
        ::kill(static_cast<pid_t>(capture.pid()), SIGINT);
        capture.wait();
    }
}
BENCHMARK(BM_CaptureIdleAfterBoot)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
