// test-labels: backend process
// The drive page operations against the local backend, called the way the page calls them (the
// host's member by name, positional arguments): drives, documents uploaded from paths and from the
// picked files with their progress on the page, covers, opening and relinking, popups, the trash,
// the AI talk switch, the capture revive, the drive's fixed errors, the page copies cleared at
// sign-out and other accounts' copies pruned once per sign-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/page_drive.h"
#include "drive/drive_thumbs.h"
#include "base/json.h"
#include "foundation/text.h"
#include "page_window_fixture.h"
#include "platform/pdf_render.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/pdf_maker.h"
#include "support/test_log.h"

namespace tarnwick::app {
namespace {

namespace fsys = std::filesystem;
using fakes::PASSWORD;

// Builds the plan of a PDF in which each page names the word and its own number, so two books made
// from different words differ in their text. The relink step below leans on this: the "forest"
// book is refused as a different file for the "river" document. For example, small_book("river",
// 3) gives the title "Book river" and pages whose first lines start "river page 1" to "river page
// 3".
testing::PdfSpec small_book(const std::string& word, int pages) {
    testing::PdfSpec spec;
    spec.title = "Book " + word;
    for (int p = 1; p <= pages; ++p)
        spec.pages.push_back({word + " page " + std::to_string(p) + " opens with a sentence about " + word + ".",
                              "A second line on page " + std::to_string(p) + " tells a little more."});
    return spec;
}

// The members are built in the order they are declared, and later ones take references to earlier
// ones: local and copies read drive_env, server is given local and copies, and covers is given
// server and the renderer. Moving a member above one it refers to would hand out an object that is
// not built yet.
struct DrivePageTest : fakes::PageWindowTest {
    tarnwick::testing::TestLog log{dir / "logs"};
    // Both entries are set here and not taken from the machine, so the drive's local state lands
    // under the test's own directory.
    platform::FakeEnv drive_env{{"LOCALAPPDATA", (dir / "local").string()}, {"QZ_DEVELOPER_MODE", "1"}};
    // The last argument is asked for the account at the time of use and not fixed when the fixture
    // is built, so this one object follows sign-up, sign-out and the next sign-in. With no
    // session, or one that is no longer current, it answers no account.
    drive::DriveLocal local{drive_env, platform::real_fs(), platform::system_clock(),
                            []() -> std::optional<std::string> {
                                // The context is taken once and kept in ctx, so the null check,
                                // the check that it is current and the user id all speak of the
                                // same sign-in.
                                auto ctx = backend::auth_runtime().current();
                                if (!ctx || !backend::completion_is_current(ctx)) return std::nullopt;
                                return ctx->user_id;
                            }};
    drive::PageCopyCache copies{drive_env, platform::real_fs(), platform::system_clock()};
    drive::DriveServer server{drive::DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                                       platform::system_clock(), [](double) {}, [] { return 1.0; }}};
    // The client reaches the server and the local state through functions that capture the
    // fixture, so it must not be used after the fixture is gone.
    drive::DriveClient client{drive::DriveClient::Deps{&drive_env, false, [this]() -> drive::DriveServer& { return server; },
                                                       [this]() -> drive::DriveLocal& { return local; }}};
    // This has to stand before covers, whose initialiser dereferences the pointer.
    std::unique_ptr<platform::PdfRenderer> renderer = testing::program_cover_renderer();
    drive::CoverThumbnails covers{server, *renderer, platform::real_fs()};
    platform::FakeFileDialogs dialogs;
    platform::FakeDefaultHandler opener;
    std::shared_ptr<DriveBridge> bridge;
    // The random part gives each test an address of its own, so a sign-up does not meet an account
    // that an earlier test created.
    std::string email = "drive-page-" + foundation::random_hex(4) + "@example.com";

    // The base goes first because install_drive needs the window's api and host, which it
    // prepares.
    void SetUp() override {
        PageWindowTest::SetUp();
        // The record of pruned sign-ins is reached through a static call and outlives a single
        // fixture, so it is emptied before the bridge of this test is installed.
        DriveBridge::reset_pruned_for_tests();
        install_drive();
    }
    // Background work of the bridge and of the server may still use the fixture's members and its
    // window, so both are waited for before the base takes the window down. The null check covers
    // a set-up that stopped before the bridge existed, since the test framework still runs this
    // step then.
    void TearDown() override {
        if (bridge) {
            EXPECT_TRUE(bridge->wait_idle(std::chrono::seconds(10)));
        }
        server.wait_backfill_idle(30);
        PageWindowTest::TearDown();
    }
    // Puts the drive operations on the window's host. It has to run before the test signs in,
    // because the prune after a sign-in comes from this bridge.
    void install_drive() {
        DriveBridgeDeps deps;
        deps.api = window->api;
        deps.client = &client;
        deps.dialogs = &dialogs;
        deps.opener = &opener;
        // Covers are drawn by the fixture's own object, so drive_thumbnail exercises the real
        // server and renderer and not a scripted picture.
        deps.thumbnail = [this](std::string_view id) { return covers.thumbnail(id); };
        bridge = DriveBridge::install(window->host, std::move(deps));
    }
    // Writes the PDF under the test's directory and returns its path. The name is passed on as raw
    // bytes, which the test with a CP949 name depends on.
    fsys::path pdf(const std::string& name, const testing::PdfSpec& spec) {
        fsys::path p = dir / "pdfs" / name;
        fsys::create_directories(p.parent_path());
        testing::write_pdf(p, spec);
        return p;
    }
    // Gathers the upload reports the page was sent, in order. Each is wrapped in an array, like an
    // argument list: a script that ends in ({"done":3,"total":3,"index":1,"count":1}) becomes an
    // array holding that one record.
    std::vector<Json> progress() {
        std::vector<Json> out;
        // Each is exactly the host's fixed script around one progress record.
        for (const auto& script : window->scripts()) {
            // The window runs other scripts too, so those without the fixed opening or the closing
            // bracket are passed over.
            if (!script.starts_with(UPLOAD_PROGRESS_SCRIPT) || !script.ends_with(")")) continue;
            const std::size_t at = UPLOAD_PROGRESS_SCRIPT.size();
            // The fixed opening already includes the opening bracket, so the record starts at its
            // length, and the extra one taken off the count drops the closing bracket. Text
            // between them that is not JSON makes the parse throw and fails the test.
            out.push_back(Json::array({Json::parse(script.substr(at, script.size() - at - 1))}));
        }
        return out;
    }
};

// One session from sign-up to sign-out in which each part uses what the one before left behind:
// doc comes from the dropped path, doc2 from the dialog, and the trash part counts on both still
// being there. Steps cannot be moved freely.
TEST_F(DrivePageTest, DrivesDocumentsAndPopupsThroughThePage) {
    // Signed out the drive answers auth_required inside a success.
    EXPECT_EQ(data("drive_list"), (Json{{"error", "auth_required"}}));
    ASSERT_EQ(data("sign_up", {email, PASSWORD, "kim"})["username"], "kim");
    EXPECT_EQ(data("drive_enabled"), true);

    // A new account already owns one drive, of kind "vocab". The list is kept because its id is
    // needed near the end, where deleting that drive has to be refused.
    Json drives = data("drive_list")["drives"];
    ASSERT_EQ(drives.size(), 1u) << drives.dump();
    EXPECT_EQ(drives[0]["kind"], "vocab");
    EXPECT_EQ(data("drive_create", {""}), (Json{{"error", "name_invalid"}}));
    std::string drive_id = data("drive_create", {"  강의  "})["drive_id"];
    EXPECT_EQ(data("drive_rename", {drive_id, "강의 노트"})["name"], "강의 노트");
    EXPECT_EQ(data("drive_documents", {drive_id})["documents"], Json::array());

    // Uploads from paths (a drop) and from the dialog; the page sees every progress report.
    fsys::path first = pdf("First.pdf", small_book("river", 3));
    const fsys::path notes = dir / "notes.txt";
    // The stream is a temporary and closes at the end of the statement, so the nine bytes are on
    // disk before the file is dropped.
    std::ofstream(notes) << "not a pdf";
    platform::FakeWebWindow page{platform::WebWindowSpec{}};
    // The drop has to come before the upload by path, because the bridge takes only paths that a
    // drop handed to the page.
    ASSERT_TRUE(bridge->attach_drop(page));
    page.drag({first.string(), notes.string()},
              Json::array({{{"name", "First.pdf"}, {"size", fsys::file_size(first)}}, {{"name", "notes.txt"}, {"size", 9}}}));
    ASSERT_TRUE(page.drop("#content"));
    Json up = data("drive_upload_paths", {drive_id, Json{first.string(), notes.string()}});
    // The text file gets no result of its own; it only raises not_pdf. Two paths therefore give
    // one result and a count of 1.
    ASSERT_EQ(up["results"].size(), 1u) << up.dump();
    EXPECT_EQ(up["results"][0]["status"], "ready");
    EXPECT_EQ(up["not_pdf"], 1);
    std::string doc = up["results"][0]["document_id"];
    auto seen = progress();
    ASSERT_FALSE(seen.empty());
    // The last report has all three pages done and the index equal to the count. The count is 1
    // and not 2 because the text file is not part of it.
    EXPECT_EQ(seen.back(), (Json::array({{{"done", 3}, {"total", 3}, {"index", 1}, {"count", 1}}})));

    fsys::path second = pdf("Second.pdf", small_book("forest", 2));
    // Exactly one dialog answer is scripted. The upload just below uses it, and the second
    // drive_upload finds none left, which the fake answers as a cancelled dialog.
    dialogs.script({platform::PickOutcome::picked, {second.string()}});
    Json picked = data("drive_upload", {drive_id});
    ASSERT_EQ(picked["results"].size(), 1u) << picked.dump();
    EXPECT_EQ(picked["results"][0]["file_name"], "Second.pdf");
    std::string doc2 = picked["results"][0]["document_id"];
    EXPECT_EQ(data("drive_upload", {drive_id}), (Json{{"cancelled", true}}));

    Json docs = data("drive_documents", {drive_id})["documents"];
    ASSERT_EQ(docs.size(), 2u) << docs.dump();
    // The cover is read with a default, so an answer without a picture fails the expectation and
    // does not throw.
    Json cover = data("drive_thumbnail", {doc});
    EXPECT_EQ(cover["state"], "ok");
    EXPECT_FALSE(cover.value("png", "").empty());

    // Opening, then the file moves away: missing, and nothing is started.
    EXPECT_EQ(data("drive_document_open", {doc}), (Json{{"document_id", doc}, {"state", "ok"}, {"opened", true}}));
    fsys::path moved = dir / "elsewhere" / "First copy.pdf";
    fsys::create_directories(moved.parent_path());
    fsys::rename(first, moved);
    Json missing = data("drive_document_open", {doc});
    EXPECT_EQ(missing["state"], "missing") << missing.dump();
    EXPECT_FALSE(missing.contains("path"));
    // Still the one opening from before the move: the missing file was not handed to the system.
    EXPECT_EQ(opener.opened().size(), 1u);
    // Two refusals come first and must leave the document as it was: a real PDF with other
    // content, then a file that is no PDF. The moved copy picked next has the same content under a
    // new name and is taken.
    EXPECT_EQ(data("drive_document_relink", {doc, second.string()}), (Json{{"error", "different_file"}}));
    EXPECT_EQ(data("drive_document_relink", {doc, (dir / "notes.txt").string()}), (Json{{"error", "not_pdf"}}));
    dialogs.script({platform::PickOutcome::picked, {moved.string()}});
    EXPECT_EQ(data("drive_document_relink_pick", {doc}), (Json{{"document_id", doc}, {"relinked", true}}));
    // Opening succeeds only if the relink stored the new place, since the old path no longer
    // exists.
    EXPECT_EQ(data("drive_document_open", {doc})["opened"], true);

    // Popups.
    Json popup = data("drive_popup_create", {drive_id, "요약", "짧게 설명해 주세요."});
    // This stops the test when the creation failed, because the id read on the next line is needed
    // by the popup steps that follow.
    ASSERT_TRUE(popup.contains("popup_id")) << popup.dump();
    std::string popup_id = popup["popup_id"];
    EXPECT_EQ(data("drive_popup_create", {drive_id, "", "x"}), (Json{{"error", "name_invalid"}}));
    EXPECT_EQ(data("drive_popup_update", {popup_id, "요약 2", "더 짧게."})["name"], "요약 2");
    EXPECT_FALSE(data("drive_popup_activate", {popup_id}).contains("error"));
    Json listed = data("drive_popups", {drive_id});
    ASSERT_EQ(listed["popups"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["popups"][0]["is_active"], true);
    EXPECT_FALSE(data("drive_popup_deactivate", {popup_id}).contains("error"));
    EXPECT_FALSE(data("drive_popup_delete", {popup_id}).contains("error"));
    EXPECT_EQ(data("drive_popups", {drive_id})["popups"], Json::array());

    // Questions and settings answer in the drive envelope, whatever the drive makes of them.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<Json>>>{
             {"drive_document_map", {doc}}, {"drive_unplaced", {drive_id}}, {"drive_thread", {"thread-1"}},
             {"drive_ai_status", {}}, {"drive_detect", {}}, {"drive_detect_set", {false}}}) {
        // The whole envelope is read here, not just its data. No thread named "thread-1" was made,
        // yet ok must be true, since an error of the drive travels inside data.
        Json env = window->call(name, args);
        EXPECT_EQ(env.value("ok", false), true) << name << ": " << env.dump();
        EXPECT_FALSE(env.contains("account_generation")) << name;
    }
    // Text is refused where the switch expects true or false, and the refusal is a failed request
    // and not a drive error inside a success.
    EXPECT_EQ(window->call("drive_detect_set", {"off"}),
              (Json{{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}}));

    // Documents and drives through the trash.
    EXPECT_FALSE(data("drive_document_delete", {doc2}).contains("error"));
    EXPECT_EQ(data("drive_documents", {drive_id})["documents"].size(), 1u);
    // The count is 1 because doc2 went to the trash by itself just before, leaving only the first
    // document in the drive.
    EXPECT_EQ(data("drive_delete", {drive_id})["documents"], 1);
    EXPECT_EQ(data("drive_documents", {drive_id}), (Json{{"error", "drive_not_found"}}));
    Json bin = data("drive_deleted_list")["drives"];
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_FALSE(data("drive_restore", {drive_id}).contains("error"));
    EXPECT_EQ(data("drive_deleted_list")["drives"], Json::array());
    EXPECT_EQ(data("drive_delete", {drives[0]["drive_id"]}), (Json{{"error", "drive_not_deletable"}}));
    // A purge works on a drive that is in the trash, and the restore above took this one out, so
    // it is deleted again first.
    data("drive_delete", {drive_id});
    EXPECT_FALSE(data("drive_purge", {drive_id}).contains("error"));
    EXPECT_EQ(data("drive_deleted_list")["drives"], Json::array());
    EXPECT_EQ(data("drive_restore", {drive_id}), (Json{{"error", "not_found"}}));

    // Signing out clears the page copies.
    ASSERT_TRUE(fsys::exists(copies.cache_root()));
    data("sign_out");
    EXPECT_FALSE(fsys::exists(copies.cache_root()));
    EXPECT_EQ(data("drive_list"), (Json{{"error", "auth_required"}}));
}

// Korean names unpacked from another system's archives are often CP949 bytes, not UTF-8: such a
// file is uploaded from the dialog, keeps its path, opens, gets its cover and is relinked.
TEST_F(DrivePageTest, AFileWhoseNameIsNotUtf8WorksLikeAnyOther) {
    ASSERT_EQ(data("sign_up", {email, PASSWORD, "kim"})["username"], "kim");
    std::string drive_id = data("drive_create", {"압축 파일"})["drive_id"];
    const std::string cp949 = "\xB0\xAD\xC0\xC7 \xC0\xDA\xB7\xE1.pdf";  // "강의 자료.pdf" in CP949
    fsys::path file = pdf(cp949, small_book("bytes", 3));
    // Guards the premise of the test. The first byte, B0, can only continue a UTF-8 sequence and
    // not begin one, so the name cannot be read as UTF-8.
    ASSERT_FALSE(foundation::text::valid_utf8(file.string()));
    dialogs.script({platform::PickOutcome::picked, {file.string()}});
    Json env = window->call("drive_upload", {drive_id});
    // What the page gets is UTF-8 JSON; the name is shown decoded, the file keeps its bytes.
    ASSERT_NO_THROW((void)base::json::canonical_utf8(env));
    Json up = env.value("data", Json());
    // The plain dump of this JSON library throws on text that is not UTF-8. With the replacing
    // handler, a failed assertion still prints the answer instead of ending in that exception.
    ASSERT_EQ(up["results"].size(), 1u) << env.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(up["results"][0]["status"], "ready");
    EXPECT_EQ(up["results"][0]["file_name"], "강의 자료.pdf");
    std::string doc = up["results"][0]["document_id"];

    Json docs = data("drive_documents", {drive_id})["documents"];
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["source_state"], "ok");
    EXPECT_EQ(data("drive_thumbnail", {doc})["state"], "ok");
    EXPECT_EQ(data("drive_document_open", {doc}), (Json{{"document_id", doc}, {"state", "ok"}, {"opened", true}}));
    ASSERT_EQ(opener.opened().size(), 1u);
    EXPECT_EQ(opener.opened()[0].value, file.string());  // the very bytes of the name

    // Moved under another CP949 name ("책"): relinked, and opened from there.
    fsys::path moved = dir / "elsewhere" / "\xC3\xA5.pdf";
    fsys::create_directories(moved.parent_path());
    fsys::rename(file, moved);
    // Read after the move and before the relink, this shows that the state comes from looking at
    // the file and not from the "ok" seen earlier.
    EXPECT_EQ(data("drive_documents", {drive_id})["documents"][0]["source_state"], "missing");
    dialogs.script({platform::PickOutcome::picked, {moved.string()}});
    EXPECT_EQ(data("drive_document_relink_pick", {doc}), (Json{{"document_id", doc}, {"relinked", true}}));
    EXPECT_EQ(data("drive_document_open", {doc})["opened"], true);
    // The bytes C3 A5 also happen to form a valid UTF-8 sequence, U+00E5, so this name could pass
    // for another letter. Comparing the raw path shows that the bytes reached the opener
    // unchanged.
    EXPECT_EQ(opener.opened().back().value, moved.string());
    EXPECT_EQ(data("drive_thumbnail", {doc})["state"], "ok");
}

TEST_F(DrivePageTest, ASecondAfterLoginStepPrunesOnceAndKeepsTheCaptureAccount) {
    // Copies of two earlier accounts on this device; the capture child still serves one of them.
    ASSERT_EQ(data("sign_up", {email, PASSWORD, "kim"})["username"], "kim");
    // The prune after sign-up runs in the background. Waiting for its record keeps it from
    // removing the directories made next, which would spoil the check that they survive.
    ASSERT_TRUE(testing::eventually([&] { return log.events("drive_cache_prune").size() == 1; }));
    for (const char* other : {"0f1e2d3c-0000-4000-8000-000000000001", "0f1e2d3c-0000-4000-8000-000000000002"})
        fsys::create_directories(copies.user_dir(other) / "doc");
    // The flag false says the capture account is known, and it is the one ending in 2. That makes
    // the directory ending in 1 the only one a prune may remove.
    supervisor.set_accounts({std::string("0f1e2d3c-0000-4000-8000-000000000002"), false});

    // A user name set after sign-up runs the after-login step again: same sign-in, no new prune.
    EXPECT_EQ(data("set_username", {"kim"})["username"], "kim");
    // A count that must not grow proves nothing while work is pending, so the bridge is waited for
    // first.
    ASSERT_TRUE(bridge->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(log.events("drive_cache_prune").size(), 1u);
    EXPECT_TRUE(fsys::exists(copies.user_dir("0f1e2d3c-0000-4000-8000-000000000001")));

    // A new sign-in prunes: the capture child's account stays. (The sign-out cleared the cache.)
    data("sign_out");
    for (const char* other : {"0f1e2d3c-0000-4000-8000-000000000001", "0f1e2d3c-0000-4000-8000-000000000002"})
        fsys::create_directories(copies.user_dir(other) / "doc");
    ASSERT_EQ(data("sign_in", {email, PASSWORD})["username"], "kim");
    ASSERT_TRUE(testing::eventually([&] { return log.events("drive_cache_prune").size() == 2; }));
    Json pruned = log.events("drive_cache_prune")[1];
    EXPECT_EQ(pruned.value("outcome", ""), "ok");
    // Two foreign directories exist and one belongs to the capture account, so exactly one is
    // removed.
    EXPECT_EQ(pruned.value("count", -1), 1);
    EXPECT_FALSE(fsys::exists(copies.user_dir("0f1e2d3c-0000-4000-8000-000000000001")));
    EXPECT_TRUE(fsys::exists(copies.user_dir("0f1e2d3c-0000-4000-8000-000000000002")));
}

TEST_F(DrivePageTest, ASignInBesideACaptureOfUnknownAccountStillTrashesThisDevicesUnfinishedUpload) {
    ASSERT_EQ(data("sign_up", {email, PASSWORD, "kim"})["username"], "kim");
    ASSERT_TRUE(testing::eventually([&] { return log.events("drive_cache_prune").size() == 1; }));
    std::string drive_id = data("drive_create", {"끊긴 올리기"})["drive_id"];
    // The batch is refused and the discard after it fails too: the document stays "uploading".
    backend.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"},
                    {"replies", {{{"status", 400}, {"body", {{"code", "P0001"}, {"message", "user_text_quota_exceeded"}}}}}}});
    // The 503 repeats for each PATCH to the documents, so trying the discard again cannot succeed
    // while the fault is set.
    backend.inject({{"method", "PATCH"}, {"path", "/rest/v1/drive_documents"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    fsys::path file = pdf("left.pdf", small_book("left", 3));
    dialogs.script({platform::PickOutcome::picked, {file.string()}});
    EXPECT_EQ(data("drive_upload", {drive_id})["results"][0]["error"], "user_text_quota_exceeded");
    // The faults must go before the next sign-in, because the clean-up it starts has to reach the
    // backend.
    backend.clear_faults();
    // The local mark and the listed document are both confirmed here, so their absence at the end
    // is the work of the clean-up.
    ASSERT_TRUE(local.read().contains(std::string(drive::LOCAL_UPLOADING)));
    ASSERT_EQ(data("drive_documents", {drive_id})["documents"].size(), 1u);

    // The resident capture process opened the window: its account cannot be told.
    supervisor.set_accounts({std::nullopt, true});
    data("sign_out");
    ASSERT_EQ(data("sign_in", {email, PASSWORD})["username"], "kim");
    ASSERT_TRUE(testing::eventually([&] { return log.events("drive_upload_cleanup").size() == 1; }));
    ASSERT_TRUE(bridge->wait_idle(std::chrono::seconds(10)));
    // The prune gives up as "busy" while the clean-up still takes its one upload: the doubt about
    // the capture account holds back the page copies only. The last prune record is read because
    // the first belongs to the sign-up.
    EXPECT_EQ(log.events("drive_cache_prune").back().value("outcome", ""), "busy");
    EXPECT_EQ(log.events("drive_upload_cleanup")[0].value("count", -1), 1);
    EXPECT_FALSE(local.read().contains(std::string(drive::LOCAL_UPLOADING)));
    EXPECT_EQ(data("drive_documents", {drive_id})["documents"].size(), 0u);
}

TEST_F(DrivePageTest, CaptureReviveStartsAMissingChildWithWatchingOffOnly) {
    ASSERT_EQ(data("sign_up", {email, PASSWORD, "kim"})["username"], "kim");
    // The child is started in the background after sign-up. Without this wait, the revive could
    // meet a child that is not running yet and the count of starts would be uncertain.
    ASSERT_TRUE(testing::eventually([&] { return supervisor.starts().size() == 1; }));
    Json running = window->call("drive_capture_revive");
    EXPECT_EQ(running["ok"], true) << running.dump();
    EXPECT_TRUE(running.contains("account_generation")) << "the general page envelope";
    EXPECT_EQ(running["data"]["running"], true);
    EXPECT_EQ(supervisor.starts().size(), 1u) << "a running child is left alone";

    supervisor.crash();
    Json revived = data("drive_capture_revive");
    EXPECT_EQ(revived["running"], true);
    // This stops the test unless there is a second start, because the lines below index it.
    ASSERT_EQ(supervisor.starts().size(), 2u);
    EXPECT_FALSE(supervisor.starts()[1].watch);
    EXPECT_EQ(supervisor.starts()[1].value("TARNWICK_OPTIONAL_RESUME_WATCHING"), "0");

    // The math script for the threads' answers comes as its own text.
    Json script = window->call("drive_math_lib");
    ASSERT_TRUE(script.is_string());
    EXPECT_NE(script.get<std::string>().find("katex"), std::string::npos);
    EXPECT_EQ(log.events("drive_math_lib").back().value("outcome", ""), "ready");
}

}  // namespace
}  // namespace tarnwick::app
