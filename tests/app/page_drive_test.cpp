// The drive page operations over a scripted drive: the drive envelope (stale results, the one
// re-run after a session refresh, never for the dialog and opening operations), the dialogs'
// answers, upload progress sent to the page, the strict "on" switch, a name clash at install, and
// the account hooks (the page-copy cache cleared even when a sign-out fails, one prune per sign-in).
#include "app/page_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/page_api.h"
#include "fake_capture_supervisor.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::app {
namespace {

using base::json::Json;

// A drive whose answers the test scripts; it counts what it was asked.
class ScriptedDrive : public drive::DriveClient {
public:
    // A test replaces this to fix the answer or to change the session in the middle of the call.
    // By default the account has no drives.
    std::function<Json()> listing = [] { return Json{{"drives", Json::array()}}; };
    // Left empty unless a test needs an answer of its own; an upload then gives an empty list of
    // results.
    std::function<Json(const Json& paths)> upload;
    // Atomic, so the counts stay exact whichever thread the bridge calls from.
    std::atomic<int> list_calls{0}, upload_calls{0}, clears{0}, prunes{0}, detect_sets{0};
    // One entry for each prune, holding the accounts it was told to keep.
    std::vector<std::vector<std::string>> kept;
    Json uploaded_paths;
    std::string relinked;
    Json source = Json{{"document_id", "d1"}, {"state", "ok"}, {"path", "/tmp/book.pdf"}};
    bool clear_throws = false;
    bool on = true;

    bool enabled() const override { return on; }
    // The count goes up before the listing runs, so a scripted listing can tell by it which run it
    // is in: it reads 1 during the first.
    Json list_drives() override {
        ++list_calls;
        return listing();
    }
    // Sends two reports before answering, one at the start (0 of 4, index 0 of 2) and one at the
    // end (4 of 4, index 1 of 2), whatever paths it is given. The upload test compares the page's
    // scripts with these numbers.
    Json upload_documents(std::string_view, const Json& paths, const drive::DriveServer::ProgressOfMany& progress) override {
        ++upload_calls;
        uploaded_paths = paths;
        if (progress) {
            progress(0, 4, 0, 2);
            progress(4, 4, 1, 2);
        }
        // Calling an empty function object would throw, so it is tested first.
        return upload ? upload(paths) : Json{{"results", Json::array()}};
    }
    // Answers auth_required each time, so a bridge that repeated the relink after a session
    // refresh would be noticed. The path is kept to show which file the dialog's answer led to.
    Json relink_document(std::string_view, std::string_view path) override {
        relinked = std::string(path);
        return Json{{"error", "auth_required"}};
    }
    Json document_source(std::string_view) override { return source; }
    // The parameter hides the member of the same name, so this answers with the new setting and
    // leaves the drive itself enabled.
    Json set_ai_detect(bool on) override {
        ++detect_sets;
        return Json{{"on", on}};
    }
    Json clear_page_cache() override {
        // Counted before the throw, so a clear that fails still shows up in the count.
        ++clears;
        if (clear_throws) throw std::runtime_error("disk gone");
        return Json{{"cleared", true}};
    }
    std::size_t prune_other_accounts(const std::vector<std::string>& keep, const std::function<bool()>&) override {
        ++prunes;
        kept.push_back(keep);
        // A fixed number that stands in for the removed copies; the prune test expects to find 3
        // again in the log.
        return 3;
    }
};

// Runs the bridge without a window or a backend: the operations are called straight on the host,
// the drive is scripted, and what would go to the page is recorded. The session runtime and the
// seams of page_api are shared by the whole process, so both are reset around each test.
class DriveBridgeTest : public ::testing::Test {
protected:
    tarnwick::testing::TempDir dir;
    tarnwick::testing::TestLog log{dir / "logs"};
    fakes::FakeCaptureSupervisor supervisor;
    ScriptedDrive drive;
    platform::FakeFileDialogs dialogs;
    platform::FakeDefaultHandler opener;
    // The same lock is given to page_api and to the bridge, so the two exclude each other as they
    // would with the real one.
    std::recursive_mutex transition;
    std::atomic<int> recoveries{0};
    bool recover_result = true;
    // Guards page_calls and page_scripts, which are filled from whatever thread the api sends on.
    std::mutex calls_mutex;
    std::vector<std::pair<std::string, Json>> page_calls;
    std::vector<std::string> page_scripts;
    std::shared_ptr<PageApi> api;
    PageHost host;
    std::shared_ptr<DriveBridge> bridge;

    void SetUp() override {
        // A session left by an earlier test would otherwise be the current one here, and tests
        // that start signed out would not be.
        backend::auth_runtime().invalidate();
        DriveBridge::reset_pruned_for_tests();
        // The refresh of the session is replaced by a counter that returns recover_result. A test
        // can so choose whether the refresh works and see how often it was tried.
        page_api::set_seams_for_tests({[this]() -> std::recursive_mutex& { return transition; },
                                       [this](const backend::ContextPtr&) {
                                           ++recoveries;
                                           return recover_result;
                                       }});
        PageDeps deps;
        deps.supervisor = &supervisor;
        // Calls by function name and raw scripts are recorded apart, which lets the upload test
        // show that progress travels as a script.
        deps.call_page = [this](const std::string& fn, const Json& args) {
            std::lock_guard lock(calls_mutex);
            page_calls.emplace_back(fn, args);
            return true;
        };
        deps.run_script = [this](const std::string& script) {
            std::lock_guard lock(calls_mutex);
            page_scripts.push_back(script);
            return true;
        };
        api = std::make_shared<PageApi>(std::move(deps));
        DriveBridgeDeps bd;
        bd.api = api;
        bd.client = &drive;
        bd.dialogs = &dialogs;
        bd.opener = &opener;
        bd.math_script = [] { return std::string("window.katex={};"); };
        bd.transition_lock = [this]() -> std::recursive_mutex& { return transition; };
        bridge = DriveBridge::install(host, std::move(bd));
    }
    // The order matters: the bridge finishes first, then the seams are taken back. Their functions
    // capture this fixture and would point at a dead object in the next test.
    void TearDown() override {
        EXPECT_TRUE(bridge->wait_idle(std::chrono::seconds(10)));
        page_api::set_seams_for_tests({});
        backend::auth_runtime().invalidate();
    }
    // Runs an operation on the calling thread with its positional arguments in a JSON array;
    // {"drive-1", paths} becomes such an array. A name that is not installed throws, so a typing
    // error cannot pass for a refused request.
    Json call(const std::string& name, Json params = Json::array()) {
        auto fn = host.member(name);
        if (!fn) throw std::runtime_error("no such operation");
        return (*fn)(params);
    }
};

// Refused arguments and an exception from the drive give this same answer, which says nothing of
// the cause.
const Json REQUEST_FAILED = {{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}};
const Json STALE = {{"ok", false}, {"msg", "AUTH_STALE_COMPLETION"}, {"stale", true}};

TEST_F(DriveBridgeTest, EveryOperationIsInstalledAndSuccessCarriesTheDriveRecordWithoutGeneration) {
    for (std::string_view name : DRIVE_OPERATIONS) EXPECT_TRUE(host.has(name)) << name;
    // Together with the loop above, the equal count shows that the host holds no operation beyond
    // the listed ones.
    EXPECT_EQ(host.members().size(), std::size(DRIVE_OPERATIONS));
    tarnwick::testing::signed_in_context();
    // The whole envelope is compared, so an extra field such as a generation would fail here.
    EXPECT_EQ(call("drive_list"), (Json{{"ok", true}, {"data", {{"drives", Json::array()}}}}));
    // A drive failure travels inside data; signed out, the drive answers it the same way.
    drive.listing = [] { return Json{{"error", "server_error"}}; };
    EXPECT_EQ(call("drive_list"), (Json{{"ok", true}, {"data", {{"error", "server_error"}}}}));
    EXPECT_EQ(call("drive_enabled"), (Json{{"ok", true}, {"data", true}}));
    EXPECT_EQ(call("drive_math_lib"), "window.katex={};") << "the script itself, without an envelope";
}

TEST_F(DriveBridgeTest, AListingWhoseAccountChangesWhileItRunsAnswersStale) {
    tarnwick::testing::signed_in_context("https://a.invalid", "user-a");
    // The account changes while the listing is running, so the session the call began with is not
    // the one it ends with. What was read for user-a must then not be shown to user-b.
    drive.listing = [] {
        tarnwick::testing::signed_in_context("https://b.invalid", "user-b");  // another account signs in
        return Json{{"drives", Json::array({{{"id", "of-user-a"}}})}};
    };
    EXPECT_EQ(call("drive_list"), STALE);
    drive.listing = [] {
        backend::auth_runtime().invalidate();  // signed out meanwhile
        return Json{{"drives", Json::array()}};
    };
    // The first part left user-b signed in. This time the session ends with nobody following, and
    // the result is just as stale.
    EXPECT_EQ(call("drive_list"), STALE);
}

TEST_F(DriveBridgeTest, AuthRequiredIsRunOnceMoreAfterASuccessfulRefreshOnly) {
    // Each row gives the session and the outcome of a refresh, followed by the expected number of
    // drive runs, the expected refreshes and the final data.
    struct Case {
        const char* what;
        bool signed_in;
        bool refresh_ok;
        int runs;
        int refreshes;
        Json data;
    };
    const Json fresh = {{"drives", Json::array({{{"id", "d"}}})}};
    const Json expired = {{"error", "auth_required"}};
    const Case cases[] = {
        {"refreshed", true, true, 2, 1, fresh},
        {"refresh failed", true, false, 1, 1, expired},
        {"signed out: no refresh", false, true, 1, 0, expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts signed out, whatever the row before left; without this the third row
        // would still have a session and would refresh.
        backend::auth_runtime().invalidate();
        if (c.signed_in) tarnwick::testing::signed_in_context();
        drive.list_calls = 0;
        recoveries = 0;
        recover_result = c.refresh_ok;
        // The first run is told the session has expired and a later one succeeds. In the row
        // "refreshed" that gives two runs and fresh data; in the other two the single run's error
        // is what the page gets.
        drive.listing = [&] { return drive.list_calls == 1 ? expired : fresh; };
        EXPECT_EQ(call("drive_list"), (Json{{"ok", true}, {"data", c.data}}));
        EXPECT_EQ(drive.list_calls, c.runs);
        EXPECT_EQ(recoveries, c.refreshes);
    }
    // The second run's answer stands even when it is auth_required again: no third run.
    tarnwick::testing::signed_in_context();
    drive.list_calls = 0;
    drive.listing = [&] { return expired; };
    EXPECT_EQ(call("drive_list")["data"], expired);
    // The last row left recover_result true, so the refresh works and a second run happens. It
    // fails too and ends the matter at 2.
    EXPECT_EQ(drive.list_calls, 2);
}

TEST_F(DriveBridgeTest, DialogAndOpeningOperationsAreNeverRepeatedAfterARefresh) {
    tarnwick::testing::signed_in_context();
    drive.upload = [](const Json&) { return Json{{"error", "auth_required"}}; };
    drive.source = Json{{"error", "auth_required"}};
    platform::PickResult one{platform::PickOutcome::picked, {"/tmp/a.pdf"}};
    // Two answers for two dialogs, one for the upload and one for the relink.
    dialogs.script(one);
    dialogs.script(one);
    EXPECT_EQ(call("drive_upload", {"drive-1"})["data"], (Json{{"error", "auth_required"}}));
    EXPECT_EQ(call("drive_document_relink_pick", {"doc-1"})["data"], (Json{{"error", "auth_required"}}));
    EXPECT_EQ(call("drive_document_open", {"doc-1"})["data"], (Json{{"error", "auth_required"}}));
    EXPECT_EQ(dialogs.requests().size(), 2u) << "each dialog opened once";
    EXPECT_EQ(drive.upload_calls, 1);
    // A refresh would have succeeded here, since recover_result is still true, so the zero shows
    // that none was tried. Repeating these operations would show the user a second dialog or start
    // a viewer twice.
    EXPECT_EQ(recoveries, 0);
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(DriveBridgeTest, TheDialogsAnswerCancelledNoWindowOrPassThePickedPaths) {
    tarnwick::testing::signed_in_context();
    // Scripted answers are used up in order, one for each dialog opened.
    dialogs.script({platform::PickOutcome::cancelled, {}});
    dialogs.script({platform::PickOutcome::no_window, {}});
    dialogs.script({platform::PickOutcome::picked, {"/home/u/b.pdf", "/home/u/a.pdf"}});
    EXPECT_EQ(call("drive_upload", {"drive-1"}), (Json{{"ok", true}, {"data", {{"cancelled", true}}}}));
    EXPECT_EQ(call("drive_upload", {"drive-1"}), (Json{{"ok", true}, {"data", {{"error", "no_window"}}}}));
    // Neither a cancelled dialog nor a missing window reaches the drive.
    EXPECT_EQ(drive.upload_calls, 0);
    EXPECT_EQ(call("drive_upload", {"drive-1"})["ok"], true);
    // b comes before a, so a bridge that sorted the paths would fail here.
    EXPECT_EQ(drive.uploaded_paths, (Json{"/home/u/b.pdf", "/home/u/a.pdf"})) << "in the dialog's order";
    auto requests = dialogs.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].multiple);
    EXPECT_EQ(requests[0].filters, (std::vector<platform::FileFilter>{{"PDF (*.pdf)", "*.pdf"}}));

    // Relink: one file, the first path.
    dialogs.script({platform::PickOutcome::picked, {"/home/u/moved.pdf"}});
    recover_result = false;
    call("drive_document_relink_pick", {"doc-1"});
    EXPECT_EQ(drive.relinked, "/home/u/moved.pdf");
    EXPECT_FALSE(dialogs.requests().back().multiple);
    // No answer is left in the script, and the fake then reports a cancelled dialog.
    EXPECT_EQ(call("drive_document_relink_pick", {"doc-1"}), (Json{{"ok", true}, {"data", {{"cancelled", true}}}}));
    // A drive id that is no text is refused before any dialog opens.
    EXPECT_EQ(call("drive_upload", {42}), REQUEST_FAILED);
    // Three uploads and two relinks opened a dialog. The call with the number 42 would have made
    // it six.
    EXPECT_EQ(dialogs.requests().size(), 5u);
}

// The page names paths for an upload; only those a drop onto the window handed it pass, so a
// script in the page cannot have any other file of the user read and sent.
TEST_F(DriveBridgeTest, UploadByPathTakesOnlyWhatADropHandedThePageAndReportsProgressAsIntegers) {
    tarnwick::testing::signed_in_context();
    const std::string a = (dir / "a.pdf").string(), b = (dir / "b.pdf").string(), other = (dir / "other.pdf").string();
    // The text is eight bytes long, the size that the drag record below gives for each file.
    for (const auto& path : {a, b, other}) std::ofstream(path) << "%PDF-1.4";
    // The file exists and is a PDF by its first bytes, so only the absence of a drop can be the
    // reason for the refusal.
    EXPECT_EQ(call("drive_upload_paths", {"drive-1", Json{a}}), REQUEST_FAILED) << "nothing was dropped yet";

    platform::FakeWebWindow page{platform::WebWindowSpec{}};
    ASSERT_TRUE(bridge->attach_drop(page));
    page.drag({a, b}, Json::array({{{"name", "a.pdf"}, {"size", 8}}, {{"name", "b.pdf"}, {"size", 8}}}));
    ASSERT_TRUE(page.drop("#content"));
    ASSERT_EQ(page.scripts_run().size(), 1u) << "the page heard of the drop";
    // One path that was not dropped spoils the whole list, even next to one that was. Also refused
    // are an empty list, bare text instead of a list, a number as a path, and another spelling of
    // the dropped file, since a.pdf/../a.pdf is not the text the drop gave.
    for (const Json& paths : {Json{a, other}, Json{other}, Json::array(), Json(a), Json{Json(7)}, Json{a + "/../a.pdf"}})
        EXPECT_EQ(call("drive_upload_paths", {"drive-1", paths}), REQUEST_FAILED) << paths.dump();
    EXPECT_EQ(drive.upload_calls, 0);

    // The refusals above did not use up the drop, and the paths may come in another order than
    // they were dropped in; the drive gets them in the order of the call.
    EXPECT_EQ(call("drive_upload_paths", {"drive-1", Json{b, a}})["ok"], true);
    EXPECT_EQ(drive.uploaded_paths, (Json{b, a}));
    // The page runs the host's fixed script, byte for byte, around each progress record.
    std::lock_guard lock(calls_mutex);
    // The progress did not go out as a call by function name.
    EXPECT_TRUE(page_calls.empty());
    EXPECT_EQ(page_scripts,
              (std::vector<std::string>{
                  R"(typeof driveUploadProgress==='function'&&driveUploadProgress({"done":0,"total":4,"index":0,"count":2}))",
                  R"(typeof driveUploadProgress==='function'&&driveUploadProgress({"done":4,"total":4,"index":1,"count":2}))"}));
}

TEST_F(DriveBridgeTest, OpeningADocumentNeedsAKeptLocalPdfAndSaysWhenTheHandlerRefused) {
    tarnwick::testing::signed_in_context();
    EXPECT_EQ(call("drive_document_open", {"d1"})["data"], (Json{{"document_id", "d1"}, {"state", "ok"}, {"opened", true}}));
    EXPECT_EQ(opener.opened(), (std::vector<platform::FakeDefaultHandler::Opened>{{"file", "/tmp/book.pdf"}}));
    // The opener still records a request it refuses, which is why the count at the end is 2 and
    // not 1.
    opener.succeed = false;
    EXPECT_EQ(call("drive_document_open", {"d1"})["data"]["opened"], false);
    // A moved file: the drive's own state, without any path, and nothing started.
    drive.source = Json{{"document_id", "d1"}, {"state", "missing"}, {"file_name", "book.pdf"}};
    // Any state but "ok" is handed on just as the drive gave it.
    EXPECT_EQ(call("drive_document_open", {"d1"})["data"], drive.source);
    drive.source = Json{{"document_id", "d1"}, {"state", "ok"}, {"path", "/tmp/book.txt"}};
    // The state says "ok", but the path does not end in .pdf, so the bridge answers "missing"
    // itself, without naming the path and without starting anything.
    EXPECT_EQ(call("drive_document_open", {"d1"})["data"], (Json{{"document_id", "d1"}, {"state", "missing"}}));
    EXPECT_EQ(opener.opened().size(), 2u);
}

TEST_F(DriveBridgeTest, TheAiTalkSwitchTakesOnlyJsonTrueOrFalse) {
    tarnwick::testing::signed_in_context();
    EXPECT_EQ(call("drive_detect_set", {true})["data"], (Json{{"on", true}}));
    EXPECT_EQ(call("drive_detect_set", {false})["data"], (Json{{"on", false}}));
    // Values that a loose reading would take for on or off, such as 1, 0 or the text "true", are
    // refused along with null and empty containers.
    for (const Json& loose : {Json(1), Json(0), Json("true"), Json(""), Json(nullptr), Json::array(), Json::object()}) {
        // The array is spelled out because a braced list holding a single Json value can be taken
        // as a copy of that value instead of a list of one.
        EXPECT_EQ(call("drive_detect_set", Json::array({loose})), REQUEST_FAILED) << loose.dump();
    }
    EXPECT_EQ(call("drive_detect_set", Json::array()), REQUEST_FAILED) << "no argument";
    // Only the two real switches count, so none of the refused values reached the drive.
    EXPECT_EQ(drive.detect_sets, 2);
}

TEST_F(DriveBridgeTest, AFailureOfTheDriveIsRequestFailedWithoutItsText) {
    tarnwick::testing::signed_in_context();
    // The word "secret" marks the exception's text, so a search can find it in the answer or in
    // any log record if it leaks.
    drive.listing = []() -> Json { throw std::runtime_error("secret server text"); };
    Json env = call("drive_list");
    EXPECT_EQ(env, REQUEST_FAILED);
    EXPECT_EQ(env.dump().find("secret"), std::string::npos);
    for (const auto& record : log.records()) EXPECT_EQ(record.dump().find("secret"), std::string::npos);
}

// A page whose script cannot be run any more.
class GonePage : public platform::FakeWebWindow {
public:
    GonePage() : FakeWebWindow(platform::WebWindowSpec{}) {}
    // Throws with a path in its text, to show below that the failure is logged but its words are
    // not.
    void attach_drop(std::string, platform::DropHandler, std::function<void(bool)>) override {
        throw std::runtime_error("page gone at /home/user/secret.pdf");
    }
};

TEST_F(DriveBridgeTest, TheDropHandlerIsAttachedOnlyWithTheDriveOnToTheElementsThatExist) {
    platform::FakeWebWindow page{platform::WebWindowSpec{}};
    page.elements = {"#content"};  // a page without its dialog element
    std::vector<std::pair<std::string, bool>> heard;
    EXPECT_TRUE(bridge->attach_drop(page, [&](std::string_view selector, bool ok) { heard.emplace_back(selector, ok); }));
    // Both elements are reported in turn, the missing one with false. One that worked is enough
    // for attach_drop to answer true.
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"#content", true}, {"#dialog", false}}));
    EXPECT_EQ(page.attached_drops(), std::vector<std::string>{"#content"});
    EXPECT_FALSE(page.drop("#dialog"));

    GonePage gone;
    // The exception stays inside the bridge: the caller gets false and the log one "caught"
    // record.
    EXPECT_FALSE(bridge->attach_drop(gone));
    ASSERT_EQ(log.events("caught").size(), 1u);
    for (const auto& record : log.records()) EXPECT_EQ(record.dump().find("secret"), std::string::npos);

    // With the drive off, no handler is put on the page at all, while drive_enabled still answers,
    // so the page can learn of it.
    drive.on = false;
    platform::FakeWebWindow off{platform::WebWindowSpec{}};
    EXPECT_FALSE(bridge->attach_drop(off));
    EXPECT_TRUE(off.attached_drops().empty());
    EXPECT_EQ(call("drive_enabled"), (Json{{"ok", true}, {"data", false}}));
}

TEST_F(DriveBridgeTest, ANameTheHostAlreadyHoldsStopsTheInstall) {
    PageHost other;
    // The host holds one name that the bridge wants as well. The names have to be checked before
    // any is put in, or a failed install would leave part of the operations behind.
    other.install("drive_list", [](const Json&) -> nlohmann::json { return "theirs"; });
    DriveBridgeDeps bd;
    bd.api = api;
    bd.client = &drive;
    try {
        DriveBridge::install(other, std::move(bd));
        FAIL() << "installed over drive_list";
    } catch (const PageHostError& e) {
        EXPECT_STREQ(e.what(), "drive_bridge name clash: drive_list");
    }
    EXPECT_EQ(other.members().size(), 1u) << "nothing else was installed";
    // The earlier owner's operation must still be the one that runs.
    EXPECT_EQ((*other.member("drive_list"))(Json::array()), "theirs");
    EXPECT_EQ(log.events("drive_bridge_name_clash").size(), 1u);
}

TEST_F(DriveBridgeTest, ASignOutOrResetWhoseOwnWorkFailsStillClearsThePageCopies) {
    // Without a session runtime both operations fail; the cache is cleared all the same.
    PageHost account;
    // The account operations go on a host of their own but share the api, where the bridge has
    // already placed its hooks. That is how a sign-out reaches the page copies.
    install_account_operations(account, api);
    for (const char* name : {"sign_out", "reset_local_state"}) {
        SCOPED_TRACE(name);
        int before = drive.clears;
        Json env = (*account.member(name))(Json::array());
        EXPECT_EQ(env["ok"], false);
        // Read as a difference, so each of the two operations has to bring its own clear.
        EXPECT_EQ(drive.clears, before + 1);
    }
    // A failing clear is logged and the operation's own answer stands.
    drive.clear_throws = true;
    Json env = (*account.member("sign_out"))(Json::array());
    EXPECT_EQ(env["msg"], "AUTH_ADMISSION_CLOSED");
    // Two clears from the loop and one here, which was counted although it threw.
    EXPECT_EQ(drive.clears, 3);
    EXPECT_FALSE(api->set_account_hooks({})) << "the hooks are installed once";
}

TEST_F(DriveBridgeTest, ThePruneRunsOncePerSignInKeepsTheCaptureAccountAndWaitsOutAnUnknownOne) {
    auto ctx = tarnwick::testing::signed_in_context("https://a.invalid", "user-a");
    supervisor.set_accounts({std::string("user-old"), false});
    bridge->prune_after_sign_in(ctx);
    bridge->prune_after_sign_in(ctx);  // the after-login step again (a user name set after sign-up)
    EXPECT_EQ(drive.prunes, 1);
    ASSERT_EQ(drive.kept.size(), 1u);
    // The signed-in account comes first, followed by the one the capture process still serves;
    // removing the copies of either would take them from a running process.
    EXPECT_EQ(drive.kept[0], (std::vector<std::string>{"user-a", "user-old"}));
    auto done = log.events("drive_cache_prune");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value("outcome", ""), "ok");
    // The number the scripted drive returned, passed on to the log unchanged.
    EXPECT_EQ(done[0].value("count", -1), 3);
    EXPECT_EQ(done[0].dump().find("user-"), std::string::npos) << "no account id in the log";

    // A new sign-in of an account whose capture process cannot be told: nothing is removed.
    auto next = tarnwick::testing::signed_in_context("https://a.invalid", "user-b");
    supervisor.set_accounts({std::nullopt, true});
    bridge->prune_after_sign_in(next);
    // The count stays at 1 although this is a new sign-in: with the capture account unknown, the
    // drive is not even asked. The log still gets a record, with the outcome "busy" and a count of
    // 0.
    EXPECT_EQ(drive.prunes, 1);
    done = log.events("drive_cache_prune");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].value("outcome", ""), "busy");
    EXPECT_EQ(done[1].value("count", -1), 0);

    // A sign-in that is no longer current prunes nothing.
    auto gone = tarnwick::testing::signed_in_context("https://a.invalid", "user-c");
    // This replaces the unknown account set above, so that doubt is not what holds back the last
    // prune.
    supervisor.set_accounts({});
    // The context was taken while user-c was signed in and is outdated by the time the prune gets
    // it. Ending the session any earlier would leave no context to pass.
    backend::auth_runtime().invalidate();
    bridge->prune_after_sign_in(gone);
    EXPECT_EQ(drive.prunes, 1);
}

}  // namespace
}  // namespace tarnwick::app
