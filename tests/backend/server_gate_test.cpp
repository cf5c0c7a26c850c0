/*
 * Checks how server replies become verdicts and how long those verdicts hold back later calls. The
 * first tests run tables and single cases through stateless functions that read a wait, compare
 * versions, map an address to scope and feature, and classify a reply. The Memory tests then feed
 * replies, failures or the app gate's answer into a RejectionMemory and ask it what it replays,
 * whether background work may run, how long to wait and what notice to show. Time comes from a
 * fake clock that the tests advance by hand, so pauses of minutes or a whole day are checked at
 * once and without a network.
 */
#include "backend/server_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "backend/backend_error.h"

namespace tarnwick::backend::server_gate {
namespace {

using namespace std::chrono_literals;
using platform::FakeClock;

// The path prefix decides the scope and, for edge functions, the last segment decides the feature:
// translate-sentence belongs to "translate". Names under .invalid are reserved and never resolve,
// so a stray real request could not reach a server.
constexpr std::string_view TRANSLATE = "https://p.invalid/functions/v1/translate-sentence";
constexpr std::string_view EMBED = "https://p.invalid/functions/v1/embed-title";
constexpr std::string_view RPC = "https://p.invalid/rest/v1/rpc/dict_lookup";
constexpr std::string_view AUTH = "https://p.invalid/auth/v1/token?grant_type=password";

// Builds a UTC moment from calendar parts; sys_days counts whole days since the epoch and the rest
// is added as durations.
platform::UtcTime at(int y, unsigned m, unsigned d, int h, int mi, int s) {
    return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
}

TEST(RetryAfter, ParsesNumbersTextsAndDates) {
    // The date cases are written relative to this fixed noon, so 12:00:30 must give 30 seconds.
    const auto now = at(2026, 3, 1, 12, 0, 0);
    // An empty expected value means the input gives no wait at all, which differs from a short
    // one: the number 0 is raised to 1, while a date already past gives nothing. Numbers above the
    // limit are cut, so 5000 becomes 1800. Text is trimmed before it is read as digits or as a
    // date. An offset is applied first: 13:00:10 +0100 is 12:00:10 UTC, hence 10.
    struct Case {
        const char* name;
        Json value;
        std::optional<double> expected;
    } cases[] = {
        {"zero is one second", Json(0), 1},
        {"clamped to 1800", Json(5000), 1800},
        {"fraction kept", Json(2.5), 2.5},
        {"digits", Json(" 20 "), 20},
        {"eleven digits are not seconds", Json("12345678901"), std::nullopt},
        {"negative", Json(-3), std::nullopt},
        {"boolean", Json(true), std::nullopt},
        {"null", Json(nullptr), std::nullopt},
        {"empty text", Json("   "), std::nullopt},
        {"imf date", Json("Sun, 01 Mar 2026 12:00:30 GMT"), 30},
        {"date without zone is UTC", Json("01 Mar 2026 12:01:00"), 60},
        {"date with offset", Json("Sun, 01 Mar 2026 13:00:10 +0100"), 10},
        {"rfc 850 date", Json("Sunday, 01-Mar-26 12:00:05 GMT"), 5},
        {"asctime date", Json("Sun Mar  1 12:00:07 2026"), 7},
        {"past date", Json("Sun, 01 Mar 2026 11:00:00 GMT"), std::nullopt},
        {"unreadable date", Json("tomorrow"), std::nullopt},
        {"impossible day", Json("31 Feb 2026 12:00:00 GMT"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_retry_after(c.value, now);
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the value.
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_NEAR(*got, *c.expected, 1e-9) << c.name;
        }
    }
}

// Parts compare as numbers, so 0.9.9 is below 0.10.0 although text order says otherwise. Labels
// count when the numbers are equal and both sides have one: .01 is below .02, but a bare 0.2.0 is
// not below a labelled 0.2.0. A version that cannot be read, such as "1.0", a label with dashes or
// a four-digit part, gives false on either side, so a malformed value never shuts a user out.
TEST(VersionBelow, ComparesNumbersThenBothLabels) {
    struct Case {
        const char* version;
        const char* minimum;
        bool below;
    } cases[] = {
        {"0.2.0", "0.2.0+20261018.01", false},
        {"0.9.9", "0.10.0", true},
        {"0.2.0", "1.0", false},
        {"0.2.0+20261018.01", "0.2.0+20261018.02", true},
        {"0.2.0+20261019.01", "0.2.0+20261018.09", false},
        {"0.2.0", "0.2.1", true},
        {"1.0.0", "0.9.9", false},
        {"0.2.0+2026-10-18", "0.3.0", false},
        {"1.2.3456", "2.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_below(c.version, c.minimum), c.below) << c.version << " " << c.minimum;
}

TEST(Endpoint, MapsScopesAndFeatures) {
    EXPECT_EQ(endpoint(TRANSLATE)->scope, "edge");
    EXPECT_EQ(endpoint(TRANSLATE)->feature, "translate");
    // A known prefix with an unknown function still yields an endpoint, just without a feature.
    EXPECT_FALSE(endpoint("https://p.invalid/functions/v1/unknown-fn")->feature.has_value());
    // A procedure call gets the shared feature "rest", not one named after the procedure.
    EXPECT_EQ(endpoint(RPC)->feature, "rest");
    EXPECT_EQ(endpoint(AUTH)->scope, "auth");
    // Outside the known prefixes there is no endpoint at all, so callers must check the optional
    // before using it.
    EXPECT_FALSE(endpoint("https://p.invalid/storage/v1/x").has_value());
    EXPECT_FALSE(endpoint("https://p.invalid/").has_value());
}

// Every classification rule, one row each.
TEST(Classify, EveryRule) {
    // Shared by the rows that need a wait from the header; the others pass no headers or put the
    // wait in the body.
    const Headers retry20{{"Retry-After", "20"}};
    // The rows pin an order of precedence. The status comes first, so a 302 is "ok" whatever its
    // body says. Then "code" wins over "error", and "message" is read as a code when "code" is
    // P0001, PostgreSQL's code for an exception raised in a procedure. With 23505 the same message
    // means nothing.
    struct Case {
        const char* name;
        int status;
        Json body;
        Headers headers;
        std::string scope;
        // This is the feature of the called endpoint, an input. The verdict may name another: a
        // "rest" call whose body says "embed" turns off "embed", while the unknown name "nope"
        // falls back to the endpoint's "translate".
        std::optional<std::string> feature;
        std::string kind;
        // Both stay empty when no rule claims the reply, as with kind "other", even though the
        // call had a feature. A "busy" verdict can also lack a code, when it rests on a 503 with a
        // wait.
        std::optional<std::string> code, verdict_feature;
        // The wait comes from the header or from retry_after in the body, and no default is filled
        // in here: a paused service without a wait gives an empty value. The defaults are applied
        // later by RejectionMemory. A 500 keeps its 20 seconds yet remains "other".
        std::optional<double> retry;
        std::optional<std::string> notice;
    } cases[] = {
        {"2xx and 3xx are ok", 302, Json{{"code", "service_paused"}}, {}, "rest", "rest", "ok", {}, {}, {}, {}},
        {"update by code", 426, Json{{"code", "app_update_required"}}, {}, "rest", "rest", "update_required",
         "app_update_required", {}, {}, {}},
        {"update from an edge function", 426, Json{{"error", "app_update_required"}}, {}, "edge", "translate",
         "update_required", "app_update_required", {}, {}, {}},
        {"code before error", 403, Json{{"code", "feature_disabled"}, {"error", "service_paused"}}, {}, "edge",
         "translate", "feature_off", "feature_disabled", "translate", {}, {}},
        {"wrapper code carries it in message", 400, Json{{"code", "P0001"}, {"message", "service_paused"}}, {}, "rest",
         "rest", "busy", "service_paused", "rest", {}, {}},
        {"message alone is no contract", 400, Json{{"code", "23505"}, {"message", "service_paused"}}, {}, "rest",
         "rest", "other", {}, {}, {}, {}},
        {"feature from the body", 403, Json{{"code", "feature_disabled"}, {"feature", "embed"}}, {}, "rest", "rest",
         "feature_off", "feature_disabled", "embed", {}, {}},
        {"feature from details", 403, Json{{"code", "feature_disabled"}, {"details", "ask"}}, {}, "rest", "rest",
         "feature_off", "feature_disabled", "ask", {}, {}},
        {"unknown body feature falls back", 403, Json{{"code", "feature_disabled"}, {"feature", "nope"}}, {}, "edge",
         "translate", "feature_off", "feature_disabled", "translate", {}, {}},
        {"budget is busy with header wait", 429, Json{{"code", "global_budget_exceeded"}}, retry20, "edge", "generate",
         "busy", "global_budget_exceeded", "generate", 20, {}},
        {"body retry_after", 503, Json{{"code", "service_paused"}, {"retry_after", 45}}, {}, "rest", "rest", "busy",
         "service_paused", "rest", 45, {}},
        {"notice from hint", 503, Json{{"code", "service_paused"}, {"hint", "maintenance"}}, {}, "rest", "rest", "busy",
         "service_paused", "rest", {}, "maintenance"},
        {"code-less 503 with wait is a hint", 503, Json::object(), retry20, "rest", "rest", "busy", {}, "rest", 20, {}},
        {"code-less 503 without wait", 503, Json::object(), {}, "rest", "rest", "other", {}, {}, {}, {}},
        {"code-less 500 with wait", 500, Json::object(), retry20, "rest", "rest", "other", {}, {}, 20, {}},
        {"non-map body is empty", 503, Json::array({"service_paused"}), {}, "rest", "rest", "other", {}, {}, {}, {}},
        {"auth 429", 429, Json{{"code", 429}, {"error_code", "over_email_send_rate_limit"}}, retry20, "auth", {},
         "auth_rate_limited", {}, {}, 20, {}},
        {"auth rate code", 400, Json{{"error_code", "over_request_rate_limit"}}, {}, "auth", {}, "auth_rate_limited",
         "over_request_rate_limit", {}, {}, {}},
        {"auth update body is not contract", 426, Json{{"code", "app_update_required"}}, {}, "auth", {}, "other", {},
         {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Auth replies follow their own rules: app_update_required with status 426 is an update
        // for "rest" but "other" for "auth", where the rate limits are what counts.
        Verdict v = classify(c.status, c.body, c.headers, c.scope, c.feature);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.code, c.code) << c.name;
        EXPECT_EQ(v.feature, c.verdict_feature) << c.name;
        EXPECT_EQ(v.retry_after, c.retry) << c.name;
        EXPECT_EQ(v.notice, c.notice) << c.name;
    }
}

TEST(EdgeReason, NeedsAnErrorStatusAndACode) {
    // The update code is passed through by name, while feature_disabled on the next line is folded
    // into the general "server_busy".
    EXPECT_EQ(edge_reason(426, Json{{"code", "app_update_required"}}), "app_update_required");
    EXPECT_EQ(edge_reason(403, Json{{"error", "feature_disabled"}}), "server_busy");
    EXPECT_EQ(edge_reason(503, Json::object()), std::nullopt);
    EXPECT_EQ(edge_reason(200, Json{{"code", "service_paused"}}), std::nullopt);
    // A status given as text is not converted, so even a body with a known code yields no reason.
    EXPECT_EQ(edge_reason("503", Json{{"code", "service_paused"}}), std::nullopt);
}

// The memory keeps using the clock it was given, as advancing the clock changes its answers. The
// clock is therefore declared first, so that it is built before the memory and destroyed after it.
class Memory : public ::testing::Test {
protected:
    FakeClock clock;
    RejectionMemory memory{clock};
};

TEST_F(Memory, FeaturePauseIsReplayedAndEnds) {
    memory.observe_response(TRANSLATE, 403, Json{{"error", "feature_disabled"}, {"message", "secret text"}}, {});
    auto replay = memory.edge_replay(TRANSLATE);
    ASSERT_TRUE(replay.has_value());
    // The replay is rebuilt from the status and the code. The server's message is left out, and
    // "gate" tells the caller that no request was sent.
    EXPECT_EQ(*replay, (Json{{"status", "wire"},
                             {"http_status", 403},
                             {"data", {{"error", "feature_disabled"}}},
                             {"gate", "replayed"}}));
    // The pause covers one feature; another edge function stays open.
    EXPECT_FALSE(memory.edge_replay(EMBED).has_value());
    EXPECT_TRUE(memory.background_allowed({"embed"}));
    EXPECT_FALSE(memory.background_allowed({"translate"}));
    // Without a Retry-After, a disabled feature is held for 300 s: at 299 s it is still replayed,
    // and at 301 s it is not.
    clock.advance(299s);
    EXPECT_TRUE(memory.edge_replay(TRANSLATE).has_value());
    clock.advance(2s);
    EXPECT_FALSE(memory.edge_replay(TRANSLATE).has_value());
}

TEST_F(Memory, CodeLessHintBlocksNothing) {
    // The wait is remembered as a hint for pacing retries, but without a contract code it does not
    // stop background work.
    memory.observe_response(RPC, 503, Json::object(), {{"Retry-After", "20"}});
    EXPECT_TRUE(memory.background_allowed());
    EXPECT_NEAR(memory.retry_hint("rest"), 20, 1e-6);
    // With neither a code nor a wait there is nothing to remember, so the hint is 0.
    memory.observe_response(TRANSLATE, 503, Json::object(), {});
    EXPECT_FALSE(memory.edge_replay(TRANSLATE).has_value());
    EXPECT_EQ(memory.retry_hint("translate"), 0);
}

TEST_F(Memory, ProcedurePauseThroughWrapperBlocksBackgroundWork) {
    memory.observe_response(RPC, 400, Json{{"code", "P0001"}, {"message", "service_paused"}}, {});
    // Asked without a feature list, background_allowed() still heeds a pause on "rest".
    EXPECT_FALSE(memory.background_allowed());
    // 60 s is the default for a paused service that names no wait, so the pause is over at 61 s.
    EXPECT_NEAR(memory.retry_hint("rest"), 60, 1e-6);
    clock.advance(61s);
    EXPECT_TRUE(memory.background_allowed());
}

TEST_F(Memory, LongerPauseWinsAndShorterNeverShortens) {
    // This first pause has no wait of its own and takes the 300 s default; the second asks for 60
    // s, and the later end of the two is kept.
    memory.observe(classify(403, Json{{"code", "feature_disabled"}}, {}, "edge", std::string("generate")), {}, 403,
                   Json{{"code", "feature_disabled"}});
    memory.observe(classify(503, Json{{"code", "service_paused"}}, {{"Retry-After", "60"}}, "edge",
                            std::string("generate")),
                   {}, 503, Json{{"code", "service_paused"}});
    EXPECT_NEAR(memory.retry_hint("generate"), 300, 1e-6);
    // The replay follows the latest coded reply.
    auto replay = memory.edge_replay("https://p.invalid/functions/v1/generate-sense");
    // The pause length and the replayed content are kept apart: the length stays at 300 s from the
    // 403, while the status comes from the newer 503.
    EXPECT_EQ((*replay)["http_status"], 503);
}

TEST_F(Memory, UpdateRequirementWinsForTheRestOfTheProcess) {
    memory.observe_response(RPC, 503, Json{{"code", "service_paused"}, {"hint", "maintenance"}}, {});
    EXPECT_EQ((*memory.ui_notice())["key"], "maintenance");
    memory.observe_response("https://p.invalid/rest/v1/words", 426, Json{{"code", "app_update_required"}}, {});
    auto notice = memory.ui_notice();
    EXPECT_EQ((*notice)["key"], "update_required");
    EXPECT_EQ((*notice)["update_required"], true);
    EXPECT_EQ((*notice)["text"], "새 버전으로 업데이트해 주세요. 지금 버전은 곧(또는 이미) 서버가 받지 않아요.");
    // 100000 s is more than 27 hours, far past the 1800 s limit on a parsed wait, so the
    // requirement is shown to have no expiry.
    clock.advance(100000s);
    EXPECT_TRUE(memory.update_required());
    EXPECT_FALSE(memory.background_allowed());
}

TEST_F(Memory, AuthUpdateBodyAndAuthRateLimit) {
    memory.observe_response(AUTH, 426, Json{{"code", "app_update_required"}}, {});
    // An update code from the auth service must not lock the app, in line with the "auth" rows of
    // Classify.
    EXPECT_FALSE(memory.update_required());
    // The header name is in lower case here and capitalised elsewhere; both must be found.
    memory.observe_response(AUTH, 429, Json{{"error_code", "over_request_rate_limit"}}, {{"retry-after", "30"}});
    EXPECT_NEAR(*memory.auth_retry_after(), 30, 1e-6);
    clock.advance(31s);
    // Once the wait has ended the value is empty, not zero.
    EXPECT_FALSE(memory.auth_retry_after().has_value());
}

TEST_F(Memory, PastDateMeansTheDefaultWait) {
    // A past date parses to no wait, which must lead to the 60 s default and not to an immediate
    // retry.
    memory.observe_response(RPC, 503, Json{{"code", "service_paused"}}, {{"Retry-After", "Sun, 01 Mar 2020 11:00:00 GMT"}});
    EXPECT_NEAR(memory.retry_hint("rest"), 60, 1e-6);
}

TEST_F(Memory, ClassifiedFailureUsesTheHookWaitAndGivesReasons) {
    // The hook saw the reply's Retry-After; the failure object carries a code but no header.
    memory.observe_response(RPC, 503, Json::object(), {{"Retry-After", "40"}});
    // The wrapped code makes this failure "busy", but its empty headers give no wait. The 40 s
    // noted for "rest" fills the gap, in preference to the 60 s default.
    BackendError error(backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, 400,
                       Json{{"code", "P0001"}, {"message", "service_paused"}}, {});
    Verdict v = memory.classify_exception(error);
    EXPECT_EQ(v.kind, "busy");
    EXPECT_NEAR(*v.retry_after, 40, 1e-6);
    EXPECT_EQ(memory.exception_reason(error), "server_busy");
    // An exception that is not a BackendError is accepted too and carries no verdict about the
    // server.
    EXPECT_EQ(memory.classify_exception(std::runtime_error("x")).kind, "other");
    EXPECT_EQ(memory.exception_reason(std::runtime_error("x")), std::nullopt);
}

TEST_F(Memory, AppGateFlagsNoticeAndVersion) {
    // The first call claims the read and later calls are refused, so that a single caller fetches
    // the gate.
    ASSERT_TRUE(memory.begin_app_gate_read());
    EXPECT_FALSE(memory.begin_app_gate_read());
    // The reply is an array holding one row. Just a real false turns a feature off: "translate"
    // with 0 stays allowed, and the unknown name "bogus" has no effect on the result. The minimum
    // equals the running version, which is not below it.
    Json reply = Json::array({Json{{"flags", {{"translate", 0}, {"embed", false}, {"bogus", false}}},
                                   {"notice", "update_required"},
                                   {"min_supported", {{"win", "0.2.0"}}}}});
    EXPECT_EQ(memory.read_app_gate([&] { return reply; }, "0.2.0"), "ok");
    EXPECT_EQ(memory.gate_state(), "ok");
    EXPECT_FALSE(memory.background_allowed({"embed"}));
    EXPECT_TRUE(memory.background_allowed({"translate"}));
    auto replay = memory.edge_replay(EMBED);
    // No real reply was seen for this feature, so the replay is made up from the flag: a 503
    // carrying the code under both "error" and "code".
    EXPECT_EQ(*replay, (Json{{"status", "wire"},
                             {"http_status", 503},
                             {"gate", "replayed"},
                             {"data", {{"error", "feature_disabled"}, {"code", "feature_disabled"}}}}));
    auto notice = memory.ui_notice();
    EXPECT_EQ((*notice)["key"], "update_required");
    // The notice key alone only chooses what to show. The requirement itself comes from the
    // version comparison or a 426, so background work goes on.
    EXPECT_EQ((*notice)["update_required"], false);
    EXPECT_TRUE(memory.background_allowed());
}

TEST_F(Memory, AppGateBelowMinimumAndMissingProcedure) {
    // 0.2.0 is below 0.3.0, so the update requirement is set, and it also wins over the
    // "maintenance" notice in the same reply.
    EXPECT_EQ(memory.apply_app_gate(Json{{"min_supported", {{"win", "0.3.0"}}}, {"notice", "maintenance"}}, "0.2.0"), 0);
    EXPECT_TRUE(memory.update_required());
    EXPECT_EQ((*memory.ui_notice())["key"], "update_required");

    // The requirement in the first memory does not end, so the remaining cases need memories of
    // their own.
    RejectionMemory fresh(clock);
    fresh.begin_app_gate_read();
    auto missing = [] () -> Json {
        throw BackendError(backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, 404,
                           Json{{"code", "PGRST202"}}, {});
    };
    // PGRST202 is PostgREST's code for a procedure it cannot find. It is told apart from other
    // failures and leaves no notice behind.
    EXPECT_EQ(fresh.read_app_gate(missing, "0.2.0"), "not_found");
    EXPECT_FALSE(fresh.ui_notice().has_value());
    EXPECT_TRUE(fresh.app_gate_started());
    // A read that failed still counts as started, so the claim is not handed out again.
    EXPECT_FALSE(fresh.begin_app_gate_read());
    RejectionMemory broken(clock);
    // Any other exception is turned into "error" and does not reach the caller.
    EXPECT_EQ(broken.read_app_gate([]() -> Json { throw std::runtime_error("down"); }, "0.2.0"), "error");
}

}  // namespace
}  // namespace tarnwick::backend::server_gate
