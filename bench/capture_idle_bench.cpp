// The capture process idle after its boot: `tarnwick --capture` signed in on the local backend (as
// the management window starts it), on the display of the environment (the suite's test-env gives
// Xvfb), left alone for 60 s after "capture_ready". Counters: resident memory and its proportional
// share (PSS, /proc/<pid>/smaps_rollup) at the end (MB), CPU over the 60 s as a percentage of one
// core, the process's context switches in that time (wake-ups), and the boot (ms). Run under
// scripts/test-env. What dominates goes to standard error: each thread's share of that CPU, and the
// mappings holding the most PSS, by file.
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

// A "Name: N kB" field of /proc/<pid>/smaps_rollup, in MB.
double rollup_mb(long pid, const std::string& field) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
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

// What one thread (or the threads of one name) used: CPU seconds and context switches.
struct ThreadUse {
    double cpu = 0;
    long switches = 0;
};

long switches_of(const std::filesystem::path& status_file) {
    long total = 0;
    std::ifstream status(status_file);
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// By thread name (threads of one name added up).
std::map<std::string, ThreadUse> thread_use(long pid) {
    std::map<std::string, ThreadUse> out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[name].cpu += cpu_seconds_of((task.path() / "stat").string());
        out[name].switches += switches_of(task.path() / "status");
    }
    return out;
}

// The mappings holding the most PSS, by file (anonymous ones as "[anon]"), with their RSS.
void print_top_mappings(long pid, std::size_t count) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, std::pair<long, long>> by_file;  // PSS, RSS (kB)
    std::string line, current;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, path);
            current = path.empty() ? "[anon]" : path;
        } else if (line.rfind("Rss:", 0) == 0) {
            by_file[current].second += std::stol(line.substr(4));
        } else if (line.rfind("Pss:", 0) == 0) {
            by_file[current].first += std::stol(line.substr(4));
        }
    }
    std::vector<std::pair<std::pair<long, long>, std::string>> sorted;
    for (const auto& [file, kb] : by_file) sorted.emplace_back(kb, file);
    std::sort(sorted.rbegin(), sorted.rend());
    long pss_rest = 0;
    for (std::size_t i = count; i < sorted.size(); ++i) pss_rest += sorted[i].first.first;
    for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i)
        std::cerr << "pss " << sorted[i].first.first / 1024.0 << " MB (rss " << sorted[i].first.second / 1024.0
                  << ") " << sorted[i].second << '\n';
    std::cerr << "pss " << pss_rest / 1024.0 << " MB in " << (sorted.size() > count ? sorted.size() - count : 0)
              << " other mappings\n";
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
        const auto threads_start = thread_use(capture.pid());
        std::this_thread::sleep_for(60s);
        const double cpu = cpu_seconds(capture.pid()) - cpu_start;
        // Voluntary and involuntary context switches of every thread: how often the process woke.
        long switches = 0;
        for (const auto& [name, use] : thread_use(capture.pid())) {
            auto before = threads_start.find(name);
            const ThreadUse start = before == threads_start.end() ? ThreadUse{} : before->second;
            const double used = use.cpu - start.cpu;
            const long woke = use.switches - start.switches;
            switches += woke;
            if (used > 0 || woke > 0)
                std::cerr << "thread " << name << ": cpu " << used / 60.0 * 100.0 << " %, " << static_cast<double>(woke) / 60.0
                          << " wake-ups/s\n";
        }
        print_top_mappings(capture.pid(), 16);
        state.counters["rss_mb"] = rss_mb(capture.pid());
        state.counters["pss_mb"] = rollup_mb(capture.pid(), "Pss");
        state.counters["pss_anon_mb"] = rollup_mb(capture.pid(), "Pss_Anon");
        state.counters["pss_file_mb"] = rollup_mb(capture.pid(), "Pss_File");
        state.counters["wakeups_per_s"] = static_cast<double>(switches) / 60.0;
        state.counters["cpu_pct"] = cpu / 60.0 * 100.0;
        state.counters["boot_ms"] = boot_ms;
        ::kill(static_cast<pid_t>(capture.pid()), SIGINT);
        capture.wait();
    }
}
BENCHMARK(BM_CaptureIdleAfterBoot)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
