// The lookup engine over fake sources and a fake clock: one deadline, partial results in source
// order, the account-scoped cache with its lifetimes, key turn-over and eviction, stale accounts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/auth_context.h"
#include "lookup/quon_lookup.h"
#include "support/lookup_results.h"

namespace tarnwick::lookup {
namespace {

using namespace std::chrono_literals;
using backend::ContextPtr;
using backend::Deadline;
using backend::Json;

// A source whose answer and blocking a test controls; it counts its fetches.
struct FakeSource {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::atomic<int> fetches{0};
    std::atomic<int> running{0};
    std::function<Json(std::string_view)> answer = [](std::string_view) { return testing::dict_ok(Json::array({{{"korean", "달리다"}}})); };
    std::function<void()> during;

    FetchFn fn() {
        return [this](std::string_view text, const std::optional<std::string>&, const Deadline&, const ContextPtr&) {
            ++fetches;
            ++running;
            if (during) during();
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [this] { return open; });
            }
            --running;
            return answer(text);
        };
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// A title cache stand-in whose stored mark a test sets.
class FakeReadiness : public TitleReadiness {
public:
    std::atomic<bool> stored{false};
    ReadinessToken readiness_token(const std::optional<std::string>& raw_title, const ContextPtr&) override {
        ReadinessToken t;
        t.keyed = raw_title.has_value();
        t.stored = raw_title && stored;
        return t;
    }
};

// The dictionary's answer for a word that sense generation refused as no word.
Json not_a_word() {
    Json r = testing::not_found("unavailable");
    r["generation_reason"] = "rejected";
    r["generation_detail"] = "not_a_word";
    return r;
}

struct Report {
    std::string source;
    Json result;
    std::string via;
};

class Engine : public ::testing::Test {
protected:
    platform::FakeClock clock;
    FakeReadiness readiness;
    GenerationRevisions revisions;
    FakeSource dict, translation;
    std::unique_ptr<LookupEngine> engine;
    ContextPtr ctx;

    void SetUp() override {
        translation.answer = [](std::string_view text) {
            Json r = testing::translation_ok("번역");
            r["original"] = std::string(text);
            return r;
        };
        make(8, 500);
        sign_in("user-1");
    }
    void TearDown() override {
        dict.release();
        translation.release();
        engine.reset();  // waits for its running fetches
        backend::auth_runtime().invalidate();
    }
    void make(std::size_t slots, std::size_t rows) {
        engine = std::make_unique<LookupEngine>(
            std::vector<Source>{{"mydict", dict.fn()}, {"papago", translation.fn()}}, clock, readiness, revisions,
            slots, rows);
    }
    void sign_in(const std::string& user) {
        backend::auth_runtime().invalidate();
        ctx = backend::auth_runtime().establish(user, nullptr, "capture");
    }
    std::vector<Report> run(std::string_view text, std::optional<std::vector<std::string>> sources = std::nullopt,
                            std::optional<std::string> title = "Rivers - Notes",
                            std::optional<Deadline> deadline = std::nullopt,
                            std::function<void(const Report&)> seen = nullptr) {
        std::vector<Report> out;
        engine->lookup(
            text,
            [&](std::string_view s, const Json& r, std::string_view via) {
                out.push_back({std::string(s), r, std::string(via)});
                if (seen) seen(out.back());
            },
            sources, title, deadline);
        return out;
    }
};

TEST_F(Engine, SecondLookupIsAnsweredFromTheCacheWithoutARequest) {
    auto first = run("run", std::vector<std::string>{"mydict"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].via, "API");
    auto second = run("run", std::vector<std::string>{"mydict"});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].via, "캐시");
    EXPECT_EQ(second[0].result, first[0].result);
    EXPECT_EQ(dict.fetches, 1);
}

TEST_F(Engine, RowsLiveTheirLifetimeOnTheMonotonicClock) {
    run("run", std::vector<std::string>{"mydict"});
    clock.advance(299s);
    EXPECT_EQ(run("run", std::vector<std::string>{"mydict"})[0].via, "캐시");
    clock.advance(1s);  // expiry reached: at or after it is a miss
    EXPECT_EQ(run("run", std::vector<std::string>{"mydict"})[0].via, "API");
    EXPECT_EQ(dict.fetches, 2);

    // A "not a word" answer lives 600 s.
    dict.answer = [](std::string_view) { return not_a_word(); };
    run("qzx", std::vector<std::string>{"mydict"});
    clock.advance(599s);
    EXPECT_EQ(run("qzx", std::vector<std::string>{"mydict"})[0].via, "캐시");
    clock.advance(1s);
    EXPECT_EQ(run("qzx", std::vector<std::string>{"mydict"})[0].via, "API");
}

TEST_F(Engine, OnlyValidAnswersAreCached) {
    struct Case {
        const char* name;
        std::string source;
        Json answer;
    };
    Json wrong_original = testing::translation_ok("번역");  // original "It runs." is not the text
    Json bad_sense = testing::dict_ok(Json::array({{{"definition", "no korean"}}}));
    const Case cases[] = {
        {"failure", "mydict", testing::failure("phase_timeout")},
        {"plain not found", "mydict", testing::not_found("context_policy_open")},
        {"dictionary entry failing validation", "mydict", bad_sense},
        {"translation of another text", "papago", wrong_original},
    };
    for (const auto& c : cases) {
        Json answer = c.answer;
        (c.source == "mydict" ? dict : translation).answer = [answer](std::string_view) { return answer; };
        int before = dict.fetches + translation.fetches;
        run("word", std::vector<std::string>{c.source});
        auto again = run("word", std::vector<std::string>{c.source});
        ASSERT_EQ(again.size(), 1u) << c.name;
        EXPECT_EQ(again[0].via, "API") << c.name;
        EXPECT_EQ(dict.fetches + translation.fetches, before + 2) << c.name;
    }
    EXPECT_EQ(engine->cache_rows(), 0u);
}

TEST_F(Engine, MalformedSourceAnswerBecomesAFailureRecord) {
    dict.answer = [](std::string_view) { return Json::array({1, 2}); };
    auto r = run("run", std::vector<std::string>{"mydict"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result["reason"], "malformed_lookup");
}

TEST_F(Engine, SourcesAreTheRequestedNamesInOrderWithoutRepeats) {
    auto r = run("run", std::vector<std::string>{"papago", "endic", "mydict", "papago"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source, "papago");
    EXPECT_EQ(r[1].source, "mydict");
    auto all = run("ran");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].source, "mydict");
}

// A slow first source holds back the faster second; each report comes as soon as it may.
TEST_F(Engine, FetchedResultsAreReportedInSourceOrderAsTheyArrive) {
    dict.close();
    std::atomic<bool> translation_done{false};
    translation.answer = [&](std::string_view text) {
        translation_done = true;
        Json r = testing::translation_ok("번역");
        r["original"] = std::string(text);
        return r;
    };
    std::thread releaser([&] {
        while (!translation_done) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        dict.release();
    });
    auto r = run("run");
    releaser.join();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source, "mydict");
    EXPECT_EQ(r[1].source, "papago");
}

// The first report reaches the caller while the second source still works.
TEST_F(Engine, PartialResultIsReportedBeforeTheSlowerSourceAnswers) {
    translation.close();  // opened only by the first report: an engine that waited for both would time out
    std::atomic<bool> translation_answered{false};
    translation.answer = [&](std::string_view text) {
        translation_answered = true;
        Json r = testing::translation_ok("번역");
        r["original"] = std::string(text);
        return r;
    };
    bool unanswered_at_first_report = false;
    auto r = run("run", std::nullopt, "Rivers", Deadline::after(5), [&](const Report& rep) {
        if (rep.source != "mydict") return;
        unanswered_at_first_report = !translation_answered;
        translation.release();
    });
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(unanswered_at_first_report);
    EXPECT_EQ(r[1].via, "API");
    EXPECT_EQ(r[1].result["status"], "ok");
}

// A cached answer comes at once, while a fetch of the same lookup still runs.
TEST_F(Engine, CachedAnswerArrivesAtOnceWhileAFetchStillRuns) {
    run("run", std::vector<std::string>{"papago"});
    translation.fetches = 0;
    dict.close();
    bool dict_still_running = false;
    auto r = run("run", std::nullopt, "Rivers", std::nullopt, [&](const Report& rep) {
        if (rep.via != "캐시") return;
        while (dict.running == 0) std::this_thread::sleep_for(1ms);
        dict_still_running = dict.running == 1;
        dict.release();
    });
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source, "papago");
    EXPECT_EQ(r[0].via, "캐시");
    EXPECT_EQ(r[1].source, "mydict");
    EXPECT_TRUE(dict_still_running);
    EXPECT_EQ(translation.fetches, 0);
}

TEST_F(Engine, OneDeadlineEndsTheWaitAndTheLateAnswerIsNeitherReportedNorCached) {
    dict.close();
    std::thread mover([&] {
        while (dict.running == 0) std::this_thread::sleep_for(1ms);
        clock.advance(12s);
    });
    auto r = run("run");
    mover.join();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& rep : r) {
        EXPECT_EQ(rep.result["reason"], "caller_timeout") << rep.source;
        EXPECT_EQ(rep.via, "API");
    }
    dict.release();
    while (engine->slot_stats()["inflight"] != 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(engine->cache_rows(), 0u);
}

TEST_F(Engine, CacheIsScopedToTheAccountIdentity) {
    run("run", std::vector<std::string>{"mydict"});
    sign_in("user-2");
    EXPECT_EQ(run("run", std::vector<std::string>{"mydict"})[0].via, "API");
    sign_in("user-1");  // the same user after a new sign-in is a new account generation
    EXPECT_EQ(run("run", std::vector<std::string>{"mydict"})[0].via, "API");
    EXPECT_EQ(dict.fetches, 3);
}

TEST_F(Engine, StoredTitleVectorTurnsTheDictionaryKeyOver) {
    run("run");
    readiness.stored = true;
    auto r = run("run");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source, "papago");  // hits are reported at once, fetched results after them
    EXPECT_EQ(r[0].via, "캐시");       // the translation has no title
    EXPECT_EQ(r[1].via, "API");        // the dictionary under that title is asked again
    auto other = run("run", std::vector<std::string>{"mydict"}, std::nullopt);
    EXPECT_EQ(other[0].via, "API");  // another title (none) is another key
}

TEST_F(Engine, GeneratedSenseIsNotCachedAndDropsEveryCachedNotFound) {
    dict.answer = [](std::string_view) { return not_a_word(); };
    run("qzx", std::vector<std::string>{"mydict"});
    ASSERT_EQ(engine->cache_rows(), 1u);

    // A fetch during which the word's sense is generated raises its revision: its key is old.
    dict.answer = [](std::string_view) { return testing::dict_ok(Json::array({{{"korean", "뜻"}}})); };
    dict.during = [&] { revisions.raise("serendipity", "serendipity"); };
    run("serendipity", std::vector<std::string>{"mydict"});
    dict.during = nullptr;
    EXPECT_EQ(run("serendipity", std::vector<std::string>{"mydict"})[0].via, "API");
    // The generation also raised the global revision: the cached not-found answer is gone.
    EXPECT_EQ(run("qzx", std::vector<std::string>{"mydict"})[0].via, "API");
}

TEST_F(Engine, LeastRecentlyUsedRowsAreEvicted) {
    make(8, 3);
    for (const char* w : {"a", "b", "c"}) run(w, std::vector<std::string>{"mydict"});
    run("a", std::vector<std::string>{"mydict"});  // a becomes the most recently used
    run("d", std::vector<std::string>{"mydict"});  // evicts b
    EXPECT_EQ(engine->cache_rows(), 3u);
    EXPECT_EQ(run("a", std::vector<std::string>{"mydict"})[0].via, "캐시");
    EXPECT_EQ(run("b", std::vector<std::string>{"mydict"})[0].via, "API");
}

TEST_F(Engine, AccountSignedOutWhileWaitingReportsNothingMore) {
    dict.during = [] { backend::auth_runtime().invalidate(); };
    auto r = run("run");
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(engine->cache_rows(), 0u);
    dict.during = nullptr;
    EXPECT_TRUE(run("run").empty());  // no account: no report, no fetch
    EXPECT_EQ(dict.fetches, 1);
}

TEST_F(Engine, CallersOwnCheckStopsTheReports) {
    std::vector<Report> out;
    engine->lookup("run", [&](std::string_view s, const Json& r, std::string_view v) { out.push_back({std::string(s), r, std::string(v)}); },
                   std::nullopt, "Rivers", std::nullopt, [] { return false; });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(dict.fetches, 0);
}

// Fetches of earlier lookups that gave up keep their slots; a new fetch is refused at once.
TEST_F(Engine, FullSlotsRefuseANewFetchWithoutARequest) {
    make(2, 500);
    dict.close();
    translation.close();
    std::thread first([&] { run("run", std::nullopt, "Rivers", Deadline::after(0.2)); });
    first.join();  // gave up waiting; both fetches still hold their slots
    EXPECT_EQ(engine->slot_stats()["inflight"], 2);
    auto r = run("walk", std::vector<std::string>{"mydict"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result["reason"], "capacity_busy");
    EXPECT_EQ(dict.fetches, 1);
}

TEST_F(Engine, StatisticsNameBothSlotSets) {
    Json s = inflight_stats();
    EXPECT_EQ(s["lookup"]["capacity"], 8);
    EXPECT_EQ(s["transport"]["capacity"], 8);
}

}  // namespace
}  // namespace tarnwick::lookup
