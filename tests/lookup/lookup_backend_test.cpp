// test-labels: backend
// The lookup sources over real HTTPS against the local backend: the dictionary procedure with base
// forms and title keys, sense generation and its publication, the translation function, and the
// engine's cache proved from the server's request log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/http_client.h"
#include "backend/supa.h"
#include "lookup/dict_backend.h"
#include "lookup/lookup_presentation.h"
#include "lookup/quon_lookup.h"
#include "lookup/session_recovery.h"
#include "backend/auth_sessions.h"
#include "foundation/digest.h"
#include "platform/credential_store.h"
#include "support/backend_session.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnwick::lookup {
namespace {

using backend::Deadline;
using backend::Json;
using testing::DevBackend;

constexpr const char* DICT_PATH = "/rest/v1/rpc/dict_lookup";
constexpr const char* GENERATE_PATH = "/functions/v1/generate-sense";
constexpr const char* TRANSLATE_PATH = "/functions/v1/translate-sentence";

class LookupBackend : public ::testing::Test {
protected:
    static inline DevBackend* backend = nullptr;

    static void SetUpTestSuite() {
        backend = new DevBackend;
        // Read the way the product reads them outside the packaged program; set before the first
        // configuration load, while no other thread runs.
        ::setenv("QZ_DEVELOPER_MODE", "1", 1);
        ::setenv("QZ_PUBLIC_PROFILE", backend->profile_file().c_str(), 1);
        platform::FakeEnv env{{"QZ_DEVELOPER_MODE", "1"},
                              {std::string(backend::DEV_CONNECT_TO),
                               backend->host() + ":443:127.0.0.1:" + std::to_string(backend->port())},
                              {std::string(backend::DEV_CA_FILE), backend->ca_file().string()}};
        backend::set_edge_transport(platform::make_curl_transport(backend::edge_transport_options(env, false)));
        backend::supa::set_shared_transport(platform::make_curl_transport(backend::shared_transport_options(env, false)));
    }
    static void TearDownTestSuite() {
        backend::set_edge_transport(std::make_shared<platform::FakeHttpTransport>());
        backend::supa::set_shared_transport(std::make_shared<platform::FakeHttpTransport>());
        delete backend;
        backend = nullptr;
    }

    void SetUp() override {
        client = std::make_shared<backend::BackendClient>(backend->base_url(), backend->anon_key(),
                                                          backend::supa::shared_http_client(),
                                                          backend::client_info(backend::app_version()));
        static int n = 0;
        const std::string email = "lookup-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "@example.com";
        Json session = backend->sign_up_and_in(email);
        client->set_access_token(session["access_token"].get<std::string>());
        backend::auth_runtime().invalidate();
        ctx = backend::auth_runtime().establish(session["user"]["id"].get<std::string>(), client, "capture");
        backend->clear_faults();
    }
    void TearDown() override {
        set_session_recovery(nullptr);
        backend::auth_runtime().invalidate();
        ctx.reset();
        client.reset();
    }

    std::vector<Json> sent(const std::string& path, long long since) {
        std::vector<Json> out;
        for (const auto& r : backend->requests(since))
            if (r["path"] == path) out.push_back(r);
        return out;
    }

    std::shared_ptr<backend::BackendClient> client;
    backend::ContextPtr ctx;
};

TEST_F(LookupBackend, InflectedWordFindsItsEntryThroughTheBaseForms) {
    long long since = backend->last_request_seq();
    Json r = fetch_dict("Studies", std::string("Study notes - Google Chrome"), Deadline::after(10), ctx);
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["word"], "Studies");
    EXPECT_EQ(r["lemma"], "study");
    EXPECT_FALSE(r["senses"].empty());
    auto calls = sent(DICT_PATH, since);
    ASSERT_EQ(calls.size(), 1u);
    Json body = Json::parse(calls[0]["body"].get<std::string>());
    EXPECT_EQ(body["p_suffix"], (Json{"study", "studi", "studie"}));
    EXPECT_EQ(body["p_title"], "Study notes");
}

TEST_F(LookupBackend, MissingWordIsGeneratedPublishedAndThenFoundByTheProcedure) {
    long long since = backend->last_request_seq();
    long long before = generation_revision();
    Json r = fetch_dict("meticulous", std::string("Lab records"), Deadline::after(10), ctx);
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["korean"], "꼼꼼한");
    EXPECT_EQ(generation_revision(), before + 1);
    auto generated = sent(GENERATE_PATH, since);
    ASSERT_EQ(generated.size(), 1u);
    Json body = Json::parse(generated[0]["body"].get<std::string>());
    EXPECT_EQ(body["lemma"], "meticulous");
    EXPECT_EQ(body["context_title"], "Lab records");

    // Published: the procedure answers by itself now, without a second generation.
    since = backend->last_request_seq();
    Json again = fetch_dict("meticulous", std::nullopt, Deadline::after(10), ctx);
    EXPECT_EQ(again["status"], "ok");
    EXPECT_TRUE(sent(GENERATE_PATH, since).empty());
}

TEST_F(LookupBackend, GenerationOutcomesOfTheLocalProvider) {
    Json no_word = fetch_dict("x1y2", std::string("Lab records"), Deadline::after(10), ctx);
    EXPECT_EQ(no_word, (Json{{"status", "not_found"}, {"gen_status", "absent"}, {"generation_status", "unavailable"},
                             {"generation_reason", "rejected"}, {"generation_detail", "not_a_word"}}));
    Json unknown = fetch_dict("zzyzxqua", std::string("Lab records"), Deadline::after(10), ctx);
    EXPECT_EQ(unknown["generation_reason"], "upstream_network") << unknown.dump();
    long long since = backend->last_request_seq();
    Json untitled = fetch_dict("zzyzxqua", std::nullopt, Deadline::after(10), ctx);
    EXPECT_EQ(untitled["generation_status"], "context_policy_open");
    EXPECT_TRUE(sent(GENERATE_PATH, since).empty());
}

// The procedure's wait budget equals its time-out, so the caller stops waiting first: the stalled
// call ends the dictionary's answer long before the lookup's deadline, with the call still running.
TEST_F(LookupBackend, StalledProcedureEndsWithItsOwnWaitBudget) {
    backend->inject({{"path", DICT_PATH}, {"replies", {{{"action", "stall"}, {"delay_ms", 3500}}}}});
    Json r = fetch_dict("run", std::nullopt, Deadline::after(10), ctx);
    EXPECT_EQ(r["reason"], "caller_timeout") << r.dump();
    EXPECT_EQ(r["transport_inflight"], true);
    // The call ends by its own read time-out; the process must not end while it runs.
    EXPECT_TRUE(testing::eventually([] { return backend::CALLS.stats()["inflight"] == 0; }));
}

TEST_F(LookupBackend, SentenceIsTranslatedAndAnUnknownOneFails) {
    Json r = fetch_papago("Good morning.", ctx, Deadline::after(10));
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["korean"], "좋은 아침입니다.");
    EXPECT_EQ(r["source"], "en");
    EXPECT_EQ(r["chars"], 13);
    Json unknown = fetch_papago("Colourless green ideas sleep.", ctx, Deadline::after(10));
    EXPECT_EQ(unknown["reason"], "upstream_status") << unknown.dump();
    EXPECT_EQ(unknown["upstream_status"], 503);
}

// What the local backend cannot serve reaches the card as a service that cannot do it now, never as
// a missing network: a word outside its dictionary and generation pool, a sentence outside its
// phrases.
TEST_F(LookupBackend, WhatTheLocalProvidersCannotServeIsToldAsSuch) {
    Json word = fetch_dict("sediment", std::string("River notes"), Deadline::after(10), ctx);
    ASSERT_EQ(word["status"], "not_found") << word.dump();
    EXPECT_EQ(generation_unavailable_text(text_member(word, "generation_reason")),
              "지금은 뜻을 만들 수 없어요.\n잠시 뒤 다시 시도해 주세요.");
    Json sentence = fetch_papago("Sediment settles where the river slows.", ctx, Deadline::after(10));
    auto sections = build_lookup_sections({"translation"}, LookupResults{{"papago", sentence}}, RAW_TEXT);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].body,
              "번역 서비스가 요청을 처리하지 못했어요.\nTARNWICK 메인 창에서 연결 및 로그인 설정을 확인해 주세요.");
}

TEST_F(LookupBackend, RefusedTranslationIsSentOnceMoreAfterARecoveredSession) {
    backend->inject({{"path", TRANSLATE_PATH},
                     {"replies", {{{"status", 401}, {"body", {{"error", "unauthorized"}}}}}}});
    int recoveries = 0;
    set_session_recovery([&](std::string_view) { return ++recoveries > 0; });
    long long since = backend->last_request_seq();
    Json r = fetch_papago("Thank you very much.", ctx, Deadline::after(10));
    EXPECT_EQ(r["korean"], "정말 감사합니다.") << r.dump();
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(sent(TRANSLATE_PATH, since).size(), 2u);
}

TEST_F(LookupBackend, EngineAnswersTheSecondLookupFromItsCache) {
    LookupEngine engine;
    std::vector<std::pair<std::string, std::string>> reports;
    auto look = [&] {
        engine.lookup("See you tomorrow.",
                      [&](std::string_view s, const Json& r, std::string_view via) {
                          reports.emplace_back(std::string(s), std::string(via));
                          EXPECT_EQ(r["status"], "ok") << r.dump();
                      },
                      std::vector<std::string>{"papago"});
    };
    long long since = backend->last_request_seq();
    look();
    look();
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"papago", "API"}, {"papago", "캐시"}}));
    EXPECT_EQ(sent(TRANSLATE_PATH, since).size(), 1u);
}

// With the process's session runtime: an expired access token is refreshed once and the procedure
// asked again.
TEST_F(LookupBackend, ExpiredSessionIsRefreshedByTheRuntimeAndTheProcedureAskedAgain) {
    testing::TempDir dir;
    auto store = std::make_shared<platform::FakeCredentialStore>();
    testing::BackendAddress address{backend->host(), backend->port(), backend->ca_file().string(),
                                    backend->anon_key(), backend->profile()["project_id"].get<std::string>()};
    auto rt = std::make_unique<backend::SessionRuntime>(testing::session_settings(address, dir / "state", store));
    backend::install_session_runtime(rt.get());
    rt->sign_up("refresh-" + foundation::random_hex(4) + "@example.com", "correct-horse-1", "reader");
    backend::ContextPtr live = backend::auth_runtime().current();
    ASSERT_TRUE(backend::completion_is_current(live));
    backend->advance_clock(3700);  // past the access token's lifetime
    long long since = backend->last_request_seq();
    Json r = fetch_dict("run", std::nullopt, Deadline::after(10), live);
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(sent(DICT_PATH, since).size(), 2u);
    EXPECT_EQ(sent("/auth/v1/token", since).size(), 1u);
    backend::install_session_runtime(nullptr);
    rt.reset();
}

}  // namespace
}  // namespace tarnwick::lookup
