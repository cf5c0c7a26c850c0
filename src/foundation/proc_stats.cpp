/*
 * Counts requests to the functions listed in COST_EVENTS and, once a period has passed, hands the
 * counts with CPU, thread and memory readings to a sink. The free functions forward to one shared
 * ProcessStatistics whose sink is the diagnostics log. No timer runs here: a record comes only
 * from a maybe_emit call that finds the period over.
 */
#include "foundation/proc_stats.h"

#include <cmath>

#include "foundation/log.h"

namespace tarnwick::foundation::proc_stats {
namespace {

ProcessStatistics& process_statistics() {
    // Never deleted, so a thread that still counts while the process exits finds it alive.
    static auto* stats = new ProcessStatistics(
        platform::process_probe(), [](std::string_view name, const base::json::Json& f) { return log::event(name, f); });
    return *stats;
}

}  // namespace

std::optional<std::size_t> counted_function(std::string_view url) {
    // Only the path counts: the query and fragment go, and so do the scheme and host.
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url = url.substr(scheme + 3);
        auto slash = url.find('/');
        // A URL of scheme and host alone leaves nothing, so a host named like a function is not
        // counted.
        url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    auto slash = url.rfind('/');
    std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    for (std::size_t i = 0; i < COST_EVENTS.size(); ++i)
        if (COST_EVENTS[i].function == last) return i;
    return std::nullopt;
}

ProcessStatistics::ProcessStatistics(platform::ProcessProbe& probe, Sink sink)
    : probe_(probe), sink_(std::move(sink)) {}

void ProcessStatistics::count_edge(std::string_view url) {
    auto function = counted_function(url);
    if (!function) return;
    std::lock_guard lock(mutex_);
    ++counts_[*function];
}

// Takes no lock, because maybe_emit calls it while holding mutex_, which is not recursive.
std::optional<std::int64_t> ProcessStatistics::rss_mb() {
    auto bytes = probe_.resident_bytes();
    if (!bytes) return std::nullopt;
    return static_cast<std::int64_t>(*bytes / 1'048'576);
}

bool ProcessStatistics::maybe_emit(platform::MonoTime now) {
    double span_s = 0, cpu_used = 0;
    int threads = 0;
    std::optional<std::int64_t> rss;
    std::array<std::uint64_t, COST_EVENTS.size()> counts{};
    {
        std::lock_guard lock(mutex_);
        // Counts made before this first call are kept and go into the first record.
        if (!period_start_) {
            period_start_ = now;
            cpu_baseline_ = probe_.cpu_seconds();
            return false;
        }
        if (now - *period_start_ < PERIOD_S) return false;
        span_s = platform::seconds_between(*period_start_, now);
        rss = rss_mb();
        double cpu = probe_.cpu_seconds();
        threads = probe_.thread_count();
        // A reading below the baseline counts as no CPU time, not as a negative amount.
        cpu_used = std::max(0.0, cpu - cpu_baseline_);
        period_start_ = now;
        cpu_baseline_ = cpu;
        // Copied and zeroed under the lock count_edge takes, so each call falls into exactly one
        // period.
        counts = counts_;
        counts_.fill(0);
    }

    // Logging happens outside the lock; a failure stops the remaining events silently.
    base::json::Json stats = base::json::Json::object();
    stats["cpu_s"] = std::nearbyint(cpu_used * 100) / 100;
    stats["threads"] = threads;
    // The measured span, not the nominal 600: a call that comes after 612.4 s reports 612.
    stats["count"] = static_cast<std::int64_t>(std::nearbyint(span_s));
    if (rss) stats["rss_mb"] = *rss;
    if (!sink_("proc_stats", stats)) return true;
    for (std::size_t i = 0; i < COST_EVENTS.size(); ++i) {
        if (counts[i] == 0) continue;
        base::json::Json cost = base::json::Json::object();
        cost["count"] = counts[i];
        if (!sink_(COST_EVENTS[i].event, cost)) break;
    }
    return true;
}

void count_edge(std::string_view url) {
    try {
        process_statistics().count_edge(url);
    } catch (...) {
    }
}

bool maybe_emit() { return maybe_emit(platform::system_clock().monotonic()); }

bool maybe_emit(platform::MonoTime now) {
    try {
        return process_statistics().maybe_emit(now);
    } catch (...) {
        return false;
    }
}

std::optional<std::int64_t> rss_mb() { return process_statistics().rss_mb(); }

}  // namespace tarnwick::foundation::proc_stats
