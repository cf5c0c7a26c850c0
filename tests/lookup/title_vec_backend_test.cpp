// test-labels: backend process
// Title vectors over HTTPS against the local backend: a confirmed save's title is checked, embedded
// through the Edge function and uploaded once; a process that starts afresh finds it stored with one
// check and no embedding; the readiness token of the title turns over.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/embed_client.h"
#include "backend/supa_library.h"
#include "lookup/get_source.h"
#include "lookup/title_vec.h"
#include "platform/http.h"
#include "support/backend_account.h"

namespace tarnwick::lookup {
namespace {

using backend::Json;
using testing::BackendAccount;
using testing::DevBackend;

// The whole suite shares one backend, so rows and the request log carry over from one test to the
// next. Each test therefore takes its own account, source id and title, and counts requests from a
// sequence number it has read itself.
class TitleVecBackend : public ::testing::Test {
protected:
    static inline DevBackend* server = nullptr;

    static void SetUpTestSuite() {
        server = new DevBackend;
        // Read at the first configuration load, while no other thread runs.
        ::setenv("QZ_DEVELOPER_MODE", "1", 1);
        ::setenv("QZ_PUBLIC_PROFILE", server->profile_file().c_str(), 1);
        backend::set_edge_transport(testing::product_transport(*server));
    }
    static void TearDownTestSuite() {
        // The transport is process-wide and was built on the server, so it is replaced before the
        // server is deleted.
        backend::set_edge_transport(std::make_shared<platform::FakeHttpTransport>());
        delete server;
        server = nullptr;
    }

    // Counts by exact path and ignores the method, so an existence check and an upload to the same
    // table both count.
    std::size_t sent_to(const std::string& path, long long since) {
        std::size_t n = 0;
        for (const auto& r : server->requests(since))
            if (r["path"] == path) ++n;
        return n;
    }
};

TEST_F(TitleVecBackend, UploadsOnceAndAFreshProcessFindsItStored) {
    BackendAccount me(*server, "titles@example.com");
    std::string source_id = "55555555-5555-4555-8555-555555555555";
    backend::supa::save_source(Json{{"source_id", source_id}, {"title", "River notes"}, {"url", nullptr}});
    const std::string key = title_key_for(std::string("River notes")).value();

    auto cache = std::make_shared<TitleCache>();
    // The last argument is false, so no worker thread takes the jobs: run_queued() does them on
    // this thread and the checks below need no waiting.
    TitleVec uploads(backend_title_vec_server(), cache, own_slots(), platform::system_clock(), false);
    long long since = server->last_request_seq();
    uploads.request(key, source_id);
    uploads.run_queued();
    auto stats = uploads.stats();
    EXPECT_EQ(stats.ok, 1u);
    EXPECT_EQ(stats.attempts, 1u);
    EXPECT_EQ(sent_to("/functions/v1/embed-title", since), 1u);
    EXPECT_TRUE(backend::supa::has_title_vector(key, backend::EMBED_MODEL));
    // The token is asked for with the raw title, while the calls around it take the key made from
    // that title.
    EXPECT_TRUE(cache->readiness_token(std::string("River notes"), me.context()).stored);

    // Another process (its own cache and marks): one existence check, no embedding.
    auto fresh_cache = std::make_shared<TitleCache>();
    TitleVec again(backend_title_vec_server(), fresh_cache, own_slots(), platform::system_clock(), false);
    since = server->last_request_seq();
    again.request(key, source_id);
    again.run_queued();
    EXPECT_EQ(again.stats().skipped, 1u);
    EXPECT_EQ(again.stats().attempts, 0u);
    EXPECT_EQ(sent_to("/functions/v1/embed-title", since), 0u);
    // The one request is the existence check; an upload to the same path would have made it 2.
    EXPECT_EQ(sent_to("/rest/v1/title_vectors", since), 1u);
    EXPECT_TRUE(fresh_cache->is_stored(key, me.context()));
}

TEST_F(TitleVecBackend, AFailedUploadIsRetriedWithoutASecondEmbedding) {
    BackendAccount me(*server, "titles-retry@example.com");
    std::string source_id = "66666666-6666-4666-8666-666666666666";
    backend::supa::save_source(Json{{"source_id", source_id}, {"title", "Lake notes"}, {"url", nullptr}});
    const std::string key = title_key_for(std::string("Lake notes")).value();
    auto cache = std::make_shared<TitleCache>();
    TitleVec uploads(backend_title_vec_server(), cache, own_slots(), platform::system_clock(), false);

    // Only POST fails. The existence check uses the same path and has to get through, because a
    // failed check ends the job before it embeds and no vector would be held.
    server->inject({{"method", "POST"}, {"path", "/rest/v1/title_vectors"}, {"replies", {{{"status", 503}, {"body", Json::object()}}}}});
    // Read once before both rounds, so the single embedding counted at the end covers the failed
    // round and the retry together.
    long long since = server->last_request_seq();
    uploads.request(key, source_id);
    uploads.run_queued();
    EXPECT_EQ(uploads.stats().ok, 0u);
    EXPECT_TRUE(cache->peek_vector(key, me.context()).has_value());
    server->clear_faults();

    // The same key is accepted again at once: a failed upload leaves no mark that would drop the
    // request.
    uploads.request(key, source_id);
    uploads.run_queued();
    EXPECT_EQ(uploads.stats().ok, 1u);
    // Attempts count embeddings, not uploads: two rounds ran, but the second took the held vector.
    EXPECT_EQ(uploads.stats().attempts, 1u);
    EXPECT_EQ(sent_to("/functions/v1/embed-title", since), 1u);
    EXPECT_TRUE(backend::supa::has_title_vector(key, backend::EMBED_MODEL));
}

}  // namespace
}  // namespace tarnwick::lookup
