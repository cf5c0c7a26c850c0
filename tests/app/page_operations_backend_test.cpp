// test-labels: backend process
// The page operations over HTTPS against the local backend, called the way the bridge calls them
// (the host's member by name, positional arguments): sign-up and sign-in with both families,
// restore after a restart of the window process, sign-out, account deletion with the local wipe and
// the cleanup offer; a folder tree; words listed, searched and reviewed; custom popups changed with
// the reload event seen by a second process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/page_account.h"
#include "app/page_detect.h"
#include "app/page_library.h"
#include "backend/embed_client.h"
#include "backend/reload_signal.h"
#include "backend/supa_library.h"
#include "backend/supa_trash.h"
#include "backend/supa_assistants.h"
#include "page_window_fixture.h"
#include "foundation/digest.h"
#include "platform/named_objects.h"
#include "support/backend_account.h"
#include "support/backend_session.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

using fakes::PASSWORD;
namespace fs = std::filesystem;
using PageBackendTest = fakes::PageWindowTest;

TEST_F(PageBackendTest, SignUpSignInRestoreAfterRestartAndSignOut) {
    std::string email = "page-" + foundation::random_hex(4) + "@example.com";
    // Signed out, library operations are closed.
    EXPECT_EQ(window->call("load_tree"), (Json{{"ok", false}, {"msg", "AUTH_ADMISSION_CLOSED"}, {"error_class", "auth"}}));

    Json signed_up = data("sign_up", {email, PASSWORD, "  kim "});
    EXPECT_EQ(signed_up, (Json{{"username", "kim"}, {"email", email}}));
    ASSERT_TRUE(token("ui") && token("capture"));
    EXPECT_NE(token("ui"), token("capture"));
    // After the sign-in the capture child is started once, watching off, with its hand-over
    // variables in its own environment only.
    ASSERT_TRUE(testing::eventually([&] { return supervisor.starts().size() == 1; }));
    auto start = supervisor.starts()[0];
    EXPECT_FALSE(start.watch);
    std::string user = backend::auth_runtime().current()->user_id;
    EXPECT_EQ(start.value("TARNWICK_AUTH_EXPECTED_USER"), user);
    EXPECT_EQ(start.value("TARNWICK_OPTIONAL_RESUME_WATCHING"), "0");
    EXPECT_TRUE(backend::parse_generation_token(start.value("TARNWICK_OPTIONAL_CONFIG_TOKEN")).has_value());
    for (const char* var : {"TARNWICK_AUTH_EXPECTED_USER", "TARNWICK_OPTIONAL_CONFIG_TOKEN", "TARNWICK_OPTIONAL_RESUME_WATCHING"}) {
        EXPECT_EQ(std::getenv(var), nullptr) << var;
        EXPECT_FALSE(platform::process_env().get(var).has_value()) << var;
    }

    // Sign-out: the report, the child stopped, both tokens gone.
    Json report = data("sign_out");
    EXPECT_EQ(report["scope"], "local");
    EXPECT_EQ(report["cleanup"]["credentials_absent_verified"], true);
    EXPECT_GE(supervisor.stops(), 1);
    EXPECT_FALSE(supervisor.is_running());
    EXPECT_FALSE(token("ui") || token("capture"));

    // A wrong password is an auth failure without text; the right one signs in both families.
    EXPECT_EQ(window->call("sign_in", {email, "wrong-password-9"}),
              (Json{{"ok", false}, {"msg", "AUTH_LOGIN_FAILED"}, {"error_class", "auth"}}));
    EXPECT_EQ(data("sign_in", {email, PASSWORD}), (Json{{"username", "kim"}, {"email", email}}));
    ASSERT_TRUE(token("ui") && token("capture"));
    EXPECT_NE(token("ui"), token("capture"));
    Json tree = data("load_tree");
    EXPECT_TRUE(tree.contains("folders") && tree.contains("sources"));

    // The window process restarts: the stored session of family "ui" comes back.
    close_window();
    window = open_window();
    EXPECT_EQ(data("login"), (Json{{"username", "kim"}, {"email", email}}));
    EXPECT_EQ(backend::auth_runtime().current()->user_id, user);

    // Appearance and the page's error counter work without an account context.
    EXPECT_EQ(window->call("ui_fonts"), (Json{{"ok", true}, {"data", {{{"family", "Noto"}, {"base64", "AAAA"}}}}}));
    EXPECT_EQ(window->call("ui_error", {"error"}), (Json{{"ok", true}, {"data", {{"count", 1}}}}));
    EXPECT_EQ(window->call("set_ui_theme", {"sepia"}), (Json{{"ok", false}, {"msg", "UI_THEME_UNAVAILABLE"}}));
    // Feedback goes to the backend's function as it is.
    EXPECT_EQ(window->call("send_feedback", {"좋아요"}), (Json{{"ok", true}, {"data", {{"status", "sent"}}}}));

    // Signed out and restarted, the restore finds nothing.
    data("sign_out");
    close_window();
    window = open_window();
    Json restore = data("login");
    EXPECT_EQ(restore["need_login"], true);
    EXPECT_TRUE(restore["auth_state"].is_string());
}

// The window's page is loaded again while its session stands (its web process ended): `login`
// answers that session's after-login result, and nothing of the session changes: no restore, no
// stop of the capture child, no guard, the stored tokens and markers as they were, the keeper and
// detection as they were. The next start of the window restores the session without a password.
TEST_F(PageBackendTest, APageLoadedAgainGetsTheStandingSessionAndChangesNothing) {
    std::string email = "again-" + foundation::random_hex(4) + "@example.com";
    Json signed_up = data("sign_up", {email, PASSWORD, "yoon"});
    ASSERT_TRUE(testing::eventually([&] { return supervisor.starts().size() == 1; }));
    ASSERT_TRUE(detect.send_watch(true));  // the user switched detection on
    const fs::path state = dir / "state";
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto ctx = backend::auth_runtime().current();
    const auto ui = token("ui"), capture = token("capture");
    const std::string marker = bytes(state / "auth_project_id.json");
    ASSERT_FALSE(marker.empty());
    const int stops = supervisor.stops();
    const long long since = backend.last_request_seq();

    for (int load = 0; load < 3; ++load) EXPECT_EQ(data("login"), signed_up) << "load " << load;
    ASSERT_TRUE(window->api->wait_background(std::chrono::seconds(10)));
    EXPECT_EQ(backend::auth_runtime().current(), ctx) << "the same session, not a restored one";
    EXPECT_TRUE(backend::completion_is_current(ctx));
    EXPECT_EQ(supervisor.stops(), stops) << "the capture child was never asked to stop";
    EXPECT_EQ(supervisor.starts().size(), 1u);
    EXPECT_TRUE(supervisor.is_running());
    EXPECT_TRUE(detect.handle(capture::event_name::WATCH_DESIRED)->wait(std::chrono::milliseconds(0)))
        << "detection is still wanted on";
    EXPECT_TRUE(window->sessions->keeper_alive());
    EXPECT_FALSE(fs::exists(state / "reauth_required.json"));
    EXPECT_EQ(bytes(state / "auth_project_id.json"), marker);
    EXPECT_EQ(token("ui"), ui);
    EXPECT_EQ(token("capture"), capture);
    for (const auto& r : backend.requests(since)) EXPECT_NE(r["path"], "/auth/v1/token") << "no token was refreshed";

    // The next start restores the stored session as after any close.
    close_window();
    window = open_window();
    EXPECT_EQ(data("login"), signed_up);
}

// A session that stands without an after-login result (the profile could not be read right after
// the sign-in) gets the after-login steps again when the page loads again; a session that the
// guard already ends is not handed to the page.
TEST_F(PageBackendTest, APageLoadedAgainFinishesAnUnfinishedSignInButNotAGuardedSession) {
    std::string email = "unfinished-" + foundation::random_hex(4) + "@example.com";
    Json signed_up = data("sign_up", {email, PASSWORD, "seo"});
    data("sign_out");
    backend.inject({{"method", "GET"}, {"path", "/rest/v1/profiles"}, {"replies", {{{"status", 503}}}}});
    EXPECT_EQ(window->call("sign_in", {email, PASSWORD}).value("ok", true), false);
    backend.clear_faults();
    const auto ctx = backend::auth_runtime().current();
    ASSERT_TRUE(backend::completion_is_current(ctx)) << "the sign-in itself committed";
    const int stops = supervisor.stops();
    EXPECT_EQ(data("login"), signed_up);
    EXPECT_EQ(backend::auth_runtime().current(), ctx);
    EXPECT_EQ(supervisor.stops(), stops);
    ASSERT_TRUE(testing::eventually([&] { return supervisor.is_running(); })) << "the steps after it start the child";

    // Another process wrote the guard: the session ends, as a restore over a guard does.
    ASSERT_TRUE(window->sessions->state_store()->write_verified(
        "reauth_required", Json{{"reason_code", "credential_delete_failed"}, {"required", true}, {"schema_version", 1}}));
    Json ended = data("login");
    EXPECT_EQ(ended["need_login"], true) << ended.dump();
    EXPECT_EQ(ended["auth_state"], "reauth_required");
    EXPECT_FALSE(backend::completion_is_current(ctx));
}

TEST_F(PageBackendTest, SignUpWithoutNameUsesTheMailboxName) {
    std::string local = "mailbox" + foundation::random_hex(3);
    Json out = data("sign_up", {local + "@example.com", PASSWORD, "   "});
    EXPECT_EQ(out["username"], local);
}

TEST_F(PageBackendTest, ARefusedSignUpNameAsksForOneAndSetUsernameFinishes) {
    backend.inject({{"method", "POST"}, {"path", "/rest/v1/profiles"}, {"repeat", true},
                    {"replies", {{{"status", 409}, {"body", {{"code", "23505"}, {"message", "duplicate"}}}}}}});
    Json out = data("sign_up", {"name-" + foundation::random_hex(4) + "@example.com", PASSWORD, " taken "});
    EXPECT_EQ(out, (Json{{"need_profile", true}, {"suggested_username", "taken"}, {"username_rejected", true}}));
    EXPECT_TRUE(supervisor.starts().empty()) << "no capture child without a profile";
    EXPECT_EQ(data("login"), out) << "a page loaded again meanwhile asks for the name again";
    backend.clear_faults();
    Json done = data("set_username", {"  free "});
    EXPECT_EQ(done["username"], "free");
    ASSERT_TRUE(testing::eventually([&] { return supervisor.starts().size() == 1; }));
    EXPECT_EQ(data("login"), done) << "and once named, the library";
}

TEST_F(PageBackendTest, RestoreWhileTheServiceCannotBeReachedTriesThreeTimes) {
    data("sign_up", {"off-" + foundation::random_hex(4) + "@example.com", PASSWORD, "kang"});
    close_window();
    window = open_window();
    long long since = backend.last_request_seq();
    backend.inject({{"path", "/auth/v1/token"}, {"repeat", true}, {"replies", {{{"action", "drop"}}}}});
    auto started = std::chrono::steady_clock::now();
    Json out = data("login");
    auto took = std::chrono::steady_clock::now() - started;
    backend.clear_faults();
    EXPECT_EQ(out, (Json{{"need_login", true}, {"auth_state", "offline_or_unavailable"}}));
    int attempts = 0;
    for (const auto& r : backend.requests(since)) attempts += r["path"] == "/auth/v1/token";
    EXPECT_GE(attempts, 3);
    EXPECT_GE(took, std::chrono::milliseconds(900)) << "0.3 s, then 0.6 s between the tries";
    EXPECT_TRUE(token("ui")) << "the stored session is kept";
}

TEST_F(PageBackendTest, DeletionWipesLocallyAndAnUnansweredOneOffersTheCleanup) {
    std::string email = "gone-" + foundation::random_hex(4) + "@example.com";
    data("sign_up", {email, PASSWORD, "lee"});
    std::vector<std::string> forgotten;
    EXPECT_EQ(window->call("delete_account", {"wrong-password-9"}),
              (Json{{"ok", false}, {"msg", "ACCOUNT_DELETE_WRONG_PASSWORD"}, {"error_class", "auth"}}));
    Json wiped = data("delete_account", {PASSWORD});
    EXPECT_EQ(wiped["deleted"], true);
    EXPECT_EQ(wiped["credentials_absent_verified"], true);
    EXPECT_FALSE(token("ui") || token("capture"));
    EXPECT_FALSE(supervisor.is_running());
    EXPECT_EQ(window->call("sign_in", {email, PASSWORD})["msg"], "AUTH_LOGIN_FAILED");
    EXPECT_EQ(window->call("forget_deleted_account"),
              (Json{{"ok", false}, {"msg", "ACCOUNT_CLEANUP_NOT_OFFERED"}, {"error_class", "auth"}}));

    // The second account's deletion commits but its reply is lost: a hint stays, and the refused
    // refresh of that session sends the page back with the cleanup offer.
    std::string second = "lost-" + foundation::random_hex(4) + "@example.com";
    data("sign_up", {second, PASSWORD, "park"});
    backend.inject({{"path", "/functions/v1/delete-account"},
                    {"replies", {{{"action", "commit_then_drop"}}, {{"action", "drop"}}}}});
    EXPECT_EQ(window->call("delete_account", {PASSWORD})["msg"], "ACCOUNT_DELETE_NO_RESPONSE");
    backend.clear_faults();
    EXPECT_FALSE(window->sessions->refresh("ui", backend::auth_runtime().current()));
    ASSERT_TRUE(testing::eventually([&] { return window->calls().size() == 2; }));
    auto calls = window->calls();
    EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"leaveApp", {std::string(LEFT_EXPIRED)}}));
    EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"offerAccountCleanup", Json::array()}));

    // The user confirms: this device forgets the account.
    Json settled = data("forget_deleted_account");
    EXPECT_EQ(settled["inferred"], true);
    EXPECT_FALSE(token("ui") || token("capture"));
    EXPECT_TRUE(backend::supa::account_local().hints().empty());
}

// A failed sign-in carries the cleanup offer exactly while one is open: after a deletion whose
// reply was lost and whose session was then refused, until the user settles it.
TEST_F(PageBackendTest, AFailedSignInCarriesTheCleanupOfferWhileOneIsOpen) {
    std::string email = "offer-" + foundation::random_hex(4) + "@example.com";
    EXPECT_EQ(window->call("sign_in", {email, PASSWORD}),
              (Json{{"ok", false}, {"msg", "AUTH_LOGIN_FAILED"}, {"error_class", "auth"}}))
        << "no account, nothing to offer";

    data("sign_up", {email, PASSWORD, "han"});
    backend.inject({{"path", "/functions/v1/delete-account"},
                    {"replies", {{{"action", "commit_then_drop"}}, {{"action", "drop"}}}}});
    EXPECT_EQ(window->call("delete_account", {PASSWORD})["msg"], "ACCOUNT_DELETE_NO_RESPONSE");
    backend.clear_faults();
    // Still signed in, the hint alone offers nothing.
    EXPECT_FALSE(backend::supa::account_cleanup_offered());
    EXPECT_FALSE(window->sessions->refresh("ui", backend::auth_runtime().current()));
    ASSERT_TRUE(testing::eventually([&] { return window->calls().size() == 2; }));

    // The account is gone on the server: signing in to it again fails, with the offer.
    Json failed = window->call("sign_in", {email, PASSWORD});
    EXPECT_EQ(failed, (Json{{"ok", false}, {"msg", "AUTH_LOGIN_FAILED"}, {"error_class", "auth"},
                            {"account_cleanup_offer", true}}));
    EXPECT_EQ(window->call("sign_in", {email, "wrong-password-9"}).value("account_cleanup_offer", false), true);

    // Once the device forgot the account, a failed sign-in is a plain failure again.
    data("forget_deleted_account");
    EXPECT_EQ(window->call("sign_in", {email, PASSWORD}),
              (Json{{"ok", false}, {"msg", "AUTH_LOGIN_FAILED"}, {"error_class", "auth"}}));
}

TEST_F(PageBackendTest, FolderTreeWordsReviewsAndCustomPopupsWithTheReloadEvent) {
    data("sign_up", {"lib-" + foundation::random_hex(4) + "@example.com", PASSWORD, "choi"});
    // A second process waits on the reload event as the capture process does.
    testing::ChildProcess capture(testing::helper_path("ui_events_child"), {objects_root.string(), "43"});
    ASSERT_EQ(capture.ask("wait 0"), "TIMEOUT");

    // Folder tree: built, renamed, moved, trashed and restored.
    Json top = data("create_folder", {"영어", nullptr});
    Json child = data("create_folder", {"소설", top["folder_id"]});
    Json other = data("create_folder", {"기타", nullptr});
    data("rename_folder", {child["folder_id"], "장편 소설"});
    data("move_folder", {child["folder_id"], other["folder_id"]});
    Json folders = data("list_folders");
    ASSERT_EQ(folders.size(), 3u);
    for (const auto& f : folders)
        if (f["folder_id"] == child["folder_id"]) {
            EXPECT_EQ(f["name"], "장편 소설");
            EXPECT_EQ(f["parent_id"], other["folder_id"]);
        }
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");  // the backend client's move sets it
    data("delete_folder", {other["folder_id"]});
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");
    EXPECT_EQ(data("list_folders").size(), 1u);
    EXPECT_EQ(data("list_trash")["folders"].size(), 1u);
    data("restore_folder", {other["folder_id"]});
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");
    EXPECT_EQ(data("list_folders").size(), 3u);

    // Words: a source with two words, listed, searched, reviewed.
    auto saved = backend::supa::save_source(Json{{"source_id", "66666666-6666-4666-8666-666666666666"}, {"title", "The Hobbit"}, {"url", "https://example.com/hobbit"}});
    std::string source_id = saved["source_id"];
    auto& client = *backend::auth_runtime().current()->client;
    for (const char* lemma : {"hobbit", "dragon"}) {
        backend::postgrest::Query q("words");
        client.execute(q.insert(Json{{"user_id", backend::auth_runtime().current()->user_id},
                                     {"source_id", source_id}, {"lemma", lemma}, {"korean", "뜻"},
                                     {"created_at", "2026-01-01T00:00:00Z"}}), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    }
    Json page = data("list_words", {source_id});
    ASSERT_EQ(page["words"].size(), 2u);
    EXPECT_EQ(page["capped"], false);
    EXPECT_EQ(page["has_more"], false);
    EXPECT_EQ(page["total"], nullptr);
    Json found = data("search_words", {"drag"});
    EXPECT_EQ(found["capped"], false);
    EXPECT_EQ(found["limits"], (Json{{"folder", 25}, {"source", 25}, {"word", 50}}));
    std::string word_id;
    for (const auto& row : found["rows"])
        if (row["kind"] == "word") word_id = row.value("word_id", row.value("id", ""));
    ASSERT_FALSE(word_id.empty()) << found.dump();
    Json proof = data("save_review", {true, word_id});
    EXPECT_TRUE(proof.is_object());
    Json states = data("review_states", {Json::array({word_id})});
    EXPECT_EQ(states[word_id]["status"], "known");
    EXPECT_EQ(window->call("save_review", {"yes", word_id})["error_class"], "save");

    Json texts = data("word_details", {Json::array({word_id})});
    EXPECT_EQ(texts[word_id]["korean"], "뜻");
    EXPECT_EQ(data("words_under_folder", {top["folder_id"]})["words"].size(), 0u);
    EXPECT_EQ(data("words_in_scope", {nullptr})["words"].size(), 2u);
    // A word by itself to the trash and back.
    data("delete_word", {word_id});
    EXPECT_EQ(data("list_words", {source_id})["words"].size(), 1u);
    EXPECT_EQ(data("list_trash")["words"].size(), 1u);
    EXPECT_EQ(data("restore_word", {word_id})["source_requires_restore"], false);
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");  // the backend client's restore sets it
    EXPECT_EQ(data("list_words", {source_id})["words"].size(), 2u);
    // The source into a folder, renamed.
    data("move_source", {source_id, top["folder_id"]});
    EXPECT_EQ(data("words_under_folder", {top["folder_id"]})["words"].size(), 2u);
    data("rename_source", {source_id, "The Hobbit (2nd)"});
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");

    // Custom popups: switched, edited, deleted; each change tells the capture process.
    backend::supa::seed_default_assistants();
    Json popups = data("list_assistants");
    ASSERT_FALSE(popups.empty());
    std::string first = popups[0]["id"];
    data("toggle_assistant", {first, false});
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");
    Json edited = data("update_assistant", {first, "뜻 길게", nullptr, Json::array({"korean", "example"}), Json{{"duration", 8.0}}});
    EXPECT_EQ(edited["status"], "ok");
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");
    Json created = data("save_assistant", {"예문만", Json::array({"example"}), nullptr, true});
    ASSERT_EQ(created["status"], "ok");
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");
    Json taken = data("save_assistant", {"예문만", Json::array({"example"}), nullptr, true});
    EXPECT_EQ(taken["status"], "name_taken");
    EXPECT_EQ(capture.ask("wait 300"), "TIMEOUT");  // a refused insert tells nothing
    data("delete_assistant", {created["assistant"]["id"]});
    EXPECT_EQ(capture.ask("wait 2000"), "SIGNALLED");
    bool still_there = false;
    for (const auto& p : data("list_assistants")) still_there |= p["id"] == created["assistant"]["id"];
    EXPECT_FALSE(still_there);

    // The registry's lists for the page.
    EXPECT_EQ(data("list_content_types").size(), 5u);
    Json options = data("list_options");
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0]["id"], "duration");
    EXPECT_EQ(options[1]["choices"], (Json{"narrow", "normal", "wide"}));
    EXPECT_EQ(options[2]["choices"], nullptr);
    // Bad arguments fail without text.
    EXPECT_EQ(window->call("list_words", {42}), (Json{{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}}));
}

}  // namespace
}  // namespace tarnwick::app
