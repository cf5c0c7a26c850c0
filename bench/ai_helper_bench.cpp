// The AI helper under the display (run inside scripts/test-env): its cold start (spawn to "ready",
// the page loaded in a fresh web process) with where the time goes, and, with the helper
// prewarmed, a question's window step: "show" written to the window shown and reported ("shown").
// The backend's answer time is not part of it.
// Cold start, seen from outside (the helper keeps no log): the web engine's network and web
// processes are seen as they appear among the helper's children (/proc, polled every 0.2 ms), and
// the process start alone is a start without a display, which ends at the toolkit's first step.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_popup/helper_process.h"
#include "figures.h"
#include "platform/env.h"
#include "support/child_process.h"

namespace {

using tarnwick::ai_popup::HelperOptions;
using tarnwick::ai_popup::HelperProcess;
using tarnwick::ai_popup::OrderedJson;

HelperOptions real_helper() {
    HelperOptions o;
    o.program = tarnwick::testing::program_path();
    return o;
}

bool wait_event(HelperProcess& helper, const std::string& ev) {
    for (int i = 0; i < 200; ++i) {
        auto e = helper.next_event(std::chrono::milliseconds(100));
        if (e && (*e)["ev"] == ev) return true;
        if (e && (*e)["ev"] == "exited") return false;
    }
    return false;
}

using Steady = std::chrono::steady_clock;

double ms_between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The children of a process, from every one of its threads.
std::vector<long> children_of(long pid) {
    std::vector<long> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (long child = 0; in >> child;) out.push_back(child);
    }
    return out;
}

std::string read_proc(long pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// When the helper's web engine processes first appeared.
struct EngineSeen {
    std::optional<Steady::time_point> network, web;
};

// Polls this process's children for the helper, and the helper's for the engine's processes,
// until `stop`.
EngineSeen watch_engine(const std::atomic<bool>& stop) {
    EngineSeen seen;
    const long self = static_cast<long>(::getpid());
    long helper = 0;
    while (!stop.load() && !(seen.network && seen.web)) {
        if (helper == 0)
            for (long child : children_of(self))
                if (read_proc(child, "cmdline").find("--drive-ai-helper") != std::string::npos) helper = child;
        if (helper != 0)
            for (long child : children_of(helper)) {
                const std::string comm = read_proc(child, "comm");
                if (!seen.network && comm.rfind("WebKitNetwork", 0) == 0) seen.network = Steady::now();
                if (!seen.web && comm.rfind("WebKitWebProc", 0) == 0) seen.web = Steady::now();
            }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return seen;
}

void BM_HelperColdStart(benchmark::State& state) {
    std::vector<double> ready, network, web, page;
    for (auto _ : state) {
        HelperProcess helper(real_helper());
        std::atomic<bool> stop{false};
        EngineSeen seen;
        std::thread watcher([&] { seen = watch_engine(stop); });
        auto began = Steady::now();
        const bool started = helper.start();
        const auto done = Steady::now();
        stop = true;
        watcher.join();
        if (!started) {
            state.SkipWithError("helper did not start");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(done - began).count());
        ready.push_back(ms_between(began, done));
        if (seen.network) network.push_back(ms_between(began, *seen.network));
        if (seen.web) {
            web.push_back(ms_between(began, *seen.web));
            page.push_back(ms_between(*seen.web, done));
        }
        state.PauseTiming();
        helper.stop();
        state.ResumeTiming();
    }
    tarnwick::bench::report_ms(state, "ready", ready);
    tarnwick::bench::report_ms(state, "network_process", network);
    tarnwick::bench::report_ms(state, "web_process", web);
    tarnwick::bench::report_ms(state, "web_process_to_ready", page);
}
BENCHMARK(BM_HelperColdStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The process start alone: the same program without a display loads, takes its streams and ends
// at the toolkit's first step with a "fatal".
void BM_HelperStartWithoutDisplay(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        HelperOptions o = real_helper();
        o.env = tarnwick::platform::process_env().all();
        o.env.erase("DISPLAY");
        o.env.erase("WAYLAND_DISPLAY");
        HelperProcess helper(o);
        auto began = Steady::now();
        if (helper.start() || helper.failed().rfind("start:", 0) != 0) {
            state.SkipWithError("the helper did not stop at the toolkit");
            return;
        }
        const auto done = Steady::now();
        state.SetIterationTime(std::chrono::duration<double>(done - began).count());
        ms.push_back(ms_between(began, done));
    }
    tarnwick::bench::report_ms(state, "fatal", ms);
}
BENCHMARK(BM_HelperStartWithoutDisplay)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PrewarmedShowToShown(benchmark::State& state) {
    HelperProcess helper(real_helper());
    if (!helper.start()) {
        state.SkipWithError("helper did not start");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        std::string sid = std::to_string(1000000 + n++);
        sid.insert(0, 32 - sid.size(), 'a');
        auto began = std::chrono::steady_clock::now();
        helper.send(OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "AI"}, {"drive", "Notes"},
                                {"selection", "E = mc^2"}, {"size", nullptr}, {"dock", nullptr}});
        if (!wait_event(helper, "shown")) {
            state.SkipWithError("no shown");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    helper.stop();
}
BENCHMARK(BM_PrewarmedShowToShown)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
