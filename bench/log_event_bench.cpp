// One diagnostics event with a typical field set, written to both session files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "foundation/log.h"
#include "foundation/log_record.h"
#include "platform/clock.h"
#include "platform/std_streams.h"

namespace {

using namespace tarnwick::foundation;
namespace json = tarnwick::base::json;

// A fresh folder, removed at exit after the log has closed its files (exit handlers run in reverse
// order of registration, and this one is registered before the log's).
std::filesystem::path bench_folder() {
    static const std::filesystem::path folder = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-log-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return std::filesystem::path(tmpl);
    }();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return folder;
}

// What a lookup worker logs: ids, timings, counts and outcome codes, plus fields the log drops.
const json::Json& typical_fields() {
    static const json::Json fields = {
        {"operation_id", "5b0c8f3e-6c2a-4d8e-9a51-3f1d2e7c9b40"},
        {"account_generation", 3},
        {"chars", 17},
        {"ms", 142.5},
        {"ms_look", 118},
        {"senses", 2},
        {"status", "ok"},
        {"reason", "ranked"},
        {"text", "an English sentence the user selected"},
        {"title", "A window title"},
    };
    return fields;
}

void set_up_log() {
    static bool done = [] {
        log::TestSeams seams;
        seams.folder = bench_folder();
        static auto* tap = new tarnwick::platform::FakeStdStreamTap();  // keep the console
        seams.tap = tap;
        seams.replace_cpp_streams = false;
        seams.export_variable = [](const std::string&, const std::string&) {};
        log::use_for_tests(std::move(seams));
        return log::setup("capture")["ready"].get<bool>();
    }();
    if (!done) std::abort();
}

void BM_LogEvent(benchmark::State& state) {
    set_up_log();
    const json::Json& fields = typical_fields();
    for (auto _ : state) benchmark::DoNotOptimize(log::event("lookup", fields));
}
BENCHMARK(BM_LogEvent);

void BM_LogEventUnlistedName(benchmark::State& state) {
    set_up_log();
    const json::Json& fields = typical_fields();
    for (auto _ : state) benchmark::DoNotOptimize(log::event("capture_boot_failed", fields));
}
BENCHMARK(BM_LogEventUnlistedName);

void BM_BuildRecordOnly(benchmark::State& state) {
    const json::Json& fields = typical_fields();
    const log::RecordContext context{"capture", "20261216T054000Z-999-00aa11bb22cc", 999,
                                     tarnwick::platform::system_clock().utc_now()};
    for (auto _ : state) benchmark::DoNotOptimize(log::build_record("lookup", fields, context));
}
BENCHMARK(BM_BuildRecordOnly);

}  // namespace

namespace {
void BM_HashId(benchmark::State& state) {
    const tarnwick::base::json::Json id = "5b0c8f3e-6c2a-4d8e-9a51-3f1d2e7c9b40";
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::foundation::log::hash_id(id));
}
BENCHMARK(BM_HashId);
}  // namespace
