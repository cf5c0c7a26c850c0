// The capture workers' own share of a word tap and the control thread's idle cost: a snapshot of a
// cached word handled by the lookup worker up to its first card fill (the engine answering at
// once, as from its cache), and one control tick with nothing changed and with a real health file
// write. Figures are p50/p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "capture/capture_control.h"
#include "capture/capture_workers.h"
#include "capture/input_classification.h"
#include "platform/env.h"
#include "platform/process_identity.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::capture;
using base::json::Json;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_LookupCachedWordToFirstFill(benchmark::State& state) {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared(env, [] { return true; });
    LookupQueue lookup_queue;
    SaveQueue save_queue;
    LoadedPopups popups;
    popups.replace({normalise_popup("뜻", {"korean", "definition"}, false, Json::object()),
                    normalise_popup("예문", {"example"}, false, Json::object())});
    auto ctx = std::make_shared<const backend::AuthContext>(backend::AuthContext{"u", 1, nullptr, "capture"});
    const Json answer = {{"status", "ok"},
                         {"word", "running"},
                         {"lemma", "run"},
                         {"phonetic", nullptr},
                         {"senses", Json::array({Json{{"korean", "달리다"}, {"definition", "to move fast"},
                                                      {"example", "I run."}},
                                                 Json{{"korean", "운영하다"}, {"definition", "to manage"}}})},
                         {"korean", "달리다, 운영하다"}};
    Clock::time_point started, first_fill;
    bool filled = false;
    LookupWorker worker(LookupWorkerDeps{
        shared, lookup_queue, save_queue, popups,
        [&](GuiMessage m, backend::ContextPtr) {
            if (!filled && std::holds_alternative<FillCard>(m)) {
                first_fill = Clock::now();
                filled = true;
            }
            return true;
        },
        platform::system_clock(),
        [&](std::string_view, const lookup::OnPartial& on_partial, const std::vector<std::string>& sources,
            const std::optional<std::string>&, const backend::Deadline&, const std::function<bool()>&) {
            for (const auto& s : sources) on_partial(s, answer, lookup::via::CACHE);
        },
        {"mydict", "papago"}, [&](const backend::ContextPtr& c) { return c == ctx; }, {}, {},
        [](std::string_view) {}});
    CaptureSnapshot snap;
    snap.text = "running";
    snap.raw_title = "Running - Chromium";
    snap.classification = classify("running");
    snap.auth_context = ctx;
    std::vector<double> us;
    for (auto _ : state) {
        ++snap.sequence;
        filled = false;
        started = Clock::now();
        worker.handle(snap);
        us.push_back(std::chrono::duration<double, std::micro>(first_fill - started).count());
    }
    report(state, std::move(us));
}
BENCHMARK(BM_LookupCachedWordToFirstFill);

struct ControlBench {
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared{env, [] { return true; }};
    PopupLedger ledger{platform::system_clock()};
    CaptureQueues queues;
    SaveAccounting accounting;
    testing::TempDir dir;
    HealthFile file{dir.path(), std::string(32, 'a'), platform::linux_process_facade().self()};
    CaptureControl control{ControlDeps{shared, ledger, queues, accounting, publish_to(file), platform::system_clock(),
                                       [] { return std::string("allowed"); }, [] { return true; },
                                       [] { return true; }, [](platform::MonoTime) {}, [] { return false; },
                                       [] { return false; }, [] { return std::int64_t{0}; },
                                       [] { return std::int64_t{0}; }}};
};

// Nothing changed since the last write: the tick writes nothing.
void BM_ControlTickUnchanged(benchmark::State& state) {
    ControlBench b;
    b.shared.state.ready = true;
    b.control.gui_tick();
    b.control.control_tick();
    std::vector<double> us;
    for (auto _ : state) {
        b.control.gui_tick();
        auto t0 = Clock::now();
        b.control.control_tick();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, std::move(us));
}
BENCHMARK(BM_ControlTickUnchanged);

// A changed count each time: every tick writes the health file (temporary file and rename).
void BM_ControlTickWrite(benchmark::State& state) {
    ControlBench b;
    b.shared.state.ready = true;
    std::vector<double> us;
    for (auto _ : state) {
        b.control.gui_tick();
        b.shared.rejections.record("GUI_CAPACITY");
        auto t0 = Clock::now();
        b.control.control_tick();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, std::move(us));
}
BENCHMARK(BM_ControlTickWrite);

}  // namespace
