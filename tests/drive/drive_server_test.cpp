// test-labels: backend process
// The drive service over HTTPS against the local backend: a drawn PDF of several hundred pages
// uploaded in batches with its bookmarks as contents, its page copy, listing, trash, restore and
// purge; duplicates; batches re-sent after dropped connections; a failure past the retry budget;
// relinking; popups; and the capture side's prefetch with two download workers.
#include "drive/drive_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "drive/drive_core.h"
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
    // `word` runs through the title and each line, so books made with different words never count
    // as duplicates, while the same word and page count give the same text again.
    spec.title = "Book " + word;
    for (int p = 1; p <= pages; ++p)
        spec.pages.push_back({word + " page " + std::to_string(p) + " begins with a line of text.",
                              "The second line of page " + std::to_string(p) + " says more about " + word + "."});
    // The bookmarks fall on pages 1, 51, 101 and so on. For 450 pages the last is on 401, which
    // makes 9, the contents count checked below.
    for (int p = 1; p <= pages; p += 50)
        spec.outline.push_back(PdfBookmark{"Part from " + std::to_string(p), p, false, {}});
    return spec;
}

// The members are built from top to bottom and later ones use earlier ones: the account needs the
// backend, `local` asks the account for its id, and `drive` works on `local` and `copies`. Keep
// that order when adding a member. Tests look into `local`, `copies` and `log` directly to see
// what the service left there.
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
    // Filled by the service's wait callback in place of sleeping, so retries cost no time and a
    // test can check how long each wait would have been.
    std::vector<double> waits;
    // The last callback always returns 1.0, and with it the retry waits come out as exactly 2 and
    // 6 seconds.
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), [this](double s) { waits.push_back(s); },
                                        [] { return 1.0; }}};

    // Background downloads use the cache, the folder and the account, so they have to finish
    // before those members are destroyed.
    void TearDown() override { drive.wait_backfill_idle(30); }

    fsys::path pdf(const std::string& name, const testing::PdfSpec& spec) {
        fsys::path p = dir / "pdfs" / name;
        fsys::create_directories(p.parent_path());
        testing::write_pdf(p, spec);
        return p;
    }
    // Creates a drive and returns its id. A refusal is reported here with the server's answer, so
    // the cause shows up before a later step trips over it.
    std::string study(const std::string& name) {
        Json r = drive.create_drive(name);
        EXPECT_FALSE(r.contains("error")) << r.dump();
        return r["drive_id"];
    }
    // Asks the backend directly with the account's client, past the drive service. Trashed rows
    // come back too unless the path filters them out, which is how tests can look at deleted_at.
    Json server_rows(const std::string& path) {
        backend::postgrest::Request request{"GET", path, {}, {}};
        return me.client().execute(request, backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data;
    }
};

TEST_F(DriveServerTest, ABookIsUploadedInBatchesListedTrashedRestoredAndPurged) {
    const fsys::path file = pdf("Long Book.pdf", book(450, "river"));
    // A new account has no drives of its own yet. This first listing is what makes the vocabulary
    // drive appear, so it must run before the checks that count drives.
    Json listed = drive.list_drives();
    ASSERT_EQ(listed["drives"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["drives"][0]["kind"], "vocab");  // made by the server during the listing
    auto fallback = log.events("drive_count_fallback");  // the local backend refuses embedded counts
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].value("exc", ""), "BackendError");
    // The spaces around the name are there to be trimmed; the listing further down shows "강의 책".
    std::string drive_id = study("  강의 책  ");

    std::vector<std::pair<int, int>> progress;
    Json r = drive.upload_document(drive_id, file.string(), [&](int done, int total) { progress.emplace_back(done, total); });
    ASSERT_EQ(r["status"], "ready") << r.dump();
    EXPECT_EQ(r["duplicate_of"], nullptr);
    // 450 pages go out in batches of 200, 200 and 50. Progress is reported once before the first
    // batch and again after each one.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 450}, {200, 450}, {400, 450}, {450, 450}}));
    std::string doc = r["document_id"];
    // Page 401 opens the last batch, so finding it shows that the short final batch arrived too.
    EXPECT_EQ(server_rows("/drive_pages?select=page_no&document_id=eq." + doc + "&page_no=eq.401").size(), 1u);

    // The page copy is written at once, under the document's fingerprint.
    Json row = server_rows("/drive_documents?select=text_sha256,toc_source&id=eq." + doc)[0];
    EXPECT_EQ(row["toc_source"], "bookmarks");
    // The copy is looked up by document and text fingerprint together, so a copy of a different
    // text would not count.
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
    // Being in another drive makes no difference: the text is compared across the account's
    // drives, and the answer names the first document.
    EXPECT_EQ(again["duplicate_of"], doc) << again.dump();
    EXPECT_EQ(again["status"], "ready");

    Json trashed = drive.delete_drive(drive_id);
    EXPECT_EQ(trashed["documents"], 1) << trashed.dump();
    // A trashed drive answers as if it did not exist, although it can still be restored.
    EXPECT_EQ(drive.list_documents(drive_id)["error"], "drive_not_found");
    Json bin = drive.list_deleted_drives();
    ASSERT_EQ(bin["drives"].size(), 1u) << bin.dump();
    EXPECT_EQ(bin["drives"][0]["document_count"], 1);
    // Read just after the trashing, so the full 30 days are still left.
    EXPECT_EQ(bin["drives"][0]["days_left"], 30);
    EXPECT_EQ(drive.restore_drive(drive_id)["restored"], true);
    EXPECT_EQ(drive.list_documents(drive_id)["documents"].size(), 1u);

    // The restore above took the drive out of the trash, so it is trashed again before the purge.
    ASSERT_EQ(drive.delete_drive(drive_id)["deleted"], true);
    Json purged = drive.purge_drive(drive_id);
    EXPECT_EQ(purged["purged"], true) << purged.dump();
    EXPECT_EQ(purged["documents"], 1);
    // Purging also cleans the device: the page copy is gone and the stored source path is
    // forgotten, hence "unknown" instead of "missing".
    EXPECT_FALSE(copies.has_copy(me.user_id(), doc, row["text_sha256"].get<std::string>()));
    EXPECT_EQ(drive.source_path(doc)["state"], "unknown");
    EXPECT_EQ(drive.purge_drive(drive_id)["error"], "not_found");
    // The vocabulary drive is never renamed or trashed.
    std::string vocab = listed["drives"][0]["drive_id"];
    EXPECT_EQ(drive.delete_drive(vocab)["error"], "drive_not_deletable");
    EXPECT_EQ(drive.rename_drive(vocab, "x")["error"], "drive_not_deletable");
    // The name rule is tried on an ordinary drive, as the vocabulary drive would be refused before
    // its name mattered. 41 letters are already too many.
    EXPECT_EQ(drive.rename_drive(other, std::string(41, 'a'))["error"], "name_invalid");
}

TEST_F(DriveServerTest, ABatchWhoseConnectionDropsTwiceIsSentAgainAndNoPageIsDoubled) {
    const fsys::path file = pdf("resend.pdf", book(250, "hill"));
    std::string drive_id = study("재전송");
    // The batch is stored and the connection is cut before the reply, twice in a row. The client
    // cannot tell this from a batch that never arrived, so it must send the same pages again.
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"},
                   {"replies", {{{"action", "commit_then_drop"}}, {{"action", "commit_then_drop"}}}}});
    Json r = drive.upload_document(drive_id, file.string());
    ASSERT_EQ(r["status"], "ready") << r.dump();
    // Two waits mean three attempts, the third of which was answered.
    EXPECT_EQ(waits, (std::vector<double>{2, 6}));
    std::string doc = r["document_id"];
    // 250 pages make two batches, and the first was stored three times over. Exactly 250 rows
    // shows that a repeated batch replaces or skips its pages and never adds them again.
    EXPECT_EQ(server_rows("/drive_pages?select=page_no&document_id=eq." + doc).size(), 250u);
    auto retries = log.events("drive_upload_retry");
    // One event covers the whole retried batch, although it was sent again twice.
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["outcome"], "ok");
    EXPECT_EQ(retries[0]["count"], 1);
}

TEST_F(DriveServerTest, AFailurePastTheBudgetOrAProcedureCodeDiscardsTheDocument) {
    const fsys::path file = pdf("fails.pdf", book(30, "stone"));
    std::string drive_id = study("실패");
    // With "repeat" the 503 answers each call to this path until clear_faults, so no attempt can
    // succeed.
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    Json r = drive.upload_document(drive_id, file.string());
    EXPECT_EQ(r["error"], "server_error") << r.dump();
    EXPECT_EQ(waits, (std::vector<double>{2, 6}));  // three attempts in all
    Json rows = server_rows("/drive_documents?select=status,deleted_at");
    // The row was made when the upload began, before any page was sent, which is why a failed
    // upload has something to discard.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0]["deleted_at"], nullptr);  // discarded into the trash
    // Discarding sets deleted_at and leaves the status alone, so an abandoned upload remains
    // recognisable in the trash.
    EXPECT_EQ(rows[0]["status"], "uploading");
    server.clear_faults();

    // A procedure's own refusal is not retried.
    waits.clear();
    // P0001 is the PostgreSQL code for an exception raised by a procedure. The same request would
    // meet the same refusal, so waiting and repeating would gain nothing.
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
    // A byte copy under another name and folder: what counts for relinking is the text, not the
    // file name.
    fsys::copy_file(file, moved);
    EXPECT_EQ(drive.relink_document(doc, moved.string())["relinked"], true);
    EXPECT_EQ(drive.source_path(doc)["path"], fsys::canonical(moved).string());
    const fsys::path other = pdf("other.pdf", book(5, "forest"));
    // Same number of pages but other text, so the match cannot rest on the page count. The refusal
    // must also leave the earlier link untouched, as the next line checks.
    EXPECT_EQ(drive.relink_document(doc, other.string())["error"], "different_file");
    EXPECT_EQ(drive.source_path(doc)["path"], fsys::canonical(moved).string());
    // notes.txt is never created, and the answer is still "not_pdf" rather than one about an
    // absent file.
    EXPECT_EQ(drive.relink_document(doc, (dir / "notes.txt").string())["error"], "not_pdf");
    fsys::remove(moved);
    // The path is still known but its file is gone. That is "missing", while "unknown" stands for
    // a document with no path kept.
    EXPECT_EQ(drive.document_source(doc)["state"], "missing");
}

TEST_F(DriveServerTest, NamesWithCharactersOnlyWindowsRefusesUploadRelinkAndOpen) {
    // "?", "*", "|", "<", ">", '"' and "\\" are ordinary in a Linux file name.
    const fsys::path file = pdf("What is it?.pdf", book(3, "question"));
    std::string drive_id = study("물음표");
    Json r = drive.upload_documents(drive_id, Json::array({file.string()}));
    // The question mark must not make the file count as something other than a PDF.
    EXPECT_EQ(r["not_pdf"], 0) << r.dump();
    ASSERT_EQ(r["results"].size(), 1u) << r.dump();
    EXPECT_EQ(r["results"][0]["file_name"], "What is it?.pdf");
    std::string doc = r["results"][0]["document_id"];
    EXPECT_EQ(drive.document_source(doc)["state"], "ok");
    // After C++ unescaping the name holds a pipe, angle brackets, double quotes, an asterisk and
    // one backslash.
    fsys::path moved = dir / "moved" / "a|b <c> \"d\" *\\e.pdf";
    fsys::create_directories(moved.parent_path());
    // The file is moved, not copied, so the stored path goes stale and the document reads as
    // missing until it is relinked.
    fsys::rename(file, moved);
    EXPECT_EQ(drive.document_source(doc)["state"], "missing");
    EXPECT_EQ(drive.relink_document(doc, moved.string())["relinked"], true);
    EXPECT_EQ(drive.document_source(doc)["state"], "ok");
    EXPECT_EQ(drive.source_path(doc)["path"], fsys::canonical(moved).string());
}

TEST_F(DriveServerTest, ADuplicateWhoseRowIsTrashedGetsNoPageCopy) {
    const fsys::path file = pdf("dup.pdf", book(3, "lake"));
    std::string drive_id = study("중복");
    Json first = drive.upload_document(drive_id, file.string());
    std::string doc = first["document_id"];
    // The first upload wrote a copy. It is removed here so that a copy found at the end could only
    // come from the second upload.
    ASSERT_TRUE(copies.delete_copy(me.user_id(), doc));
    ASSERT_EQ(drive.delete_document(doc)["deleted"], true);
    // The server names the trashed row as the duplicate (its answer raced the trash).
    server.inject({{"path", "/rest/v1/rpc/drive_upload_begin_v1"},
                   {"replies", {{{"status", 200}, {"body", {{"document_id", nullptr}, {"duplicate_of", doc}}}}}}});
    Json again = drive.upload_document(drive_id, file.string());
    EXPECT_EQ(again["duplicate_of"], doc);
    // The duplicate is still named, but it is not reported as ready, since the document it points
    // to is in the trash.
    EXPECT_NE(again["status"], "ready");
    fsys::path account_dir = copies.user_dir(me.user_id());
    EXPECT_FALSE(fsys::exists(copies.copy_dir(me.user_id(), doc))) << account_dir;
}

TEST_F(DriveServerTest, PopupsSwitchOneAtATimeAndTheActiveOneFollowsItsDrive) {
    std::string a = study("가"), b = study("나");
    // The 40-letter name is acceptable, as the creation further down shows, so this refusal
    // concerns the 301-character prompt alone.
    EXPECT_EQ(drive.create_popup(a, std::string(40, 'n'), std::string(301, 'p'))["error"], "prompt_invalid");
    // Name and prompt are both blank; the name is the one reported.
    EXPECT_EQ(drive.create_popup(a, "  ", "  ")["error"], "name_invalid");
    std::string vocab = drive.list_drives()["drives"][0]["drive_id"];
    EXPECT_EQ(drive.create_popup(vocab, "요약", "요약해")["error"], "drive_not_study");
    std::string pa = drive.create_popup(a, std::string(40, 'n'), "첫째")["popup_id"];
    std::string pb = drive.create_popup(b, "둘째", "둘째 지시")["popup_id"];
    // Creating popups activates none of them.
    EXPECT_EQ(drive.active_popup(), nullptr);
    EXPECT_EQ(drive.activate_popup(pa)["is_active"], true);
    // Activating the second one has to switch the first off, even though they belong to different
    // drives. The listing of the first drive below confirms it.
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
    // This popup was already off since the other one was activated. Switching it off again is no
    // error.
    EXPECT_EQ(drive.deactivate_popup(pa)["is_active"], false);
    EXPECT_EQ(drive.delete_popup(pa)["deleted"], true);
    EXPECT_EQ(drive.delete_popup(pa)["error"], "not_found");
}

TEST_F(DriveServerTest, PrefetchDownloadsTheMissingCopiesWithTwoWorkers) {
    std::string drive_id = study("미리");
    std::vector<std::string> docs;
    for (int i = 0; i < 5; ++i) {
        // Each book has its own word. With equal text the later uploads would be duplicates and
        // there would be fewer than five documents to fetch.
        const fsys::path file = pdf("pre" + std::to_string(i) + ".pdf", book(120, "word" + std::to_string(i)));
        docs.push_back(drive.upload_document(drive_id, file.string())["document_id"]);
    }
    // Uploading has already stored a copy of each document, so the cache is emptied to give the
    // prefetch something to do.
    ASSERT_TRUE(drive.clear_page_cache()["cleared"]);
    Json started = drive.prefetch_copies();
    EXPECT_EQ(started["started"], true);
    ASSERT_TRUE(drive.wait_backfill_idle(60));
    auto ready = drive.ready_docs(me.user_id(), drive_id, true).first;
    ASSERT_EQ(ready.size(), 5u);
    for (const auto& d : ready) EXPECT_TRUE(copies.has_copy(me.user_id(), d.document_id, d.text_sha256)) << d.document_id;
    int peak = drive.take_peak_downloads();
    // Whether both workers overlap depends on timing, so one is enough here. The firm rule is the
    // upper bound of two.
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 2);
    // Five copies kept after the uploads, five downloaded (the log keeps outcome and count only).
    std::size_t written = 0;
    for (const auto& e : log.events("drive_pages_copy"))
        if (e.value("outcome", "") == "ok" && e.value("count", 0) == 120) ++written;
    // Each book has 120 pages, so the count picks out complete copies: five from the uploads plus
    // five from the prefetch.
    EXPECT_EQ(written, 10u);

    // A copy whose server pages lack one page is remembered and not asked for again.
    std::string broken = docs[0];
    backend::postgrest::Query q("drive_pages");
    // Removes page 57 on the server only. The document still claims 120 pages, so a download can
    // no longer be complete.
    me.client().execute(q.eq("document_id", broken).eq("page_no", "57").remove(), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    // Without this the copy on the device would satisfy the request and nothing would be
    // downloaded.
    ASSERT_TRUE(copies.delete_copy(me.user_id(), broken));
    DriveDocument d;
    for (const auto& r : ready)
        if (r.document_id == broken) d = r;
    // The incomplete result is refused as a copy, and the failure is remembered for this document.
    EXPECT_FALSE(drive.backfill_one(me.user_id(), d));
    // Asking for the same document again must end in a "skipped" event and not in another
    // download.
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
        // One short line per file, each different, so none is a duplicate of another.
        one.pages = {{"File number " + std::to_string(i) + " with a line of its own text."}};
        paths.push_back(pdf("f" + std::to_string(i) + ".pdf", one).string());
    }
    std::ofstream(dir / "notes.txt") << "text";
    // A folder whose name ends in ".pdf": the extension alone must not make it a PDF.
    fsys::create_directories(dir / "folder.pdf");
    paths.push_back((dir / "notes.txt").string());
    paths.push_back((dir / "folder.pdf").string());
    paths.push_back((dir / "absent.pdf").string());
    std::string drive_id = study("여러 개");
    // Progress can be reported several times for one file; the set reduces that to one entry per
    // file.
    std::set<std::pair<int, int>> seen;  // (index, count)
    Json r = drive.upload_documents(drive_id, paths, [&](int, int, int index, int count) { seen.emplace(index, count); });
    ASSERT_EQ(r["results"].size(), 20u) << r.dump();
    EXPECT_EQ(r["not_pdf"], 3);
    // 25 PDFs less the 20 taken leaves 5. The three other paths come after the twentieth PDF and
    // still count as "not_pdf", not as too many.
    EXPECT_EQ(r["too_many"], 5);
    EXPECT_EQ(r["results"][19]["file_name"], "f19.pdf");
    EXPECT_EQ(r["results"][0]["status"], "no_text");  // under 200 characters
    EXPECT_EQ(seen.size(), 20u);
    // The largest pair is (20, 20), so files are numbered from 1 and the total is the number
    // actually taken, not the 28 paths given.
    EXPECT_EQ(*seen.rbegin(), std::make_pair(20, 20));
    // A JSON value that is no array is answered with an error and does not throw.
    EXPECT_EQ(drive.upload_documents(drive_id, "not a list")["error"], "file_not_found");
}

TEST_F(DriveServerTest, SigningOutDuringARetryWaitEndsTheUploadWithoutAnotherAttempt) {
    const fsys::path file = pdf("signout.pdf", book(20, "cloud"));
    std::string drive_id = study("로그아웃");
    // A service of its own whose wait callback ends the session. The sign-out therefore lands
    // exactly between the first attempt and the second.
    DriveServer quitting{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                           platform::system_clock(),
                                           [](double) { backend::auth_runtime().invalidate(); }, [] { return 1.0; }}};
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    // Marks the current end of the request log, so that only requests made from here on are
    // counted.
    long long since = server.last_request_seq();
    Json r = quitting.upload_document(drive_id, file.string());
    // The user is told about the failure that caused the wait, not about the sign-out.
    EXPECT_EQ(r["error"], "server_error") << r.dump();
    int attempts = 0;
    // The comparison adds 1 for a matching request and 0 for others.
    for (const auto& q : server.requests(since)) attempts += q["path"] == "/rest/v1/rpc/drive_upload_pages_v1";
    EXPECT_EQ(attempts, 1);
}

TEST_F(DriveServerTest, ListingsStartedTogetherReadTheDriveRowOnce) {
    std::string drive_id = study("함께");
    long long since = server.last_request_seq();
    // Each thread writes its own variable, and both are read only after the joins.
    Json docs, pops;
    std::thread a([&] { docs = drive.list_documents(drive_id); });
    std::thread b([&] { pops = drive.list_popups(drive_id); });
    a.join();
    b.join();
    EXPECT_TRUE(docs.contains("documents")) << docs.dump();
    EXPECT_TRUE(pops.contains("popups")) << pops.dump();
    int reads = 0;
    for (const auto& q : server.requests(since)) reads += q["path"] == "/rest/v1/drive_drives";
    // Both listings need the drive's row, but a single request has to serve them. This must hold
    // whichever thread happens to run first.
    EXPECT_EQ(reads, 1);
}

// A popup id no popup has: switching it off changes nothing on the server, but the drive change
// still rewrites the settings file to move its stamp.
constexpr const char* NO_POPUP = "00000000-0000-4000-8000-000000000000";

// Three threads write the same file at once: drive changes that rewrite it, a setting and source
// paths. A rewrite that read the section before taking the lock and wrote it back afterwards would
// wipe out whatever the others had stored in between.
TEST_F(DriveServerTest, DriveChangesLoseNoSettingWrittenMeanwhile) {
    constexpr int kEach = 40;
    std::thread changes([&] {
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(drive.deactivate_popup(NO_POPUP)["error"], "not_found");
    });
    std::thread settings([&] {
        for (int i = 0; i < kEach; ++i)
            EXPECT_FALSE(drive.set_setting("ai_popup_size", std::to_string(400 + i) + ",300").contains("error"));
    });
    for (int i = 0; i < kEach; ++i) local.update([&](Json& s) { s["source_paths"]["d" + std::to_string(i)] = "/d.pdf"; });
    changes.join();
    settings.join();
    Json section = local.read();
    EXPECT_EQ(section["source_paths"].size(), static_cast<std::size_t>(kEach));
    // The setting's writes come from one thread in order, so the last value, "439,300", must be
    // the one that stays.
    EXPECT_EQ(section["settings"]["ai_popup_size"], std::to_string(400 + kEach - 1) + ",300");
}

TEST_F(DriveServerTest, ARewriteAfterADriveChangeNeverMovesOneAccountsSectionToAnother) {
    // Builds a DriveLocal that always answers with the given account, used to fill the two
    // sections and later to read them back undisturbed by the switching one.
    auto fixed = [&](std::string id) {
        return std::make_unique<DriveLocal>(env, platform::real_fs(), platform::system_clock(),
                                            [id]() -> std::optional<std::string> { return id; });
    };
    fixed("account-a")->update([](Json& s) { s["source_paths"]["pa"] = "/a.pdf"; });
    fixed("account-b")->update([](Json& s) { s["source_paths"]["pb"] = "/b.pdf"; });
    // The signed-in account changes each time it is asked.
    std::atomic<int> asked{0};
    // Odd calls answer account-a and even calls account-b, so two questions within one rewrite
    // would get different answers.
    DriveLocal switching(env, platform::real_fs(), platform::system_clock(), [&]() -> std::optional<std::string> {
        return ++asked % 2 ? "account-a" : "account-b";
    });
    DriveServer other{DriveServer::Deps{switching, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), {}, [] { return 1.0; }}};
    for (int i = 0; i < 3; ++i) other.deactivate_popup(NO_POPUP);
    // Had one rewrite asked twice, "pa" would turn up under account-b or "pb" under account-a.
    EXPECT_EQ(fixed("account-a")->read()["source_paths"], (Json{{"pa", "/a.pdf"}}));
    EXPECT_EQ(fixed("account-b")->read()["source_paths"], (Json{{"pb", "/b.pdf"}}));
}

TEST_F(DriveServerTest, ALinkTheUserChoseIsKeptAsChosen) {
    // The link's target has no ".pdf" of its own (a store of content-named files).
    const fsys::path target = pdf("blob-7f3a", book(4, "linked"));
    const fsys::path link = dir / "links" / "교재.pdf";
    fsys::create_directories(link.parent_path());
    fsys::create_symlink(target, link);
    std::string drive_id = study("링크");
    Json r = drive.upload_documents(drive_id, Json::array({link.string()}));
    ASSERT_EQ(r["results"].size(), 1u) << r.dump();
    EXPECT_EQ(r["results"][0]["file_name"], "교재.pdf");
    std::string doc = r["results"][0]["document_id"];
    Json source = drive.source_path(doc);
    EXPECT_EQ(source["state"], "ok") << source.dump();
    // The path kept is the link itself. Resolving it would give a target without ".pdf" in its
    // name.
    EXPECT_EQ(source["path"], link.string());
    EXPECT_EQ(drive.list_documents(drive_id)["documents"][0]["source_state"], "ok");
    // Relinked through another link: that link is kept, as given but normalised.
    const fsys::path again = dir / "links" / "다시.pdf";
    fsys::create_symlink(target, again);
    // The "." in the middle is removed, yet the link is not followed: the stored path equals the
    // plain path of the second link.
    EXPECT_EQ(drive.relink_document(doc, (dir / "links" / "." / "다시.pdf").string())["relinked"], true);
    EXPECT_EQ(drive.source_path(doc)["path"], again.string());
}

TEST_F(DriveServerTest, ResultNamesAreCutAtCharactersNeverInsideOne) {
    // 186 letters, 20 Hangul syllables and ".pdf": 210 characters in 250 bytes (a file name holds at
    // most 255). 200 bytes would end inside a syllable; 200 characters keep 14 whole ones.
    std::string name(186, 'a'), kept(186, 'a');
    for (int i = 0; i < 20; ++i) name += "강";
    // 186 letters and 14 syllables make the 200 characters that are kept; the other syllables and
    // the extension fall away.
    for (int i = 0; i < 14; ++i) kept += "강";
    name += ".pdf";
    const fsys::path file = pdf(name, book(2, "name"));
    std::string drive_id = study("이름");
    Json r = drive.upload_documents(drive_id, Json::array({file.string()}));
    ASSERT_EQ(r["results"].size(), 1u);
    // dump throws on a string that is not valid UTF-8, which is what a cut inside a syllable would
    // leave.
    ASSERT_NO_THROW((void)r.dump());  // the page's answer is UTF-8
    EXPECT_EQ(r["results"][0]["file_name"], kept);
    // Only the name in the answer is shortened. The file itself is still opened under its full
    // name.
    EXPECT_FALSE(r["results"][0].contains("error")) << r.dump();
}

TEST_F(DriveServerTest, AFinishWhoseReplyIsLostIsConfirmedByReadingTheDocument) {
    std::string drive_id = study("완료");
    // The finish is done on the server, but its reply never arrives.
    const fsys::path done = pdf("done.pdf", book(5, "reply"));
    // A single fault, so the reads that follow work and the document's state can be looked up.
    server.inject({{"path", "/rest/v1/rpc/drive_upload_finish_v1"}, {"replies", {{{"action", "commit_then_drop"}}}}});
    Json r = drive.upload_document(drive_id, done.string());
    ASSERT_EQ(r["status"], "ready") << r.dump();
    std::string doc = r["document_id"];
    EXPECT_EQ(log.events("drive_upload_finish_confirmed").size(), 1u);
    Json row = server_rows("/drive_documents?select=status,deleted_at,text_sha256&id=eq." + doc)[0];
    EXPECT_EQ(row["deleted_at"], nullptr);
    // The steps after a finish must run as usual once it is confirmed: the page copy is stored,
    // the source path is kept and the unfinished mark is removed.
    EXPECT_TRUE(copies.has_copy(me.user_id(), doc, row["text_sha256"].get<std::string>()));
    EXPECT_EQ(drive.source_path(doc)["state"], "ok");
    EXPECT_FALSE(local.read().contains(std::string(LOCAL_UPLOADING)));

    // A finish that never reached the server is the network failure, and the document is discarded.
    const fsys::path lost = pdf("lost.pdf", book(5, "lost"));
    // Here the request is dropped without being carried out, and each repetition too, so reading
    // the document would still show it as unfinished.
    server.inject({{"path", "/rest/v1/rpc/drive_upload_finish_v1"}, {"replies", {{{"action", "drop"}}}}, {"repeat", true}});
    Json failed = drive.upload_document(drive_id, lost.string());
    EXPECT_EQ(failed["error"], "network_unavailable") << failed.dump();
    server.clear_faults();
    // The filter leaves out the first document, which is ready, so the one row is the lost upload.
    Json rows = server_rows("/drive_documents?select=status,deleted_at&status=eq.uploading");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_NE(rows[0]["deleted_at"], nullptr);
    EXPECT_FALSE(local.read().contains(std::string(LOCAL_UPLOADING)));
}

TEST_F(DriveServerTest, ClosingMidUploadWaitsForTheDiscardOfTheUnfinishedDocument) {
    const fsys::path file = pdf("closing.pdf", book(450, "close"));
    std::string drive_id = study("닫기");
    // Two signals fix the order of events: the upload reports that its first batch is done, then
    // waits until the close has begun.
    std::promise<void> first_batch, close_began;
    std::shared_future<void> began = close_began.get_future().share();
    Json result;
    std::thread uploading([&] {
        result = drive.upload_document(drive_id, file.string(), [&](int done, int) {
            // Only the report after the first batch matters. Setting the promise a second time
            // would throw.
            if (done != 200) return;
            first_batch.set_value();
            began.wait();
        });
    });
    first_batch.get_future().wait();
    // With a wait of 0 seconds the call returns false, as the upload is still held in its
    // callback, but the request to stop is already in force.
    EXPECT_FALSE(drive.interrupt_uploads(0));  // the close begins while the upload runs
    close_began.set_value();
    // Returns true only once the upload has ended, its discard included, so the checks below run
    // without joining the thread first.
    EXPECT_TRUE(drive.interrupt_uploads(60));
    // When the close goes on, the unfinished document is already in the trash.
    Json rows = server_rows("/drive_documents?select=status,deleted_at");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["status"], "uploading");
    EXPECT_NE(rows[0]["deleted_at"], nullptr);
    EXPECT_FALSE(local.read().contains(std::string(LOCAL_UPLOADING)));
    EXPECT_TRUE(log.events("caught").empty());  // the discard went through as a success
    // `result` is written by that thread, so it may be read only after the join.
    uploading.join();
    EXPECT_EQ(result["error"], "upload_interrupted") << result.dump();
    // Pages 1 to 200 went out with the first batch. A row above 200 would mean the upload carried
    // on after the close began.
    EXPECT_EQ(server_rows("/drive_pages?select=page_no&page_no=gt.200").size(), 0u);  // no batch after the close
    // The interruption is lasting: this service accepts no new upload afterwards.
    EXPECT_EQ(drive.upload_document(drive_id, file.string())["error"], "upload_interrupted");
    EXPECT_EQ(server_rows("/drive_documents?select=id").size(), 1u);  // nothing begun after the close
}

TEST_F(DriveServerTest, ARetryWaitEndsWhenTheWindowCloses) {
    const fsys::path file = pdf("waiting.pdf", book(10, "wait"));
    std::string drive_id = study("대기");
    // The real wait (no test sleep): the close cuts it short.
    DriveServer waiting{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                          platform::system_clock(), {}, [] { return 1.3; }}};
    // Only the page batches fail. The request that discards the document uses another path and
    // gets through.
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    Json result;
    const long long since = server.last_request_seq();
    std::thread uploading([&] { result = waiting.upload_document(drive_id, file.string()); });
    // The close comes once the first attempt has reached the server.
    for (int i = 0; i < 2000; ++i) {
        bool tried = false;
        for (const auto& q : server.requests(since)) tried |= q["path"] == "/rest/v1/rpc/drive_upload_pages_v1";
        if (tried) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must return as soon as the wait is cut short and the document discarded; 60 seconds is only
    // the upper limit.
    EXPECT_TRUE(waiting.interrupt_uploads(60));
    uploading.join();
    EXPECT_EQ(result["error"], "upload_interrupted") << result.dump();
    int attempts = 0;
    for (const auto& q : server.requests(since)) attempts += q["path"] == "/rest/v1/rpc/drive_upload_pages_v1";
    EXPECT_EQ(attempts, 1);  // no attempt after the close
    server.clear_faults();
    Json rows = server_rows("/drive_documents?select=deleted_at");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0]["deleted_at"], nullptr);
}

TEST_F(DriveServerTest, ALaterStartTrashesWhatAnInterruptedUploadLeft) {
    const fsys::path file = pdf("left.pdf", book(30, "left"));
    std::string drive_id = study("남은 것");
    // The batch is refused and the discard after it fails too: the document stays "uploading".
    server.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"},
                   {"replies", {{{"status", 400}, {"body", {{"code", "P0001"}, {"message", "user_text_quota_exceeded"}}}}}}});
    // The discard is a PATCH on the document row, so refusing that method here keeps the row out
    // of the trash.
    server.inject({{"method", "PATCH"}, {"path", "/rest/v1/drive_documents"}, {"replies", {{{"status", 503}}}}, {"repeat", true}});
    // The refusal of the batch is what gets reported; the failed discard does not take its place.
    EXPECT_EQ(drive.upload_document(drive_id, file.string())["error"], "user_text_quota_exceeded");
    server.clear_faults();
    Json rows = server_rows("/drive_documents?select=id,status,deleted_at");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["deleted_at"], nullptr);
    const std::string doc = rows[0]["id"];
    // As the discard failed, the mark stays in the device file. It is the only record there from
    // which a later start learns which document to clean up.
    ASSERT_TRUE(local.read()[std::string(LOCAL_UPLOADING)].contains(doc));

    // A later start of the window: another service on the same device file.
    DriveServer later{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), {}, [] { return 1.0; }}};
    // Returns how many documents were moved to the trash.
    EXPECT_EQ(later.clean_interrupted_uploads(), 1u);
    rows = server_rows("/drive_documents?select=id,status,deleted_at");
    EXPECT_NE(rows[0]["deleted_at"], nullptr);
    EXPECT_FALSE(local.read().contains(std::string(LOCAL_UPLOADING)));
    // The mark went away with the successful clean-up, so a second run finds nothing to do.
    EXPECT_EQ(later.clean_interrupted_uploads(), 0u);
    // With the faults gone the same file uploads again.
    EXPECT_EQ(later.upload_document(drive_id, file.string())["status"], "ready");
}

}  // namespace
}  // namespace tarnwick::drive
