// The custom-popup builder: strict validation of a proposal, and the one model call against a
// scripted model endpoint on loopback (0, 1 or 2 calls, another name, bad arguments, an HTTP error,
// a stall), the key only in a header, no request without a key, one request for two identical
// proposals, a key change during the call, and a full set of transport slots.
#include "app/custom_popup_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/credential_store.h"
#include "platform/http.h"
#include "support/loopback_server.h"
#include "support/signed_in.h"

namespace tarnwick::app {
namespace {

using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::LoopbackServer;

// Exercises the popup builder at two levels. validate_proposal and function_declaration are called
// directly with JSON, while the fixture's tests pass a description to CustomPopupBuilder and
// compare the whole status that comes back with what the loopback server received. The server's
// handler looks up the fixture's `script` for each request, so a test sets its reply there before
// it calls the builder. The sign-in is shared state behind backend::auth_runtime(): it must be
// current before a proposal is made, and it is dropped after each fixture test.
const std::string DURATION_WARNING = "'팝업 지속시간(초)' 999 → 30.0(으)로 범위 조정";

// Proposals that are accepted, some after correction. With `save` absent, word contents propose
// saving and a sentence-only popup does not. Refusing to save word contents asks for a
// confirmation, and saving a sentence-only popup is allowed but carries a warning.
TEST(ValidateProposal, NormalisesContentsOptionsAndSave) {
    struct Case {
        const char* name;
        Json raw;
        Json contents;
        Json options;
        bool proposed_save;
        bool needs_save_confirm;
        Json warnings;
    };
    // Out-of-range numbers move to the nearest bound and add a warning: duration 999 gives 30.0
    // and 0.25 gives 1.0, opacity 20 gives 40. Opacity 55.7 is in range, so it is cut to 55
    // silently. A repeated content collapses to one entry, also silently.
    const Case cases[] = {
        {"duplicates and a duration far over the range",
         {{"name", "한글뜻만"}, {"contents", {"korean", "korean"}}, {"duration", 999}},
         {"korean"}, {{"duration", 30.0}}, true, false, {DURATION_WARNING}},
        {"sentence only with save", {{"contents", {"translation"}}, {"save", true}},
         {"translation"}, Json::object(), true, false, {std::string(SENTENCE_ONLY_WARNING)}},
        {"sentence only without save", {{"contents", {"translation"}}},
         {"translation"}, Json::object(), false, false, Json::array()},
        {"word content, save refused", {{"contents", {"korean"}}, {"save", false}},
         {"korean"}, Json::object(), false, true, Json::array()},
        {"opacity below the range", {{"contents", {"example"}}, {"opacity", 20}},
         {"example"}, {{"opacity", 40}}, true, false, {"'팝업 불투명도(%)' 20 → 40(으)로 범위 조정"}},
        {"opacity fraction cut off without a warning", {{"contents", {"example"}}, {"opacity", 55.7}},
         {"example"}, {{"opacity", 55}}, true, false, Json::array()},
        {"fractional duration under the range", {{"contents", {"phonetic"}}, {"duration", 0.25}, {"width", "wide"}},
         {"phonetic"}, {{"duration", 1.0}, {"width", "wide"}}, true, false, {"'팝업 지속시간(초)' 0.25 → 1.0(으)로 범위 조정"}},
        {"whole duration in range kept as a real number", {{"contents", {"korean"}}, {"duration", 5}},
         {"korean"}, {{"duration", 5.0}}, true, false, Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not const on purpose of the lookups below: on a mutable Json a missing key reads as
        // null, so an absent field shows up as a failed comparison.
        Json p = validate_proposal(c.raw);
        EXPECT_EQ(p["ok"], true);
        EXPECT_EQ(p["reason"], "");
        EXPECT_EQ(p["contents"], c.contents);
        EXPECT_EQ(p["options"], c.options);
        EXPECT_EQ(p["proposed_save"], c.proposed_save);
        EXPECT_EQ(p["needs_save_confirm"], c.needs_save_confirm);
        EXPECT_EQ(p["warnings"], c.warnings);
        EXPECT_EQ(p["dropped_contents"], Json::array());
        // Json compares numbers by value across integer and real types, so 5 equals 5.0 and the
        // comparison of options above would accept either. The stored type needs this check of its
        // own.
        if (c.options.contains("duration")) {
            EXPECT_TRUE(p["options"]["duration"].is_number_float());
        }
        // The same holds the other way round: 55.0 would equal 55, so only this check shows that
        // opacity is kept as an integer.
        if (c.options.contains("opacity")) {
            EXPECT_TRUE(p["options"]["opacity"].is_number_integer());
        }
    }
}

// An empty name is accepted and flagged with needs_name, so it can be asked for later. A name of
// blanks only is different: it is refused as malformed in the next test.
TEST(ValidateProposal, NameIsTrimmedAndMayBeEmpty) {
    Json p = validate_proposal({{"name", "  한글뜻만 "}, {"contents", {"korean"}}});
    EXPECT_EQ(p["name"], "한글뜻만");
    EXPECT_EQ(p["needs_name"], false);
    p = validate_proposal({{"name", ""}, {"contents", {"korean"}}});
    EXPECT_EQ(p["name"], "");
    EXPECT_EQ(p["needs_name"], true);
    // The limit counts characters, not bytes: this syllable takes three bytes in UTF-8, so the
    // accepted name is 120 bytes long.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "가";
    EXPECT_EQ(validate_proposal({{"name", forty}, {"contents", {"korean"}}})["name"], forty);
    // An empty list has the right shape, so it gets a reason of its own instead of
    // malformed_proposal.
    Json none = validate_proposal({{"contents", Json::array()}});
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["reason"], std::string(NO_CONTENT_REASON));
}

// One bad field refuses the proposal even when the rest is valid. Unknown fields are refused too,
// not ignored, so a reply cannot bring in an owner or an enabled flag.
TEST(ValidateProposal, MalformedShapesAreRefusedWhole) {
    std::string forty_one;
    for (int i = 0; i < 41; ++i) forty_one += "가";
    // Six copies of one valid id are refused although they would collapse to one, so the length of
    // the list is checked before duplicates are removed. Booleans do not pass as numbers, and an
    // explicit null name is not treated as an absent one.
    const std::pair<const char*, Json> cases[] = {
        {"not an object", Json::array({"korean"})},
        {"owner field", {{"contents", {"korean"}}, {"user_id", "u"}}},
        {"enabled field", {{"contents", {"korean"}}, {"enabled", true}}},
        {"no contents", {{"name", "x"}}},
        {"contents not a list", {{"contents", "korean"}}},
        {"a sixth content", {{"contents", {"korean", "korean", "korean", "korean", "korean", "korean"}}}},
        {"unknown id", {{"contents", {"korean", "etymology"}}}},
        {"id not text", {{"contents", {1}}}},
        {"boolean opacity", {{"contents", {"korean"}}, {"opacity", true}}},
        {"boolean duration", {{"contents", {"korean"}}, {"duration", false}}},
        {"text duration", {{"contents", {"korean"}}, {"duration", "5"}}},
        {"41-character name", {{"contents", {"korean"}}, {"name", forty_one}}},
        {"blank name", {{"contents", {"korean"}}, {"name", "   "}}},
        {"markup in the name", {{"contents", {"korean"}}, {"name", "<b>뜻"}}},
        {"null name", {{"contents", {"korean"}}, {"name", nullptr}}},
        {"unknown width", {{"contents", {"korean"}}, {"width", "huge"}}},
        {"save not a boolean", {{"contents", {"korean"}}, {"save", "yes"}}},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        // Comparing the whole object also proves that a refusal carries no name, contents or
        // options that a caller could use by mistake. The extra parentheses keep the commas inside
        // the braces from splitting the macro's arguments.
        EXPECT_EQ(validate_proposal(raw), (Json{{"ok", false},
                                                {"reason", "malformed_proposal"},
                                                {"warnings", Json::array()},
                                                {"dropped_contents", Json::array()}}));
    }
}

TEST(FunctionDeclaration, NamesOnlyTheRegistrysContentsAndOptions) {
    Json d = function_declaration();
    EXPECT_EQ(d["name"], "create_custom_popup");
    // Read through a const reference, so the lookups below cannot insert a property and change the
    // set of keys compared at the end.
    const Json& props = d["parameters"]["properties"];
    // Arrays compare in order, so a reordered list of contents fails here as well as a changed
    // one.
    EXPECT_EQ(props["contents"]["items"]["enum"], (Json{"definition", "example", "phonetic", "korean", "translation"}));
    EXPECT_EQ(props["width"]["enum"], (Json{"narrow", "normal", "wide"}));
    EXPECT_NE(props["contents"]["description"].get<std::string>().find("definition=영어 정의"), std::string::npos);
    EXPECT_NE(props["duration"]["description"].get<std::string>().find("1.0~30.0"), std::string::npos);
    EXPECT_NE(props["opacity"]["description"].get<std::string>().find("40~100"), std::string::npos);
    EXPECT_EQ(d["parameters"]["required"], (Json{"name", "contents"}));
    // The full set of names is compared, so a property added to the declaration fails here even if
    // the checks above still hold.
    std::set<std::string> keys;
    for (const auto& [k, v] : props.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"contents", "duration", "name", "opacity", "save", "width"}));
}

// ---- the model call

Json model_reply(const Json& calls) {
    // Starts as an explicit array so that an empty `calls` still gives a well-formed reply, with a
    // candidate whose parts list is empty.
    Json parts = Json::array();
    for (const auto& c : calls) parts.push_back({{"functionCall", c}});
    return Json{{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", parts}}}}})}};
}
LoopbackReply json_reply(const Json& body, int status = 200) {
    return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

// A reply whose one call's arguments are lists nested `depth` deep, written as text (a value that
// deep could not be built here either); `closed` false leaves them open.
LoopbackReply deep_args_reply(int depth, bool closed = true) {
    // The text stops right after "args":, so the brackets that follow are its value. The closing
    // text ends the call, the part, the candidate and the reply; without it the outer objects stay
    // open as well.
    std::string body = R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"create_custom_popup","args":)";
    body += std::string(depth, '[');
    if (closed) body += std::string(depth, ']') + "}}]}}]}";
    // Keeps the cause of the refusal unambiguous: 130,000 closed levels take 260,000 bytes of
    // brackets, and a reply over the cap could fail for its size instead of its depth.
    EXPECT_LE(body.size(), MODEL_REPLY_LIMIT);
    return {200, {{"Content-Type", "application/json"}}, body};
}

const Json GOOD_ARGS = {{"name", "한글뜻만"}, {"contents", {"korean", "korean"}}, {"duration", 999}};

// `script` is declared before `server` because members are destroyed in reverse order: the
// handler's target must outlive the server that calls it.
struct BuilderTest : ::testing::Test {
    std::function<LoopbackReply(const LoopbackRequest&)> script = [](const LoopbackRequest&) {
        return json_reply(model_reply(Json::array({{{"name", "create_custom_popup"}, {"args", GOOD_ARGS}}})));
    };
    LoopbackServer server{false, [this](const LoopbackRequest& r) { return script(r); }};
    platform::FakeEnv env{{"GOOGLE_API_KEY", "test-model-key"}};
    std::shared_ptr<backend::HttpClient> http = std::make_shared<backend::HttpClient>(
        std::shared_ptr<platform::HttpTransport>(platform::make_curl_transport({})), backend::HttpClientSettings{});
    // The 8 slots are matched by the loop that fills them in the capacity test; change both
    // together.
    std::unique_ptr<backend::BoundedCalls> calls = std::make_unique<backend::BoundedCalls>(8);

    void SetUp() override { testing::signed_in_context(); }
    void TearDown() override { backend::auth_runtime().invalidate(); }

    BuilderSettings settings(double http_timeout_s = 5) {
        // The call limiter and the environment are passed as raw pointers into the fixture, so a
        // builder made from these settings must not outlive it. Builders from the same test share
        // the slots and the HTTP client.
        BuilderSettings s;
        s.base_url = server.url("");
        // The request path begins with its own slash, so one left at the end of the base would
        // double it in the target that the server records.
        if (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
        s.http = http;
        s.calls = calls.get();
        s.env = &env;
        s.http_timeout_s = http_timeout_s;
        return s;
    }
};

TEST_F(BuilderTest, OneForcedCallWithTheKeyInAHeaderGivesTheValidatedProposal) {
    CustomPopupBuilder builder(settings());
    Json result = builder.create_assistant_from_text("한글 뜻만 오래 보여줘");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["contents"], Json{"korean"});
    EXPECT_EQ(result["options"], (Json{{"duration", 30.0}}));
    EXPECT_EQ(result["warnings"], Json{DURATION_WARNING});
    EXPECT_EQ(result["proposed_save"], true);

    // Taken after the call has returned, so the one request is already complete. The size is
    // asserted, not just expected, because the first element is read next.
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1beta/models/gemini-3.1-flash-lite:generateContent");
    EXPECT_EQ(r.header("x-goog-api-key"), "test-model-key");
    EXPECT_EQ(r.target.find("test-model-key"), std::string::npos);
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["generationConfig"]["temperature"], 0);
    // Mode ANY makes the model answer with a function call instead of free text.
    EXPECT_EQ(body["toolConfig"]["functionCallingConfig"]["mode"], "ANY");
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0]["functionDeclarations"], Json::array({function_declaration()}));
    // The user's description travels alone as the only user message, and the builder's own
    // instructions go in a separate field, so the two are never mixed in one text.
    EXPECT_EQ(body["contents"], Json::parse(R"([{"role":"user","parts":[{"text":"한글 뜻만 오래 보여줘"}]}])"));
    EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], std::string(system_instruction()));
}

// Three outcomes are kept apart: a readable reply without a call is no_call, a call that cannot be
// accepted is malformed_proposal, and an HTTP error or an unreadable body is
// custom_ai_unavailable.
TEST_F(BuilderTest, ScriptedRepliesMapToFixedStatuses) {
    struct Case {
        const char* name;
        std::function<LoopbackReply(const LoopbackRequest&)> reply;
        Json expected;
    };
    auto call = [](const char* fn, const Json& args) { return Json{{"name", fn}, {"args", args}}; };
    const Case cases[] = {
        {"no call", [](const LoopbackRequest&) { return json_reply(model_reply(Json::array())); }, {{"status", "no_call"}}},
        {"text only", [](const LoopbackRequest&) {
             return json_reply({{"candidates", {{{"content", {{"parts", {{{"text", "hello"}}}}}}}}}});
         }, {{"status", "no_call"}}},
        {"two calls", [&](const LoopbackRequest&) {
             // Both calls are valid and identical, yet neither is picked: exactly one call is
             // required.
             return json_reply(model_reply(Json::array({call("create_custom_popup", GOOD_ARGS), call("create_custom_popup", GOOD_ARGS)})));
         }, backend::failure("malformed_proposal")},
        {"another name", [&](const LoopbackRequest&) { return json_reply(model_reply(Json::array({call("delete_everything", GOOD_ARGS)}))); },
         backend::failure("malformed_proposal")},
        {"bad arguments", [&](const LoopbackRequest&) {
             return json_reply(model_reply(Json::array({call("create_custom_popup", {{"contents", {"korean"}}, {"user_id", "x"}})})));
         }, backend::failure("malformed_proposal")},
        {"no content chosen", [&](const LoopbackRequest&) {
             // Validation has a separate reason for an empty list, but the builder reports it as
             // malformed_proposal like other refused arguments.
             return json_reply(model_reply(Json::array({call("create_custom_popup", {{"name", "x"}, {"contents", Json::array()}})})));
         }, backend::failure("malformed_proposal")},
        {"HTTP error", [](const LoopbackRequest&) { return json_reply({{"error", {{"message", "quota"}}}}, 500); },
         backend::failure("custom_ai_unavailable")},
        {"not JSON", [](const LoopbackRequest&) { return LoopbackReply{200, {}, "<html>"}; },
         backend::failure("custom_ai_unavailable")},
        // Arguments nested deeper than anything is read: malformed at any depth, the deepest that
        // fits under the reply cap included, closed or not.
        {"arguments 1,000 deep", [](const LoopbackRequest&) { return deep_args_reply(1000); },
         backend::failure("malformed_proposal")},
        {"arguments 130,000 deep", [](const LoopbackRequest&) { return deep_args_reply(130000); },
         backend::failure("malformed_proposal")},
        {"130,000 deep, never closed", [](const LoopbackRequest&) { return deep_args_reply(130000, false); },
         backend::failure("malformed_proposal")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The description is the same in each row while the replies differ, so an answer carried
        // over from an earlier row would show up as a wrong status.
        script = c.reply;
        CustomPopupBuilder builder(settings());
        EXPECT_EQ(builder.create_assistant_from_text("설명"), c.expected);
    }
}

TEST_F(BuilderTest, StalledModelEndsAsUnavailableByTheClientsTimeOut) {
    // The reply comes after 1.5 s against a limit of 0.3 s. It contains no call, so a builder that
    // waited for it would return no_call and fail the comparison.
    script = [](const LoopbackRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return json_reply(model_reply(Json::array()));
    };
    CustomPopupBuilder builder(settings(0.3));
    EXPECT_EQ(builder.create_assistant_from_text("설명"), backend::failure("custom_ai_unavailable"));
}

TEST_F(BuilderTest, WithoutKeyOrDescriptionNothingIsSent) {
    {
        CustomPopupBuilder builder(settings());
        EXPECT_EQ(builder.create_assistant_from_text("   "), backend::failure("invalid_description"));
        EXPECT_EQ(builder.create_assistant_from_text(Json(5)), backend::failure("invalid_description"));
    }
    // Covers two forms of a missing key at once: one variable is not set and the other is set but
    // empty, which counts as absent.
    env.unset("GOOGLE_API_KEY");
    env.set("GEMINI_API_KEY", "");
    CustomPopupBuilder builder(settings());
    EXPECT_EQ(builder.create_assistant_from_text("한글 뜻만"), (Json{{"status", "no_key"}}));
    EXPECT_EQ(builder.custom_ai_capability(),
              (Json{{"provider", "customAI"}, {"configured", false}, {"available", false}, {"source", "absent"}}));
    // Checked once for everything above: the blank description, the number in place of text, and
    // the call without a key.
    EXPECT_TRUE(server.received().empty());
    // The second variable serves when the first is absent.
    env.set("GEMINI_API_KEY", "second-key");
    // The same builder is used after the variable has changed, so the environment must be read at
    // the time of the call and not kept from construction.
    EXPECT_EQ(builder.create_assistant_from_text("한글 뜻만")["status"], "ok");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].header("x-goog-api-key"), "second-key");
}

TEST_F(BuilderTest, SignedOutProposalIsNoSession) {
    // The key and the description are both usable here, so only the missing session can stop the
    // request.
    backend::auth_runtime().invalidate();
    CustomPopupBuilder builder(settings());
    EXPECT_EQ(builder.create_assistant_from_text("한글 뜻만"), backend::failure("no_session", "no_db"));
    EXPECT_TRUE(server.received().empty());
}

TEST_F(BuilderTest, TwoIdenticalConcurrentProposalsSendOneRequest) {
    std::atomic<int> requests{0};
    // The 400 ms keep the first request in flight long enough for the second proposal to find it.
    // The counter is atomic because the handler runs outside the test's own thread.
    script = [&](const LoopbackRequest&) {
        ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return json_reply(model_reply(Json::array({{{"name", "create_custom_popup"}, {"args", GOOD_ARGS}}})));
    };
    CustomPopupBuilder builder(settings());
    // std::launch::async is needed: a deferred task would run only inside get(), the proposals
    // would follow each other and there would be nothing to join.
    auto a = std::async(std::launch::async, [&] { return builder.create_assistant_from_text("한글 뜻만"); });
    auto b = std::async(std::launch::async, [&] { return builder.create_assistant_from_text("한글 뜻만"); });
    Json ra = a.get(), rb = b.get();
    EXPECT_EQ(ra["status"], "ok");
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(requests.load(), 1);
    // Shows that the second proposal waited on the first one's call, which equal results and a
    // single request alone would not prove.
    EXPECT_EQ(calls->stats()["singleflight_joined"], 1);
}

TEST_F(BuilderTest, FullTransportSlotsAnswerCapacityBusyWithoutARequest) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto ctx = backend::auth_runtime().current();
    std::vector<backend::BoundedCalls::Submission> held;
    // Each job blocks until `release` is set, so all 8 slots stay taken while the builder tries to
    // submit its own call. The 30 s deadline leaves ample time for that.
    for (int i = 0; i < 8; ++i)
        held.push_back(calls->submit(
            [&] {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return release; });
                return Json::object();
            },
            ctx, backend::Deadline::after(30), 30));
    CustomPopupBuilder builder(settings());
    EXPECT_EQ(builder.create_assistant_from_text("한글 뜻만"), backend::failure("capacity_busy"));
    EXPECT_TRUE(server.received().empty());
    {
        // The flag changes under the mutex, so a job cannot miss the wake-up between testing the
        // flag and going to sleep. The inner block frees the mutex before the notification.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The jobs refer to the mutex, the condition variable and the flag on this stack frame, so
    // they must all have ended before the test returns.
    for (auto& h : held) calls->wait(h);
}

// A producer whose capture child acknowledged the generation it was started with.
struct AcknowledgedProducer {
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    platform::FakeEnv no_env;
    std::shared_ptr<backend::OptionalCredentials> producer =
        std::make_shared<backend::OptionalCredentials>([this] { return store; }, no_env);
    std::string instance = std::string(32, 'c');
    std::string digest = std::string(64, 'd');
    backend::GenerationToken acked;

    // The order matters: the key is stored and the account generation set before the token is
    // taken, so `acked` names the state that includes both. The observer captures `this` and reads
    // `acked` again at each call, so the object must stay where it is and outlive the observer's
    // use.
    AcknowledgedProducer() {
        EXPECT_TRUE(producer->set_optional_credentials("customAI", "stored-key")["storage_verified"]);
        producer->account_changed(backend::auth_runtime().generation());
        acked = producer->generation_token();
        producer->bind_child_observer([this] { return child_record(acked); }, digest);
        EXPECT_TRUE(producer->expect_child(acked, instance));
    }
    // The instance must be the same in the outer record and in the health part, and the digest the
    // same as the one bound with the observer, for the acknowledgement to match this child.
    Json child_record(const backend::GenerationToken& token) const {
        Json ack{{"token", token.to_json()}, {"profile_sha256", digest}, {"read_verified", true}, {"configured", true},
                 {"source", "keyring"}};
        return Json{{"owned", true}, {"running", true}, {"health_status", "VERIFIED"}, {"healthy", true},
                    {"instance", instance},
                    {"health", {{"instance", instance}, {"ready", true}, {"healthy", true}, {"admission", true},
                                {"optional_credentials", ack}}}};
    }
};

TEST_F(BuilderTest, ReleasedKeyIsUsedAndAKeyChangeDuringTheCallIsStale) {
    // With the variable gone, the key can only come from the bound producer, whose own environment
    // is empty too.
    env.unset("GOOGLE_API_KEY");
    AcknowledgedProducer keys;
    CustomPopupBuilder builder(settings());
    builder.bind_credentials(keys.producer);
    EXPECT_EQ(builder.custom_ai_capability()["available"], true);
    EXPECT_EQ(builder.create_assistant_from_text("한글 뜻만")["status"], "ok");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].header("x-goog-api-key"), "stored-key");

    // The user stores another key while the model answers: the result belongs to the old key.
    script = [&](const LoopbackRequest&) {
        keys.producer->set_optional_credentials("customAI", "newer-key");
        return json_reply(model_reply(Json::array({{{"name", "create_custom_popup"}, {"args", GOOD_ARGS}}})));
    };
    EXPECT_EQ(builder.create_assistant_from_text("예문도"), backend::failure("stale_credentials"));
    // Until the restarted child acknowledges the new generation, no key is released at all.
    EXPECT_EQ(builder.create_assistant_from_text("예문도"), (Json{{"status", "no_key"}}));
    // One request from the successful call and one from the stale one. The last attempt sent
    // nothing, because the observer still reports the token from before the change.
    EXPECT_EQ(server.received().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::app
