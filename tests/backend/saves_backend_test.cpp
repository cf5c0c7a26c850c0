// test-labels: backend
// Saves against the local backend over HTTPS: words, sentences and reviews proven by the
// procedure's reply or a read-back, a reply lost after the commit, a conflicting row, and a seeded
// run of random faults.
#include <gtest/gtest.h>

#include "backend/auth_sessions.h"
#include "backend/postgrest.h"
#include "backend/save_execution.h"
#include "foundation/digest.h"
#include "support/backend_session.h"
#include "support/devbackend_fixture.h"
#include "support/save_faults.h"
#include "support/temp_dir.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using testing::BackendAddress;
using testing::DevBackend;

// GoogleTest builds a new fixture object for each test, so no rows, registry entries or injected
// faults carry over from one test to the next.
struct SavesTest : ::testing::Test {
    DevBackend backend;
    testing::TempDir dir;
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    std::unique_ptr<SessionRuntime> rt;
    std::string source_id;

    BackendAddress address() {
        return {backend.host(), backend.port(), backend.ca_file().string(), backend.anon_key(),
                backend.profile()["project_id"].get<std::string>()};
    }

    void SetUp() override { start(5.0); }
    // The installed raw pointer is cleared before the object behind it is destroyed; in the other
    // order it would point at a dead runtime for a moment.
    void TearDown() override {
        install_session_runtime(nullptr);
        rt.reset();
    }

    // The runtime has to be installed before the sign-up, because the check after it and the
    // insert go through auth_runtime(). A failed assertion here, when called from SetUp, makes
    // GoogleTest skip the test body.
    void start(double timeout_s) {
        rt = std::make_unique<SessionRuntime>(testing::session_settings(address(), dir / "state", store, timeout_s));
        install_session_runtime(rt.get());
        // SeededFaultRun signs up a second time on the same backend, so the address needs a random
        // part to avoid a clash.
        std::string email = "saver-" + foundation::random_hex(4) + "@example.com";
        rt->sign_up(email, "correct-horse-1", "saver");
        ASSERT_TRUE(completion_is_current(auth_runtime().current()));
        source_id = foundation::uuid4();
        // Word and sentence saves carry this source_id, so its row is put in place before the
        // first of them.
        client().execute(postgrest::Query("sources").insert(
            Json{{"source_id", source_id}, {"user_id", user()}, {"title", "Test page"}}), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    }

    // Looked up on each call instead of being kept, so that after a second start() the helpers use
    // the new session's client and user.
    BackendClient& client() { return *auth_runtime().current()->client; }
    std::string user() { return auth_runtime().current()->user_id; }

    SaveWork sentence(const std::string& original, const std::string& korean) {
        return testing::sentence_work(source_id, original, korean);
    }
    SaveWork word(const std::string& lemma) { return testing::word_work(source_id, lemma); }

    // Runs one save to its end: the work is accepted into the registry, started, then awaited
    // under its operation id. The default 20 s exceeds the 5 s request time-out, which leaves room
    // for a lost reply followed by a read-back.
    SaveResult save(const SaveWork& w, double wait_s = 20) {
        accept_save_work(w, false, reg);
        start_save_work(w, reg);
        return reg.wait(w.operation_id(), wait_s);
    }

    // Reads the table directly, past the save code, so a test can compare what a save claims with
    // what is stored. The request also goes to the backend, so calling this before counting
    // backend.requests() would add to the reads.
    Json rows(const std::string& table, const std::string& id_column, const std::string& id) {
        return client().execute(postgrest::Query(table).select("*").eq(id_column, id).get(), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data;
    }

    SaveRegistry reg;
};

TEST_F(SavesTest, WordSentenceAndReviewAreProven) {
    // The capital matters: the row read below holds "run", so the lemma is stored in lower case.
    SaveResult w = save(word("Run"));
    ASSERT_EQ(w.state, "confirmed") << w.error_code.value_or("");
    EXPECT_EQ((*w.commit_evidence)["snapshot_state"], "inserted");
    EXPECT_EQ((*w.commit_evidence)["sense_count"], 2);
    std::string word_id = (*w.commit_evidence)["word_id"];
    EXPECT_EQ(rows("words", "word_id", word_id)[0]["lemma"], "run");

    // The same word again is proven by a preserved snapshot.
    SaveResult again = save(word("run"));
    ASSERT_EQ(again.state, "confirmed");
    EXPECT_EQ((*again.commit_evidence)["snapshot_state"], "preserved");
    // "Run" and "run" must lead to the same row, not to two words.
    EXPECT_EQ((*again.commit_evidence)["word_id"], word_id);

    auto s = sentence("The cat sat.", "고양이가 앉았다.");
    SaveResult sr = save(s);
    ASSERT_EQ(sr.state, "confirmed");
    EXPECT_EQ(sr.attempt_count, 1);
    // The operation id doubles as the row's key. A read-back can therefore find the row without
    // any reply, and a repeated insert collides instead of adding a second sentence.
    EXPECT_EQ((*sr.commit_evidence)["sentence_id"], s.operation_id());
    EXPECT_EQ(rows("sentences", "sentence_id", s.operation_id()).size(), 1u);

    // A review needs no accept, start or wait from the caller: the call returns the stored row's
    // data, and its review_id is also the id to ask save_status about.
    Json review = save_review(true, word_id, std::nullopt, reg);
    EXPECT_EQ(review["is_known"], true);
    EXPECT_EQ(review["word_id"], word_id);
    EXPECT_EQ(rows("reviews", "review_id", review["review_id"]).size(), 1u);
    EXPECT_EQ(save_status(review["review_id"].get<std::string>(), reg)["state"], "confirmed");

    try {
        // The number 1 is not accepted in place of true. ADD_FAILURE catches the case where the
        // call returns without throwing.
        save_review(1, word_id, std::nullopt, reg);
        ADD_FAILURE();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_INVALID_PAYLOAD");
    }
}

TEST_F(SavesTest, ReplyLostAfterCommitIsConfirmedByReadBack) {
    // The list holds one reply and names POST, so the fault hits the first insert and leaves the
    // read-back GET alone.
    backend.inject({{"method", "POST"}, {"path", "/rest/v1/sentences"}, {"replies", {{{"action", "commit_then_drop"}}}}});
    auto s = sentence("Lost reply.", "응답이 사라졌다.");
    SaveResult r = save(s);
    ASSERT_EQ(r.state, "confirmed") << r.error_code.value_or("");
    // The read-back belongs to the attempt whose reply was lost, so the count stays at 1.
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ((*r.commit_evidence)["korean"], "응답이 사라졌다.");
    // One insert and one read-back were sent; the insert was never repeated.
    int inserts = 0, reads = 0;
    for (const auto& q : backend.requests()) {
        if (q["path"] != "/rest/v1/sentences") continue;
        (q["method"] == "POST" ? inserts : reads) += 1;
    }
    EXPECT_EQ(inserts, 1);
    EXPECT_EQ(reads, 1);
}

TEST_F(SavesTest, SameIdWithAnotherRowIsAConflict) {
    auto first = sentence("Original.", "원래 번역");
    ASSERT_EQ(save(first).state, "confirmed");
    // Another translation under the same id: 23505, and the read-back finds different content.
    auto clash = SaveWork::create("sentence", auth_runtime().current(),
                                  Json{{"original", "Original."}, {"korean", "다른 번역"}}, std::nullopt, source_id,
                                  first.operation_id());
    // reg already holds a confirmed result under this operation id, so the clashing work goes into
    // a registry of its own.
    SaveRegistry other;
    other.accept(clash);
    // The step is driven by hand here, with the real executor and a check that the session is
    // still the current one.
    other.step(clash.operation_id(), execute_save_work, [](const ContextPtr& c) { return completion_is_current(c); });
    SaveResult r = other.wait(clash.operation_id(), 20);
    // Sending the same content again could never succeed, so the save ends after one attempt.
    EXPECT_EQ(r.state, "failed_terminal");
    EXPECT_EQ(r.error_code, "operation_conflict");
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(rows("sentences", "sentence_id", first.operation_id())[0]["korean"], "원래 번역");
}

TEST_F(SavesTest, DuplicateWithEmptyReadBackStaysUnknownAndIsRetried) {
    // 23505 answered, but the read-back finds nothing (a replica behind): unknown, retried, and the
    // next insert commits.
    backend.inject({{"method", "POST"},
                    {"path", "/rest/v1/sentences"},
                    {"replies", {{{"status", 409}, {"body", {{"code", "23505"}, {"message", "dup"}}}}}}});
    auto s = sentence("Retry me.", "다시");
    accept_save_work(s, false, reg);
    start_save_work(s, reg);
    // retry_scheduled is a passing state that wait() would run past, so it is polled for: 500
    // rounds of 10 ms, about 5 s, before the assertion fails.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            if (reg.result(s.operation_id()).state == "retry_scheduled") return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }());
    // An empty read-back proves neither a commit nor a conflict, so it must not be reported as
    // operation_conflict.
    EXPECT_EQ(reg.result(s.operation_id()).error_code, "readback_unavailable");
    SaveResult r = reg.wait(s.operation_id(), 20);
    EXPECT_EQ(r.state, "confirmed");
    // The injected 409 was the first attempt; the second insert met no fault and reached the
    // table.
    EXPECT_EQ(r.attempt_count, 2);
}

TEST_F(SavesTest, ExpiredTokenIsRecoveredOnce) {
    // The table service refuses the bearer once, as it answers an expired one (401 PGRST303): the
    // save refreshes the session and goes through.
    backend.inject({{"path", "/rest/v1/sentences"},
                    {"replies", {{{"status", 401}, {"body", {{"code", "PGRST303"}, {"message", "JWT expired"}}}}}}});
    auto before = rt->session("ui")->refresh_token;
    auto s = sentence("Auth.", "인증");
    accept_save_work(s, false, reg);
    start_save_work(s, reg);
    SaveResult r = reg.wait(s.operation_id(), 20);
    EXPECT_EQ(r.state, "confirmed") << r.error_code.value_or("");
    // The refused request counts as an attempt, so the save that goes through after the refresh is
    // the second.
    EXPECT_EQ(r.attempt_count, 2);
    EXPECT_NE(rt->session("ui")->refresh_token, before);
    // The refresh replaced the token, and the credential store must hold the same new one as the
    // running session.
    EXPECT_EQ(store->read("TARNWICK", "session_refresh_token_ui"), rt->session("ui")->refresh_token);
}

// 200 saves while the backend drops, loses replies after commits and delays at random (seeded).
TEST_F(SavesTest, SeededFaultRun) {
    // Without this, the assignment in start() would destroy the first runtime while it is still
    // installed.
    TearDown();
    start(1.0);  // a short time-out, so the longer delays become lost replies
    testing::FaultRunSpec spec;
    spec.source_id = source_id;
    testing::FaultRunTally t = testing::run_seeded_faults(backend, reg, spec);
    EXPECT_EQ(t.saved_without_row, 0);
    EXPECT_EQ(t.saved_twice, 0);
    EXPECT_EQ(t.failed_with_row, 0);
    EXPECT_EQ(t.without_outcome, 0);
    EXPECT_EQ(t.transport_active, 0);
    EXPECT_EQ(t.over_attempts, 0);
    // commit_unknown is an allowed end under faults. The sum shows that no save finished in some
    // other state.
    EXPECT_EQ(t.outcomes["confirmed"] + t.outcomes["commit_unknown"] + t.outcomes["failed_terminal"], 200);
    // The seed is printed so that a failing run can be repeated.
    std::cout << "fault run (seed " << spec.seed << "): confirmed " << t.outcomes["confirmed"] << ", commit_unknown "
              << t.outcomes["commit_unknown"] << ", failed_terminal " << t.outcomes["failed_terminal"]
              << "; server faults " << t.server_faults.dump() << "; " << t.seconds << " s" << std::endl;
}

}  // namespace
}  // namespace tarnwick::backend
