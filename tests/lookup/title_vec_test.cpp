// Title vectors over fake backend calls and a fake clock: one job per title at a time, no call for a
// title known stored, at most 200 embeddings per sign-in, a held vector reused after a failed upload,
// an invalidation winning over a running job; and the title cache's readiness tokens and bounds.
#include "lookup/title_vec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "lookup/get_source.h"
#include "support/signed_in.h"

namespace tarnwick::lookup {
namespace {

using backend::Json;

// Has the length a valid embedding needs. Any other first value gives a vector that is no longer
// of length 1, but that a test can tell from the default.
std::vector<double> unit_vector(double first = 1.0) {
    std::vector<double> v(backend::EMBED_DIM, 0.0);
    v[0] = first;
    return v;
}

// Answers come from the fields, which a test may change between or during jobs. The calls list
// keeps the order of the backend steps, so a test can see how far a job got.
struct FakeTitleServer : TitleVecServer {
    backend::ContextPtr ctx;
    bool current = true, available = true, allowed = true;
    // Three answers: true for stored, false for not stored, and no value for a check that failed.
    std::optional<bool> exists = false;
    Json embed_answer = Json{{"status", "ok"}, {"vector", unit_vector()}, {"model", std::string(backend::EMBED_MODEL)}};
    bool upload_ok = true;
    std::function<void()> during_embed;
    std::vector<std::string> calls;
    std::vector<std::string> upload_results;

    bool embedding_available() override { return available; }
    bool background_allowed() override { return allowed; }
    backend::ContextPtr auth_context() override { return ctx; }
    // A context counts only while it is the one now held, so replacing ctx makes jobs of the
    // earlier sign-in stale even though current stays true.
    bool completion_is_current(const backend::ContextPtr& c) override { return current && c == ctx; }
    std::optional<bool> has_title_vector(const std::string& key, const std::string&, const std::string&,
                                         const backend::ContextPtr&) override {
        calls.push_back("exists:" + key);
        return exists;
    }
    Json embed(const std::string& key, const backend::ContextPtr&) override {
        calls.push_back("embed:" + key);
        // The hook is taken out before it runs, so it fires during the first embedding only.
        if (during_embed) std::exchange(during_embed, nullptr)();
        return embed_answer;
    }
    Json upload(const std::string& key, const std::string&, const std::vector<double>&, const std::string&,
                const backend::ContextPtr&, const std::function<bool()>& stale) override {
        calls.push_back("upload:" + key);
        // Staleness is asked first and wins over upload_ok. The call is already listed by then, so
        // an "upload:" entry means that an upload was tried, not that it succeeded.
        Json r = stale() ? backend::failure(title_reason::STALE_RELOAD)
                 : upload_ok ? Json{{"status", "ok"}}
                             : backend::failure(title_reason::UPLOAD_UNAVAILABLE);
        upload_results.push_back(r.value("status", "") == "ok" ? "ok" : r.value("reason", ""));
        return r;
    }
};

struct Uploads {
    std::shared_ptr<FakeTitleServer> server = std::make_shared<FakeTitleServer>();
    std::shared_ptr<TitleCache> cache = std::make_shared<TitleCache>();
    platform::FakeClock clock;
    // Declared after the server, cache and clock because it is built from them, and members are
    // initialized in the order of their declaration.
    TitleVec uploads{server, cache, own_slots(), clock, false};
    Uploads() { sign_in("user-1"); }
    // Signing in again under the same name still gives a new context, which is what starts a new
    // count of embeddings.
    void sign_in(const std::string& user) { server->ctx = testing::signed_in_context("https://t.invalid", user); }
    // One save from request to finished job. When the request is refused, run_queued() finds
    // nothing to do.
    void save(const std::string& key, const std::string& source = "s1") {
        uploads.request(key, source);
        uploads.run_queued();
    }
};

TEST(TitleVec, UploadsOnceAndThenCostsNoCallWhileTheMarkStands) {
    Uploads u;
    u.uploads.request("news", "s1");
    u.uploads.request("news", "s1");  // a second save within a second: pending, dropped
    EXPECT_EQ(u.uploads.stats().pending, 1u);
    u.uploads.run_queued();
    // The order matters: the cheap check comes first, and the embedding is paid for only after the
    // backend said the title is not stored.
    EXPECT_EQ(u.server->calls, (std::vector<std::string>{"exists:news", "embed:news", "upload:news"}));
    EXPECT_TRUE(u.cache->is_stored("news", u.server->ctx));
    auto stats = u.uploads.stats();
    EXPECT_EQ(stats.ok, 1u);
    EXPECT_EQ(stats.attempts, 1u);
    EXPECT_EQ(stats.uploaded, 1u);
    EXPECT_EQ(stats.pending, 0u);

    u.save("news");
    EXPECT_EQ(u.server->calls.size(), 3u);
    // After the mark ran out the cache's stored mark still spares every backend call.
    u.clock.advance(std::chrono::seconds(301));
    u.save("news");
    EXPECT_EQ(u.server->calls.size(), 3u);
    // Two saves followed the upload but only one counts as skipped. The first was dropped at the
    // request while the mark stood; the one after 301 s became a job, which then found the title
    // stored in the cache.
    EXPECT_EQ(u.uploads.stats().skipped, 1u);
}

// Each row breaks one precondition of a request. The refusal comes before queueing, so not even
// the existence check is sent.
TEST(TitleVec, RequestsThatAreNotQueued) {
    struct Case {
        const char* name;
        // Rows that arrange nothing are decided by their key or source alone; "?" is the source
        // value that stands for an unknown one.
        std::function<void(Uploads&)> arrange;
        std::optional<std::string> key;
        std::optional<std::string> source;
    } cases[] = {
        {"no title key", [](Uploads&) {}, std::nullopt, "s1"},
        {"no source", [](Uploads&) {}, "news", std::nullopt},
        {"unknown source", [](Uploads&) {}, "news", "?"},
        {"embedding off", [](Uploads& u) { u.server->available = false; }, "news", "s1"},
        {"not signed in", [](Uploads& u) { u.server->ctx = nullptr; }, "news", "s1"},
        {"context not current", [](Uploads& u) { u.server->current = false; }, "news", "s1"},
        {"background paused", [](Uploads& u) { u.server->allowed = false; }, "news", "s1"},
    };
    for (const auto& c : cases) {
        Uploads u;
        c.arrange(u);
        u.uploads.request(c.key, c.source);
        EXPECT_EQ(u.uploads.stats().pending, 0u) << c.name;
        u.uploads.run_queued();
        EXPECT_TRUE(u.server->calls.empty()) << c.name;
    }
}

TEST(TitleVec, AStoredTitleCostsOneCheckAndChangesTheReadinessToken) {
    Uploads u;
    u.server->exists = true;
    // Taken before the save, so that the comparison below shows what a holder of the old token
    // would notice: the title's state has changed.
    auto before = u.cache->readiness_token("news", u.server->ctx);
    u.save("news");
    EXPECT_EQ(u.server->calls, (std::vector<std::string>{"exists:news"}));
    auto after = u.cache->readiness_token("news", u.server->ctx);
    EXPECT_TRUE(after.stored);
    EXPECT_NE(before, after);
    EXPECT_EQ(u.uploads.stats().skipped, 1u);
    // The existence check is no attempt; only an embedding would raise this count.
    EXPECT_EQ(u.uploads.stats().attempts, 0u);
}

// The expected calls show where each job stops. A check without an answer is not read as "not
// stored", so it leads to no embedding, and an embedding of another model or length is dropped
// before the upload.
TEST(TitleVec, NoCleanAnswerOrABadEmbeddingMarksNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeTitleServer&)> arrange;
        std::vector<std::string> calls;
    } cases[] = {
        {"check failed", [](FakeTitleServer& s) { s.exists = std::nullopt; }, {"exists:t"}},
        {"embedding failed", [](FakeTitleServer& s) { s.embed_answer = backend::failure("embedding_unavailable"); },
         {"exists:t", "embed:t"}},
        {"other model",
         [](FakeTitleServer& s) { s.embed_answer["model"] = "other-model"; }, {"exists:t", "embed:t"}},
        {"short vector",
         [](FakeTitleServer& s) { s.embed_answer["vector"] = std::vector<double>(10, 0.5); }, {"exists:t", "embed:t"}},
        {"signed out while embedding",
         [](FakeTitleServer& s) { s.during_embed = [&s] { s.current = false; }; }, {"exists:t", "embed:t"}},
    };
    for (const auto& c : cases) {
        // A new set for each case, so a vector or mark from one row cannot spare calls in the
        // next.
        Uploads u;
        c.arrange(*u.server);
        u.save("t");
        EXPECT_EQ(u.server->calls, c.calls) << c.name;
        EXPECT_EQ(u.uploads.stats().uploaded, 0u) << c.name;
        // In the sign-out row only the fake's flag changes and the cache still accepts this
        // context. The vector is missing because the job did not keep it, not because the cache
        // refuses to show it.
        EXPECT_FALSE(u.cache->peek_vector("t", u.server->ctx).has_value()) << c.name;
    }
}

TEST(TitleVec, AFailedUploadKeepsTheVectorSoTheNextSaveDoesNotEmbedAgain) {
    Uploads u;
    u.server->upload_ok = false;
    u.save("t");
    EXPECT_EQ(u.uploads.stats().uploaded, 0u);
    // The vector is kept before the upload's result is known, which is what lets a later save go
    // without embedding.
    EXPECT_TRUE(u.cache->peek_vector("t", u.server->ctx).has_value());
    u.server->upload_ok = true;
    u.save("t");
    // The second round asks the backend again whether the title is stored, then goes straight to
    // the upload with the held vector.
    EXPECT_EQ(u.server->calls,
              (std::vector<std::string>{"exists:t", "embed:t", "upload:t", "exists:t", "upload:t"}));
    EXPECT_EQ(u.uploads.stats().attempts, 1u);
    EXPECT_EQ(u.uploads.stats().ok, 1u);
}

TEST(TitleVec, AReloadDuringTheEmbeddingWinsOverTheJob) {
    Uploads u;
    // The hook calls back into the uploader from inside its own job. The job must therefore hold
    // no lock that invalidate() also needs while it waits for the embedding.
    u.server->during_embed = [&u] { u.uploads.invalidate(); };
    u.save("t");
    // The vector was made under the old revision and forgotten with the cache; nothing uploaded.
    EXPECT_EQ(u.uploads.stats().uploaded, 0u);
    EXPECT_FALSE(u.cache->is_stored("t", u.server->ctx));
    // The one invalidation raised the revision from 0 to 1, which is how the running job can tell
    // that it is out of date.
    EXPECT_EQ(u.uploads.stats().revision, 1);
}

TEST(TitleVec, AReloadInsideTheUploadCallFailsItAsStale) {
    Uploads u;
    // Moves the reload to the last possible moment, after the job's own checks and inside the
    // upload call.
    struct Stale : FakeTitleServer {
        TitleVec* uploads = nullptr;
        Json upload(const std::string& k, const std::string& s, const std::vector<double>& v, const std::string& m,
                    const backend::ContextPtr& c, const std::function<bool()>& stale) override {
            // Comes before the base class asks stale(), so the callback has to look at the
            // revision when it is called. A result worked out before the upload would still say
            // the job is current.
            uploads->invalidate();
            return FakeTitleServer::upload(k, s, v, m, c, stale);
        }
    };
    auto server = std::make_shared<Stale>();
    server->ctx = u.server->ctx;
    // A second uploader is needed because the one in the fixture is bound to the plain fake; the
    // cache and clock are shared with it.
    TitleVec uploads(server, u.cache, own_slots(), u.clock, false);
    // Can be set this late because jobs run only in run_queued(), so no upload can meet the null
    // pointer.
    server->uploads = &uploads;
    uploads.request("t", "s1");
    uploads.run_queued();
    // The fake's upload_ok is still true, so without the stale question this entry would be "ok".
    EXPECT_EQ(server->upload_results, (std::vector<std::string>{"stale_reload"}));
    EXPECT_EQ(uploads.stats().uploaded, 0u);
    EXPECT_FALSE(u.cache->is_stored("t", server->ctx));
}

TEST(TitleVec, TwoHundredEmbeddingsPerSignInThenCapped) {
    Uploads u;
    u.server->upload_ok = false;  // every job embeds (no vector is shared between titles)
    for (int i = 0; i < 200; ++i) u.save("title " + std::to_string(i));
    EXPECT_EQ(u.uploads.stats().attempts, 200u);
    // Reaching the limit does not set the flag: 200 embeddings are allowed, and the request after
    // them is the first to be refused.
    EXPECT_FALSE(u.uploads.stats().capped);
    std::size_t calls = u.server->calls.size();
    u.save("one more");
    EXPECT_TRUE(u.uploads.stats().capped);
    // Over the limit the save costs nothing at all, not even an existence check.
    EXPECT_EQ(u.server->calls.size(), calls);
    // A new sign-in is a new account identity and counts from 0.
    u.sign_in("user-1");
    u.save("one more");
    // The statistic runs on across sign-ins, 200 + 1 = 201, while the count held against the limit
    // began again with the new context.
    EXPECT_EQ(u.uploads.stats().attempts, 201u);
}

TEST(TitleVec, AFullQueueSetsCapped) {
    auto server = std::make_shared<FakeTitleServer>();
    server->ctx = testing::signed_in_context();
    platform::FakeClock clock;
    // Two places in the queue. Nothing runs until run_queued(), so "a" and "b" hold both when "c"
    // arrives.
    TitleVec uploads(server, std::make_shared<TitleCache>(), own_slots(2), clock, false);
    uploads.request("a", "s");
    uploads.request("b", "s");
    EXPECT_FALSE(uploads.stats().capped);
    uploads.request("c", "s");
    EXPECT_TRUE(uploads.stats().capped);
    uploads.run_queued();
    uploads.request("c", "s");  // places given back once the jobs finished
    // Only the new request for "c" is pending; the one refused earlier was dropped, not kept for
    // later.
    EXPECT_EQ(uploads.stats().pending, 1u);
}

TEST(TitleVec, TheWorkerThreadProcessesQueuedJobs) {
    auto server = std::make_shared<FakeTitleServer>();
    server->ctx = testing::signed_in_context();
    auto cache = std::make_shared<TitleCache>();
    // Never deleted, because the worker thread goes on using the object after this test returns.
    static auto* uploads = new TitleVec(server, cache, own_slots(), platform::system_clock(), true);  // thread lives on
    uploads->request("t", "s1");
    // The time limit makes a worker that does nothing fail the checks below instead of hanging the
    // test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count goes up just before the cache is marked: wait for both.
    while ((uploads->stats().ok == 0 || !cache->is_stored("t", server->ctx)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(uploads->stats().ok, 1u);
    EXPECT_TRUE(cache->is_stored("t", server->ctx));
}

TEST(TitleCache, TokensFollowVectorsMarksAndInvalidation) {
    auto ctx = testing::signed_in_context();
    TitleCache cache;
    std::string raw = "Story - Google Chrome";
    auto key = title_key_for(raw);
    ASSERT_TRUE(key);
    auto plain = cache.readiness_token(raw, ctx);
    EXPECT_TRUE(plain.keyed);
    EXPECT_EQ(plain, NoTitleVectors().readiness_token(raw, ctx));  // nothing known yet: the default token

    cache.remember_vector(key, unit_vector(), ctx);
    // Holding a vector and being marked stored are separate facts in the token: the vector alone
    // sets has_vector, as after a failed upload.
    auto held = cache.readiness_token(raw, ctx);
    EXPECT_TRUE(held.has_vector);
    cache.mark_stored(key, ctx);
    EXPECT_TRUE(cache.readiness_token(raw, ctx).stored);
    cache.invalidate();
    auto after = cache.readiness_token(raw, ctx);
    // The revision stays raised after the vector and mark are gone, so the token differs from the
    // first one although the cache is empty again.
    EXPECT_EQ(after.revision, 1);
    EXPECT_FALSE(after.has_vector || after.stored);
    // An empty title gives no key, so there is nothing for the cache to look up.
    EXPECT_FALSE(cache.readiness_token(std::string(""), ctx).keyed);

    // Another sign-in sees nothing of the first.
    cache.mark_stored(key, ctx);
    // The same default account, yet a different sign-in: entries belong to the context and not to
    // the user's name.
    auto other = testing::signed_in_context();
    EXPECT_FALSE(cache.is_stored(key, other));
    EXPECT_FALSE(cache.is_stored(key, ctx));  // the old context is no longer current
}

// A write that lacks its key, its vector or a current context is dropped without an error, so
// callers can pass on optional values unchecked.
TEST(TitleCache, IgnoresWritesWithoutKeyVectorOrCurrentContextAndCopies) {
    auto ctx = testing::signed_in_context();
    TitleCache cache;
    cache.remember_vector(std::nullopt, unit_vector(), ctx);
    cache.remember_vector("k", std::nullopt, ctx);
    cache.mark_stored(std::nullopt, ctx);
    EXPECT_EQ(cache.vectors() + cache.marks(), 0u);
    auto v = cache.peek_vector("k", ctx);
    EXPECT_FALSE(v);
    // The value 2.0 differs from the default vector and from the 9 written below, so the last read
    // shows which one the cache holds.
    cache.remember_vector("k", unit_vector(2.0), ctx);
    auto copy = cache.peek_vector("k", ctx);
    ASSERT_TRUE(copy);
    (*copy)[0] = 9;
    EXPECT_EQ((*cache.peek_vector("k", ctx))[0], 2.0);
    // Ends the sign-in in the real runtime, which the cache consults itself. From here the old
    // context can neither add a mark nor read the vector that was stored under it.
    backend::auth_runtime().invalidate();
    cache.mark_stored("k", ctx);
    EXPECT_EQ(cache.marks(), 0u);
    EXPECT_FALSE(cache.peek_vector("k", ctx));
}

TEST(TitleCache, KeepsTheMostRecentlyUsedWithinItsBounds) {
    auto ctx = testing::signed_in_context();
    TitleCache cache;
    // Fills the cache exactly to its bound, with "k0" as the oldest entry.
    for (std::size_t i = 0; i < TITLE_CACHE_VECTORS; ++i) cache.remember_vector("k" + std::to_string(i), unit_vector(), ctx);
    EXPECT_TRUE(cache.peek_vector("k0", ctx));  // used: now the most recent
    // One over the bound, so one entry has to go. The read above moved "k0" to the front, which
    // leaves "k1" as the least recently used.
    cache.remember_vector("new", unit_vector(), ctx);
    EXPECT_EQ(cache.vectors(), TITLE_CACHE_VECTORS);
    EXPECT_TRUE(cache.peek_vector("k0", ctx));
    EXPECT_FALSE(cache.peek_vector("k1", ctx));
    // Five more marks than fit, so "m0" to "m4" are pushed out and the last one, numbered
    // TITLE_CACHE_MARKS + 4, stays.
    for (std::size_t i = 0; i < TITLE_CACHE_MARKS + 5; ++i) cache.mark_stored("m" + std::to_string(i), ctx);
    EXPECT_EQ(cache.marks(), TITLE_CACHE_MARKS);
    EXPECT_FALSE(cache.is_stored("m0", ctx));
    EXPECT_TRUE(cache.is_stored("m" + std::to_string(TITLE_CACHE_MARKS + 4), ctx));
}

}  // namespace
}  // namespace tarnwick::lookup

namespace tarnwick::lookup {
namespace {

TEST(TitleCache, OnceInstalledItAnswersTheLookupEnginesReadiness) {
    auto ctx = testing::signed_in_context();
    std::string raw = "Installed title";
    // From here the free functions and title_readiness() share one process-wide cache, so a mark
    // made through the first is seen through the second.
    install_title_cache();
    mark_stored(title_key_for(raw), ctx);
    EXPECT_TRUE(title_readiness().readiness_token(raw, ctx).stored);
    invalidate_title_cache();
    EXPECT_FALSE(title_readiness().readiness_token(raw, ctx).stored);
    EXPECT_EQ(embed_attempts(), 0u);
    EXPECT_TRUE(shutdown_title_cache());
    // Puts the default back for whatever runs later in this process. The installed cache was
    // invalidated above, so a revision of 0 shows that it no longer answers.
    set_title_readiness(nullptr);
    EXPECT_EQ(title_readiness().readiness_token(raw, ctx).revision, 0);
}

}  // namespace
}  // namespace tarnwick::lookup
