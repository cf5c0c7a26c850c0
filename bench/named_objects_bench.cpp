// Costs of the named objects that start-up and the control tick pay.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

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

}  // namespace
