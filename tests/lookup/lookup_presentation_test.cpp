/*
 * Pins the exact Korean wording that lookup results turn into, for both failure cards and the
 * message shown when a meaning could not be generated. The card tests build a map from source name
 * to JSON record, pass it to build_lookup_sections with the requested section names and the input
 * kind, and compare the returned label and body pairs. The last two tests check the generation
 * message and the predicate that decides whether a record calls for it. The tests share only
 * constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lookup/lookup_presentation.h"
#include "support/lookup_results.h"

namespace tarnwick::lookup {
namespace {

using base::json::Json;
using testing::dict_ok;
using testing::failure;
using testing::translation_ok;

constexpr const char* DEFAULT_STEP = "TARNWICK 메인 창에서 연결 및 로그인 설정을 확인해 주세요.";
constexpr const char* RETRY = "잠시 뒤 다시 시도해 주세요.";
constexpr const char* INTERNET = "인터넷 연결을 확인한 뒤 다시 시도해 주세요.";
// Head for a reason with no wording of its own. The table pairs it with RETRY in two rows and
// DEFAULT_STEP in the others, so head and next step are chosen separately.
constexpr const char* UNKNOWN = "원인을 확인할 수 없어요.";

struct ReasonCase {
    // Json rather than a string, so that rows can also hold 42 and null; both must give the
    // unknown text instead of throwing.
    Json reason;
    const char* text;
    const char* step;
};

// Every reason a source can report, with what the card says for it.
const ReasonCase kReasons[] = {
    {"auth_required", "로그인 상태를 확인해야 해요.", DEFAULT_STEP},
    {"no_session", "사용 가능한 로그인 세션이 없어요.", DEFAULT_STEP},
    {"unauthorized", "로그인 인증을 확인해야 해요.", DEFAULT_STEP},
    {"caller_timeout", "조회 대기 시간이 초과됐어요.", DEFAULT_STEP},
    {"phase_timeout", "조회 응답 시간이 초과됐어요.", DEFAULT_STEP},
    {"capacity_busy", "현재 처리할 수 있는 조회 수를 초과했어요.", DEFAULT_STEP},
    {"malformed_dictionary", "사전 응답 형식을 확인할 수 없어요.", DEFAULT_STEP},
    {"malformed_translation", "번역 응답 형식을 확인할 수 없어요.", DEFAULT_STEP},
    {"malformed_lookup", "조회 응답 형식을 확인할 수 없어요.", DEFAULT_STEP},
    {"malformed_response", "조회 응답 형식을 확인할 수 없어요.", DEFAULT_STEP},
    {"response_too_large", "조회 응답이 허용된 크기를 초과했어요.", DEFAULT_STEP},
    {"upstream_status", "번역 서비스가 요청을 처리하지 못했어요.", DEFAULT_STEP},
    {"quota_exceeded", "요청이 많아 잠시 쉬어요.", RETRY},
    {"upstream_timeout", "번역·뜻 서비스가 응답하지 않았어요.", RETRY},
    {"upstream_network", "번역·뜻 서비스에 닿지 못했어요.", RETRY},
    {"upstream_shape", "번역·뜻 서비스의 응답을 읽지 못했어요.", RETRY},
    {"server_misconfigured", "서버 설정에 문제가 있어요.", RETRY},
    {"server_error", "서버가 요청을 처리하지 못했어요.", RETRY},
    {"rpc_unavailable", "조회 응답을 받지 못했어요. 원인은 확인되지 않았어요.", DEFAULT_STEP},
    {"dictionary_unavailable", "사전 조회를 사용할 수 없어요. 원인은 확인되지 않았어요.", DEFAULT_STEP},
    {"translation_unavailable", "번역 조회를 사용할 수 없어요. 원인은 확인되지 않았어요.", DEFAULT_STEP},
    {"network_unavailable", "인터넷에 연결되어 있지 않아요.", INTERNET},
    {"transport_unavailable", "조회 응답을 받지 못했어요. 원인은 확인되지 않았어요.", DEFAULT_STEP},
    {"server_busy", "서버가 이 기능을 잠시 쉬고 있어요. 잠시 뒤 다시 시도해 주세요.", DEFAULT_STEP},
    {"app_update_required", "새 버전으로 업데이트해 주세요. 지금 버전은 서버가 더 받지 않아요.", DEFAULT_STEP},
    {"generation_http_unavailable", UNKNOWN, RETRY},
    {"stale_or_late_generation", UNKNOWN, RETRY},
    {"invalid_text", UNKNOWN, DEFAULT_STEP},
    {"unsupported_rpc_setting", UNKNOWN, DEFAULT_STEP},
    {"stale_generation", UNKNOWN, DEFAULT_STEP},
    {"", UNKNOWN, DEFAULT_STEP},
    {"PHASE_TIMEOUT", UNKNOWN, DEFAULT_STEP},
    {42, UNKNOWN, DEFAULT_STEP},
    {nullptr, UNKNOWN, DEFAULT_STEP},
};

TEST(FailureSections, EveryReasonHasItsTextAndNextStep) {
    for (const auto& c : kReasons) {
        // Both statuses must count as failures and give the same card, so each row runs twice.
        for (const char* status : {"error", "no_db"}) {
            LookupResults results{{"mydict", failure(c.reason, status)}};
            // Two sections are requested but both depend on the one failed source, so the failure
            // is reported once, not once per section.
            auto sections = build_lookup_sections({"korean", "definition"}, results, WORD);
            // ASSERT stops the test before sections[0] is read from an empty vector. dump() prints
            // the reason even when it is not a string.
            ASSERT_EQ(sections.size(), 1u) << c.reason.dump();
            EXPECT_EQ(sections[0].label, "조회 실패");
            EXPECT_EQ(sections[0].body, std::string(c.text) + "\n" + c.step) << c.reason.dump() << " " << status;
        }
    }
}

TEST(FailureSections, ReasonMissingFromTheRecord) {
    // The record has a status but no reason key at all, which must read the same as a null or
    // unrecognised reason.
    LookupResults results{{"papago", Json{{"status", "error"}}}};
    EXPECT_EQ(build_lookup_sections({"translation"}, results, RAW_TEXT),
              (std::vector<Section>{{"조회 실패", std::string(UNKNOWN) + "\n" + DEFAULT_STEP}}));
}

TEST(BuildLookupSections, SentenceCardWithFailedTranslation) {
    // Both sources failed and both sections are requested, yet for RAW_TEXT only the papago
    // failure is expected; the mydict timeout must not add a second card.
    LookupResults results{{"papago", failure("upstream_status")}, {"mydict", failure("phase_timeout")}};
    auto sections = build_lookup_sections({"translation", "korean"}, results, RAW_TEXT);
    EXPECT_EQ(sections, (std::vector<Section>{
                            {"조회 실패", std::string("번역 서비스가 요청을 처리하지 못했어요.\n") + DEFAULT_STEP}}));
}

TEST(BuildLookupSections, AnsweredSectionsComeBeforeFailures) {
    // A popup of both input types' contents: only the word's source is needed for a word.
    LookupResults results{{"mydict", dict_ok(Json::array({{{"korean", "달리다"}, {"pos", "verb"}}}))},
                          {"papago", failure("server_error")}};
    // The part of speech is appended to the meaning in brackets, so "달리다" with pos "verb" becomes
    // "달리다 [verb]".
    EXPECT_EQ(build_lookup_sections({"korean", "translation"}, results, WORD),
              (std::vector<Section>{{"한글 뜻", "달리다 [verb]"}}));
}

TEST(BuildLookupSections, NoFailureKeepsThePlaceholder) {
    // An empty label marks the placeholder, unlike a failure section, which carries "조회 실패".
    const std::vector<Section> placeholder{{"", "표시할 내용 없음"}};
    // The source answered, but its entry has no example, so the requested section stays empty
    // without being a failure.
    LookupResults nothing{{"mydict", dict_ok(Json::array({{{"korean", "달리다"}}}))}};
    EXPECT_EQ(build_lookup_sections({"example"}, nothing, WORD), placeholder);
    // Not found is an answer, not a failure, and so is treated like an empty result.
    EXPECT_EQ(build_lookup_sections({"korean"}, {{"mydict", testing::not_found()}}, WORD), placeholder);
    // A source absent from the map is not reported as failed either.
    EXPECT_EQ(build_lookup_sections({"korean"}, {}, WORD), placeholder);
    // A result that is no record is not a failure record: nothing to show, no failure section.
    EXPECT_EQ(build_lookup_sections({"korean"}, {{"mydict", "junk"}}, WORD), placeholder);
}

// Here the requested sections rule papago out, whereas in the word test above it was requested and
// the input kind ruled it out.
TEST(BuildLookupSections, SourceNotNeededIsNotReported) {
    LookupResults results{{"papago", failure("server_error")}};
    EXPECT_EQ(build_lookup_sections({"korean"}, results, WORD), (std::vector<Section>{{"", "표시할 내용 없음"}}));
}

TEST(GenerationUnavailableText, HeadAndNextStep) {
    EXPECT_EQ(generation_unavailable_text("network_unavailable"),
              "인터넷에 연결되어 있지 않아요.\n인터넷 연결을 확인한 뒤 다시 시도해 주세요.");
    EXPECT_EQ(generation_unavailable_text("quota_exceeded"), "요청이 많아 잠시 쉬어요.\n잠시 뒤 다시 시도해 주세요.");
    EXPECT_EQ(generation_unavailable_text(std::nullopt), "지금은 뜻을 만들 수 없어요.\n잠시 뒤 다시 시도해 주세요.");
    // This reason has its own head on a failure card, but here it falls back to the same general
    // text as no reason at all.
    EXPECT_EQ(generation_unavailable_text("server_error"), "지금은 뜻을 만들 수 없어요.\n잠시 뒤 다시 시도해 주세요.");
    EXPECT_EQ(generation_unavailable_text("generation_unavailable"),
              "지금은 뜻을 만들 수 없어요.\n잠시 뒤 다시 시도해 주세요.");
}

TEST(ShowsGenerationText, NotFoundWithAGenerationThatDidNotComeBack) {
    // Builds a not-found record whose generation state is exactly the given fields. The status is
    // erased first so that the row without one cannot inherit it from the helper; update then adds
    // or overwrites keys.
    auto with = [](Json fields) {
        Json r = testing::not_found();
        r.erase("generation_status");
        r.update(fields);
        return r;
    };
    struct Case {
        const char* name;
        Json result;
        bool shows;
    };
    // A rejection alone still shows the text; only the added detail "not_a_word" hides it. Records
    // that are not not-found answers never show it here, whether they hold an entry or a failure.
    const Case cases[] = {
        {"unavailable", with({{"generation_status", "unavailable"}, {"generation_reason", "server_error"}}), true},
        {"pending", with({{"generation_status", "pending"}, {"generation_reason", "generation_unavailable"}}), true},
        {"refused as no word",
         with({{"generation_status", "unavailable"}, {"generation_reason", "rejected"},
               {"generation_detail", "not_a_word"}}),
         false},
        {"refused for another cause", with({{"generation_status", "unavailable"}, {"generation_reason", "rejected"}}),
         true},
        {"no title: no generation asked", with({{"generation_status", "context_policy_open"}}), false},
        {"no generation status", with(Json::object()), false},
        {"a dictionary entry", dict_ok(Json::array({{{"korean", "가"}}})), false},
        {"a failure", failure("server_error"), false},
    };
    // The row name is printed on a mismatch, since two bare booleans would not identify the case.
    for (const auto& c : cases) EXPECT_EQ(shows_generation_text(c.result), c.shows) << c.name;
}

}  // namespace
}  // namespace tarnwick::lookup
