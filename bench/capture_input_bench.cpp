// The capture's input side: how long a key event waits between the hook's stamp and its handling
// on the keys worker (in-process, and through a real X server's XInput2 raw events), and how long
// the whole real copy of a selection takes (XTest Ctrl+C to a window that copies, the change seen
// through XFixes, the text read and the user's text written back). Figures are p50/p99 in
// microseconds. The real ones start their own Xvfb (with openbox) and skip without one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "capture/capture_input.h"
#include "foundation/threads.h"
#include "platform/env.h"
#include "support/child_process.h"
#include "support/x_server.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::capture;
using namespace std::chrono_literals;

// The keys worker reads the clipboard number at each Ctrl press: that read is where the bench
// sees the event arrive.
class ArrivalClipboard : public platform::FakeClipboard {
public:
    std::atomic<std::int64_t> stamp_ns{0};
    std::atomic<std::int64_t> lag_ns{-1};
    std::uint32_t sequence() override {
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        lag_ns.store(now - stamp_ns.load());
        return platform::FakeClipboard::sequence();
    }
};

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

struct KeysBench {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared{env, [] { return true; }};
    GestureLog quiet = [](std::string_view, const base::json::Json&) {};
    KeyGestures gestures{platform::system_clock(), quiet};
    CaptureQueue capture_queue{CAPTURE_QUEUE_LIMIT};
    platform::FakeForeground foreground;
    platform::FakeKeys keys;
    ArrivalClipboard clipboard;
    KeyIntake intake{KeyIntakeDeps{shared, gestures, capture_queue, {}, foreground, keys, clipboard,
                                   platform::system_clock(), [] { return backend::ContextPtr(); }, {}, {}, {}, quiet,
                                   [](std::string_view, std::exception_ptr) {}}};
    foundation::ThreadEvent stop;
    std::thread worker = foundation::start_thread("capture-keys", [this] { intake.run(stop); });
    ~KeysBench() {
        stop.set();
        worker.join();
    }
    // Waits for the worker's handling of the Ctrl press just sent; its lag in microseconds.
    std::optional<double> arrival() {
        auto until = std::chrono::steady_clock::now() + 2s;
        while (clipboard.lag_ns.load() < 0) {
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::yield();
        }
        return static_cast<double>(clipboard.lag_ns.exchange(-1)) / 1000.0;
    }
};

void BM_HookToKeysWorkerInProcess(benchmark::State& state) {
    KeysBench b;
    std::vector<double> us;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        b.clipboard.stamp_ns = t.time_since_epoch().count();
        b.intake.hook_press(Key{VK_LCONTROL, std::nullopt}, false, t);
        if (auto lag = b.arrival()) us.push_back(*lag);
        b.intake.hook_release(Key{VK_LCONTROL, std::nullopt}, false, std::chrono::steady_clock::now());
        std::this_thread::sleep_for(1ms);  // one key at a time, as a typist sends them
    }
    report(state, us);
}
BENCHMARK(BM_HookToKeysWorkerInProcess)->Iterations(2000)->UseRealTime();

void BM_HookToKeysWorkerRealX11(benchmark::State& state) {
    testing::PrivateXServer server;
    if (server.display().empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    KeysBench b;
    auto hook = platform::make_x11_keyboard_hook(foundation::start_thread, server.display());
    auto sink = b.intake.hook_sink();
    // The stamp is the hook thread's own, taken on the event's arrival.
    if (!hook->start([&](const platform::HookEvent& e) {
            if (e.press) b.clipboard.stamp_ns = e.t.time_since_epoch().count();
            sink(e);
        })) {
        state.SkipWithError("no XInput2");
        return;
    }
    auto typist = platform::make_xtest_key_output(server.display());
    std::vector<double> us;
    for (auto _ : state) {
        typist->send({{VK_LCONTROL, true}});
        if (auto lag = b.arrival()) us.push_back(*lag);
        typist->send({{VK_LCONTROL, false}});
        std::this_thread::sleep_for(1ms);
    }
    hook->stop();
    report(state, us);
}
BENCHMARK(BM_HookToKeysWorkerRealX11)->Iterations(500)->UseRealTime();

void BM_RealCopyOfASelection(benchmark::State& state) {
    testing::PrivateXServer server;
    if (server.display().empty() || !server.start_window_manager()) {
        state.SkipWithError("no Xvfb with openbox");
        return;
    }
    testing::ChildProcess app(testing::helper_path("selection_window"), {server.display(), "Reading"});
    auto ready = app.read_line();
    if (!ready) {
        state.SkipWithError("no helper window");
        return;
    }
    app.ask("clipboard the user's earlier text");
    app.ask("select A selected sentence of moderate length, as a reader would pick it.");
    auto foreground = platform::make_x11_foreground(server.display());
    const std::uint64_t window = std::stoull(ready->substr(6));
    for (int i = 0; i < 250; ++i) {
        app.ask("activate");
        auto w = foreground->active_window();
        if (w && w->id == window) break;
        std::this_thread::sleep_for(20ms);
    }
    X11InputPlatform x(server.display());
    GestureLog quiet = [](std::string_view, const base::json::Json&) {};
    KeyGestures gestures(platform::system_clock(), quiet);
    SelectionCopier copier(
        SelectionCopierDeps{*x.clipboard, *x.key_output, *x.key_state, platform::system_clock(), {}, quiet});
    std::vector<double> us;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto [text, copy] = copier.copy_selection(gestures);
        auto took = std::chrono::steady_clock::now() - start;
        if (!text || !copy.restored) {
            state.SkipWithError("the copy failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    report(state, us);
}
BENCHMARK(BM_RealCopyOfASelection)->Iterations(200)->UseRealTime();

}  // namespace
