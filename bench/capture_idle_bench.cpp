// The capture process idle after its boot: `tarnwick --capture` signed in on the local backend (as
// the management window starts it), on the display of the environment (the suite's test-env gives
// Xvfb), left alone for 60 s after "capture_ready". Counters: resident memory at the end (MB), CPU
// over the 60 s as a percentage of one core, and the boot (ms). Run under scripts/test-env. What
// dominates goes to standard error: each thread's share of that CPU, and the mappings holding the
// most resident memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

double cpu_seconds_of(const std::string& stat_file) {
    std::ifstream stat(stat_file);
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

double cpu_seconds(long pid) { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds by thread name (threads of one name added up).
std::map<std::string, double> thread_cpu(long pid) {
    std::map<std::string, double> out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[name] += cpu_seconds_of((task.path() / "stat").string());
    }
    return out;
}

// The mappings holding the most resident memory (kB), by file (anonymous ones as "[anon]").
void print_top_mappings(long pid, std::size_t count) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> by_file;
    std::string line, current;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, path);
            current = path.empty() ? "[anon]" : path;
        } else if (line.rfind("Rss:", 0) == 0) {
            by_file[current] += std::stol(line.substr(4));
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [file, kb] : by_file) sorted.emplace_back(kb, file);
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i)
        std::cerr << "rss " << sorted[i].first / 1024.0 << " MB " << sorted[i].second << '\n';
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
        const auto threads_start = thread_cpu(capture.pid());
        std::this_thread::sleep_for(60s);
        const double cpu = cpu_seconds(capture.pid()) - cpu_start;
        for (const auto& [name, seconds] : thread_cpu(capture.pid())) {
            auto before = threads_start.find(name);
            const double used = seconds - (before == threads_start.end() ? 0.0 : before->second);
            if (used > 0) std::cerr << "cpu " << used / 60.0 * 100.0 << " % " << name << '\n';
        }
        print_top_mappings(capture.pid(), 12);
        state.counters["rss_mb"] = rss_mb(capture.pid());
        state.counters["cpu_pct"] = cpu / 60.0 * 100.0;
        state.counters["boot_ms"] = boot_ms;
        ::kill(static_cast<pid_t>(capture.pid()), SIGINT);
        capture.wait();
    }
}
BENCHMARK(BM_CaptureIdleAfterBoot)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
