// Costs of the named objects that start-up and the control tick pay.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "backend/reload_signal.h"
#include "capture/ui_theme.h"
#include "foundation/admission.h"
#include "foundation/digest.h"
#include "foundation/threads.h"
#include "platform/named_objects.h"

namespace {

using namespace tarnwick;

// The objects of one benchmark, in a folder of its own that goes with it.
struct BenchObjects {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-" + foundation::random_hex(8));
    std::unique_ptr<platform::NamedObjects> objects = platform::make_linux_named_objects(root, 1);
    ~BenchObjects() {
        objects.reset();
        std::filesystem::remove_all(root);
    }
    platform::NamedObjects* operator->() { return objects.get(); }
};

void BM_MutexCreateOrOpen(benchmark::State& state) {
    BenchObjects objects;
    auto holder = objects->create_mutex("Local\\bench");
    for (auto _ : state) benchmark::DoNotOptimize(objects->create_mutex("Local\\bench"));
}
BENCHMARK(BM_MutexCreateOrOpen);

void BM_MutexProbe(benchmark::State& state) {
    BenchObjects objects;
    auto holder = objects->create_mutex("Local\\bench");
    for (auto _ : state) benchmark::DoNotOptimize(objects->probe_mutex("Local\\bench"));
}
BENCHMARK(BM_MutexProbe);

// One whole admission decision of an app start: gate, probe, create, release.
void BM_EnterApp(benchmark::State& state) {
    BenchObjects objects;
    foundation::KernelFacade facade(*objects.objects, objects->owner_sid());
    foundation::InstallationAdmission admission(facade, objects->owner_sid(), "/opt/tarnwick");
    for (auto _ : state) benchmark::DoNotOptimize(admission.enter(foundation::ROLE_APP));
}
BENCHMARK(BM_EnterApp);

void BM_EventZeroWaitTest(benchmark::State& state) {
    BenchObjects objects;
    auto event = objects->create_event("Local\\bench", platform::EventReset::automatic);
    for (auto _ : state) {
        event->set();
        benchmark::DoNotOptimize(event->wait(std::chrono::milliseconds(0)));
    }
}
BENCHMARK(BM_EventZeroWaitTest);

// Set on one thread, seen by a waiter blocked on another handle: the wake-up latency.
void BM_EventPingPong(benchmark::State& state) {
    BenchObjects objects;
    auto ping = objects->create_event("Local\\ping", platform::EventReset::automatic);
    auto pong = objects->create_event("Local\\pong", platform::EventReset::automatic);
    std::atomic<bool> stop{false};
    auto other = foundation::start_thread("bench-pong", [&] {
        auto ping2 = objects->create_event("Local\\ping", platform::EventReset::automatic);
        auto pong2 = objects->create_event("Local\\pong", platform::EventReset::automatic);
        while (!stop) {
            if (ping2->wait(std::chrono::milliseconds(100))) pong2->set();
        }
    });
    for (auto _ : state) {
        ping->set();
        pong->wait(std::chrono::seconds(5));
    }
    stop = true;
    other.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// Every open card reads the theme every 250 ms; the page API writes it.
void BM_ThemeGetMode(benchmark::State& state) {
    BenchObjects objects;
    capture::ui_theme::ThemeEvent theme(*objects.objects);
    theme.set_mode("light");
    for (auto _ : state) benchmark::DoNotOptimize(theme.get_mode());
}
BENCHMARK(BM_ThemeGetMode);

void BM_ThemeSetMode(benchmark::State& state) {
    BenchObjects objects;
    capture::ui_theme::ThemeEvent theme(*objects.objects);
    bool light = false;
    for (auto _ : state) benchmark::DoNotOptimize(theme.set_mode((light = !light) ? "light" : "dark"));
}
BENCHMARK(BM_ThemeSetMode);

// The backend client sets the reload event after each source change; the reload worker consumes it.
void BM_ReloadSignalThenConsume(benchmark::State& state) {
    BenchObjects objects;
    backend::reload_signal::ReloadSignal window(*objects.objects), capture(*objects.objects);
    for (auto _ : state) {
        window.signal();
        benchmark::DoNotOptimize(capture.wait(std::chrono::milliseconds(0)));
    }
}
BENCHMARK(BM_ReloadSignalThenConsume);

}  // namespace
