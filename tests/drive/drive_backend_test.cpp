/*
 * Checks how failures of the network, the sign-in and the table service are turned into the short
 * codes that drive operations return. error_code picks the code, guarded runs an operation and
 * turns whatever it throws into a failure record, and recovering runs it a second time after a
 * session refresh. The tests start with the translation alone, go on to the real adapter over a
 * fake transport, and end with a scripted backend behind guarded and recovering. The auth runtime
 * and the backend adapter are shared by the process, so the fixture resets both around each test.
 */
#include "drive/drive_backend.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/auth_error.h"
#include "backend/auth_state_store.h"
#include "backend/backend_error.h"
#include "backend/http_client.h"
#include "drive/drive_core.h"
#include "platform/env.h"
#include "platform/http.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

using backend::BackendError;
using platform::HttpError;
using platform::HttpErrorKind;

// Wraps a table service failure with the given status and body as a thrown exception would arrive,
// so the case tables can hold it beside network, auth and plain failures.
std::exception_ptr rest(std::optional<int> status, Json body) {
    return std::make_exception_ptr(
        BackendError(backend::backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, status, body, {}));
}

// Goes through the translation from the most specific kind of failure to the fallback. Several
// rows fit more than one rule, and their result fixes which rule comes first.
TEST(ErrorCode, EveryStepFirstMatchWins) {
    struct Case {
        const char* name;
        // A pointer to any thrown thing, so one table can hold unrelated exception types and even
        // a bare int.
        std::exception_ptr error;
        std::string code;
        // What a refused permission (42501) turns into. The caller chooses it: popup creation
        // passes drive_not_found, while the other rows keep the default.
        std::string forbidden = "server_error";
    };
    // Rows that depend on order or detail: a 429 with PT429 and a budget message is server_busy,
    // while a bare 429 is quota_exceeded. A 23503 is auth_required when the details name the
    // profiles or users table, meaning the account's row is gone, and server_error for another
    // table. A P0001 message becomes the code if it is a known one; unknown words and free text
    // end as server_error.
    const Case cases[] = {
        {"drive failure keeps its code", std::make_exception_ptr(DriveError("local_busy")), "local_busy"},
        {"connect", std::make_exception_ptr(HttpError(HttpErrorKind::connect)), "network_unavailable"},
        {"read time-out", std::make_exception_ptr(HttpError(HttpErrorKind::read_timeout)), "network_unavailable"},
        {"pool time-out", std::make_exception_ptr(HttpError(HttpErrorKind::pool_timeout)), "network_unavailable"},
        {"broken protocol", std::make_exception_ptr(HttpError(HttpErrorKind::remote_protocol)), "network_unavailable"},
        {"reply too large is the server's", std::make_exception_ptr(HttpError(HttpErrorKind::too_large)), "server_error"},
        {"any auth failure", std::make_exception_ptr(backend::AuthError("AUTH_STALE_COMPLETION")), "auth_required"},
        {"401", rest(401, Json::object()), "auth_required"},
        {"PGRST301 in any case", rest(400, {{"code", "PGRST301"}}), "auth_required"},
        {"jwt_expired", rest(403, {{"code", "jwt_expired"}}), "auth_required"},
        {"bad_jwt", rest(403, {{"code", "bad_jwt"}}), "auth_required"},
        {"session_not_found", rest(403, {{"code", "session_not_found"}}), "auth_required"},
        {"code 401 without status 401", rest(400, {{"code", "401"}}), "auth_required"},
        {"rejection contract before the quota", rest(429, {{"code", "PT429"}, {"message", "global_budget_exceeded"}}),
         "server_busy"},
        {"update required", rest(426, {{"code", "PT426"}, {"message", "app_update_required"}}), "app_update_required"},
        {"profile row gone",
         rest(409, {{"code", "23503"},
                    {"details", "Key (user_id)=(x) is not present in table \"profiles\"."}}),
         "auth_required"},
        {"user row gone",
         rest(409, {{"code", "23503"}, {"details", "Key (user_id)=(x) is not present in table \"users\"."}}),
         "auth_required"},
        {"other missing reference", rest(409, {{"code", "23503"}, {"details", "is not present in table \"drive_drives\""}}),
         "server_error"},
        {"procedure not_authenticated", rest(400, {{"code", "P0001"}, {"message", "not_authenticated"}}), "auth_required"},
        {"procedure drive_not_found", rest(400, {{"code", "P0001"}, {"message", "drive_not_found"}}), "drive_not_found"},
        {"procedure pages_incomplete", rest(400, {{"code", "P0001"}, {"message", "pages_incomplete"}}), "pages_incomplete"},
        {"procedure quota", rest(400, {{"code", "P0001"}, {"message", "user_text_quota_exceeded"}}),
         "user_text_quota_exceeded"},
        {"procedure unknown message", rest(400, {{"code", "P0001"}, {"message", "something_else"}}), "server_error"},
        {"procedure free text", rest(400, {{"code", "P0001"}, {"message", "Drive Not Found"}}), "server_error"},
        {"permission refused", rest(403, {{"code", "42501"}}), "server_error"},
        {"permission refused, popup creation", rest(403, {{"code", "42501"}}), "drive_not_found", "drive_not_found"},
        {"duplicate key", rest(409, {{"code", "23505"}}), "conflict"},
        {"429 without a contract code", rest(429, Json::object()), "quota_exceeded"},
        {"429 with a body that is not JSON", rest(429, nullptr), "quota_exceeded"},
        {"anything else", rest(500, {{"code", "XX000"}}), "server_error"},
        {"a plain failure", std::make_exception_ptr(std::runtime_error("x")), "server_error"},
        {"not even an exception", std::make_exception_ptr(42), "server_error"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_code(c.error, c.forbidden), c.code) << c.name;
}

// The message of a procedure's refusal is kept in the failure facts when it looks like a code,
// which is what lets a caller or a log see toc_invalid. Other text could hold personal data, such
// as the mail address in the list, and is left out.
TEST(ErrorCode, ProcedureRefusalCodeSurvivesButFreeTextDoesNot) {
    BackendError kept(backend::backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, 400,
                      {{"code", "P0001"}, {"message", "toc_invalid"}}, {});
    EXPECT_EQ(kept.failure_facts().fields.value("message", ""), "toc_invalid");
    // Each text breaks the accepted form in its own way: foreign characters, a space and a
    // capital, an underscore at the start, at the end or doubled, and a single word without any
    // underscore.
    for (const char* text : {"user@example.com", "Hello world", "_lead", "trail_", "a__b", "plain"}) {
        BackendError dropped(backend::backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, 400,
                             {{"code", "P0001"}, {"message", text}}, {});
        EXPECT_FALSE(dropped.failure_facts().fields.contains("message")) << text;
    }
    // The same message is dropped under another code, so its form alone is not enough: the code
    // must be P0001.
    BackendError other(backend::backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, 400,
                       {{"code", "22023"}, {"message", "toc_invalid"}}, {});
    EXPECT_FALSE(other.failure_facts().fields.contains("message"));
}

// Both arguments matter. A plain exception counts as local with server_error but not with another
// code, and the drive, backend and HTTP failures do not count even with server_error.
TEST(LocalFailure, OnlyPlainFailuresWithoutReply) {
    const std::runtime_error plain("index");
    const DriveError drive("server_error");
    const BackendError reply(backend::backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, 500,
                             Json::object(), {});
    EXPECT_TRUE(local_failure(plain, "server_error"));
    EXPECT_FALSE(local_failure(plain, "network_unavailable"));
    EXPECT_FALSE(local_failure(drive, "server_error"));
    EXPECT_FALSE(local_failure(reply, "server_error"));
    // error_code gives server_error for a reply that is too large, so the code alone would make
    // this look local. The exception type rules it out.
    EXPECT_FALSE(local_failure(HttpError(HttpErrorKind::too_large), "server_error"));
}

// A packaged program is enabled without any variable. Otherwise the value decides and not its
// presence: "0" is the same as unset.
TEST(Enabled, PackagedOrDeveloperMode) {
    platform::FakeEnv env;
    EXPECT_TRUE(enabled(env, true));
    EXPECT_FALSE(enabled(env, false));
    env.set("QZ_DEVELOPER_MODE", "0");
    EXPECT_FALSE(enabled(env, false));
    env.set("QZ_DEVELOPER_MODE", "1");
    EXPECT_TRUE(enabled(env, false));
}

// The adapter over a fake table service, signed in or not.
struct AdapterTest : ::testing::Test {
    testing::TempDir dir;
    // What the fake service replies, by default an empty 204. Tests assign a new function between
    // calls.
    std::function<platform::HttpResponse(const platform::HttpRequest&)> answer = [](const platform::HttpRequest&) {
        return platform::HttpResponse{204, {}, ""};
    };
    // Looks up answer at each request and not once at construction, so a later assignment takes
    // effect on the same transport and on clients already built on it.
    std::shared_ptr<platform::FakeHttpTransport> transport = std::make_shared<platform::FakeHttpTransport>(
        [this](const platform::HttpRequest& r) { return answer(r); });

    // Gives the process-wide auth runtime a store in the temporary directory and drops any session
    // left by an earlier test, so each test starts signed out.
    void SetUp() override {
        backend::auth_runtime().set_state_store(std::make_shared<backend::AuthStateStore>(dir / "state"));
        backend::auth_runtime().invalidate();
    }
    void TearDown() override {
        backend::auth_runtime().invalidate();
        set_backend_adapter(nullptr);
    }
    // Builds a real HTTP client and backend client over the fake transport and establishes them as
    // the session of "user-1". From then on the adapter finds this context through the auth
    // runtime, without being handed it.
    backend::ContextPtr sign_in() {
        auto http = std::make_shared<backend::HttpClient>(transport, backend::HttpClientSettings{});
        auto client = std::make_shared<backend::BackendClient>("https://p.invalid", "anon", http, "t");
        return backend::auth_runtime().establish("user-1", client, "ui");
    }
};

// Signed out, the adapter must fail before the transport is touched, and with an auth failure that
// translates to auth_required and is not taken for a local fault.
TEST_F(AdapterTest, ProcedureWithoutContextIsAuthRequiredAndSendsNothing) {
    Backend adapter;
    EXPECT_EQ(adapter.ctx(), nullptr);
    try {
        adapter.rpc("drive_ensure_vocab_v1", Json::object(), RPC_TIMEOUT, backend::postgrest::SMALL_REPLY);
        // FAIL records the failure and returns from the test; the handler below does not see it.
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_code(e), "auth_required");
        EXPECT_FALSE(local_failure(e, error_code(e)));
    }
    EXPECT_THROW(adapter.user_id(), backend::AuthError);
    EXPECT_EQ(transport->count(), 0u);
}

// Covers the three kinds of reply in turn on one session: a JSON value, an empty success and a
// refusal.
TEST_F(AdapterTest, ProcedureRepliesAndRefusals) {
    auto ctx = sign_in();
    Backend adapter;
    EXPECT_EQ(adapter.ctx(), ctx);
    EXPECT_EQ(adapter.user_id(), "user-1");
    answer = [](const platform::HttpRequest&) { return platform::HttpResponse{200, {}, "\"drive-1\""}; };
    // The reply body is a JSON string with its quotes, and the call returns the decoded value.
    EXPECT_EQ(adapter.rpc("drive_ensure_vocab_v1", Json::object(), RPC_TIMEOUT, backend::postgrest::SMALL_REPLY), "drive-1");
    auto request = transport->requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_NE(request.url.find("/rpc/drive_ensure_vocab_v1"), std::string::npos);
    EXPECT_EQ(request.timeouts.connect, RPC_TIMEOUT);
    answer = [](const platform::HttpRequest&) { return platform::HttpResponse{204, {}, ""}; };
    // An empty 204 is a success without a value, so it comes back as null and not as a malformed
    // reply.
    EXPECT_TRUE(adapter.rpc("drive_activate_popup_v1", {{"p_popup_id", "p"}}, RPC_TIMEOUT, backend::postgrest::SMALL_REPLY).is_null());
    answer = [](const platform::HttpRequest&) {
        return platform::HttpResponse{400, {}, R"({"code":"P0001","message":"drive_not_found"})"};
    };
    // The 400 makes rpc throw; guarded catches it and returns the procedure's message as the
    // failure code.
    Json result = guarded("delete_drive", [&] { return adapter.rpc("drive_delete_drive_v1", {{"p_drive_id", "d"}}, RPC_TIMEOUT, backend::postgrest::SMALL_REPLY); });
    EXPECT_EQ(result, failure("drive_not_found"));
}

// Replaces just the session part of the adapter, since guarded and recovering are given their
// operations as functions and need no table or network here.
struct ScriptedBackend : Backend {
    bool signed_in = true;
    std::vector<bool> recoveries;  // answers of recover(), in order
    int recover_calls = 0;
    // An empty context is enough: the tests need it to be non-null, which is how a signed-in state
    // shows.
    backend::ContextPtr context = std::make_shared<backend::AuthContext>();
    backend::ContextPtr ctx() override { return signed_in ? context : nullptr; }
    bool recover() override {
        ++recover_calls;
        // An empty list makes the refresh throw instead of returning false, so the two ways to
        // fail can be tested apart.
        if (recoveries.empty()) throw std::runtime_error("refresh broke");
        bool ok = recoveries.front();
        recoveries.erase(recoveries.begin());
        return ok;
    }
};

// Each case checks the record and also how often the operation ran, which tells a refusal before
// the start from a failure inside it.
TEST_F(AdapterTest, GuardAnswersRecordsAndNeverThrows) {
    auto scripted = std::make_shared<ScriptedBackend>();
    set_backend_adapter(scripted);
    int runs = 0;
    struct Case {
        const char* name;
        bool signed_in;
        std::function<Json()> operation;
        Json result;
        int runs;
    };
    // The lambdas name their return type because it cannot be deduced: one that just throws would
    // return void, and a braced list has no type of its own. The last case throws an int, which a
    // handler for std::exception would miss.
    const Case cases[] = {
        {"before sign-in nothing runs", false, [&]() -> Json { ++runs; return {{"ok", true}}; }, failure("auth_required"), 0},
        {"success passes", true, [&]() -> Json { ++runs; return {{"ok", true}}; }, {{"ok", true}}, 1},
        {"own failure record passes", true, [&]() -> Json { ++runs; return failure("name_invalid"); },
         failure("name_invalid"), 1},
        {"drive failure", true, [&]() -> Json { ++runs; throw DriveError("not_pdf"); }, failure("not_pdf"), 1},
        {"backend failure translated", true, [&]() -> Json { ++runs; std::rethrow_exception(rest(409, {{"code", "23505"}})); },
         failure("conflict"), 1},
        {"network", true, [&]() -> Json { ++runs; throw HttpError(HttpErrorKind::connect); },
         failure("network_unavailable"), 1},
        {"anything else", true, [&]() -> Json { ++runs; throw 7; }, failure("server_error"), 1},
    };
    for (const auto& c : cases) {
        runs = 0;
        scripted->signed_in = c.signed_in;
        EXPECT_EQ(guarded("list_drives", c.operation), c.result) << c.name;
        EXPECT_EQ(runs, c.runs) << c.name;
    }
}

// A second run needs three things together: a first answer of auth_required, a session to refresh,
// and a refresh that returns true. In the other cases the first answer is returned as it is.
TEST_F(AdapterTest, RecoveringRetriesOnceOnlyAfterAFreshSession) {
    auto scripted = std::make_shared<ScriptedBackend>();
    set_backend_adapter(scripted);
    struct Case {
        const char* name;
        bool signed_in;
        std::vector<bool> recoveries;
        std::vector<Json> answers;
        Json result;
        // The counter of refreshes separates cases with equal results: a failed refresh and a
        // missing session both end in auth_required after one run, but with one refresh call and
        // none.
        int runs, recover_calls;
    };
    const Json ok = {{"answer", "x"}};
    // The cases without a retry mostly hold a second, good answer as well, so an unwanted run
    // would change the result and not just the count.
    const Case cases[] = {
        {"success is not retried", true, {true}, {ok}, ok, 1, 0},
        {"other failure is not retried", true, {true}, {failure("server_error")}, failure("server_error"), 1, 0},
        {"refreshed: second answer", true, {true}, {failure("auth_required"), ok}, ok, 2, 1},
        {"second auth_required returned as it is", true, {true}, {failure("auth_required"), failure("auth_required")},
         failure("auth_required"), 2, 1},
        {"refresh failed: first answer", true, {false}, {failure("auth_required"), ok}, failure("auth_required"), 1, 1},
        {"refresh threw: first answer", true, {}, {failure("auth_required"), ok}, failure("auth_required"), 1, 1},
        {"before sign-in nothing is retried", false, {true}, {failure("auth_required"), ok}, failure("auth_required"), 1, 0},
    };
    for (const auto& c : cases) {
        scripted->signed_in = c.signed_in;
        scripted->recoveries = c.recoveries;
        scripted->recover_calls = 0;
        int runs = 0;
        // Each run takes the next scripted answer, so the run count is also the index. A case must
        // list at least as many answers as the runs it expects.
        Json result = recovering([&] { return c.answers[static_cast<std::size_t>(runs++)]; });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_EQ(scripted->recover_calls, c.recover_calls) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::drive
