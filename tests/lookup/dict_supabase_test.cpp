// The dictionary source over fake transports: the procedure's parameters, validation of its answer,
// failure classification, sense generation and its revisions; base-form candidates as a table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/supa.h"
#include "lookup/dict_backend.h"
#include "lookup/lookup_presentation.h"
#include "lookup/quon_lookup.h"
#include "lookup/session_recovery.h"
#include "lookup/word_forms.h"
#include "platform/http.h"
#include "platform/network_state.h"
#include "support/eventually.h"
#include "support/signed_in.h"

namespace tarnwick::lookup {
namespace {

using backend::Json;
using platform::HttpRequest;
using platform::HttpResponse;

struct FormsCase {
    std::string_view word;
    std::vector<std::string> expected;
};
// The order of candidates is part of the expectation. "running" loses "ing" to give "runn", then
// gains an "e", and last drops the doubled letter to give "run". "studies" puts the "y" form
// first, while "cried" puts it last. "bigger" gets no undoubled form, and "class" yields nothing
// although it ends in "s".
const FormsCase kForms[] = {
    {"studies", {"study", "studi", "studie"}},
    {"running", {"runn", "runne", "run"}},
    {"stopped", {"stopp", "stoppe", "stop"}},
    {"cried", {"cri", "crie", "cry"}},
    {"class", {}},
    {"is", {"i"}},
    {"bigger", {"bigg", "bigge"}},
    {"fastest", {"fast", "faste"}},
    {"s", {}},
    {"ring", {"r", "re"}},  // "ring" is longer than 3 and ends in "ing"
    {"", {}},
};

TEST(SuffixCandidates, Table) {
    for (const auto& c : kForms) EXPECT_EQ(suffix_candidates(c.word), c.expected) << c.word;
}

Json sense(std::string korean) { return Json{{"korean", std::move(korean)}}; }

struct NormalizeCase {
    const char* name;
    Json data;
    std::string_view expected;  // status, or the failure's reason
};

TEST(NormalizeResult, Table) {
    // Forty-six letters are too many for a lemma here, and the same length is refused as a
    // looked-up word before any request.
    std::string long_lemma(46, 'a');
    // One bad sense spoils the whole answer: the second entry has a valid first sense and is still
    // malformed. A not-found answer is checked too, since "absent" is an accepted generation state
    // and "done" is not.
    const NormalizeCase cases[] = {
        {"entry", {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({sense("달리다")})}}, "ok"},
        {"sense without korean", {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({sense("달리다"), Json{{"pos", "verb"}}})}}, "malformed_dictionary"},
        {"empty senses", {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array()}}, "malformed_dictionary"},
        {"sense not a record", {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({"달리다"})}}, "malformed_dictionary"},
        {"markup in a definition", {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({{{"korean", "달리다"}, {"definition", "<b>x"}}})}}, "malformed_dictionary"},
        {"lemma too long", {{"status", "ok"}, {"lemma", long_lemma}, {"senses", Json::array({sense("뜻")})}}, "malformed_dictionary"},
        {"phonetic a number", {{"status", "ok"}, {"lemma", "run"}, {"phonetic", 3}, {"senses", Json::array({sense("뜻")})}}, "malformed_dictionary"},
        {"not found", {{"status", "not_found"}, {"gen_status", "absent"}}, "not_found"},
        {"not found, unknown state", {{"status", "not_found"}, {"gen_status", "done"}}, "malformed_dictionary"},
        {"no session", {{"status", "no_db"}}, "no_session"},
        {"other status", {{"status", "maintenance"}}, "dictionary_unavailable"},
        {"not a record", Json::array(), "malformed_dictionary"},
    };
    for (const auto& c : cases) {
        Json r = normalize_result(c.data, "Run");
        // Failure has to be tested first, because a failure can carry a status as well: a missing
        // session has the reason "no_session" beside the status "no_db".
        std::string_view got = is_failure(r) ? failure_reason(r) : result_status(r);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(NormalizeResult, KeepsOnlyTheSentKeysInTheServersOrder) {
    Json data{{"status", "ok"},
              {"lemma", "run"},
              {"phonetic", "rʌn"},
              {"extra", 1},
              {"senses", Json::array({{{"korean", "달리다"}, {"pos", "verb"}, {"rank", 1}},
                                      {{"korean", "운영하다"}, {"definition", nullptr}},
                                      {{"korean", "흐르다"}}})}};
    // The word asked for is kept as typed in "word", even though the answer's lemma is "run".
    Json r = normalize_result(data, "Running");
    EXPECT_EQ(r["word"], "Running");
    // The summary joins the first two senses only; the third stays in the list but not in this
    // text.
    EXPECT_EQ(r["korean"], "달리다, 운영하다");
    EXPECT_EQ(r["senses"][0], (Json{{"korean", "달리다"}, {"pos", "verb"}}));
    // A definition sent as null stays null, while the first sense, which came without one, does
    // not gain the key.
    EXPECT_EQ(r["senses"][1], (Json{{"korean", "운영하다"}, {"definition", nullptr}}));
    EXPECT_FALSE(r.contains("extra"));
    Json bare = normalize_result({{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({sense("뜻")})}}, "run");
    EXPECT_TRUE(bare["phonetic"].is_null());
}

TEST(GenerationRevisions, RaiseWordAndLemmaAndForgetTheOldest) {
    GenerationRevisions rev;
    rev.raise("Studies", "study");
    // One raise counts once globally even when it touches both a word and its lemma.
    EXPECT_EQ(rev.global(), 1);
    EXPECT_EQ(rev.word("Studies"), 1);
    EXPECT_EQ(rev.word("study"), 1);
    EXPECT_EQ(rev.word("studies"), 0);  // exact text
    // With an empty lemma only the word is raised, so "study" goes from 1 to 2.
    rev.raise("study", "");
    EXPECT_EQ(rev.word("study"), 2);
    // These raises add 2000 new keys on top of "Studies" and "study", enough to push out the
    // oldest. A forgotten word reads 0, just like one never raised, but the global count loses
    // nothing: 1 + 1 + 2000 = 2002.
    for (int i = 0; i < 2000; ++i) rev.raise("w" + std::to_string(i), "");
    EXPECT_EQ(rev.word("Studies"), 0);  // least recently raised: forgotten
    EXPECT_EQ(rev.word("w1999"), 1);
    EXPECT_EQ(rev.global(), 2002);
}

// The dictionary and the generation function answered by a test's handlers.
class DictSource : public ::testing::Test {
protected:
    // The dictionary procedure goes through rest and the generation function through edge. Keeping
    // two fakes lets a test count each kind of request separately.
    std::shared_ptr<platform::FakeHttpTransport> rest = std::make_shared<platform::FakeHttpTransport>();
    std::shared_ptr<platform::FakeHttpTransport> edge = std::make_shared<platform::FakeHttpTransport>();
    std::shared_ptr<platform::FakeNetworkState> network = std::make_shared<platform::FakeNetworkState>(true);
    // The installed handlers look these members up at each request, so a test can swap a reply at
    // any point without installing a handler again.
    std::function<HttpResponse(const Json&)> dict_reply;
    std::function<HttpResponse(const Json&)> generate_reply;
    backend::ContextPtr ctx;

    static HttpResponse reply(int status, const Json& body) {
        return HttpResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
    }

    // By default a word is not found and its generation is pending, so a test that sets nothing
    // reaches both servers when the title gives a key. The transports and the network state are
    // installed process-wide, which is why TearDown has to replace them.
    void SetUp() override {
        dict_reply = [](const Json&) { return reply(200, {{"status", "not_found"}, {"gen_status", "absent"}}); };
        generate_reply = [](const Json&) { return reply(200, {{"status", "pending"}}); };
        rest->set_handler([this](const HttpRequest& r) { return dict_reply(Json::parse(r.body)); });
        edge->set_handler([this](const HttpRequest& r) { return generate_reply(Json::parse(r.body)); });
        backend::supa::set_shared_transport(rest);
        backend::set_edge_transport(edge);
        set_network_state(network);
        ctx = testing::signed_in_context("https://dict-test.invalid");
    }
    // The handlers hold this fixture's pointer and a recovery hook may refer to a finished test's
    // locals. Replacing them all here keeps a later test from calling into destroyed objects.
    void TearDown() override {
        set_session_recovery(nullptr);
        backend::auth_runtime().invalidate();
        backend::supa::set_shared_transport(std::make_shared<platform::FakeHttpTransport>());
        backend::set_edge_transport(std::make_shared<platform::FakeHttpTransport>());
        set_network_state(nullptr);
    }
    // The default title yields the key "Rivers", without which no generation is requested. The
    // five seconds run on the real clock; tests about lateness call fetch_dict with their own
    // clock instead.
    Json fetch(std::string_view word, std::optional<std::string> title = "Rivers - Google Chrome") {
        return fetch_dict(word, title, backend::Deadline::after(5), ctx);
    }
};

TEST_F(DictSource, ProcedureGetsTheWordItsLowerFormCandidatesAndTitleKey) {
    dict_reply = [](const Json&) {
        return reply(200, {{"status", "ok"}, {"lemma", "study"}, {"senses", Json::array({sense("공부하다")})}});
    };
    Json r = fetch("Studies");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["word"], "Studies");
    auto sent = rest->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].url.find("/rest/v1/rpc/dict_lookup"), std::string::npos);
    Json params = Json::parse(sent[0].body);
    EXPECT_EQ(params["p_word"], "Studies");
    EXPECT_EQ(params["p_lower"], "studies");
    EXPECT_EQ(params["p_suffix"], (Json{"study", "studi", "studie"}));
    EXPECT_EQ(params["p_title"], "Rivers");  // the title key, browser tail removed
    // The fake keeps every request in order, so this second call is read back at index 1.
    fetch("run", std::nullopt);
    EXPECT_TRUE(Json::parse(rest->requests()[1].body)["p_title"].is_null());
}

TEST_F(DictSource, RefusedBeforeAnyRequest) {
    EXPECT_EQ(fetch(std::string(46, 'a'))["reason"], "invalid_word");
    EXPECT_EQ(fetch("")["reason"], "invalid_word");
    // The byte 0xff cannot occur in UTF-8, so this title is refused as text before a key is taken
    // from it.
    EXPECT_EQ(fetch("run", std::string("\xff"))["reason"], "invalid_title");
    ::setenv("QZ_DICT_RPC", "off", 1);  // no call of this test runs meanwhile
    EXPECT_EQ(fetch("run")["reason"], "unsupported_rpc_setting");
    ::unsetenv("QZ_DICT_RPC");
    // This comes after the other refusals because the session stays invalid for the rest of the
    // test. Holding on to ctx does not help: it is no longer accepted once the runtime is
    // invalidated.
    backend::auth_runtime().invalidate();
    Json gone = fetch("run");
    EXPECT_EQ(gone["reason"], "no_session");
    EXPECT_EQ(gone["status"], "no_db");
    // One count at the end covers all the refusals above: none of them reached the dictionary.
    EXPECT_EQ(rest->count(), 0u);
}

TEST_F(DictSource, NotFoundWithoutTitleKeyAsksNoGeneration) {
    // A title of blanks gives no key. The dictionary still answers "absent", which with a usable
    // title would lead to a generation request, so the missing key alone stops it here.
    Json r = fetch("qwerty", std::string("   "));
    EXPECT_EQ(r["status"], "not_found");
    EXPECT_EQ(r["generation_status"], "context_policy_open");
    EXPECT_EQ(edge->count(), 0u);
}

struct GenerationCase {
    const char* name;
    int status;
    Json body;
    Json expected;  // the members the not-found answer gains
};

TEST_F(DictSource, GenerationOutcomesOnTheNotFoundAnswer) {
    // The detail is passed on only for "not_a_word"; a refusal for "profanity" keeps just the
    // general reason. Known error codes become the reason themselves, while an unknown one such as
    // "kaboom" is replaced by a generic reason.
    const GenerationCase cases[] = {
        {"no word", 200, {{"status", "rejected"}, {"reason", "not_a_word"}},
         {{"generation_status", "unavailable"}, {"generation_reason", "rejected"}, {"generation_detail", "not_a_word"}}},
        {"refused otherwise", 200, {{"status", "rejected"}, {"reason", "profanity"}},
         {{"generation_status", "unavailable"}, {"generation_reason", "rejected"}}},
        {"pending", 200, {{"status", "pending"}},
         {{"generation_status", "pending"}, {"generation_reason", "generation_unavailable"}}},
        {"quota", 429, {{"error", "quota_exceeded"}}, {{"generation_status", "unavailable"}, {"generation_reason", "quota_exceeded"}}},
        {"unauthorized", 401, {{"error", "unauthorized"}}, {{"generation_status", "unavailable"}, {"generation_reason", "auth_required"}}},
        {"bad request", 400, {{"error", "lemma_required"}}, {{"generation_status", "unavailable"}, {"generation_reason", "generation_request_rejected"}}},
        {"upstream", 502, {{"error", "upstream_network"}}, {{"generation_status", "unavailable"}, {"generation_reason", "upstream_network"}}},
        {"unknown error", 500, {{"error", "kaboom"}}, {{"generation_status", "unavailable"}, {"generation_reason", "generation_http_unavailable"}}},
        {"update required", 426, {{"error", "app_update_required"}, {"code", "app_update_required"}},
         {{"generation_status", "unavailable"}, {"generation_reason", "app_update_required"}}},
        {"malformed entry", 200, {{"status", "ok"}, {"lemma", "qwerty"}, {"senses", Json::array()}},
         {{"generation_status", "malformed_response"}, {"generation_reason", "malformed_response"}}},
    };
    for (const auto& c : cases) {
        int status = c.status;
        Json body = c.body;
        // The reply refers to this round's locals, which is fine because it is replaced in the
        // next round and fetch waits for the answer.
        generate_reply = [&](const Json&) { return reply(status, body); };
        Json r = fetch("qwerty");
        Json expected{{"status", "not_found"}, {"gen_status", "absent"}};
        // The expected record is the dictionary's own answer plus the gained members. It is
        // compared whole, so an unexpected extra member fails the case as well.
        expected.update(c.expected);
        EXPECT_EQ(r, expected) << c.name;
    }
    EXPECT_EQ(generation_revision(), 0);
}

// Each way a generation can fail, from the reply (or the failed exchange) through the source's
// classification to the two lines the card shows: only a missing network says so.
TEST_F(DictSource, GenerationFailureShowsTheTextOfItsOwnReason) {
    const std::string cannot_now = "지금은 뜻을 만들 수 없어요.\n잠시 뒤 다시 시도해 주세요.";
    struct Case {
        const char* name;
        std::optional<platform::HttpErrorKind> failed;  // the exchange failed instead of a reply
        int status;
        Json body;
        std::string_view reason;
        std::string text;
    };
    // The network fake reports a connection throughout, so the connect error alone decides
    // "network_unavailable" here. For the dictionary call, the same error with a connected network
    // is "rpc_unavailable" instead. Codes are matched as whole words: "upstream_503" looks like
    // its neighbours but falls to the generic reason.
    const Case cases[] = {
        {"provider unreachable", {}, 502, {{"error", "upstream_network"}}, "upstream_network", cannot_now},
        {"provider slow", {}, 502, {{"error", "upstream_timeout"}}, "upstream_timeout", cannot_now},
        {"provider answer unreadable", {}, 502, {{"error", "upstream_shape"}}, "upstream_shape", cannot_now},
        {"server error", {}, 500, {{"error", "server_error"}}, "server_error", cannot_now},
        {"publication failed", {}, 500, {{"error", "publish_failed"}}, "publish_failed", cannot_now},
        {"server misconfigured", {}, 500, {{"error", "server_misconfigured"}}, "server_misconfigured", cannot_now},
        {"unknown error code", {}, 503, {{"error", "upstream_503"}}, "generation_http_unavailable", cannot_now},
        {"gateway without code", {}, 504, Json::object(), "generation_http_unavailable", cannot_now},
        {"request refused", {}, 400, {{"error", "lemma_required"}}, "generation_request_rejected", cannot_now},
        {"session refused", {}, 401, {{"error", "unauthorized"}}, "auth_required", cannot_now},
        {"still pending", {}, 200, {{"status", "pending"}}, "generation_unavailable", cannot_now},
        {"reply not an object", {}, 200, Json::array(), "malformed_response", cannot_now},
        {"quota", {}, 429, {{"error", "quota_exceeded"}}, "quota_exceeded", "요청이 많아 잠시 쉬어요.\n잠시 뒤 다시 시도해 주세요."},
        {"exchange timed out", platform::HttpErrorKind::read_timeout, 0, nullptr, "phase_timeout", cannot_now},
        {"no connection", platform::HttpErrorKind::connect, 0, nullptr, "network_unavailable",
         "인터넷에 연결되어 있지 않아요.\n인터넷 연결을 확인한 뒤 다시 시도해 주세요."},
    };
    for (const auto& c : cases) {
        // The handler is set on the transport itself so that one place can either throw or reply.
        // It refers to the table row, which outlives the exchange.
        edge->set_handler([&c](const HttpRequest&) -> HttpResponse {
            if (c.failed) throw platform::HttpError(*c.failed);
            return reply(c.status, c.body);
        });
        Json r = fetch("qwerty");
        // Only the 200 reply with an object body is still pending. The array also arrives with
        // 200, but it counts as unavailable with the reason "malformed_response".
        EXPECT_EQ(r["generation_status"], c.status == 200 && c.body.is_object() ? "pending" : "unavailable") << c.name;
        EXPECT_EQ(r["generation_reason"], c.reason) << c.name;
        EXPECT_EQ(generation_unavailable_text(text_member(r, "generation_reason")), c.text) << c.name;
    }
}

TEST_F(DictSource, GenerationRequestAndARaisedRevisionForWordAndLemma) {
    // The lemma in the not-found answer is what the generation is asked for, not the inflected
    // word the user looked up.
    dict_reply = [](const Json&) { return reply(200, {{"status", "not_found"}, {"gen_status", "absent"}, {"lemma", "serendipity"}}); };
    generate_reply = [](const Json&) {
        return reply(200, {{"status", "ok"}, {"lemma", "serendipity"}, {"senses", Json::array({sense("뜻밖의 행운")})}});
    };
    // The count is shared by the whole process, so the test measures the increase and not a fixed
    // value.
    long long before = generation_revision();
    Json r = fetch("Serendipities");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["korean"], "뜻밖의 행운");
    Json sent = Json::parse(edge->requests().at(0).body);
    EXPECT_EQ(sent["lemma"], "serendipity");
    EXPECT_TRUE(sent["context_sentence"].is_null());
    EXPECT_EQ(sent["context_title"], "Rivers");
    EXPECT_EQ(sent["request_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(sent.contains("app_version"));
    // The global count rises by one for the one generation, while the word and the lemma each get
    // their own revision. A cache keyed on either spelling can then notice the new entry.
    EXPECT_EQ(generation_revision(), before + 1);
    EXPECT_EQ(word_generation_revision("Serendipities"), 1);
    EXPECT_EQ(word_generation_revision("serendipity"), 1);
}

TEST_F(DictSource, TransportFailuresAreToldApartByTheNetworkState) {
    struct Case {
        const char* name;
        platform::HttpErrorKind kind;
        bool connected;
        std::string_view reason;
    };
    // A missing network outweighs the kind of error: even a connect time-out is then
    // "network_unavailable". Only with a network does the kind matter, giving "phase_timeout" for
    // a slow read and "rpc_unavailable" for a refused connection.
    const Case cases[] = {
        {"no network", platform::HttpErrorKind::connect, false, "network_unavailable"},
        {"slow server", platform::HttpErrorKind::read_timeout, true, "phase_timeout"},
        {"refused with network", platform::HttpErrorKind::connect, true, "rpc_unavailable"},
        {"time-out without network", platform::HttpErrorKind::connect_timeout, false, "network_unavailable"},
    };
    for (const auto& c : cases) {
        auto kind = c.kind;
        rest->set_handler([kind](const HttpRequest&) -> HttpResponse { throw platform::HttpError(kind); });
        network->set(c.connected);
        EXPECT_EQ(fetch("run")["reason"], c.reason) << c.name;
    }
}

TEST_F(DictSource, ServerRefusalsByCode) {
    struct Case {
        const char* name;
        int status;
        Json body;
        std::string_view reason;
    };
    // No recovery hook is set in this test, so the expired token ends as "auth_required" without a
    // second attempt. A procedure the server does not know gets the same reason as a refused
    // connection, "rpc_unavailable".
    const Case cases[] = {
        {"expired token", 401, {{"code", "PGRST301"}, {"message", "JWT expired"}}, "auth_required"},
        {"update required", 426, {{"code", "app_update_required"}, {"message", "app_update_required"}}, "app_update_required"},
        {"paused", 503, {{"code", "service_paused"}, {"message", "service_paused"}}, "server_busy"},
        {"missing procedure", 404, {{"code", "PGRST202"}, {"message", "x"}}, "rpc_unavailable"},
    };
    for (const auto& c : cases) {
        int status = c.status;
        Json body = c.body;
        dict_reply = [&](const Json&) { return reply(status, body); };
        EXPECT_EQ(fetch("run")["reason"], c.reason) << c.name;
    }
}

TEST_F(DictSource, RefusedSessionIsRecoveredOnceAndTheProcedureAskedAgain) {
    int recoveries = 0;
    // Returning true reports a recovered session, which is what permits the second request.
    set_session_recovery([&](std::string_view trigger) {
        EXPECT_EQ(trigger, "lookup_rpc");
        ++recoveries;
        return true;
    });
    int calls = 0;
    dict_reply = [&](const Json&) {
        // Only the first call is refused. If the source did not ask again, the status would not be
        // "ok"; if it asked more than once again, the count of two below would fail.
        if (++calls == 1) return reply(401, {{"code", "PGRST301"}, {"message", "JWT expired"}});
        return reply(200, {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({sense("달리다")})}});
    };
    EXPECT_EQ(fetch("run")["status"], "ok");
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(calls, 2);

    // A failed recovery leaves the refusal as it was.
    set_session_recovery([&](std::string_view) { return false; });
    // Starting again from zero makes the next request the refused one. Since the hook now returns
    // false, the count has to stop at 1.
    calls = 0;
    EXPECT_EQ(fetch("walk")["reason"], "auth_required");
    EXPECT_EQ(calls, 1);
}

// The outcomes that come from the caller's side of the wait, on the deadline's own (fake) clock: an
// answer that arrives after the deadline, an account that changed during the call, and a wait that
// ran out while the call goes on (its slot held until the call really returns).
TEST_F(DictSource, LateStaleAndTimedOutAnswers) {
    // Time moves only when a handler or the test advances this clock, so no case has to wait for
    // real seconds.
    platform::FakeClock clock;
    Json found = {{"status", "ok"}, {"lemma", "run"}, {"senses", Json::array({sense("달리다")})}};
    struct Case {
        const char* name;
        std::string stage;   // "rpc" or "generate": where the event happens
        std::string event;   // "late" (answer after the deadline), "signed_out", "past_phase"
        std::string reason;
    } cases[] = {
        {"procedure answers after the deadline", "rpc", "late", "caller_timeout"},
        {"signed out during the procedure", "rpc", "signed_out", "stale_generation"},
        {"generation answers after its 8 s phase", "generate", "past_phase", "stale_or_late_generation"},
        {"generation answers after the deadline", "generate", "late", "caller_timeout"},
        {"signed out during the generation", "generate", "signed_out", "stale_generation"},
    };
    for (const auto& c : cases) {
        // A signed-out case leaves its context unusable, so each round signs in afresh.
        ctx = testing::signed_in_context("https://dict-test.invalid");
        // The event happens inside the handler, after the request was sent and before its answer
        // is returned. 5100 ms passes the 5 s deadline but not the 8 s generation phase; 8100 ms
        // passes the phase but not a 12 s deadline.
        auto event = [&] {
            if (c.event == "late") clock.advance(std::chrono::milliseconds(5100));
            if (c.event == "past_phase") clock.advance(std::chrono::milliseconds(8100));
            if (c.event == "signed_out") backend::auth_runtime().invalidate();
        };
        dict_reply = [&](const Json&) {
            if (c.stage == "rpc") {
                event();
                return reply(200, found);
            }
            // For the generation cases the dictionary must answer "absent" without delay, or the
            // generation stage would never be reached.
            return reply(200, {{"status", "not_found"}, {"gen_status", "absent"}});
        };
        generate_reply = [&](const Json&) {
            event();
            // The entry itself is valid, so only its lateness or the changed session can be the
            // reason for rejecting it.
            return reply(200, {{"status", "ok"}, {"lemma", "qwerty"}, {"senses", Json::array({sense("쿼티")})}});
        };
        // The longer deadline isolates the phase limit: at 8.1 s the phase is over while the
        // caller still has 3.9 s left. With 5 s the same event would be reported as
        // "caller_timeout".
        double deadline_s = c.event == "past_phase" ? 12 : 5;
        long long revision = generation_revision();
        Json r = fetch_dict("qwerty", "Rivers - Google Chrome", backend::Deadline::after(deadline_s, clock), ctx);
        // The answer is the bare failure, without the not-found members that an ordinary failed
        // generation would leave in place.
        EXPECT_EQ(r, backend::failure(c.reason)) << c.name << ": " << r.dump();
        // A generation that came too late never counts, so it turns no cache key over.
        EXPECT_EQ(generation_revision(), revision) << c.name;
    }

    // The wait runs out while the procedure still runs: reported at that moment; the call keeps its
    // slot until it returns.
    ctx = testing::signed_in_context("https://dict-test.invalid");
    // The gate holds the handler inside the call until the test lets go, so the slot can be
    // observed while the caller has already given up.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Atomic because the flag is set on the thread that runs the call and read on the test's
    // thread.
    std::atomic<bool> entered{false};
    dict_reply = [&](const Json&) {
        entered = true;
        gate.wait();
        return reply(200, found);
    };
    // The lookup needs its own thread because it blocks until the fake clock moves, and this
    // thread is the one that moves it.
    auto waited = std::async(std::launch::async, [&] {
        return fetch_dict("stall", std::nullopt, backend::Deadline::after(5, clock), ctx);
    });
    // The clock may move only after the handler has been entered. Advancing earlier could end the
    // wait before the call had taken its slot, and the count below would then have nothing to
    // show.
    ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
    clock.advance(std::chrono::milliseconds(5100));
    // These five seconds are real time and only bound the test; the deadline itself has already
    // passed on the fake clock.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waited.get(), backend::failure("caller_timeout"));
    // The caller has its answer, yet the blocked call is still counted.
    EXPECT_EQ(backend::CALLS.stats()["inflight"], 1);
    release.set_value();
    // The slot is given back on the call's own thread, so the drop to zero is polled for. Waiting
    // here also keeps the handler from outliving the gate and the flag it refers to.
    EXPECT_TRUE(testing::eventually([&] { return backend::CALLS.stats()["inflight"] == 0; }));
}

// Through the engine: a "not a word" answer is cached for 600 s, a generated entry never.
TEST_F(DictSource, EngineCachesNotAWordButNeverAGeneratedEntry) {
    generate_reply = [](const Json&) { return reply(200, {{"status", "rejected"}, {"reason", "not_a_word"}}); };
    // This clock is never advanced, so a cached answer cannot expire during the test.
    platform::FakeClock clock;
    LookupEngine engine(SOURCES, clock);
    std::vector<std::string> via;
    // Only the last callback argument is kept: it tells whether an answer came from the server
    // ("API") or from the cache ("캐시"). The fixed title gives each lookup the key that generation
    // needs.
    auto look = [&](std::string_view word) {
        engine.lookup(word, [&](std::string_view, const Json&, std::string_view v) { via.emplace_back(v); },
                      std::vector<std::string>{"mydict"}, "Rivers");
    };
    look("qzxv");
    look("qzxv");
    EXPECT_EQ(via, (std::vector<std::string>{"API", "캐시"}));
    // The second lookup sent nothing: the one request belongs to the first.
    EXPECT_EQ(rest->count(), 1u);

    generate_reply = [](const Json&) {
        return reply(200, {{"status", "ok"}, {"lemma", "frugal"}, {"senses", Json::array({sense("검소한")})}});
    };
    look("frugal");
    look("frugal");
    EXPECT_EQ(via.back(), "API");
    // One request for "qzxv" and two for "frugal": the generated entry was asked for again and not
    // served from the cache.
    EXPECT_EQ(rest->count(), 3u);
    look("qzxv");  // the generation dropped every cached not-found answer
    EXPECT_EQ(via.back(), "API");
}

}  // namespace
}  // namespace tarnwick::lookup
