/*
 * Drives the save sender and the save functions above it with scripted HTTP replies and checks the
 * outcome or error code each one ends in. Each test starts signed in as one user and puts its
 * replies into `answer`, which the fake transport calls for every request. Some tests call the
 * sender directly; others let a registry run it in the background, so they poll for a state or
 * move a fake clock. The auth runtime outlives the fixture, so setup installs a new account each
 * time, and a test that signs out changes what its own later calls may do.
 */
#include "backend/save_execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/auth_state_store.h"
#include "backend/backend_client.h"
#include "platform/http.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;

using testing::eventually;

// The sender over a fake table service: the test answers each request.
struct ExecutionTest : ::testing::Test {
    testing::TempDir dir;
    // Set this before the first request: calling an empty std::function throws. Registry tests
    // reach it from a driver's thread, so whatever it captures must live until that write has
    // ended.
    std::function<HttpResponse(const HttpRequest&)> answer;
    // The lambda goes through `this` and reads `answer` at each request, so a test can swap
    // replies midway without building a new transport or client.
    std::shared_ptr<platform::FakeHttpTransport> transport =
        std::make_shared<platform::FakeHttpTransport>([this](const HttpRequest& r) { return answer(r); });
    ContextPtr ctx;
    platform::FakeClock clock;

    // The state store is replaced first, so this test's auth state goes to its own temporary
    // directory. The context left by an earlier test is then invalidated before user-1 is
    // established, which makes `ctx` the current one that the stale-account checks compare with.
    void SetUp() override {
        auth_runtime().set_state_store(std::make_shared<AuthStateStore>(dir / "state"));
        auto http = std::make_shared<HttpClient>(transport, HttpClientSettings{});
        auto client = std::make_shared<BackendClient>("https://p.invalid", "anon", http, "t");
        auth_runtime().invalidate();
        ctx = auth_runtime().establish("user-1", client, "ui");
    }
    // No operation id is passed, so the work gets a generated one. Keep the returned work when a
    // reply has to carry the same id.
    SaveWork sentence() {
        return SaveWork::create("sentence", ctx, Json{{"original", "Hi."}, {"korean", "안녕."}}, std::nullopt, "src-1");
    }
    static HttpResponse rows(int status, const Json& body) { return {status, {}, body.dump()}; }
    // The row as the table would return it: the written members plus created_at, which the sender
    // did not write. A proof must therefore tolerate extra columns.
    static Json row_of(const SaveWork& w) {
        return Json{{"user_id", "user-1"}, {"sentence_id", w.operation_id()}, {"source_id", "src-1"},
                    {"original", "Hi."}, {"korean", "안녕."}, {"created_at", "now"}};
    }
};

// One work is sent once per case. A reply that shows the written row settles it; most other
// replies lead to a second request that reads the row back, and that answer decides between
// confirmed, terminal and unknown.
TEST_F(ExecutionTest, SenderProofsAndReadBacks) {
    auto w = sentence();
    struct Case { const char* name; std::vector<std::function<HttpResponse()>> replies; std::string state, code; };
    Json row = row_of(w);
    Json other = row;
    other["korean"] = "다른";
    Json missing = row;
    // An absent member differs from a wrong one: without korean nothing can be compared, so the
    // result is unknown, while the differing korean in `other` shows that the id holds something
    // else and is terminal.
    missing.erase("korean");
    Json typed = row;
    // The work was written with the string "src-1", so a numeric source_id in the row counts as
    // other content, even though the reply itself is well formed.
    typed["source_id"] = 1;
    // 23505 is PostgreSQL's unique violation: the id exists already, perhaps from an earlier
    // attempt of the same work, so only the read-back can tell success from conflict. 23503 is a
    // foreign key violation, which means the source row is gone and is terminal.
    const Case cases[] = {
        {"insert proves", {[&] { return rows(201, Json::array({row})); }}, "confirmed", ""},
        {"reset, read-back proves",
         {[]() -> HttpResponse { throw platform::HttpError(platform::HttpErrorKind::read); },
          [&] { return rows(200, Json::array({row})); }}, "confirmed", ""},
        {"duplicate, other content",
         {[] { return rows(409, {{"code", "23505"}}); }, [&] { return rows(200, Json::array({other})); }},
         "terminal", "operation_conflict"},
        {"duplicate, nothing found",
         {[] { return rows(409, {{"code", "23505"}}); }, [] { return rows(200, Json::array()); }},
         "unknown", "readback_unavailable"},
        {"read-back misses a member",
         {[] { return rows(201, Json::array()); }, [&] { return rows(200, Json::array({missing})); }},
         "unknown", "readback_malformed"},
        {"another JSON type is not proof",
         {[&] { return rows(201, Json::array({typed})); }, [&] { return rows(200, Json::array({typed})); }},
         "terminal", "operation_conflict"},
        {"foreign key", {[] { return rows(409, {{"code", "23503"}}); }}, "terminal", "stale_source"},
        {"time-out, read fails",
         {[]() -> HttpResponse { throw platform::HttpError(platform::HttpErrorKind::read_timeout); },
          []() -> HttpResponse { throw platform::HttpError(platform::HttpErrorKind::connect); }},
         "unknown", "readback_unavailable"},
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        // Replies are used in order and the last one repeats: with two replies, requests 0, 1 and
        // 2 get replies 0, 1 and 1. A reply that throws HttpError acts as a transport failure
        // inside the sender.
        answer = [&](const HttpRequest&) { return c.replies.at(std::min(i++, c.replies.size() - 1))(); };
        Outcome o = execute_save_work(w);
        EXPECT_EQ(o.state, c.state) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
    }
    // The read-back asks for the written members under the work's user and id only.
    answer = [&](const HttpRequest&) { return rows(409, {{"code", "23505"}}); };
    // The duplicate answer forces a read-back, so the last recorded request is the one whose URL
    // is checked; its own 409 reply does not matter here.
    execute_save_work(w);
    std::string url = transport->requests().back().url;
    // The columns are the written members in alphabetical order, joined by an encoded comma.
    // created_at is not asked for, because the work holds no value to compare it with.
    EXPECT_NE(url.find("select=korean%2Coriginal%2Csentence_id%2Csource_id%2Cuser_id"), std::string::npos) << url;
    EXPECT_NE(url.find("user_id=eq.user-1"), std::string::npos);
    EXPECT_NE(url.find("limit=1"), std::string::npos);
}

// The reply looks successful but reports one sense where two were sent, so it is no evidence of a
// full save. Each attempt ends unknown and is retried until the third, after which the row stays
// commit_unknown instead of failed.
TEST_F(ExecutionTest, WordReplyThatProvesNothingEndsUnknownAfterThreeAttempts) {
    Json senses = {{{"definition", "to move"}}, {{"definition", "to manage"}}};
    auto w = SaveWork::create("word", ctx, Json{{"lemma", "Run"}, {"senses", senses}}, std::nullopt, "src-1");
    std::vector<std::string> bodies;
    answer = [&](const HttpRequest& r) {
        bodies.push_back(r.body);
        return rows(200, {{"status", "ok"}, {"word_id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}, {"created", true},
                          {"resurrected", false}, {"snapshot_state", "inserted"}, {"sense_count", 1}});
    };
    SaveRegistry reg(clock);
    reg.accept(w);
    // One step is enough: the driver it starts makes the later attempts itself as the clock passes
    // each retry wait.
    reg.step(w.operation_id(), execute_save_work, [](const ContextPtr& c) { return completion_is_current(c); });
    for (int k = 1; k <= 3; ++k) {
        // The clock may move only after attempt k has ended. A retry wait that began after the
        // move would still have its full 3 s to run, and the next attempt would not come.
        ASSERT_TRUE(eventually([&] { return reg.result(w.operation_id()).attempt_count == k && !reg.result(w.operation_id()).transport_active; }));
        clock.advance(3100ms);
    }
    SaveResult r = reg.wait(w.operation_id(), 1);
    EXPECT_EQ(r.state, "commit_unknown");
    EXPECT_EQ(r.error_code, "word_response_unknown");
    auto params = Json::parse(bodies.at(0));
    // The sender normalizes on the way out: "Run" is sent as "run", and the sense members left out
    // of the payload are sent as explicit nulls.
    EXPECT_EQ(params["p_lemma"], "run");
    EXPECT_EQ(params["p_source_id"], "src-1");
    EXPECT_EQ(params["p_senses"].size(), 2u);
    EXPECT_EQ(params["p_senses"][0], (Json{{"definition", "to move"}, {"example", nullptr}, {"korean", nullptr}, {"pos", nullptr}}));
}

TEST_F(ExecutionTest, ReviewPayloadIsCheckedBeforeSending) {
    // The number 1 is not accepted for a boolean. Creating the work succeeds; the sender is what
    // refuses it, before any request goes out.
    auto bad = SaveWork::create("review", ctx, Json{{"is_known", 1}, {"word_id", "w"}, {"sentence_id", nullptr}});
    answer = [](const HttpRequest&) { return rows(201, Json::array()); };
    EXPECT_EQ(execute_save_work(bad).code, "invalid_review_payload");
    EXPECT_EQ(transport->count(), 0u);
    // With admission closed the sender reports a stale account although `ctx` is still the same
    // object. Creating the work does not check this, only sending it does.
    auth_runtime().close_admission();
    EXPECT_EQ(execute_save_work(sentence()).code, "stale_account");
}

// save_review's answers: the proving row, or one fixed code with the save result row as its outcome.
TEST_F(ExecutionTest, SaveReviewMapsEveryEndToOneCode) {
    // Echoes the posted row, so the reply proves the write whatever operation id save_review
    // generated.
    auto review_row = [](const HttpRequest& r) {
        Json row = Json::parse(r.body);
        row["created_at"] = "now";
        return rows(201, Json::array({row}));
    };
    struct Case {
        const char* name;
        // Held as Json and not bool so that a case can pass the number 1.
        Json is_known;
        std::optional<std::string> word_id, sentence_id;
        std::function<HttpResponse(const HttpRequest&)> reply;
        std::string code;        // "" for a returned row
        std::string row_state;   // the outcome's save result row
        std::string row_error;
        std::size_t sent;
    };
    // A missing contract keeps its own code for the caller, while a permission error and a
    // conflict both surface as SAVE_NOT_CONFIRMED and differ only in the row's error code. The
    // conflict takes two requests, the POST and the read-back; refused arguments take none.
    const Case cases[] = {
        {"proved by the insert", true, "w-1", std::nullopt, review_row, "", "", "", 1},
        {"missing contract", true, "w-1", std::nullopt,
         [](const HttpRequest&) { return rows(404, {{"code", "PGRST202"}, {"message", "no table"}}); },
         "server_contract_unavailable", "failed_terminal", "server_contract_unavailable", 1},
        {"permission", false, std::nullopt, "s-1",
         [](const HttpRequest&) { return rows(403, {{"code", "42501"}, {"message", "denied"}}); },
         "SAVE_NOT_CONFIRMED", "failed_terminal", "contract_or_permission_rejected", 1},
        {"id holds another answer", true, "w-1", std::nullopt,
         [](const HttpRequest& r) {
             if (r.method == "POST") return rows(409, {{"code", "23505"}});
             return rows(200, Json::array({{{"user_id", "user-1"}, {"review_id", "x"}, {"is_known", false},
                                            {"word_id", "w-1"}, {"sentence_id", nullptr}}}));
         },
         "SAVE_NOT_CONFIRMED", "failed_terminal", "operation_conflict", 2},
        {"is_known not a boolean", 1, "w-1", std::nullopt, review_row, "SAVE_INVALID_PAYLOAD", "", "", 0},
        {"both ids", true, "w-1", "s-1", review_row, "SAVE_INVALID_PAYLOAD", "", "", 0},
        {"no id", true, std::nullopt, std::nullopt, review_row, "SAVE_INVALID_PAYLOAD", "", "", 0},
    };
    for (const auto& c : cases) {
        // A new registry per case makes accepted == 0 a statement about this case alone. The
        // transport is shared by the cases, so its requests are counted as a difference.
        SaveRegistry reg(clock);
        answer = c.reply;
        std::size_t before = transport->count();
        std::string code;
        Json row, outcome;
        try {
            // Blocks until the work settles or its wait runs out on the registry's clock. That
            // clock stands still here, so no case can end by time-out.
            row = save_review(c.is_known, c.word_id, c.sentence_id, reg);
        } catch (const SaveError& e) {
            code = e.code();
            outcome = e.outcome();
        }
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(transport->count() - before, c.sent) << c.name;
        if (c.code.empty()) {
            EXPECT_EQ(row["user_id"], "user-1") << c.name;
            EXPECT_EQ(row["is_known"], c.is_known) << c.name;
            EXPECT_EQ(row["word_id"], "w-1") << c.name;
            continue;
        }
        if (c.row_state.empty()) {
            EXPECT_EQ(reg.stats().accepted, 0) << c.name;  // refused before any work was made
            continue;
        }
        EXPECT_EQ(outcome["state"], c.row_state) << c.name;
        EXPECT_EQ(outcome["error_code"], c.row_error) << c.name;
        EXPECT_EQ(outcome.dump().find("denied"), std::string::npos) << c.name;  // no server text
        EXPECT_EQ(outcome.dump().find("no table"), std::string::npos) << c.name;
    }
}

// A write still running after the 5 s wait is not confirmed (and may be later); an account change
// during the wait makes the result stale, whatever the write proved.
TEST_F(ExecutionTest, SaveReviewTimeOutAndStaleCompletion) {
    SaveRegistry reg(clock);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> writing{false};
    // Runs on the driver's thread and holds the write open until the gate is released. The echoed
    // row has no created_at and still proves the write, since only written members count.
    answer = [&](const HttpRequest& r) {
        writing = true;
        gate.wait();
        Json row = Json::parse(r.body);
        return rows(201, Json::array({row}));
    };
    // save_review blocks its caller, so it needs its own thread while the test moves the clock.
    auto waited = std::async(std::launch::async, [&] {
        try {
            save_review(true, std::string("w-1"), std::nullopt, reg);
        } catch (const SaveError& e) {
            return std::make_pair(std::string(e.code()), e.outcome());
        }
        return std::make_pair(std::string("none"), Json());
    });
    // The write must have reached the transport before the clock moves, so that the time-out finds
    // it running and reports transport_active as true.
    ASSERT_TRUE(eventually([&] { return writing.load(); }));
    clock.advance(5100ms);
    auto [code, outcome] = waited.get();
    EXPECT_EQ(code, "SAVE_NOT_CONFIRMED");
    EXPECT_EQ(outcome["state"], "commit_unknown");
    EXPECT_EQ(outcome["error_code"], "caller_deadline");
    EXPECT_EQ(outcome["transport_active"], true);
    release.set_value();
    // The operation id in the error's outcome is what lets a caller follow the write after the
    // time-out and learn that it was confirmed later.
    std::string id = outcome["operation_id"];
    ASSERT_TRUE(eventually([&] { return reg.result(id).state == "confirmed"; }));
    EXPECT_EQ(save_status(id, reg)["state"], "confirmed");

    // Signed out while the write runs: stale, even though the write then proves itself.
    SaveRegistry second(clock);
    answer = [&](const HttpRequest& r) {
        // Signing out inside the reply puts the account change after the request was sent and
        // before its result is judged.
        auth_runtime().invalidate();
        Json row = Json::parse(r.body);
        return rows(201, Json::array({row}));
    };
    try {
        save_review(false, std::nullopt, std::string("s-1"), second);
        ADD_FAILURE() << "a stale completion must raise";
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_STALE_COMPLETION");
    }
    // And with no account at all nothing is made.
    try {
        save_review(true, std::string("w-1"), std::nullopt, second);
        ADD_FAILURE() << "no account must raise";
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_STALE_ADMISSION");
    }
    // Only the first of the two calls got as far as a work; the one without an account was refused
    // before acceptance.
    EXPECT_EQ(second.stats().accepted, 1);
}

TEST_F(ExecutionTest, CloseWithSavesAndStatus) {
    SaveRegistry reg;  // the real clock: the close's waits are short here
    auto w = SaveWork::create("review", ctx, Json{{"is_known", true}, {"word_id", "w"}, {"sentence_id", nullptr}});
    accept_save_work(w, false, reg);
    // The sender's one answer is ambiguous, so the row waits for a retry. Cancelling it then
    // cannot claim that nothing was sent, hence commit_unknown.
    reg.step(w.operation_id(), [](const SaveWork&) { return Outcome::unknown("transport_or_response_unknown"); },
             [](const ContextPtr& c) { return completion_is_current(c); });
    ASSERT_TRUE(eventually([&] { return reg.result(w.operation_id()).state == "retry_scheduled"; }));
    reg.cancel(w.operation_id());  // settles as commit_unknown
    EXPECT_EQ(save_status(w.operation_id(), reg)["state"], "commit_unknown");

    // With no wait and no choice, the close shuts admission and reports what is open. The unknown
    // row has not been acknowledged yet, so the state is UNRESOLVED.
    Json first = save_close(0, std::nullopt, reg);
    EXPECT_EQ(first["state"], "UNRESOLVED");
    EXPECT_EQ(first["choices"], Json::array({"Wait", "Cancel close", "Exit with warning"}));
    EXPECT_EQ(first["counts"]["commit_unknown"], 1);
    EXPECT_EQ(first["counts"]["admission"], false);
    // Choosing Wait lets the close complete over a settled unknown. The row keeps its state, so
    // COMPLETED does not mean that the write was confirmed.
    Json waited = save_close(1, "Wait", reg);
    EXPECT_EQ(waited["state"], "COMPLETED");
    EXPECT_EQ(reg.result(w.operation_id()).state, "commit_unknown");

    // Cancel close reopens admission only while signed in without the guard.
    auto next = SaveWork::create("review", ctx, Json{{"is_known", false}, {"word_id", "w"}, {"sentence_id", nullptr}});
    // Passed with true because the close has shut admission to ordinary works.
    accept_save_work(next, true, reg);
    EXPECT_EQ(save_close(0, "Cancel close", reg)["state"], "CANCELLED_CLOSE");
    EXPECT_TRUE(reg.stats().admission);
    auth_runtime().invalidate();  // signed out
    EXPECT_EQ(save_close(0, "Cancel close", reg)["state"], "CANCELLED_CLOSE");
    EXPECT_FALSE(reg.stats().admission);
    // A work of the previous account context is not visible any more.
    try {
        save_status(next.operation_id(), reg);
        ADD_FAILURE();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_OPERATION_UNAVAILABLE");
    }
    try {
        // The work belongs to the old context, and that is the reported reason, even though the
        // payload is empty and the registry's admission is shut too.
        accept_save_work(SaveWork::create("review", ctx, Json::object()), false, reg);
        ADD_FAILURE();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_STALE_ADMISSION");
    }
    Json exit = save_close(0, "Exit with warning", reg);
    EXPECT_EQ(exit["state"], "EXIT_WITH_WARNING");
    EXPECT_EQ(exit["counts"]["stopped"], true);
    // The registry still holds the row that save_status refused to show. It was never stepped, so
    // stopping can state that it was not sent.
    EXPECT_EQ(reg.result(next.operation_id()).state, "cancelled_not_sent");
}

}  // namespace
}  // namespace tarnwick::backend
