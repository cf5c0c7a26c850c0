// The locator over a large cached document: 3,000 pages of about 1,800 characters each (the size
// of a long textbook), searched warm (index and rows in memory) and cold (index read from disk).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "drive/drive_core.h"
#include "drive/locator.h"
#include "drive/page_text.h"
#include "foundation/paths.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;

constexpr const char* kUser = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kDoc = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// 3,000 pages of about 1,800 characters from a Zipf-like vocabulary.
std::vector<std::string> book(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> vocabulary;
    std::uniform_int_distribution<int> letter('a', 'z'), length(2, 9);
    for (int i = 0; i < 20000; ++i) {
        std::string w;
        for (int n = length(rng); n > 0; --n) w.push_back(static_cast<char>(letter(rng)));
        vocabulary.push_back(w);
    }
    // Common words recur on most pages, rare ones on few.
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::string> pages;
    for (int p = 0; p < 3000; ++p) {
        std::string page;
        while (page.size() < 1800) {
            auto i = static_cast<std::size_t>(std::pow(u(rng), 3.0) * vocabulary.size());
            page += vocabulary[std::min(i, vocabulary.size() - 1)];
            page += ' ';
        }
        pages.push_back(page);
    }
    return pages;
}

struct Library {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    drive::PageCopyCache cache{env};
    drive::Locator locator{cache};
    std::vector<std::string> pages;
    drive::LocateDocument doc;

    Library() {
        foundation::clear_path_memos();
        cache.attach_memory(&locator);
        pages = book(7);
        doc = {kDoc, "book.pdf", drive::text_sha(pages), 3000, "2024-01-01"};
        cache.write_copy(kUser, kDoc, pages, doc.text_sha256);
    }
    std::string passage(int page, std::size_t from, std::size_t length) const {
        return pages[static_cast<std::size_t>(page)].substr(from, length);
    }
};

Library& library() {
    static auto* lib = new Library();
    return *lib;
}

void run(benchmark::State& state, const std::string& selection, const char* outcome, bool cold) {
    auto& lib = library();
    for (auto _ : state) {
        if (cold) lib.locator.clear_memory();
        auto r = lib.locator.locate(kUser, {lib.doc}, selection, "");
        if (r.outcome != outcome) state.SkipWithError(("unexpected outcome " + r.outcome).c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_ExactWarm(benchmark::State& s) { run(s, library().passage(2100, 300, 240), "exact", false); }
void BM_ExactCold(benchmark::State& s) { run(s, library().passage(2100, 300, 240), "exact", true); }
// Two words: no inner word rules pages out, so the whole copy (5.4 MB) is read and searched at once.
void BM_ExactTwoWordsWarm(benchmark::State& s) {
    auto ws = drive::words(library().pages[2900]);
    run(s, ws[10] + " " + ws[11], "exact", false);
}
void BM_FuzzyWarm(benchmark::State& s) {
    auto text = library().passage(1500, 100, 400);
    std::string reversed;
    auto ws = drive::words(text);
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) reversed += *it + " ";
    run(s, reversed, "fuzzy", false);
}
void BM_MissWarm(benchmark::State& s) {
    run(s, "zzqx wwvy qqpk xxjj yyzz kkqq vvxx jjww", "not_found", false);
}

// Twelve documents of 3,000 pages: more indexes than the memory keeps (each about 8 MiB), so every
// search rebuilds evicted ones. Reports how long a search took and how often it ran out of budget.
struct Shelf {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    drive::PageCopyCache cache{env};
    drive::Locator locator{cache};
    std::vector<drive::LocateDocument> docs;
    std::string last_page_passage;
    Shelf() {
        foundation::clear_path_memos();
        cache.attach_memory(&locator);
        for (unsigned i = 0; i < 12; ++i) {
            auto pages = book(100 + i);
            char id[40];
            std::snprintf(id, sizeof id, "%08x-bbbb-4ccc-8ddd-eeeeeeeeeeee", i);
            docs.push_back({id, "book" + std::to_string(i) + ".pdf", drive::text_sha(pages), 3000, "2024-01-01"});
            cache.write_copy(kUser, id, pages, docs.back().text_sha256);
            if (i == 11) last_page_passage = pages[2999].substr(200, 240);
        }
    }
};

Shelf& shelf() {
    static auto* s = new Shelf();
    return *s;
}

void many(benchmark::State& state, const std::string& selection, bool cold) {
    auto& s = shelf();
    double timeouts = 0, total_ms = 0, max_ms = 0;
    for (auto _ : state) {
        if (cold) s.locator.clear_memory();
        auto r = s.locator.locate(kUser, s.docs, selection, "");
        timeouts += r.outcome == "timeout" ? 1 : 0;
        total_ms += static_cast<double>(r.ms);
        max_ms = std::max(max_ms, static_cast<double>(r.ms));
        benchmark::DoNotOptimize(r);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["timeout_share"] = timeouts / n;
    state.counters["mean_ms"] = total_ms / n;
    state.counters["max_ms"] = max_ms;
}

const std::string kMiss = "zzqx wwvy qqpk xxjj yyzz kkqq vvxx jjww";
void BM_TwelveDocsMissFirst(benchmark::State& s) { many(s, kMiss, true); }
void BM_TwelveDocsMissWarm(benchmark::State& s) { many(s, kMiss, false); }
void BM_TwelveDocsLastPageFirst(benchmark::State& s) { many(s, shelf().last_page_passage, true); }
void BM_TwelveDocsLastPageWarm(benchmark::State& s) { many(s, shelf().last_page_passage, false); }

BENCHMARK(BM_TwelveDocsMissFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwelveDocsMissWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwelveDocsLastPageFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwelveDocsLastPageWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactTwoWordsWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuzzyWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MissWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
