// test-labels: backend process
// Account deletion and the local reset over HTTPS against the local backend: the wipe of the
// account on the server and of the local state, every answer of the function with nothing changed
// locally, the refresh after a refused token, deletion hints with the gone signal and settlement,
// and the capture health files.
#include "backend/supa_account.h"

#include <gtest/gtest.h>

#include "backend/embed_client.h"
#include "backend/supa_library.h"
#include "support/backend_account.h"
#include "support/backend_session.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::backend::supa {
namespace {

namespace fs = std::filesystem;
using testing::DevBackend;

// One password serves the sign-up, the runtime's sign-in, the deletion request and can_sign_in, so
// a deletion refused for this value never comes from a mismatch in the tests.
constexpr const char* PASSWORD = "correct-horse-1";
// Thirty-two lowercase hex digits, the form a health file name needs; CaptureHealthFiles below
// shows that 31 digits or capital letters do not match.
const std::string INSTANCE(32, 'a');

// What a wipe and a reset report when every local step succeeded (two health files of ours).
Json everything_cleared() {
    // Tests compare the whole report with ==, so a missing or extra key fails them. Each caller
    // first adds its own keys (deleted, inferred and local_files_removed, or reset) and must have
    // put exactly two matching files into the runtime folder.
    return Json{{"credentials_absent_verified", true}, {"markers_removed", true}, {"optional_key_removed", true},
                {"runtime_files_removed", 2},          {"work_stopped", true},    {"operations_drained", true},
                {"keeper_stopped", true}};
}

// Fixture with one signed-in account, its stored tokens, an optional key and one library source.
// Some tests call TearDown and SetUp by hand to get a second account; server, tmp, store and stops
// then live on, while runtime and user_id are replaced.
class Account : public ::testing::Test {
protected:
    DevBackend server;
    tarnwick::testing::TempDir tmp;
    // Shared with the runtime, so a test can read the tokens directly, and they outlive a runtime
    // that is destroyed and built again over the same store.
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    std::unique_ptr<SessionRuntime> runtime;
    std::string user_id;
    int stops = 0;
    // The count tells whether a wipe began: 0 after a refused deletion, 1 after a completed one.
    // Returning true is what makes the report say work_stopped.
    StopWork stop_work = [this] {
        ++stops;
        return true;
    };

    void SetUp() override {
        // The account state is reached through a global accessor and outlives a fixture, so hints
        // or a gone signal from an earlier test would otherwise change the results here.
        account_local().reset_for_tests();
        account_local().set_runtime_dir(tmp / "runtime");
        fs::create_directories(tmp / "runtime");
        testing::BackendAddress address{server.host(), server.port(), server.ca_file().string(), server.anon_key()};
        runtime = std::make_unique<SessionRuntime>(testing::session_settings(address, tmp / "state", store, 15.0));
        set_edge_transport(testing::product_transport(server));
        server.sign_up_and_in("owner@example.com", PASSWORD);
        // The runtime signs in itself, which puts the refresh tokens into store and the markers
        // into the state folder. The returned id is the key for every hint check.
        user_id = runtime->sign_in("owner@example.com", PASSWORD);
        // Written after the sign-in because a sign-in drops this key; in the other order the
        // checks that it survives a refused deletion would fail.
        store->write("TARNWICK", "optional_custom_ai_key", "sk-test");
        // The single source that expect_nothing_changed counts later.
        save_source(Json{{"source_id", "55555555-5555-4555-8555-555555555555"}, {"title", "Kept?"}, {"url", nullptr}});
    }
    void TearDown() override {
        runtime.reset();
        account_local().reset_for_tests();
    }

    // Looks in the same state folder that SetUp passes to the session settings, so it sees the
    // files on disk and not what the runtime remembers.
    bool marker(const char* kind) { return fs::exists(tmp / "state" / AuthStateStore::file_name(kind)); }
    // Asks the server through a client of its own, so neither the runtime's session nor the stored
    // tokens take part. After a deletion, false means that the account is gone on the server and
    // not merely signed out here.
    bool can_sign_in() {
        auto c = server.client();
        return c->request("POST", "/auth/v1/token?grant_type=password",
                          Json{{"email", "owner@example.com"}, {"password", PASSWORD}}.dump(),
                          {"apikey: " + server.anon_key()})
                   .status == 200;
    }
    // Take since from last_request_seq() just before the action under test. The comparison adds 0
    // or 1 for each request, so sign-ins and refreshes in the same span do not count.
    int delete_calls(long long since) {
        int n = 0;
        for (const auto& r : server.requests(since)) n += r["path"] == "/functions/v1/delete-account";
        return n;
    }
    // Call health_files() first, because one of its files must still exist here. The stops check
    // is cumulative, so in a loop it also fails when an earlier round began a wipe.
    void expect_nothing_changed(const std::string& why) {
        EXPECT_TRUE(completion_is_current(auth_context())) << why;
        EXPECT_EQ(stops, 0) << why;
        EXPECT_TRUE(store->read("TARNWICK", "session_refresh_token_ui").has_value()) << why;
        EXPECT_TRUE(store->read("TARNWICK", "optional_custom_ai_key").has_value()) << why;
        EXPECT_TRUE(marker("auth_project_id")) << why;
        EXPECT_TRUE(fs::exists(tmp / "runtime" / ("capture-" + INSTANCE + ".json"))) << why;
        EXPECT_EQ(load_tree()["sources"].size(), 1u) << why;
        EXPECT_TRUE(can_sign_in()) << why;
    }
    // Puts two files that a wipe must delete next to entries it must leave alone. The count of two
    // feeds runtime_files_removed in everything_cleared().
    void health_files() {
        testing::write_file(tmp / "runtime" / ("capture-" + INSTANCE + ".json"), "{}");
        testing::write_file(tmp / "runtime" / ("." + INSTANCE + "-tmp1"), "{}");
        testing::write_file(tmp / "runtime" / "capture-abc.json", "{}");  // too few digits: stays
        testing::write_file(tmp / "elsewhere.json", "{}");
        // The name has the right form, with 32 hex digits, so only the fact that it is a link
        // keeps it. The target lies outside the runtime folder and must survive as well.
        fs::create_symlink(tmp / "elsewhere.json", tmp / "runtime" / ("capture-" + std::string(32, 'b') + ".json"));
    }
};

TEST_F(Account, DeletionWipesTheAccountOnTheServerAndTheLocalState) {
    health_files();
    std::vector<std::string> forgotten;
    // The callback stands for removing the account's local files. It gets the id of the deleted
    // user, and its true becomes local_files_removed in the report.
    Json result = delete_account(*runtime, PASSWORD, stop_work, [&](const std::string& id) {
        forgotten.push_back(id);
        return true;
    });
    Json expected = everything_cleared();
    expected.update(Json{{"deleted", true}, {"inferred", false}, {"local_files_removed", true}});
    EXPECT_EQ(result, expected);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(forgotten, std::vector<std::string>{user_id});
    // The server: the account and its library are gone.
    EXPECT_FALSE(can_sign_in());
    // This device: no session, no token, no key, no markers, no health files of ours.
    EXPECT_EQ(auth_context(), nullptr);
    EXPECT_EQ(runtime->last_state(), "signed_out");
    // Empty means that the tokens of both families and the optional key are gone, not just the
    // token of the session that asked for the deletion.
    EXPECT_TRUE(store->entries().empty());
    EXPECT_FALSE(marker("auth_project_id"));
    EXPECT_FALSE(marker("reauth_required"));
    EXPECT_FALSE(fs::exists(tmp / "runtime" / ("capture-" + INSTANCE + ".json")));
    // The short name, the link and the link's target show that the wipe picks files by exact form
    // and does not empty the folder.
    EXPECT_TRUE(fs::exists(tmp / "runtime" / "capture-abc.json"));
    EXPECT_TRUE(fs::is_symlink(tmp / "runtime" / ("capture-" + std::string(32, 'b') + ".json")));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere.json"));
}

TEST_F(Account, AWrongPasswordChangesNothing) {
    health_files();
    // Taken after SetUp, so the loop below checks the requests of this deletion and not the
    // earlier sign-in.
    long long since = server.last_request_seq();
    try {
        delete_account(*runtime, "not-the-password", stop_work);
        ADD_FAILURE() << "deleted";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "ACCOUNT_DELETE_WRONG_PASSWORD");
    }
    EXPECT_EQ(delete_calls(since), 1);
    // The password went only into the body.
    for (const auto& r : server.requests(since)) {
        EXPECT_EQ(r["query"], "");
        EXPECT_EQ(r["headers"].dump().find("not-the-password"), std::string::npos);
    }
    expect_nothing_changed("wrong password");
    // The server did answer, so nothing is uncertain and no hint may remain for a later refusal to
    // act on.
    EXPECT_TRUE(account_local().hints().empty());
}

TEST_F(Account, EveryOtherAnswerFailsWithItsCodeAndOnlyNoAnswerLeavesAHint) {
    health_files();
    // A hint means that the server may have deleted the account without telling us. The 500 with
    // the function's own error body is an answer and leaves none; the 502 without a body and the
    // 503 with a foreign body count as no response and leave one.
    struct Case {
        const char* name;
        Json replies;
        const char* code;
        bool hint;
    } cases[] = {
        {"gateway 502 without a body", {{{"status", 502}, {"body_text", ""}}}, "ACCOUNT_DELETE_NO_RESPONSE", true},
        {"a 403 of another kind", {{{"status", 403}, {"body", {{"error", "forbidden"}}}}}, "ACCOUNT_DELETE_FAILED", false},
        {"no reply at all", {{{"action", "drop"}}, {{"action", "drop"}}}, "ACCOUNT_DELETE_NO_RESPONSE", true},
        {"too many", {{{"status", 429}, {"body", {{"error", "rate_limited"}}}}}, "ACCOUNT_DELETE_RATE_LIMITED", false},
        {"the function's own 500", {{{"status", 500}, {"body", {{"error", "server_error"}}}}}, "ACCOUNT_DELETE_FAILED", false},
        {"a gateway's 503 page", {{{"status", 503}, {"body", {{"message", "unavailable"}}}}}, "ACCOUNT_DELETE_NO_RESPONSE", true},
        {"200 without deleted", {{{"status", 200}, {"body", {{"status", "pending"}}}}}, "ACCOUNT_DELETE_FAILED", false},
    };
    for (const auto& c : cases) {
        // The case without any reply queues two drops, so a repeated request would find no answer
        // either.
        server.inject({{"path", "/functions/v1/delete-account"}, {"replies", c.replies}});
        try {
            delete_account(*runtime, PASSWORD, stop_work);
            ADD_FAILURE() << c.name;
        } catch (const AuthError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
        // The rows share one session and their order matters: the 502 leaves a hint and the 403
        // after it expects none, so a real answer must also drop a hint left earlier.
        EXPECT_EQ(account_local().has_hint(user_id), c.hint) << c.name;
        expect_nothing_changed(c.name);
        // Removes replies that were not used up; a leftover would answer the next case's request.
        server.clear_faults();
    }
}

// A second 401 fails as a plain failure but keeps its own answer: logged as such, and, like the
// first one, it neither leaves nor drops the user's deletion hint.
TEST_F(Account, ARefusedTokenIsRefreshedAndTheRequestSentOnceMore) {
    testing::TestLog log(tmp / "logs", "ui");
    ASSERT_TRUE(log.ready());
    health_files();
    // A hint left by an unanswered request moments after a refresh: the next refresh reuses that one.
    ASSERT_TRUE(runtime->refresh("ui"));
    account_local().mark_hint(user_id);
    long long since = server.last_request_seq();
    Json unauthorized{{"status", 401}, {"body", {{"error", "unauthorized"}}}};
    // The first 401 makes the code refresh the token and send again, the second one ends the
    // attempt.
    server.inject({{"path", "/functions/v1/delete-account"}, {"replies", {unauthorized, unauthorized}}});
    try {
        delete_account(*runtime, PASSWORD, stop_work);
        ADD_FAILURE() << "deleted";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "ACCOUNT_DELETE_FAILED");
    }
    // One original request and one after the refresh; a third would mean that the retry has no
    // limit.
    EXPECT_EQ(delete_calls(since), 2);
    EXPECT_TRUE(account_local().has_hint(user_id));
    auto failed = log.events("account_delete_failed");
    ASSERT_EQ(failed.size(), 1u);
    // The caller sees only the general failure code, so the log is the place where the server's
    // own answer can still be told apart.
    EXPECT_EQ(failed[0].value("auth_code", ""), "unauthorized");
    expect_nothing_changed("second 401");

    // One 401, then the refreshed token goes through.
    server.inject({{"path", "/functions/v1/delete-account"}, {"replies", {unauthorized}}});
    // Only one 401 is queued, so the repeated request reaches the backend's real function, which
    // deletes the account.
    Json result = delete_account(*runtime, PASSWORD, stop_work);
    EXPECT_EQ(result["deleted"], true);
    EXPECT_FALSE(can_sign_in());
}

// A 401 whose refresh fails: a gone account is wiped, a hinted one still signed in has no answer,
// anything else must sign in again; a refused deletion changes nothing else.
TEST_F(Account, ARefusedTokenWhoseRefreshFails) {
    Json unauthorized{{"status", 401}, {"body", {{"error", "unauthorized"}}}};
    Json user_not_found{{"status", 400}, {"body", {{"code", 400}, {"error_code", "user_not_found"}, {"msg", "x"}}}};
    Json token_not_found{{"status", 400},
                         {"body", {{"code", 400}, {"error_code", "refresh_token_not_found"}, {"msg", "x"}}}};
    // The same user_not_found leads to different ends: with a hint it confirms the unanswered
    // deletion and the wipe runs, without one the user only has to sign in again.
    struct Case {
        const char* name;
        bool hinted;
        Json refresh_reply;
        const char* code;  // none: wiped
        bool signed_in_after;
    } cases[] = {
        {"hinted, no answer from the service: no response", true, Json{{"action", "drop"}}, "ACCOUNT_DELETE_NO_RESPONSE",
         true},
        {"hinted, token refused: sign in again", true, token_not_found, "AUTH_REAUTH_REQUIRED", false},
        {"not hinted, user not found: sign in again", false, user_not_found, "AUTH_REAUTH_REQUIRED", false},
        {"hinted, user not found: the inferred wipe", true, user_not_found, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session each time (a sign-in drops the key and every hint).
        ASSERT_EQ(runtime->sign_in("owner@example.com", PASSWORD), user_id);
        store->write("TARNWICK", "optional_custom_ai_key", "sk-test");
        // Each row counts its own wipes, so the rows do not depend on their order.
        stops = 0;
        if (c.hinted) account_local().mark_hint(user_id);
        long long since = server.last_request_seq();
        server.inject({{"path", "/functions/v1/delete-account"}, {"replies", {unauthorized}}});
        // Two copies, so that a repeated refresh request gets the same reply and not the backend's
        // own, which would renew the token.
        server.inject({{"path", "/auth/v1/token"}, {"replies", {c.refresh_reply, c.refresh_reply}}});
        std::optional<Json> result;
        try {
            result = delete_account(*runtime, PASSWORD, stop_work);
            // Reached only when no error was thrown, which is right only for the row without a
            // code. The ASSERT in the handler covers the opposite: an error where a wipe was due.
            EXPECT_EQ(c.code, nullptr);
        } catch (const AuthError& e) {
            ASSERT_NE(c.code, nullptr) << e.code();
            EXPECT_EQ(e.code(), c.code);
        }
        server.clear_faults();
        EXPECT_EQ(delete_calls(since), 1);  // never sent again without a fresh session
        EXPECT_EQ(completion_is_current(auth_context()), c.signed_in_after);
        if (!c.code) {
            ASSERT_TRUE(result);
            // Inferred, because the wipe rests on the hint plus the refused refresh and not on a
            // reply of the delete function saying so.
            EXPECT_EQ((*result)["inferred"], true);
            EXPECT_EQ(stops, 1);
            EXPECT_TRUE(store->entries().empty());
            EXPECT_FALSE(marker("auth_project_id"));
            EXPECT_TRUE(account_local().hints().empty());
        } else {
            EXPECT_EQ(stops, 0);
            // A failed refresh neither adds nor drops a hint, so the state set before the call
            // must still be there.
            EXPECT_EQ(account_local().has_hint(user_id), c.hinted);
            EXPECT_TRUE(marker("auth_project_id"));
            EXPECT_TRUE(store->read("TARNWICK", "optional_custom_ai_key").has_value());
        }
    }
}

// The local files of a deleted account: a callback that fails or throws marks them not removed,
// and every later step of the wipe still runs.
TEST_F(Account, AFailingLocalFilesCallbackLeavesTheRestOfTheWipe) {
    struct Case {
        const char* name;
        ForgetLocal forget;
    } cases[] = {
        {"returns false", [](const std::string&) { return false; }},
        {"throws", [](const std::string&) -> bool { throw std::runtime_error("drive settings unwritable"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works because c is a reference into the array; with a copy the addresses would differ in
        // the first round too.
        if (&c != &cases[0]) {  // a fresh account: the last one is gone
            TearDown();
            SetUp();
        }
        // Written in each round because the wipe of the round before removed them; without both
        // files the report would not show the 2 that everything_cleared() expects.
        testing::write_file(tmp / "runtime" / ("capture-" + INSTANCE + ".json"), "{}");
        testing::write_file(tmp / "runtime" / ("." + INSTANCE + "-tmp1"), "{}");
        Json result = delete_account(*runtime, PASSWORD, stop_work, c.forget);
        Json expected = everything_cleared();
        // Only this flag differs from a full success: the exception of the second case must not
        // leave delete_account, since the server has already deleted the account.
        expected.update(Json{{"deleted", true}, {"inferred", false}, {"local_files_removed", false}});
        EXPECT_EQ(result, expected);
        EXPECT_FALSE(can_sign_in());
        EXPECT_TRUE(store->entries().empty());
        EXPECT_FALSE(marker("auth_project_id"));
        EXPECT_FALSE(marker("reauth_required"));
    }
}

// Both refusals happen on this device, before any request: an empty password, and closed admission
// with a valid password. The one count at the end covers both.
TEST_F(Account, WithoutAUsableSessionNothingIsSent) {
    long long since = server.last_request_seq();
    struct Case {
        const char* name;
        std::string password;
        const char* code;
    } cases[] = {{"empty password", "", "ACCOUNT_DELETE_FAILED"}};
    for (const auto& c : cases) {
        try {
            delete_account(*runtime, c.password, stop_work);
            ADD_FAILURE() << c.name;
        } catch (const AuthError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
    }
    auth_runtime().close_admission();
    try {
        delete_account(*runtime, PASSWORD, stop_work);
        ADD_FAILURE() << "admission closed";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_ADMISSION_CLOSED");
    }
    EXPECT_EQ(delete_calls(since), 0);
}

// Walks one hint through its states: left by the 504, not acted on while signed in, offered after
// an ordinary refusal, and settled without asking after user_not_found.
TEST_F(Account, AnUnansweredDeletionIsSettledByTheNextRefusalOfThatSession) {
    server.inject({{"path", "/functions/v1/delete-account"}, {"replies", {{{"status", 504}, {"body_text", ""}}}}});
    EXPECT_THROW(delete_account(*runtime, PASSWORD, stop_work), AuthError);
    ASSERT_TRUE(account_local().has_hint(user_id));
    EXPECT_FALSE(settle_deleted_account(*runtime, stop_work, true).has_value()) << "signed in: a sign-in decides";

    // The session is refused later (the runtime reports it); an ordinary refusal only offers the cleanup.
    runtime->quiesce_and_sign_out(stop_work);
    // The return value is the gone signal. A missing refresh token can have other causes than a
    // deleted account, so even with a hint it gives only "ask".
    EXPECT_EQ(account_local().session_refused("restore", user_id, "refresh_token_not_found"), "ask");
    EXPECT_TRUE(account_cleanup_offered());
    EXPECT_EQ(account_local().logged_out_code(), std::optional<std::string_view>("ACCOUNT_CLEANUP_OFFER"));
    EXPECT_FALSE(settle_deleted_account(*runtime, stop_work).has_value()) << "not confirmed";
    // Neither the sign-out nor the unconfirmed settlement may remove the key; that belongs to the
    // wipe.
    EXPECT_TRUE(store->read("TARNWICK", "optional_custom_ai_key").has_value());

    // user_not_found is certain: the wipe runs without asking.
    EXPECT_EQ(account_local().session_refused("restore", user_id, "user_not_found"), "certain");
    auto settled = settle_deleted_account(*runtime, stop_work);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ((*settled)["inferred"], true);
    EXPECT_TRUE(store->entries().empty());
    EXPECT_FALSE(marker("auth_project_id"));
    EXPECT_TRUE(account_local().hints().empty());
    // The wipe must reset the signal along with the hints, or the cleanup would still be offered
    // for an account already settled.
    EXPECT_EQ(account_local().gone_signal(), "none");
    EXPECT_FALSE(account_cleanup_offered());
}

// The deletion commits on the server but its reply is lost; the next start's restore is refused.
TEST_F(Account, AfterAnUnansweredDeletionTheNextRestoreDecides) {
    struct Case {
        const char* name;
        Json token_reply;  // none: the local backend's own refusal of the deleted account's token
        const char* gone;
        bool wiped_unconfirmed;
    } cases[] = {
        {"refresh token not found: only offered", nullptr, "ask", false},
        {"user not found: certain",
         {{"status", 400}, {"body", {{"code", 400}, {"error_code", "user_not_found"}, {"msg", "User not found"}}}},
         "certain", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // True when the name starts with "user", so the text of the case name decides whether a
        // fresh account is made. Renaming the second case would leave it with the account the
        // first one deleted.
        if (std::string_view(c.name).rfind("user", 0) == 0) {
            // A fresh account for the second case.
            TearDown();
            SetUp();
        }
        // The first reply lets the function do its work and loses the answer, the second leaves a
        // repeated request unanswered too. The client therefore cannot learn that the account is
        // gone.
        server.inject({{"path", "/functions/v1/delete-account"},
                       {"replies", {{{"action", "commit_then_drop"}}, {{"action", "drop"}}}}});
        try {
            delete_account(*runtime, PASSWORD, stop_work);
            ADD_FAILURE() << "answered";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.code(), "ACCOUNT_DELETE_NO_RESPONSE");
        }
        server.clear_faults();
        EXPECT_TRUE(account_local().has_hint(user_id));
        EXPECT_FALSE(can_sign_in());  // it is gone on the server
        // The token has to survive the unanswered deletion, because the refusal of this very token
        // at the next start is what decides.
        EXPECT_TRUE(store->read("TARNWICK", "session_refresh_token_ui").has_value());

        // The next start of the management window: a new process holds no session yet.
        auth_runtime().invalidate();
        testing::BackendAddress address{server.host(), server.port(), server.ca_file().string(), server.anon_key()};
        // The new runtime uses the same state folder and store as the old one, as a restarted
        // process would, so it finds the old token and markers.
        runtime = std::make_unique<SessionRuntime>(testing::session_settings(address, tmp / "state", store, 15.0));
        if (!c.token_reply.is_null())
            server.inject({{"path", "/auth/v1/token"}, {"replies", {c.token_reply}}});
        EXPECT_FALSE(runtime->restore_from_store("ui").has_value());
        server.clear_faults();
        EXPECT_EQ(account_local().gone_signal(), c.gone);
        EXPECT_EQ(account_cleanup_offered(), std::string_view(c.gone) == "ask");
        auto settled = settle_deleted_account(*runtime, stop_work);
        // With "ask" nothing happens until the user confirms, so the first row gets its wipe from
        // the confirmed call below; with "certain" this first call already wiped.
        EXPECT_EQ(settled.has_value(), c.wiped_unconfirmed);
        if (!settled) settled = settle_deleted_account(*runtime, stop_work, true);  // the page's dialog
        ASSERT_TRUE(settled.has_value());
        EXPECT_EQ((*settled)["inferred"], true);
        EXPECT_TRUE(store->entries().empty());
        EXPECT_FALSE(marker("auth_project_id"));
        EXPECT_TRUE(account_local().hints().empty());
    }
}

TEST_F(Account, TheLocalResetClearsTokensBeforeMarkersAndKeepsTheGuardWhenATokenStays) {
    health_files();
    // Removals now leave the entries in place, so the reset can find out only by looking at the
    // store again.
    store->set_ignore_removes(true);
    try {
        reset_local_state(*runtime, stop_work);
        ADD_FAILURE() << "reset";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_RESET_CREDENTIALS_UNCONFIRMED");
        EXPECT_EQ(e.outcome()["credentials_absent_verified"], false);
    }
    EXPECT_TRUE(marker("reauth_required"));  // the remaining token can never be restored
    // Tokens are cleared before markers, so a reset that fails at the tokens must leave the
    // project marker too.
    EXPECT_TRUE(marker("auth_project_id"));
    EXPECT_EQ(auth_context(), nullptr);

    store->set_ignore_removes(false);
    Json result = reset_local_state(*runtime, stop_work);
    // The full report, with two runtime files removed, also shows that the failed first attempt
    // stopped before it reached the health files.
    Json expected = everything_cleared();
    expected["reset"] = true;
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(store->entries().empty());
    EXPECT_FALSE(marker("reauth_required"));
    EXPECT_FALSE(marker("auth_project_id"));
    EXPECT_TRUE(can_sign_in());  // the server was not touched
}

// In-memory store that records every write and can fail on demand. Writes do not change stored, so
// a test sees what was requested while list() keeps returning the same ids.
struct FakePending : PendingStore {
    std::vector<std::string> stored{"u-old"};
    int lists = 0, fail_lists = 0;
    std::vector<std::string> writes;
    bool fail_writes = false;
    std::vector<std::string> list() override {
        ++lists;
        // Counts down on each call: with 1, the first call compares 1 > 0 and throws, the second
        // compares 0 > 0 and returns the ids. It then goes below zero, which still means no
        // failure.
        if (fail_lists-- > 0) throw std::runtime_error("unreadable");
        return stored;
    }
    void mark(const std::string& id) override {
        // Recorded before the possible throw, so a failed write shows up in the list as an
        // attempt.
        writes.push_back("mark " + id);
        if (fail_writes) throw std::runtime_error("unwritable");
    }
    void clear(const std::optional<std::string>& id) override { writes.push_back("clear " + id.value_or("*")); }
};

// Uses no fixture, so it resets the global account state itself at both ends; otherwise its fake
// store and hints would reach the next test.
TEST(DeletionHints, AreReadOnceFromTheStoreAndWrittenOnlyWhenTheSetChanges) {
    account_local().reset_for_tests();
    auto pending = std::make_shared<FakePending>();
    pending->fail_lists = 1;
    set_account_local({}, pending);
    EXPECT_TRUE(account_local().hints().empty());  // failed read: tried again next time
    EXPECT_EQ(account_local().hints(), (std::set<std::string>{"u-old"}));
    EXPECT_EQ(account_local().hints().size(), 1u);
    // One failed and one successful read; the third call to hints() was answered from memory.
    EXPECT_EQ(pending->lists, 2);

    account_local().mark_hint("u-new");
    account_local().mark_hint("u-new");
    pending->fail_writes = true;
    account_local().mark_hint("u-third");  // logged; memory keeps it
    EXPECT_TRUE(account_local().has_hint("u-third"));
    account_local().clear_hints(std::string("u-none"));
    account_local().session_accepted("u-new");
    // Five calls give three writes: the second mark of u-new and the clearing of the unknown
    // u-none change nothing in the set. Accepting a session of u-new clears its hint, as the
    // account evidently still exists.
    EXPECT_EQ(pending->writes, (std::vector<std::string>{"mark u-new", "mark u-third", "clear u-new"}));

    // The gone signal: a refresh counts only that user's hint, a restore any; sign-in resets it.
    EXPECT_EQ(account_local().session_refused("refresh", "u-stranger", "user_not_found"), "none");
    // The hints for u-old and u-third remain, and for a restore they count even though the id is
    // another one. A ban does not prove a deletion, so the signal is "ask" and not "certain".
    EXPECT_EQ(account_local().session_refused("restore", "u-stranger", "user_banned"), "ask");
    account_local().forget_gone_signal();
    EXPECT_EQ(account_local().gone_signal(), "none");
    // Forgetting the signal kept the hints, so a refused sign-in, which names no user here, can
    // raise it again.
    account_local().sign_in_refused("invalid_credentials");
    EXPECT_EQ(account_local().gone_signal(), "ask");
    account_local().sign_in_committed();
    EXPECT_TRUE(account_local().hints().empty());
    EXPECT_EQ(account_local().gone_signal(), "none");
    // A committed sign-in drops all hints with one clear that carries no id, not one write per
    // user.
    EXPECT_EQ(pending->writes.back(), "clear *");
    account_local().reset_for_tests();
}

TEST(CaptureHealthFiles, OnlyHealthFilesAndTheirTemporariesAreDeleted) {
    tarnwick::testing::TempDir tmp;
    const std::string hex(32, 'f');
    // The kept names each miss the pattern at one point: 31 digits, capital letters, nothing after
    // the dash, no dash, or extra text after .json. The last is an unrelated file.
    struct Case {
        std::string name;
        bool deleted;
    } cases[] = {
        {"capture-" + hex + ".json", true},
        {"." + hex + "-x", true},
        {"." + hex + "-tmp.json", true},
        {"capture-" + std::string(31, 'f') + ".json", false},
        {"capture-" + std::string(32, 'F') + ".json", false},
        {"." + hex + "-", false},
        {"." + hex + "x", false},
        {"capture-" + hex + ".jsonx", false},
        {"notes.txt", false},
    };
    for (const auto& c : cases) testing::write_file(tmp / c.name, "x");
    // The name matches in full, so only its being a folder keeps it out of the count.
    fs::create_directory(tmp / ("capture-" + std::string(32, 'c') + ".json"));  // a folder stays
    // Three is the number of rows marked deleted; the loop after it checks that they were the
    // right three.
    EXPECT_EQ(delete_capture_health_files(tmp.path()), 3u);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(tmp / c.name), c.deleted) << c.name;
    // A missing folder is an ordinary case: the result is zero and no exception.
    EXPECT_EQ(delete_capture_health_files(tmp / "missing"), 0u);
    fs::create_directory_symlink(tmp.path(), tmp / "linked");
    // A new matching file in the real folder behind the link. Without it the zero below would
    // prove nothing, since the earlier call had already deleted the others.
    testing::write_file(tmp / ("capture-" + hex + ".json"), "x");
    EXPECT_EQ(delete_capture_health_files(tmp / "linked"), 0u);  // a linked folder is skipped
}

}  // namespace
}  // namespace tarnwick::backend::supa
