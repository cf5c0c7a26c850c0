// The management window in its real engine under Xvfb: cold start to an interactive page (the
// page's first call answered; goal <= 1.0 s), the web process's resident memory (goal <= 180 MB),
// one page call's round trip through the bridge measured in the page (goal <= 2 ms p50), and the
// window process's peak memory and its GUI thread's longest stall (goal: under 1 s, and under
// 100 ms for any one message) when the page floods it with 3,000 calls of 1 MB each, with 16 calls
// of params dense with values, with 16 of the longest messages it may send, with ten messages of
// 100 MB that lack the token, and when a frame posts a million small objects.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"
#include "support/x_server.h"

extern char** environ;

namespace {

using tarnwick::testing::helper_path;
using tarnwick::testing::PrivateXServer;
using tarnwick::testing::TempDir;

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Stopped at exit (its server must not outlive the benchmark).
PrivateXServer& display() {
    static PrivateXServer x("1280x900x24");
    static bool managed = x.start_window_manager();
    (void)managed;
    return x;
}

// Starts the window helper with `extra` in its environment.
pid_t spawn_window(const std::vector<std::string>& extra) {
    std::vector<std::string> lines;
    for (char** p = environ; *p != nullptr; ++p) lines.emplace_back(*p);
    lines.insert(lines.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    std::string program = helper_path("web_window_app").string();
    std::vector<char*> argv{program.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

std::optional<long long> wait_for_stamp(const std::filesystem::path& file, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        long long ns = 0;
        if (in >> ns) return ns;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

void stop(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> base_env(const TempDir& dir) {
    return {"DISPLAY=" + display().display(), "LOCALAPPDATA=" + (dir.path() / "local").string()};
}

void BM_ColdStartToInteractive(benchmark::State& state) {
    TempDir dir;
    for (auto _ : state) {
        auto stamp = dir.path() / "interactive";
        std::filesystem::remove(stamp);
        auto env = base_env(dir);
        env.push_back("TARNWICK_TEST_BENCH=" + stamp.string());
        long long start = monotonic_ns();
        pid_t pid = spawn_window(env);
        auto at = wait_for_stamp(stamp, std::chrono::seconds(20));
        if (!at) {
            state.SkipWithError("the page never called");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        state.SetIterationTime(static_cast<double>(*at - start) / 1e9);
        stop(pid);
    }
}
BENCHMARK(BM_ColdStartToInteractive)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The web processes started by `parent` (directly or through a sandbox launcher).
std::vector<int> descendants(int parent) {
    std::vector<int> out, frontier{parent};
    while (!frontier.empty()) {
        int p = frontier.back();
        frontier.pop_back();
        std::ifstream in("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        int child = 0;
        while (in >> child) {
            out.push_back(child);
            frontier.push_back(child);
        }
    }
    return out;
}

long rss_kb(int pid, std::string* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long kb = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Name:", 0) == 0) *name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("VmRSS:", 0) == 0) kb = std::stol(line.substr(6));
    }
    return kb;
}

void BM_WebProcessResidentMemory(benchmark::State& state) {
    TempDir dir;
    for (auto _ : state) {
        auto stamp = dir.path() / "interactive";
        auto env = base_env(dir);
        env.push_back("TARNWICK_TEST_BENCH=" + stamp.string());
        env.push_back("TARNWICK_TEST_BENCH_STAY=1");
        pid_t pid = spawn_window(env);
        if (!wait_for_stamp(stamp, std::chrono::seconds(20))) {
            state.SkipWithError("the page never called");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the page settles
        long web_kb = 0, window_kb = 0;
        std::string name;
        window_kb = rss_kb(pid, &name);
        for (int child : descendants(pid)) {
            long kb = rss_kb(child, &name);
            if (name.rfind("WebKitWebProces", 0) == 0) web_kb = std::max(web_kb, kb);
        }
        state.counters["web_process_MB"] = static_cast<double>(web_kb) / 1024.0;
        state.counters["window_process_MB"] = static_cast<double>(window_kb) / 1024.0;
        ::kill(pid, SIGKILL);  // the web process ends with its parent's connection
        ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_WebProcessResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PageCallRoundTrip(benchmark::State& state) {
    TempDir dir;
    tarnwick::testing::WebDriverOptions options;
    options.binary = helper_path("web_window_app").string();
    options.env = {{"DISPLAY", display().display()}, {"LOCALAPPDATA", (dir.path() / "local").string()}};
    tarnwick::testing::WebDriver driver(options);
    if (!driver.start()) {
        state.SkipWithError(driver.error().c_str());
        return;
    }
    for (auto _ : state) {
        // Calls one after the other, timed in the page from call to resolved promise. The page's
        // clock is coarse (whole milliseconds), so each sample is the mean of a run of 20 calls.
        auto times = driver.execute_async(R"JS(
          const done = arguments[arguments.length - 1];
          (async () => {
            const out = [];
            for (let i = 0; i < 5; i++) await window.tarnwickHost.call("echo", [i]);
            for (let run = 0; run < 60; run++) {
              const t = performance.now();
              for (let i = 0; i < 20; i++) await window.tarnwickHost.call("echo", [i]);
              out.push((performance.now() - t) / 20);
            }
            done(out);
          })();
        )JS");
        std::vector<double> ms = times.get<std::vector<double>>();
        std::sort(ms.begin(), ms.end());
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
        state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    }
}
BENCHMARK(BM_PageCallRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// A driver session on a fresh window for one flood; none (the benchmark skipped) when it fails.
std::unique_ptr<tarnwick::testing::WebDriver> flood_driver(const TempDir& dir, benchmark::State& state) {
    tarnwick::testing::WebDriverOptions options;
    options.binary = helper_path("web_window_app").string();
    options.env = {{"DISPLAY", display().display()}, {"LOCALAPPDATA", (dir.path() / "local").string()}};
    options.script_ms = 240000;
    options.command_timeout = std::chrono::milliseconds(250000);
    auto driver = std::make_unique<tarnwick::testing::WebDriver>(options);
    if (driver->start()) return driver;
    state.SkipWithError(driver->error().c_str());
    return nullptr;
}

// The window process's peak and the GUI thread's longest stall from a flood's result ({peak_kb,
// gap_ms, ...}); false (the benchmark skipped) when the flood did not end.
bool window_peak(benchmark::State& state, const nlohmann::json& result) {
    if (!result.is_object() || !result["peak_kb"].is_number() || !result["gap_ms"].is_number()) {
        state.SkipWithError("the flood did not end");
        return false;
    }
    state.counters["window_peak_MB"] = result["peak_kb"].get<double>() / 1024.0;
    state.counters["gui_stall_ms"] = result["gap_ms"].get<double>();
    return true;
}

// The page-side end of a flood (`env` the page's variables): the window process's peak and the
// GUI thread's longest stall since the flood began, then done({peak_kb, gap_ms, ...extra}).
constexpr const char* FLOOD_END = R"JS(
  const end = (extra) => window.tarnwickHost.call("gui_gap_ms", []).then((gap) =>
    window.tarnwickHost.call("peak_rss_kb", []).then((env) => done(Object.assign({ peak_kb: env.data, gap_ms: gap.data }, extra))));
)JS";

// `calls` calls of "hold" posted at once with the params the page expression `params` gives (the
// first one is how long the host holds each call once it runs). Counters: the window process's
// peak resident memory (VmHWM) and how many calls were refused.
void held_calls(benchmark::State& state, int calls, const std::string& params) {
    TempDir dir;
    auto driver = flood_driver(dir, state);
    if (!driver) return;
    for (auto _ : state) {
        auto result = driver->execute_async(std::string(R"JS(
          const done = arguments[arguments.length - 1];
          const calls = arguments[0];
          const params = new Function("return " + arguments[1])();)JS") + FLOOD_END + R"JS(
          window.tarnwickHost.call("gui_gap_ms", []).then(() => {
            let refused = 0;
            const all = [];
            for (let i = 0; i < calls; i++)
              all.push(window.tarnwickHost.call("hold", params).then((env) => { if (!env || !env.ok) refused++; }, () => { refused++; }));
            Promise.all(all).then(() => end({ refused }));
          });
        )JS", nlohmann::json::array({calls, params}));
        if (!window_peak(state, result)) return;
        state.counters["refused"] = result["refused"].get<double>();
    }
}

// 3,000 calls of 1 MB each posted at once, each held by the host for 10 s when it runs: what the
// window lets into flight is bounded, the rest is refused at once.
void BM_PageCallFlood(benchmark::State& state) { held_calls(state, 3000, R"([10000, "x".repeat(1 << 20)])"); }
BENCHMARK(BM_PageCallFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// 16 calls at once, each with almost 4 MiB of params dense with empty objects (each two characters
// of text and a whole object once parsed), each held 10 s by the host when it runs.
void BM_PageCallDenseParams(benchmark::State& state) {
    held_calls(state, 16, "[10000, ...Array(1300000).fill(null).map(() => ({}))]");
}
BENCHMARK(BM_PageCallDenseParams)->Iterations(1)->Unit(benchmark::kMillisecond);

// 16 calls at once of the longest text the host reads, in characters that take three bytes each
// once read (each held 10 s by the host when it runs): the most one message costs the GUI thread.
void BM_PageCallLongestMessages(benchmark::State& state) { held_calls(state, 16, R"([10000, "가".repeat(1398000)])"); }
BENCHMARK(BM_PageCallLongestMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

// The page's script `posts` (a block that posts what a hostile frame would and returns how its
// window took it: "handler" or "bridge"), then one call of the page. Counters: how long that call
// waited for its answer behind the posts, the GUI thread's longest stall and the window's peak.
void posts_then_a_call(benchmark::State& state, const std::string& posts) {
    TempDir dir;
    auto driver = flood_driver(dir, state);
    if (!driver) return;
    for (auto _ : state) {
        auto result = driver->execute_async(std::string(R"JS(
          const done = arguments[arguments.length - 1];)JS") + FLOOD_END + R"JS(
          window.tarnwickHost.call("gui_gap_ms", []).then(() => {
            const way = (() => {)JS" + posts + R"JS(})();
            const t = performance.now();
            window.tarnwickHost.call("echo", [1]).then(() => end({ waited: performance.now() - t, way }));
          });
        )JS");
        if (!window_peak(state, result)) return;
        state.counters["answer_waited_ms"] = result["waited"].get<double>();
        state.SetLabel(result["way"].get<std::string>());
    }
}

// A frame of the page without the token posts an array of a million small objects twice, in the
// way its window offers (the message handler when it has one, else the page's bridge).
void BM_MillionObjectMessage(benchmark::State& state) {
    posts_then_a_call(state, R"JS(
      const f = document.createElement("iframe");
      document.body.appendChild(f);
      return f.contentWindow.eval(`(() => {
        const value = Array.from({ length: 1000000 }, (_, i) => ({ i }));
        const handlers = window.webkit && window.webkit.messageHandlers;
        for (let i = 0; i < 2; i++) {
          if (handlers && handlers.tarnwick) handlers.tarnwick.postMessage(value);
          else parent.dispatchEvent(new parent.CustomEvent("tarnwick-call", { detail: value, cancelable: true }));
        }
        return handlers && handlers.tarnwick ? "handler" : "bridge";
      })()`);)JS");
}
BENCHMARK(BM_MillionObjectMessage)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten messages of 100 MB without the token, as any frame could post them (to the message handler
// when its window has one, else to the page's bridge).
void BM_TokenlessMessages(benchmark::State& state) {
    posts_then_a_call(state, R"JS(
      const handlers = window.webkit && window.webkit.messageHandlers;
      const big = "x".repeat(100 * 1000 * 1000);
      for (let i = 0; i < 10; i++) {
        if (handlers && handlers.tarnwick) handlers.tarnwick.postMessage(big + i);
        else window.dispatchEvent(new CustomEvent("tarnwick-call", { detail: big + i, cancelable: true }));
      }
      return handlers && handlers.tarnwick ? "handler" : "bridge";)JS");
}
BENCHMARK(BM_TokenlessMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
