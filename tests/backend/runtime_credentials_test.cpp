/*
 * Checks both halves of the optional key's handshake in one process, over a fake environment and
 * store. The producer stores or removes the key and raises a generation, then hands the key out
 * only while an acknowledgement for that generation stands. That acknowledgement comes from the
 * record the bound observer returns, or straight from acknowledge_child(); no child process runs
 * here. The last test takes the child's half, which builds its acknowledgement from the token in
 * the environment and a store read that it remembers, timed by a fake clock.
 */
#include "backend/runtime_credentials.h"

#include <gtest/gtest.h>

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

const std::string DIGEST(64, 'd');
// Serves both as the child's instance and as the first element of its token; 32 lower-case hex
// digits are the form both checks accept.
const std::string CHILD = "0123456789abcdef0123456789abcdef";

struct OptionalKeyTest : ::testing::Test {
    platform::FakeEnv env;
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    // Declared after env and store because its initialiser uses both. The lambda hands out the
    // fixture's own store, so a failure switched on by a test reaches the producer.
    OptionalCredentials producer{[this] { return store; }, env};
    Json child_record = nullptr;  // what the child observer reports

    // Bound here rather than in the initialiser because child_record is constructed after
    // producer. The lambda reads the member at the time of the call, so assigning child_record is
    // enough to change what the child reports.
    void SetUp() override { producer.bind_child_observer([this] { return child_record; }, DIGEST); }

    // A healthy child started with `token` that read the key state as `configured` / `source`.
    Json healthy_child(const GenerationToken& token, bool configured, const std::string& source,
                       const std::string& instance = CHILD) {
        Json ack = {{"token", token.to_json()}, {"profile_sha256", DIGEST}, {"read_verified", true},
                    {"configured", configured}, {"source", source}};
        // The instance stands both outside and inside the health block. Both take the same
        // argument, so a test that passes another instance gets a record that is consistent in
        // itself and differs only from the expected child.
        return Json{{"owned", true}, {"running", true}, {"health_status", "VERIFIED"}, {"healthy", true},
                    {"instance", instance},
                    {"health", {{"instance", instance}, {"ready", true}, {"healthy", true}, {"admission", true},
                                {"optional_credentials", ack}}}};
    }
};

TEST_F(OptionalKeyTest, SetStoresExactlyAndWithholdsUntilTheChildAcknowledges) {
    // Blank, 8193-character and wrong-provider input is refused before anything counts as a
    // change: the generation is still 0 afterwards.
    EXPECT_EQ(producer.set_optional_credentials("customAI", "   ")["error_code"], "CREDENTIAL_INPUT_INVALID");
    EXPECT_EQ(producer.set_optional_credentials("customAI", std::string(8193, 'k'))["error_code"], "CREDENTIAL_INPUT_INVALID");
    EXPECT_EQ(producer.set_optional_credentials("openai", "k")["error_code"], "UNSUPPORTED_PROVIDER");
    EXPECT_EQ(producer.generation_token().generation, 0);

    Json r = producer.set_optional_credentials("customAI", "  sk-key  ");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["storage_verified"], true);
    EXPECT_EQ(r["worker_effective"], false);
    // The surrounding spaces survive: blank input is refused, but an accepted key is not trimmed.
    EXPECT_EQ(store->read("TARNWICK", "optional_custom_ai_key"), "  sk-key  ");
    EXPECT_EQ(r.dump().find("sk-key"), std::string::npos);  // the key never stands in a result

    GenerationToken token = producer.generation_token();
    EXPECT_EQ(token.generation, 1);
    Json st = producer.credential_status();
    EXPECT_EQ(st["configured"], true);
    EXPECT_EQ(st["child_acknowledged"], false);
    EXPECT_EQ(st["available"], false);
    EXPECT_EQ(producer.provider_secret().source, "unacknowledged");
    EXPECT_EQ(producer.provider_secret().value, "");

    // The restarted child publishes a matching acknowledgement.
    ASSERT_TRUE(producer.expect_child(token, CHILD));
    child_record = healthy_child(token, true, "keyring");
    EXPECT_EQ(producer.credential_status()["available"], true);
    ProviderSecret secret = producer.provider_secret();
    EXPECT_EQ(secret.value, "  sk-key  ");
    EXPECT_EQ(secret.source, "keyring");

    // A later change raises the generation: the old acknowledgement no longer counts.
    producer.account_changed(5);
    // child_record is untouched and still carries generation 1, so the key stays in the store but
    // is withheld again.
    EXPECT_EQ(producer.credential_status()["available"], false);
    EXPECT_EQ(producer.provider_secret().source, "unacknowledged");
}

TEST_F(OptionalKeyTest, AcknowledgementMustMatchEveryFact) {
    producer.set_optional_credentials("customAI", "sk");
    GenerationToken token = producer.generation_token();
    ASSERT_TRUE(producer.expect_child(token, CHILD));
    GenerationToken previous = token;
    // One accepted set moved the generation from 0 to 1, so this token carries 0.
    previous.generation -= 1;
    struct Case { const char* name; Json record; };
    Json wrong_digest = healthy_child(token, true, "keyring");
    wrong_digest["health"]["optional_credentials"]["profile_sha256"] = std::string(64, 'e');
    Json not_ready = healthy_child(token, true, "keyring");
    not_ready["health"]["ready"] = false;
    Json unverified = healthy_child(token, true, "keyring");
    unverified["health_status"] = "UNKNOWN";
    // Each case departs from the matching record in one respect, or has no record at all. "says
    // absent" is a verified read that contradicts the key the producer has just stored.
    const Case cases[] = {
        {"previous generation", healthy_child(previous, true, "keyring")},
        {"other instance", healthy_child(token, true, "keyring", std::string(32, 'f'))},
        {"says absent", healthy_child(token, false, "absent")},
        {"other digest", wrong_digest},
        {"not ready", not_ready},
        {"health unverified", unverified},
        {"no record", nullptr},
    };
    for (const auto& c : cases) {
        child_record = c.record;
        EXPECT_EQ(producer.credential_status()["child_acknowledged"], false) << c.name;
    }
    // The unaltered record is accepted, which shows that the refusals above came from the altered
    // facts and not from the setup.
    child_record = healthy_child(token, true, "keyring");
    EXPECT_EQ(producer.credential_status()["child_acknowledged"], true);
    EXPECT_FALSE(producer.expect_child(token, "0123"));
}

TEST_F(OptionalKeyTest, EnvironmentKeyWinsOverTheStore) {
    env.set("GEMINI_API_KEY", "from-gemini");
    env.set("GOOGLE_API_KEY", "from-google");
    // No observer is bound to this second producer, so acknowledge_child() supplies the
    // acknowledgement.
    OptionalCredentials p([this] { return store; }, env);
    GenerationToken t = p.generation_token();
    ASSERT_TRUE(p.acknowledge_child(t, true));
    Json st = p.credential_status();
    // With both variables set, GOOGLE_API_KEY is preferred to GEMINI_API_KEY.
    EXPECT_EQ(st["source"], "process_env_GOOGLE_API_KEY");
    EXPECT_EQ(st["environment_restart_required"], true);
    EXPECT_EQ(p.provider_secret().value, "from-google");
    p.set_optional_credentials("customAI", "stored");
    // Storing a key raised the generation, so the new token needs its own acknowledgement; without
    // it the value would be withheld and the order of preference would not show.
    ASSERT_TRUE(p.acknowledge_child(p.generation_token(), true));
    EXPECT_EQ(p.provider_secret().value, "from-google");
}

TEST_F(OptionalKeyTest, FailuresAreRecordedAndWithholdTheKey) {
    EXPECT_EQ(producer.remove_optional_credentials("customAI")["storage_verified"], true);  // absent is fine
    store->set_fail_writes(true);
    Json r = producer.set_optional_credentials("customAI", "sk");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error_code"], "CREDENTIAL_WRITE_FAILED");
    // The removal counted as change 1 and the failed write as change 2, so a failed write also
    // outdates earlier acknowledgements.
    EXPECT_EQ(producer.generation_token().generation, 2);
    EXPECT_FALSE(producer.acknowledge_child(producer.generation_token(), true));
    store->set_fail_writes(false);
    // Written directly to the store, so that the removal below has a key to leave behind.
    store->write("TARNWICK", "optional_custom_ai_key", "sk");
    store->set_ignore_removes(true);
    EXPECT_EQ(producer.remove_optional_credentials("customAI")["error_code"], "CREDENTIAL_DELETE_FAILED");
    store->set_unavailable(true);
    Json st = producer.credential_status();
    EXPECT_EQ(st["error_code"], "CREDENTIAL_READ_FAILED");
    // A failed read gives "unknown", not "absent": it is no proof that there is no key.
    EXPECT_EQ(st["source"], "unknown");
}

TEST(ChildAck, TokenRulesMemoAndAccountChange) {
    platform::FakeClock clock;
    platform::FakeEnv env;
    auto store = std::make_shared<platform::FakeCredentialStore>();
    int opens = 0;
    ChildCapabilityAck child(env, [&] { ++opens; return std::static_pointer_cast<platform::CredentialStore>(store); },
                             DIGEST, clock);
    auto account = std::make_optional(std::make_pair(std::string("user-1"), 3LL));
    // In order: a boolean for a number, 31 digits instead of 32, upper-case hex, a negative
    // generation, and text that does not parse. Each gives no acknowledgement at all, rather than
    // one that reports a failed read.
    for (const char* bad : {R"(["0123456789abcdef0123456789abcdef",1,true])", R"(["0123456789abcdef0123456789abcde",1,2])",
                            R"(["0123456789ABCDEF0123456789ABCDEF",1,2])", R"(["0123456789abcdef0123456789abcdef",-1,2])",
                            "not json"}) {
        env.set("TARNWICK_OPTIONAL_CONFIG_TOKEN", bad);
        EXPECT_FALSE(child.ack(account)) << bad;
    }
    env.unset("TARNWICK_OPTIONAL_CONFIG_TOKEN");
    EXPECT_FALSE(child.ack(account));
    env.set("TARNWICK_OPTIONAL_CONFIG_TOKEN", R"(["0123456789abcdef0123456789abcdef",4,3])");
    EXPECT_FALSE(child.ack(std::nullopt));  // no current account
    store->write("TARNWICK", "optional_custom_ai_key", "sk");
    auto a = child.ack(account);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["token"], Json::array({CHILD, 4, 3}));
    EXPECT_EQ((*a)["configured"], true);
    EXPECT_EQ((*a)["source"], "keyring");
    EXPECT_EQ((*a)["read_verified"], true);
    // The quotes limit the search to a whole JSON string, since the bare letters could occur
    // inside another word.
    EXPECT_EQ(a->dump().find("\"sk\""), std::string::npos);
    clock.advance(30s);
    child.ack(account);
    // The count of 1 also shows that the refused calls above never got as far as a read.
    EXPECT_EQ(child.reads(), 1);  // reused within 60 s
    child.ack(std::make_pair(std::string("user-1"), 4LL));
    EXPECT_EQ(child.reads(), 2);  // another account generation reads again
    // The last read was at 30 s on the fake clock, so this moves to 91 s, just past the 60 s for
    // which a good read is reused.
    clock.advance(61s);
    child.ack(std::make_pair(std::string("user-1"), 4LL));
    EXPECT_EQ(child.reads(), 3);
    // A failed read is remembered until the token or the account changes: a store that does not
    // answer is not asked again at every health write.
    store->set_unavailable(true);
    // Going back to account generation 3 forces a read; generation 4 was read a moment ago and
    // would be answered from memory.
    EXPECT_EQ((*child.ack(account))["read_verified"], false);
    store->set_unavailable(false);
    // Twice the life of a good read, with the store answering again: unlike a success, a failure
    // does not expire with time.
    clock.advance(120s);
    EXPECT_EQ((*child.ack(account))["read_verified"], false);
    EXPECT_EQ(child.reads(), 4);
    // The token still ends in 3 while the account is at 5, so a difference between them does not
    // prevent an acknowledgement; the changed account alone clears the remembered failure.
    EXPECT_EQ((*child.ack(std::make_pair(std::string("user-1"), 5LL)))["read_verified"], true);
    EXPECT_EQ(child.reads(), 5);
}

}  // namespace
}  // namespace tarnwick::backend
