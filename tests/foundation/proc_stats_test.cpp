/*
 * Checks how Edge Function calls are counted by URL and how process statistics are written once
 * ten minutes have passed. A fixture joins a fake process probe to a sink that keeps records in
 * memory, and the tests pass in the time themselves, so twenty minutes run without waiting. Counts
 * gather until maybe_emit closes the period, which writes a proc_stats record and then the cost
 * records. The last tests read the real process instead.
 */
#include "foundation/proc_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/process_probe.h"

namespace tarnwick::foundation::proc_stats {
namespace {

using namespace std::chrono;

TEST(CountedFunction, IsTheLastNonEmptySegmentOfThePath) {
    struct Case {
        const char* url;
        std::optional<std::string_view> function;
    };
    const Case cases[] = {
        {"https://abc.supabase.co/functions/v1/translate-sentence", "translate-sentence"},
        {"https://abc.supabase.co/functions/v1/translate-sentence/", "translate-sentence"},
        {"https://abc.supabase.co/functions/v1/ask-document?x=1#y", "ask-document"},
        {"https://127.0.0.1:8443/functions/v1/embed-title", "embed-title"},
        {"/functions/v1/generate-sense", "generate-sense"},
        {"https://abc.supabase.co/functions/v1/translate", std::nullopt},
        {"https://abc.supabase.co/functions/v1/translate-sentence/extra", std::nullopt},
        {"https://abc.supabase.co/functions/v1/?q=translate-sentence", std::nullopt},
        {"https://translate-sentence", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto index = counted_function(c.url);
        std::optional<std::string_view> got;
        // The index is turned back into a name, so the table above does not depend on the order of
        // COST_EVENTS.
        if (index) got = COST_EVENTS[*index].function;
        EXPECT_EQ(got, c.function) << c.url;
    }
}

class Statistics : public ::testing::Test {
protected:
    // The sink uses written and sink_ok, which are declared after stats and so do not exist yet
    // while stats is constructed; it must not be called before the fixture is complete.
    Statistics()
        : stats(probe, [this](std::string_view name, const base::json::Json& fields) {
              // The record is kept even when the sink reports failure, so names() shows attempted
              // writes, not only successful ones.
              written.push_back({{"name", name}, {"fields", fields}});
              return sink_ok;
          }) {}

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& w : written) out.push_back(w["name"]);
        return out;
    }

    platform::FakeProcessProbe probe;
    ProcessStatistics stats;
    std::vector<base::json::Json> written;
    bool sink_ok = true;
    platform::MonoTime t0 = platform::MonoTime(hours(1000));
};

TEST_F(Statistics, EveryTenMinutesWithTheCostsOfThatPeriod) {
    // Calls every second for 20 minutes: statistics at 600 s and 1,200 s after the first call.
    std::vector<int> emitted_at;
    for (int s = 0; s <= 1200; ++s) {
        if (s == 10) stats.count_edge("https://x.test/functions/v1/translate-sentence");
        if (s == 20) stats.count_edge("https://x.test/functions/v1/translate-sentence");
        if (s == 30) stats.count_edge("https://x.test/functions/v1/embed-title");
        if (stats.maybe_emit(t0 + seconds(s))) emitted_at.push_back(s);
    }
    EXPECT_EQ(emitted_at, (std::vector<int>{600, 1200}));
    EXPECT_EQ(names(),
              (std::vector<std::string>{"proc_stats", "cost_translate_sentence", "cost_embed_title", "proc_stats"}))
        << "the second period had no Edge Function call";
    EXPECT_EQ(written[1]["fields"], (base::json::Json{{"count", 2}}));
    EXPECT_EQ(written[2]["fields"], (base::json::Json{{"count", 1}}));
}

TEST_F(Statistics, RecordsCpuThreadsSpanAndMemory) {
    probe.set_cpu_seconds(10.0);
    EXPECT_FALSE(stats.maybe_emit(t0)) << "the first call only starts the period";
    probe.set_cpu_seconds(11.2349);
    probe.set_thread_count(9);
    probe.set_resident_bytes(3 * 1'048'576 - 1);
    EXPECT_FALSE(stats.maybe_emit(t0 + seconds(599)));
    // A span of 600.6 s gives a count of 601, so it is rounded, not cut. CPU is 11.2349 - 10.0 =
    // 1.2349, written as 1.23, while one byte less than 3 MiB is rounded down to 2.
    EXPECT_TRUE(stats.maybe_emit(t0 + milliseconds(600'600)));
    EXPECT_EQ(written.at(0)["fields"], (base::json::Json{{"cpu_s", 1.23}, {"threads", 9}, {"count", 601}, {"rss_mb", 2}}));

    probe.set_cpu_seconds(5.0);  // a reading below the baseline
    probe.set_resident_bytes(std::nullopt);
    // The period runs from the last emission, not from a fixed ten-minute grid: 1300 - 600.6 =
    // 699.4 s, written as 699, where a grid would give 700.
    EXPECT_TRUE(stats.maybe_emit(t0 + seconds(1300)));
    EXPECT_EQ(written.at(1)["fields"], (base::json::Json{{"cpu_s", 0.0}, {"threads", 9}, {"count", 699}}))
        << "CPU used is at least 0; an unknown working set is left out";
}

TEST_F(Statistics, ALoggingFailureStopsTheRestSilently) {
    stats.maybe_emit(t0);
    stats.count_edge("https://x.test/functions/v1/ask-document");
    stats.count_edge("https://x.test/functions/v1/generate-sense");
    sink_ok = false;
    // The sink refuses the proc_stats record, so the two cost records are not tried, yet the
    // period still closes and the result is true.
    EXPECT_TRUE(stats.maybe_emit(t0 + seconds(600)));
    EXPECT_EQ(names(), std::vector<std::string>{"proc_stats"});
    sink_ok = true;
    EXPECT_TRUE(stats.maybe_emit(t0 + seconds(1200)));
    EXPECT_EQ(names(), (std::vector<std::string>{"proc_stats", "proc_stats"}))
        << "the lost period's counts are not carried over";
}

TEST(ResidentMemory, IsReadFromTheRealProcess) {
    auto mb = rss_mb();
    ASSERT_TRUE(mb);
    EXPECT_GT(*mb, 0);
    // The upper bound would catch a size returned in bytes.
    EXPECT_LT(*mb, 100'000);
    EXPECT_GE(platform::process_probe().thread_count(), 1);
    EXPECT_GT(platform::process_probe().cpu_seconds(), 0.0);
}

TEST(ProcessProbe, TellsLiveProcessesFromEndedOnes) {
    auto& probe = platform::process_probe();
    EXPECT_TRUE(probe.alive(probe.pid()));
    EXPECT_TRUE(probe.alive(1));
    // To kill(), pid 0 means the caller's own process group, so a probe built on it has to refuse
    // 0 explicitly.
    EXPECT_FALSE(probe.alive(0));
    EXPECT_FALSE(probe.alive(4'194'304 + 1)) << "beyond the largest pid Linux gives";
}

}  // namespace
}  // namespace tarnwick::foundation::proc_stats
