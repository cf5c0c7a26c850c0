// test-labels: backend process
// Edge Functions of the local backend: the gateway's header checks and each function's reply shapes
// and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

// Posts to the function endpoints and compares statuses and reply bodies, often whole. The tests
// of this class share one backend and one account, made once for the suite, so what one test
// stores is there for the next. The feedback and account deletion tests build their own backend
// instead: one uses up a per-minute limit and moves the clock, the other removes its account.
class DevBackendFunctions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend_ = new DevBackend();
        user_ = new Api(Api::user(*backend_, "functions@example.com"));
    }
    static void TearDownTestSuite() {
        // The user was built from the backend, so it goes first.
        delete user_;
        delete backend_;
    }
    static DevBackend* backend_;
    static Api* user_;
};
// Static members need a definition outside the class; both stay null until SetUpTestSuite has run.
DevBackend* DevBackendFunctions::backend_ = nullptr;
Api* DevBackendFunctions::user_ = nullptr;

TEST_F(DevBackendFunctions, TheGatewayAndTheFunctionsCheckTheirHeaders) {
    Api anon(*backend_);
    HttpResult no_user = anon.fn("translate-sentence", {{"text", "Good morning."}});
    EXPECT_EQ(no_user.status, 401);
    EXPECT_EQ(no_user.json(), (Json{{"error", "unauthorized"}}));
    // The functions gateway asks for no public key (the gateway's refusals: auth_fidelity_test).
    HttpResult no_key = user_->client->request("POST", "/functions/v1/embed-title",
                                               R"({"text":"Hi","app_version":"0.2.0"})",
                                               {"Authorization: Bearer " + user_->token});
    EXPECT_EQ(no_key.status, 200) << no_key.body;
    EXPECT_EQ(user_->get("/functions/v1/translate-sentence").json(), (Json{{"error", "method_not_allowed"}}));
    // The body is cut off inside an object, so it fails to parse before any field is checked.
    HttpResult bad_json = user_->client->request("POST", "/functions/v1/embed-title", "{not json", user_->headers());
    EXPECT_EQ(bad_json.json(), (Json{{"error", "bad_json"}}));
    HttpResult missing = user_->fn("no-such-function", Json::object());
    EXPECT_EQ(missing.status, 404);
}

TEST_F(DevBackendFunctions, TranslationAnswersFromItsPhrasesOrWithTheUpstreamFailure) {
    // The phrase is found despite the extra spaces, the capitals and the exclamation mark. The
    // count still uses the text as sent: 2 + 4 + 3 + 7 + 1 = 17.
    HttpResult ok = user_->fn("translate-sentence", {{"text", "  good   MORNING!"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json(), (Json{{"translated_text", "좋은 아침입니다."},
                               {"source", "en"},
                               {"target", "ko"},
                               {"provider", "google_v2"},
                               {"chars", 17}}));  // code points of the text as sent
    HttpResult none = user_->fn("translate-sentence", {{"text", "Colourless green ideas sleep furiously."}});
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(none.json(), (Json{{"error", "upstream_503"}}));  // the translator cannot serve it now
    EXPECT_EQ(user_->fn("translate-sentence", Json::object()).json(), (Json{{"error", "text_required"}}));
    // Blank text is present but has no length once trimmed, so it gets a different error from a
    // missing field.
    EXPECT_EQ(user_->fn("translate-sentence", {{"text", "   "}}).json(), (Json{{"error", "text_len_out_of_range"}}));
    EXPECT_EQ(user_->fn("translate-sentence", {{"text", std::string(301, 'a')}}).status, 400);
}

TEST_F(DevBackendFunctions, TitleEmbeddingsAre768FiniteNumbersDeterministicPerText) {
    HttpResult a = user_->fn("embed-title", {{"text", "Chapter 3 - Cell biology"}});
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = a.json();
    EXPECT_EQ(j["model"], "gemini-embedding-001");
    EXPECT_EQ(j["dim"], 768);
    ASSERT_EQ(j["embedding"].size(), 768u);
    double norm = 0;
    for (const auto& x : j["embedding"]) {
        ASSERT_TRUE(x.is_number_float() || x.is_number_integer());
        ASSERT_TRUE(std::isfinite(x.get<double>()));
        norm += x.get<double>() * x.get<double>();
    }
    // The squares add up to 1, so the vector has unit length and the dot product of two such
    // vectors is their cosine similarity.
    EXPECT_NEAR(norm, 1.0, 1e-9);
    EXPECT_EQ(user_->fn("embed-title", {{"text", "Chapter 3 - Cell biology"}}).json()["embedding"], j["embedding"]);
    EXPECT_NE(user_->fn("embed-title", {{"text", "Tax law"}}).json()["embedding"], j["embedding"]);
    EXPECT_EQ(user_->fn("embed-title", {{"text", ""}}).status, 400);
}

TEST_F(DevBackendFunctions, SenseGenerationPublishesPreparedEntriesAndRefusesNonWords) {
    HttpResult rejected = user_->fn("generate-sense", {{"lemma", "12ab!"}, {"context_sentence", nullptr},
                                                       {"context_title", "t"}, {"request_id", foundation::uuid4()}});
    // A string that is not a word is a normal result with status 200 and a reason, not an HTTP
    // error.
    EXPECT_EQ(rejected.status, 200);
    EXPECT_EQ(rejected.json(), (Json{{"status", "rejected"}, {"reason", "not_a_word"}}));

    Json lookup = {{"p_word", "meticulous"}, {"p_lower", "meticulous"}, {"p_suffix", Json::array()}, {"p_title", "t"}};
    // Has to run before the generation below, which adds the word to the dictionary of the shared
    // backend.
    EXPECT_EQ(user_->rpc("dict_lookup", lookup).json()["status"], "not_found");
    HttpResult made = user_->fn("generate-sense", {{"lemma", "meticulous"}, {"context_sentence", nullptr},
                                                   {"context_title", "t"}, {"request_id", foundation::uuid4()}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["status"], "ok");
    EXPECT_EQ(made.json()["lemma"], "meticulous");
    EXPECT_EQ(made.json()["senses"][0]["korean"], "꼼꼼한");
    // The lookup that found nothing before now returns the same senses, so generation stored the
    // entry and did not just reply with it.
    EXPECT_EQ(user_->rpc("dict_lookup", lookup).json()["senses"], made.json()["senses"]);

    // This lemma passes the word check but has no prepared entry, so it ends as an upstream
    // failure and not as "rejected".
    HttpResult unknown = user_->fn("generate-sense", {{"lemma", "quixotrophy"}, {"context_title", "t"}});
    EXPECT_EQ(unknown.status, 502);
    EXPECT_EQ(unknown.json(), (Json{{"error", "upstream_network"}}));
}

TEST(DevBackendFunctionsAccount, FeedbackIsStoredAndLimitedPerMinute) {
    DevBackend backend;
    Api a = Api::user(backend, "feedback@example.com");
    EXPECT_EQ(a.fn("send-feedback", {{"text", "  Great app  "}}).json(), (Json{{"status", "sent"}}));
    // The text is stored without its outer spaces.
    EXPECT_EQ(backend.control("GET", "/_dev/feedback")["feedback"][0]["text"], "Great app");
    EXPECT_EQ(a.fn("send-feedback", {{"text", " "}}).status, 400);
    EXPECT_EQ(a.fn("send-feedback", {{"text", std::string(2001, 'x')}}).status, 400);
    // These four and the first message make five accepted in the minute, and the next one is
    // refused. The two refused with 400 above do not count towards the limit.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.fn("send-feedback", {{"text", "more"}}).status, 200);
    HttpResult limited = a.fn("send-feedback", {{"text", "one too many"}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "60");
    // Moves the backend's clock just past the 60 seconds of Retry-After, so the test does not have
    // to wait.
    backend.advance_clock(61);
    EXPECT_EQ(a.fn("send-feedback", {{"text", "later"}}).status, 200);
}

TEST(DevBackendFunctionsAccount, AccountDeletionChecksThePasswordThenRemovesEverything) {
    DevBackend backend;
    // The whole session is kept, since its refresh token is tried again after the deletion.
    Json session = backend.sign_up_and_in("leaving@example.com");
    Api a(backend, session["access_token"]);
    Api b = Api::user(backend, "staying@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "T"}, {"url", nullptr}});
    b.insert("sources", {{"source_id", "s2"}, {"title", "T"}, {"url", nullptr}});

    HttpResult wrong = a.fn("delete-account", {{"password", "not-it"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json(), (Json{{"error", "wrong_password"}}));
    // The wrong password changed nothing: the session still works and the row is still there.
    EXPECT_EQ(a.get("/rest/v1/sources").json().size(), 1u);

    EXPECT_EQ(a.fn("delete-account", {{"password", "correct-horse-1"}}).json(), (Json{{"status", "deleted"}}));
    // The deleted account's password now fails as invalid credentials, so the reply does not say
    // that the account once existed.
    EXPECT_EQ(a.post("/auth/v1/token?grant_type=password", {{"email", "leaving@example.com"}, {"password", "correct-horse-1"}})
                  .json()["error_code"],
              "invalid_credentials");
    EXPECT_EQ(a.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", session["refresh_token"]}})
                  .json()["error_code"],
              "refresh_token_not_found");
    // The access token is the same as before, but its account is gone, so the call ends with 401
    // and not with a password error.
    EXPECT_EQ(a.fn("delete-account", {{"password", "correct-horse-1"}}).status, 401);
    // The deletion took only the rows of its own account.
    EXPECT_EQ(b.get("/rest/v1/sources").json().size(), 1u);
    // The address is free for a new account, which starts empty.
    Api again(backend, backend.sign_up_and_in("leaving@example.com")["access_token"]);
    EXPECT_TRUE(again.get("/rest/v1/sources").json().empty());
}

}  // namespace
}  // namespace tarnwick::testing
