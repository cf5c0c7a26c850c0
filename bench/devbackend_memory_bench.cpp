// The local backend's peak resident memory (VmHWM of its process, a fresh one per case): 16 clients
// at once each send one request whose 8 MiB JSON body is made of small values (`[{},{},…]`, the
// same inside an object, short strings inside an object) to the password grant and to a procedure
// call; 8 clients at once each read a reply of about 16 MiB (long texts, dense JSON values).
// Counters: the server's peak and its resident memory after the burst (MiB), how many clients got
// each status, and the slowest of the health requests asked every 100 ms meanwhile (ms).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "devbackend/memory_load.h"

namespace {

using namespace tarnwick::testing;

void report(benchmark::State& state, DevBackend& backend, const std::vector<int>& statuses, const HealthProbe& probe) {
    ProcessMemory m = process_memory(backend.pid());
    state.counters["peak_mib"] = static_cast<double>(m.peak_mib);
    state.counters["after_mib"] = static_cast<double>(m.rss_mib);
    std::map<int, int> by;
    for (int s : statuses) ++by[s];
    for (auto [status, n] : by) state.counters["status_" + std::to_string(status)] = n;
    state.counters["health_slowest_ms"] = static_cast<double>(probe.slowest_ms());
}

void BM_Bodies(benchmark::State& state, const std::string& target, const std::string& open, const std::string& item,
               const std::string& close) {
    const std::string body = filled_body(open, item, close);
    for (auto _ : state) {
        DevBackend backend;
        HealthProbe probe(backend, std::chrono::milliseconds(100), 5000);
        std::vector<int> statuses =
            burst(backend.port(), whole_request(backend, "POST " + target, backend.anon_key(), body), 16);
        probe.stop();
        report(state, backend, statuses, probe);
    }
}

void BM_Replies(benchmark::State& state, LargeReply::Shape shape) {
    for (auto _ : state) {
        DevBackend backend;
        LargeReply rows(backend, shape, "reader@example.com");
        HealthProbe probe(backend, std::chrono::milliseconds(100), 5000);
        std::vector<int> statuses = burst(backend.port(), whole_request(backend, "GET " + rows.target, rows.token), 8);
        probe.stop();
        report(state, backend, statuses, probe);
    }
}

constexpr const char* GRANT = "/auth/v1/token?grant_type=password";
constexpr const char* PROCEDURE = "/rest/v1/rpc/drive_upload_pages_v1";

BENCHMARK_CAPTURE(BM_Bodies, password_grant_array, GRANT, "[", "{}", "]")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bodies, password_grant_object, GRANT, R"({"p":[)", "{}", "]}")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bodies, procedure_array, PROCEDURE, "[", "{}", "]")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bodies, procedure_object, PROCEDURE, R"({"p_pages":[)", "{}", "]}")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bodies, procedure_short_strings, PROCEDURE, R"({"p_pages":[)", R"("0123456789abcdef")", "]}")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Replies, long_texts, LargeReply::Shape::long_texts)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Replies, dense_json, LargeReply::Shape::dense_json)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
