#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/process_probe.h"

namespace tarnwick::foundation::proc_stats {

// A counter of the Edge Function calls really sent and a ten-minute statistics record, written to
// the diagnostics log.

inline constexpr std::chrono::seconds PERIOD_S{600};

struct CostEvent {
    std::string_view function;  // the Edge Function, the last segment of the request's path
    std::string_view event;     // the event that reports its count
};
inline constexpr std::array<CostEvent, 4> COST_EVENTS = {{
    {"ask-document", "cost_ask_document"},
    {"translate-sentence", "cost_translate_sentence"},
    {"generate-sense", "cost_generate_sense"},
    {"embed-title", "cost_embed_title"},
}};

// The function a request URL names (the last non-empty segment of its path), when it is one of
// COST_EVENTS; none for any other URL or one that cannot be read.
std::optional<std::size_t> counted_function(std::string_view url);

// One process's statistics. The process uses one instance through the functions below; tests make
// their own with fake readings and a sink in place of the log.
class ProcessStatistics {
public:
    using Sink = std::function<bool(std::string_view name, const base::json::Json& fields)>;
    ProcessStatistics(platform::ProcessProbe& probe, Sink sink);

    void count_edge(std::string_view url);
    // True when it wrote the statistics. The first call only starts the period.
    bool maybe_emit(platform::MonoTime now);
    std::optional<std::int64_t> rss_mb();

private:
    platform::ProcessProbe& probe_;
    Sink sink_;
    std::mutex mutex_;
    std::array<std::uint64_t, COST_EVENTS.size()> counts_{};
    std::optional<platform::MonoTime> period_start_;
    double cpu_baseline_ = 0;
};

// Adds one to the counter of the function the URL names; anything else changes nothing. Never fails.
void count_edge(std::string_view url);
// Writes "proc_stats" and the cost events once a period has passed; never raises for a logging failure.
bool maybe_emit();
bool maybe_emit(platform::MonoTime now);
// The process's resident memory in whole MiB (rounded down); none when it cannot be read.
std::optional<std::int64_t> rss_mb();

}  // namespace tarnwick::foundation::proc_stats
