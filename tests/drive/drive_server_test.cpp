// test-labels: backend process
// The drive service over HTTPS against the local backend: a drawn PDF of several hundred pages
// uploaded in batches with its bookmarks as contents, its page copy, listing, trash, restore and
// purge; duplicates; batches re-sent after dropped connections; a failure past the retry budget;
// relinking; popups; and the capture side's prefetch with two download workers.
#include "drive/drive_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/digest.h"
#include "platform/env.h"
#include "support/backend_account.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;
using testing::BackendAccount;
using testing::DevBackend;
using testing::PdfBookmark;

// A book of `pages` pages of a few lines each; a bookmark every 50 pages.
testing::PdfSpec book(int pages, const std::string& word) {
    testing::PdfSpec spec;
    spec.title = "Book " + word;
    for (int p = 1; p <= pages; ++p)
        spec.pages.push_back({word + " page " + std::to_string(p) + " begins with a line of text.",
                              "The second line of page " + std::to_string(p) + " says more about " + word + "."});
    for (int p = 1; p <= pages; p += 50)
        spec.outline.push_back(PdfBookmark{"Part from " + std::to_string(p), p, false, {}});
    return spec;
}

class DriveServerTest : public ::testing::Test {
protected:
    DevBackend server;
    BackendAccount me{server, "drive-server@example.com"};
    testing::TempDir dir;
    testing::TestLog log{dir / "logs"};
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(),
                     [this]() -> std::optional<std::string> { return me.user_id(); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    std::vector<double> waits;
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), [this](double s) { waits.push_back(s); },
                                        [] { return 1.0; }}};

    void TearDown() override { drive.wait_backfill_idle(30); }

    fsys::path pdf(const std::string& name, const testing::PdfSpec& spec) {
        fsys::path p = dir / "pdfs" / name;
        fsys::create_directories(p.parent_path());
        testing::write_pdf(p, spec);
        return p;
    }
    std::string study(const std::string& name) {
        Json r = drive.create_drive(name);
        EXPECT_FALSE(r.contains("error")) << r.dump();
        return r["drive_id"];
    }
    Json server_rows(const std::string& path) {
        backend::postgrest::Request request{"GET", path, {}, {}};
        return me.client().execute(request).data;
    }
};

TEST_F(DriveServerTest, ABookIsUploadedInBatchesListedTrashedRestoredAndPurged) {
    const fsys::path file = pdf("Long Book.pdf", book(450, "river"));
    Json listed = drive.list_drives();
    ASSERT_EQ(listed["drives"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["drives"][0]["kind"], "vocab");  // made by the server during the listing
    auto fallback = log.events("drive_count_fallback");  // the local backend refuses embedded counts
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].value("exc", ""), "BackendError");
    std::string drive_id = study("  강의 책  ");

    std::vector<std::pair<int, int>> progress;
    Json r = drive.upload_document(drive_id, file.string(), [&](int done, int total) { progress.emplace_back(done, total); });
    ASSERT_EQ(r["status"], "ready") << r.dump();
    EXPECT_EQ(r["duplicate_of"], nullptr);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 450}, {200, 450}, {400, 450}, {450, 450}}));
    std::string doc = r["document_id"];
    EXPECT_EQ(server_rows("/drive_pages?select=page_no&document_id=eq." + doc + "&page_no=eq.401").size(), 1u);

    // The page copy is written at once, under the document's fingerprint.
    Json row = server_rows("/drive_documents?select=text_sha256,toc_source&id=eq." + doc)[0];
    EXPECT_EQ(row["toc_source"], "bookmarks");
    EXPECT_TRUE(copies.has_copy(me.user_id(), doc, row["text_sha256"].get<std::string>()));

    Json docs = drive.list_documents(drive_id);
    ASSERT_EQ(docs["documents"].size(), 1u) << docs.dump();
    EXPECT_EQ(docs["documents"][0]["page_count"], 450);
    EXPECT_EQ(docs["documents"][0]["toc_count"], 9);
    EXPECT_EQ(docs["documents"][0]["source_state"], "ok");
    EXPECT_EQ(docs["documents"][0]["file_name"], "Long Book.pdf");
    Json drives = drive.list_drives()["drives"];
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[1]["name"], "강의 책");
    EXPECT_EQ(drives[1]["document_count"], 1);

    // The same text again, into another drive: the first document is the duplicate.
    std::string other = study("다른 책");
    Json again = drive.upload_document(other, file.string());
    EXPECT_EQ(again["duplicate_of"], doc) << again.dump();
    EXPECT_EQ(again["status"], "ready");

    Json trashed = drive.delete_drive(drive_id);
    EXPECT_EQ(trashed["documents"], 1) << trashed.dump();
    EXPECT_EQ(drive.list_documents(drive_id)["error"], "drive_not_found");
    Json bin = drive.list_deleted_drives();
    ASSERT_EQ(bin["drives"].size(), 1u) << bin.dump();
    EXPECT_EQ(bin["drives"][0]["document_count"], 1);
    EXPECT_EQ(bin["drives"][0]["days_left"], 30);
    EXPECT_EQ(drive.restore_drive(drive_id)["restored"], true);
    EXPECT_EQ(drive.list_documents(drive_id)["documents"].size(), 1u);

    ASSERT_EQ(drive.delete_drive(drive_id)["deleted"], true);
    Json purged = drive.purge_drive(drive_id);
    EXPECT_EQ(purged["purged"], true) << purged.dump();
    EXPECT_EQ(purged["documents"], 1);
    EXPECT_FALSE(copies.has_copy(me.user_id(), doc, row["text_sha256"].get<std::string>()));
    EXPECT_EQ(drive.source_path(doc)["state"], "unknown");
    EXPECT_EQ(drive.purge_drive(drive_id)["error"], "not_found");
    // The vocabulary drive is never renamed or trashed.
    std::string vocab = listed["drives"][0]["drive_id"];
    EXPECT_EQ(drive.delete_drive(vocab)["error"], "drive_not_deletable");
    EXPECT_EQ(drive.rename_drive(vocab, "x")["error"], "drive_not_deletable");
    EXPECT_EQ(drive.rename_drive(other, std::string(41, 'a'))["error"], "name_invalid");
}

TEST_F(DriveServerTest, ABatchWhoseConnectionDropsTwiceIsSentAgainAndNoPageIsDoubled) {
    const fsys::path file = pdf("resend.pdf", book(250, "hill"));
    std::string drive_id = study("재전송");
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"},
                   {"replies", {{{"action", "commit_then_drop"}}, {{"action", "commit_then_drop"}}}}});
    Json r = drive.upload_document(drive_id, file.string());
    ASSERT_EQ(r["status"], "ready") << r.dump();
    EXPECT_EQ(waits, (std::vector<double>{2, 6}));
    std::string doc = r["document_id"];
    EXPECT_EQ(server_rows("/drive_pages?select=page_no&document_id=eq." + doc).size(), 250u);
    auto retries = log.events("drive_upload_retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["outcome"], "ok");
    EXPECT_EQ(retries[0]["count"], 1);
}

TEST_F(DriveServerTest, AFailurePastTheBudgetOrAProcedureCodeDiscardsTheDocument) {
    const fsys::path file = pdf("fails.pdf", book(30, "stone"));
    std::string drive_id = study("실패");
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    Json r = drive.upload_document(drive_id, file.string());
    EXPECT_EQ(r["error"], "server_error") << r.dump();
    EXPECT_EQ(waits, (std::vector<double>{2, 6}));  // three attempts in all
    Json rows = server_rows("/drive_documents?select=status,deleted_at");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0]["deleted_at"], nullptr);  // discarded into the trash
    EXPECT_EQ(rows[0]["status"], "uploading");
    server.clear_faults();

    // A procedure's own refusal is not retried.
    waits.clear();
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"},
                   {"replies", {{{"status", 400}, {"body", {{"code", "P0001"}, {"message", "user_text_quota_exceeded"}}}}}}});
    EXPECT_EQ(drive.upload_document(drive_id, file.string())["error"], "user_text_quota_exceeded");
    EXPECT_TRUE(waits.empty());
    server.clear_faults();
    // With the faults gone the same file uploads (the trashed unfinished ones are no duplicates).
    EXPECT_EQ(drive.upload_document(drive_id, file.string())["status"], "ready");
}

TEST_F(DriveServerTest, RelinkTakesACopyWithTheSameTextAndKeepsThePathForAnotherPdf) {
    const fsys::path file = pdf("original.pdf", book(5, "field"));
    std::string drive_id = study("링크");
    std::string doc = drive.upload_document(drive_id, file.string())["document_id"];
    fsys::path moved = dir / "moved" / "renamed copy.pdf";
    fsys::create_directories(moved.parent_path());
    fsys::copy_file(file, moved);
    EXPECT_EQ(drive.relink_document(doc, moved.string())["relinked"], true);
    EXPECT_EQ(drive.source_path(doc)["path"], fsys::canonical(moved).string());
    const fsys::path other = pdf("other.pdf", book(5, "forest"));
    EXPECT_EQ(drive.relink_document(doc, other.string())["error"], "different_file");
    EXPECT_EQ(drive.source_path(doc)["path"], fsys::canonical(moved).string());
    EXPECT_EQ(drive.relink_document(doc, (dir / "notes.txt").string())["error"], "not_pdf");
    fsys::remove(moved);
    EXPECT_EQ(drive.document_source(doc)["state"], "missing");
}

TEST_F(DriveServerTest, ADuplicateWhoseRowIsTrashedGetsNoPageCopy) {
    const fsys::path file = pdf("dup.pdf", book(3, "lake"));
    std::string drive_id = study("중복");
    Json first = drive.upload_document(drive_id, file.string());
    std::string doc = first["document_id"];
    ASSERT_TRUE(copies.delete_copy(me.user_id(), doc));
    ASSERT_EQ(drive.delete_document(doc)["deleted"], true);
    // The server names the trashed row as the duplicate (its answer raced the trash).
    server.inject({{"path", "/rest/v1/rpc/drive_upload_begin_v1"},
                   {"replies", {{{"status", 200}, {"body", {{"document_id", nullptr}, {"duplicate_of", doc}}}}}}});
    Json again = drive.upload_document(drive_id, file.string());
    EXPECT_EQ(again["duplicate_of"], doc);
    EXPECT_NE(again["status"], "ready");
    fsys::path account_dir = copies.user_dir(me.user_id());
    EXPECT_FALSE(fsys::exists(copies.copy_dir(me.user_id(), doc))) << account_dir;
}

TEST_F(DriveServerTest, PopupsSwitchOneAtATimeAndTheActiveOneFollowsItsDrive) {
    std::string a = study("가"), b = study("나");
    EXPECT_EQ(drive.create_popup(a, std::string(40, 'n'), std::string(301, 'p'))["error"], "prompt_invalid");
    EXPECT_EQ(drive.create_popup(a, "  ", "  ")["error"], "name_invalid");
    std::string vocab = drive.list_drives()["drives"][0]["drive_id"];
    EXPECT_EQ(drive.create_popup(vocab, "요약", "요약해")["error"], "drive_not_study");
    std::string pa = drive.create_popup(a, std::string(40, 'n'), "첫째")["popup_id"];
    std::string pb = drive.create_popup(b, "둘째", "둘째 지시")["popup_id"];
    EXPECT_EQ(drive.active_popup(), nullptr);
    EXPECT_EQ(drive.activate_popup(pa)["is_active"], true);
    EXPECT_EQ(drive.activate_popup(pb)["is_active"], true);
    Json active = drive.active_popup();
    EXPECT_EQ(active["popup_id"], pb);
    EXPECT_EQ(active["drive_name"], "나");
    Json listed = drive.list_popups(a);
    EXPECT_EQ(listed["popups"][0]["is_active"], false);
    EXPECT_EQ(drive.update_popup(pb, "새 이름", "새 지시")["name"], "새 이름");
    EXPECT_EQ(drive.active_popup()["name"], "새 이름");  // the change moved the settings stamp
    ASSERT_EQ(drive.delete_drive(b)["deleted"], true);
    EXPECT_EQ(drive.active_popup(), nullptr);  // trashing switches its popups off
    EXPECT_EQ(drive.deactivate_popup(pa)["is_active"], false);
    EXPECT_EQ(drive.delete_popup(pa)["deleted"], true);
    EXPECT_EQ(drive.delete_popup(pa)["error"], "not_found");
}

TEST_F(DriveServerTest, PrefetchDownloadsTheMissingCopiesWithTwoWorkers) {
    std::string drive_id = study("미리");
    std::vector<std::string> docs;
    for (int i = 0; i < 5; ++i) {
        const fsys::path file = pdf("pre" + std::to_string(i) + ".pdf", book(120, "word" + std::to_string(i)));
        docs.push_back(drive.upload_document(drive_id, file.string())["document_id"]);
    }
    ASSERT_TRUE(drive.clear_page_cache()["cleared"]);
    Json started = drive.prefetch_copies();
    EXPECT_EQ(started["started"], true);
    ASSERT_TRUE(drive.wait_backfill_idle(60));
    auto ready = drive.ready_docs(me.user_id(), drive_id, true).first;
    ASSERT_EQ(ready.size(), 5u);
    for (const auto& d : ready) EXPECT_TRUE(copies.has_copy(me.user_id(), d.document_id, d.text_sha256)) << d.document_id;
    int peak = drive.take_peak_downloads();
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 2);
    // Five copies kept after the uploads, five downloaded (the log keeps outcome and count only).
    std::size_t written = 0;
    for (const auto& e : log.events("drive_pages_copy"))
        if (e.value("outcome", "") == "ok" && e.value("count", 0) == 120) ++written;
    EXPECT_EQ(written, 10u);

    // A copy whose server pages lack one page is remembered and not asked for again.
    std::string broken = docs[0];
    backend::postgrest::Query q("drive_pages");
    me.client().execute(q.eq("document_id", broken).eq("page_no", "57").remove());
    ASSERT_TRUE(copies.delete_copy(me.user_id(), broken));
    DriveDocument d;
    for (const auto& r : ready)
        if (r.document_id == broken) d = r;
    EXPECT_FALSE(drive.backfill_one(me.user_id(), d));
    drive.backfill_async(me.context(), me.user_id(), {d});
    ASSERT_TRUE(drive.wait_backfill_idle(10));
    bool skipped = false;
    for (const auto& e : log.events("drive_pages_copy"))
        if (e.value("outcome", "") == "skipped" && e.value("count", 0) == 1) skipped = true;
    EXPECT_TRUE(skipped);
}


TEST_F(DriveServerTest, ManyFilesUploadTheFirstTwentyPdfsAndCountTheRest) {
    Json paths = Json::array();
    for (int i = 0; i < 25; ++i) {
        testing::PdfSpec one;
        one.pages = {{"File number " + std::to_string(i) + " with a line of its own text."}};
        paths.push_back(pdf("f" + std::to_string(i) + ".pdf", one).string());
    }
    std::ofstream(dir / "notes.txt") << "text";
    fsys::create_directories(dir / "folder.pdf");
    paths.push_back((dir / "notes.txt").string());
    paths.push_back((dir / "folder.pdf").string());
    paths.push_back((dir / "absent.pdf").string());
    std::string drive_id = study("여러 개");
    std::set<std::pair<int, int>> seen;  // (index, count)
    Json r = drive.upload_documents(drive_id, paths, [&](int, int, int index, int count) { seen.emplace(index, count); });
    ASSERT_EQ(r["results"].size(), 20u) << r.dump();
    EXPECT_EQ(r["not_pdf"], 3);
    EXPECT_EQ(r["too_many"], 5);
    EXPECT_EQ(r["results"][19]["file_name"], "f19.pdf");
    EXPECT_EQ(r["results"][0]["status"], "no_text");  // under 200 characters
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(*seen.rbegin(), std::make_pair(20, 20));
    EXPECT_EQ(drive.upload_documents(drive_id, "not a list")["error"], "file_not_found");
}

TEST_F(DriveServerTest, SigningOutDuringARetryWaitEndsTheUploadWithoutAnotherAttempt) {
    const fsys::path file = pdf("signout.pdf", book(20, "cloud"));
    std::string drive_id = study("로그아웃");
    DriveServer quitting{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                           platform::system_clock(),
                                           [](double) { backend::auth_runtime().invalidate(); }, [] { return 1.0; }}};
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    long long since = server.last_request_seq();
    Json r = quitting.upload_document(drive_id, file.string());
    EXPECT_EQ(r["error"], "server_error") << r.dump();
    int attempts = 0;
    for (const auto& q : server.requests(since)) attempts += q["path"] == "/rest/v1/rpc/drive_upload_pages_v1";
    EXPECT_EQ(attempts, 1);
}

TEST_F(DriveServerTest, ListingsStartedTogetherReadTheDriveRowOnce) {
    std::string drive_id = study("함께");
    long long since = server.last_request_seq();
    Json docs, pops;
    std::thread a([&] { docs = drive.list_documents(drive_id); });
    std::thread b([&] { pops = drive.list_popups(drive_id); });
    a.join();
    b.join();
    EXPECT_TRUE(docs.contains("documents")) << docs.dump();
    EXPECT_TRUE(pops.contains("popups")) << pops.dump();
    int reads = 0;
    for (const auto& q : server.requests(since)) reads += q["path"] == "/rest/v1/drive_drives";
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace tarnwick::drive
