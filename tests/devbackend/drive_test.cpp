// test-labels: backend process
// The drive's part of the local backend: the vocabulary drive, trash, restore and purge of a study
// drive with their counts, the three upload steps with every refusal, duplicates per account, pages
// written once per number when a batch is sent again, the popup switches, row ownership, the refused
// embedded filters and fault injection on the drive's calls.
#include <gtest/gtest.h>

#include "devbackend/conformance.h"
#include "foundation/digest.h"

namespace tarnwick::testing {
namespace {

// Calls the drive procedures over HTTP against a backend that each test builds anew, so no rows
// pass from one test to the next. An upload takes a drive from study(), a document id from
// begin(), text through pages() and its end from finish(); document() walks that whole path. The
// digest made here stands for a text in begin(), so two uploads with the same seed count as the
// same text whatever their pages hold. Refusals are read through message(), and effects are
// checked by reading the tables back.
std::string sha_of(const std::string& text) { return foundation::sha256_hex(text); }

class DevBackendDrive : public ::testing::Test {
protected:
    // Must stay declared before `me`: members are initialised in declaration order, and `me` is
    // built from this backend.
    DevBackend backend;
    Api me = Api::user(backend, "drive@example.com");

    // insert gives back the created rows, so the new id is read from the first one; it has to be a
    // JSON string for the conversion to std::string.
    std::string study(const std::string& name = "공부") {
        return me.insert("drive_drives", {{"kind", "study"}, {"name", name}})[0]["id"];
    }
    // Returns the raw reply, because callers look for refusals and duplicates as well as for a
    // document id. The digest is sent on its own and is not derived from the page texts:
    // document() hashes only its seed and still ends as "ready". `who` sends the call from another
    // account.
    HttpResult begin(const std::string& drive, int pages, const std::string& sha, Api* who = nullptr) {
        return (who ? *who : me)
            .rpc("drive_upload_begin_v1", {{"p_drive_id", drive},
                                           {"p_file_name", "book.pdf"},
                                           {"p_doc_title", nullptr},
                                           {"p_page_count", pages},
                                           {"p_text_sha256", sha}});
    }
    // `first` is the number of the page that texts[0] becomes, counted from 1: first = 201 with
    // 100 texts fills pages 201 to 300. `texts` is a Json so that tests can also send something
    // that is not a list.
    HttpResult pages(const std::string& doc, int first, const Json& texts) {
        return me.rpc("drive_upload_pages_v1", {{"p_document_id", doc}, {"p_first_page", first}, {"p_pages", texts}});
    }
    // The default toc goes out as JSON null, which is accepted and means the upload has no table
    // of contents.
    HttpResult finish(const std::string& doc, const Json& toc = nullptr) {
        return me.rpc("drive_upload_finish_v1", {{"p_document_id", doc}, {"p_toc", toc}});
    }
    // A finished document of `n` pages of text.
    std::string document(const std::string& drive, int n, const std::string& seed) {
        HttpResult b = begin(drive, n, sha_of(seed));
        EXPECT_EQ(b.status, 200) << b.body;
        std::string doc = b.json()["document_id"];
        Json texts = Json::array();
        // The 100 added characters on each page keep two or more pages clear of the "no_text"
        // ending that ShortTextEndsAsNoText gets with 199 characters on two pages.
        for (int i = 1; i <= n; ++i) texts.push_back(seed + " page " + std::to_string(i) + std::string(100, 'x'));
        // All pages go in one batch, so `n` has to stay at 200 or below; a batch of 201 is
        // refused.
        EXPECT_EQ(pages(doc, 1, texts).status, 204);
        EXPECT_EQ(finish(doc).json()["status"], "ready");
        return doc;
    }
    // Reads the refusal a procedure raises itself, which arrives as status 400 with code P0001 and
    // its name in "message". A reply without a message gives "", so the caller's comparison fails
    // instead of the lookup throwing.
    static std::string message(const HttpResult& r) {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["code"], "P0001") << r.body;
        return r.json().value("message", "");
    }
};

TEST_F(DevBackendDrive, TheVocabularyDriveIsMadeOnceAndCannotBeTrashed) {
    HttpResult first = me.rpc("drive_ensure_vocab_v1", Json::object());
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_TRUE(first.json().is_string());
    // The second call answers with the id of the first, so a client can repeat it at every start.
    EXPECT_EQ(me.rpc("drive_ensure_vocab_v1", Json::object()).json(), first.json());
    // The query has no filter on kind, so one row shows both that the second call added nothing
    // and that a new account starts without drives.
    Json rows = me.get("/rest/v1/drive_drives?select=id,kind,name").json();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["kind"], "vocab");
    // The drive exists, yet the refusal is the same one an unknown id gets.
    EXPECT_EQ(message(me.rpc("drive_delete_drive_v1", {{"p_drive_id", first.json()}})), "drive_not_found");
}

// Follows two documents that reach the trash in different ways: `early` on its own, `kept`
// together with the drive. Only what went with the drive is counted on delete and comes back on
// restore, while purge takes both.
TEST_F(DevBackendDrive, TrashRestoreAndPurgeMoveWhatWentWithTheDrive) {
    std::string drive = study();
    std::string early = document(drive, 2, "early");
    std::string kept = document(drive, 3, "kept");
    me.insert("drive_popups", {{"drive_id", drive}, {"name", "요약"}, {"prompt", "요약해 줘"}});
    // A document trashed before its drive stays in the trash when the drive comes back.
    me.patch("/rest/v1/drive_documents?id=eq." + early, {{"deleted_at", "2026-01-01T00:00:00+00:00"}});

    HttpResult del = me.rpc("drive_delete_drive_v1", {{"p_drive_id", drive}});
    ASSERT_EQ(del.status, 200) << del.body;
    // One document, not two: `early` was already in the trash, so only `kept` moves with the
    // drive.
    EXPECT_EQ(del.json(), (Json{{"drive_id", drive}, {"documents", 1}, {"popups", 1}}));
    EXPECT_EQ(message(me.rpc("drive_delete_drive_v1", {{"p_drive_id", drive}})), "drive_not_found");
    // Purge works only on a drive in the trash; a live one gets "not_found" and stays.
    EXPECT_EQ(message(me.rpc("drive_purge_drive_v1", {{"p_drive_id", study("live")}})), "not_found");

    HttpResult back = me.rpc("drive_restore_drive_v1", {{"p_drive_id", drive}});
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.json(), (Json{{"drive_id", drive}, {"name", "공부"}, {"documents", 1}, {"popups", 1}}));
    // Reads only live documents: `kept` is back and `early` is still trashed, so one row is left.
    Json live = me.get("/rest/v1/drive_documents?select=id&deleted_at=is.null&drive_id=eq." + drive).json();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["id"], kept);
    // The drive is live again, so there is nothing in the trash to restore.
    EXPECT_EQ(message(me.rpc("drive_restore_drive_v1", {{"p_drive_id", drive}})), "not_found");

    // The thread points at a page of `kept`, to show below what purge does with rows that refer to
    // a purged document.
    me.insert("drive_threads", {{"drive_id", drive}, {"document_id", kept}, {"page_no", 1}, {"mode", "document"}});
    ASSERT_EQ(me.rpc("drive_delete_drive_v1", {{"p_drive_id", drive}}).status, 200);
    HttpResult purge = me.rpc("drive_purge_drive_v1", {{"p_drive_id", drive}});
    ASSERT_EQ(purge.status, 200) << purge.body;
    // Purge counts everything the drive held, `early` and `kept`, whereas the delete before it
    // counted one. The thread is reported as kept rather than removed.
    EXPECT_EQ(purge.json(), (Json{{"drive_id", drive}, {"documents", 2}, {"popups", 1}, {"threads_kept", 1}}));
    EXPECT_TRUE(me.get("/rest/v1/drive_pages?select=page_no&document_id=eq." + kept).json().empty());
    // The surviving thread loses its link: document_id becomes null instead of naming a document
    // that is gone.
    EXPECT_EQ(me.get("/rest/v1/drive_threads?select=document_id").json()[0]["document_id"], nullptr);
    EXPECT_EQ(message(me.rpc("drive_purge_drive_v1", {{"p_drive_id", drive}})), "not_found");
}

TEST_F(DevBackendDrive, TheUploadStepsRefuseWhatBreaksTheirRules) {
    std::string drive = study();
    std::string sha = sha_of("rules");
    EXPECT_EQ(message(begin(drive, 0, sha)), "page_count_out_of_range");
    EXPECT_EQ(message(begin(drive, 3001, sha)), "page_count_out_of_range");
    // A well-formed id that no row has, so the call gets past parsing and fails on the lookup.
    EXPECT_EQ(message(begin("00000000-0000-4000-8000-000000000000", 5, sha)), "drive_not_found");
    // With 300 pages the batch of 201 below still fits the document and can fail only on its size;
    // it also means that the full text needs at least two batches.
    std::string doc = begin(drive, 300, sha).json()["document_id"];

    Json two_hundred_one = Json::array();
    for (int i = 0; i < 201; ++i) two_hundred_one.push_back("p");
    // Each page stays under the limit of 20,000 characters, so only the sum breaks a rule: 140 ×
    // 15,000 = 2,100,000.
    std::string big(15'000, 'a');
    Json over_chars = Json::array();
    for (int i = 0; i < 140; ++i) over_chars.push_back(big);  // 2,100,000 characters
    struct Case {
        const char* what;
        int first;
        Json texts;
        const char* code;
    } cases[] = {
        {"not a list", 1, "text", "batch_shape_invalid"},
        {"a page that is not text", 1, Json::array({"a", 5}), "batch_shape_invalid"},
        {"empty", 1, Json::array(), "batch_size_out_of_range"},
        {"201 pages", 1, two_hundred_one, "batch_size_out_of_range"},
        {"over 2,000,000 characters", 1, over_chars, "batch_size_out_of_range"},
        {"page 0", 0, Json::array({"a"}), "page_no_out_of_range"},
        {"past the last page", 300, Json::array({"a", "b"}), "page_no_out_of_range"},
        {"a page of 20,001 characters", 1, Json::array({std::string(20'001, 'b')}), "page_text_too_long"},
    };
    // One open document serves all cases, since a refused batch does not close it. In the case
    // past the last page, 300 is itself a valid start, but two texts would end on page 301, so the
    // whole range is checked and not just its first number.
    for (const auto& c : cases) EXPECT_EQ(message(pages(doc, c.first, c.texts)), c.code) << c.what;
    // Korean text is measured in characters, not bytes: 20,000 syllables are one allowed page.
    std::string syllables;
    // The syllable takes three bytes in UTF-8, so this page is 60,000 bytes long; a limit counted
    // in bytes would refuse it.
    for (int i = 0; i < 20'000; ++i) syllables += "가";
    EXPECT_EQ(pages(doc, 1, Json::array({syllables})).status, 204);
    EXPECT_EQ(message(pages("00000000-0000-4000-8000-000000000000", 1, Json::array({"a"}))), "document_not_found");

    // Only page 1 of 300 is stored so far.
    EXPECT_EQ(message(finish(doc)), "pages_incomplete");
    // Page 1 was written by the syllables batch, so this one holds the 199 pages from 2 to 200 and
    // the next one the last 100.
    Json rest = Json::array();
    for (int i = 2; i <= 200; ++i) rest.push_back("page text");
    ASSERT_EQ(pages(doc, 2, rest).status, 204);
    Json tail = Json::array();
    for (int i = 201; i <= 300; ++i) tail.push_back("page text");
    ASSERT_EQ(pages(doc, 201, tail).status, 204);
    // All pages are in place by now, so the toc is the only thing left to refuse. The entries
    // break one rule each: level 4, an end before its start, an end past page 300, a blank title,
    // an entry that is not an object, and a toc that is not a list.
    Json bad_tocs[] = {
        Json::array({{{"title", "A"}, {"level", 4}, {"page_start", 1}, {"page_end", 2}}}),
        Json::array({{{"title", "A"}, {"level", 1}, {"page_start", 5}, {"page_end", 4}}}),
        Json::array({{{"title", "A"}, {"level", 1}, {"page_start", 1}, {"page_end", 301}}}),
        Json::array({{{"title", "  "}, {"level", 1}, {"page_start", 1}, {"page_end", 1}}}),
        Json::array({"chapter"}),
        Json{{"title", "A"}},
    };
    // A refused finish leaves the document open, which is why the same document can go through
    // every bad toc and still finish afterwards.
    for (const auto& toc : bad_tocs) EXPECT_EQ(message(finish(doc, toc)), "toc_invalid") << toc.dump();
    Json toc = Json::array({{{"title", "하나"}, {"level", 1}, {"page_start", 1}, {"page_end", 150}},
                            {{"title", "둘"}, {"level", 2}, {"page_start", 151}, {"page_end", 300}}});
    HttpResult done = finish(doc, toc);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json()["status"], "ready");
    Json row = me.get("/rest/v1/drive_documents?select=status,toc_source,page_count&id=eq." + doc).json()[0];
    EXPECT_EQ(row, (Json{{"status", "ready"}, {"toc_source", "bookmarks"}, {"page_count", 300}}));
    Json rows = me.get("/rest/v1/drive_toc?select=ord,title,level,page_start,page_end&document_id=eq." + doc +
                       "&order=ord")
                    .json();
    ASSERT_EQ(rows.size(), 2u);
    // ord counts from 0 in the order sent, so the second entry has ord 1.
    EXPECT_EQ(rows[1], (Json{{"ord", 1}, {"title", "둘"}, {"level", 2}, {"page_start", 151}, {"page_end", 300}}));
    // A finished document takes no more pages.
    EXPECT_EQ(message(pages(doc, 1, Json::array({"late"}))), "document_not_found");
}

TEST_F(DevBackendDrive, ShortTextEndsAsNoText) {
    std::string doc = begin(study(), 2, sha_of("short")).json()["document_id"];
    // The raw length is 204 characters: 99 + 3 on the first page and 2 + 100 on the second.
    // Without the outer spaces it is 199, so the result depends on trimming before counting.
    ASSERT_EQ(pages(doc, 1, Json::array({std::string(99, 'a') + "   ", "  " + std::string(100, 'b')})).status, 204);
    EXPECT_EQ(finish(doc).json()["status"], "no_text");  // 199 characters once trimmed
}

TEST_F(DevBackendDrive, TheSameTextIsADuplicateInEveryDriveOfTheAccountOnly) {
    std::string first = document(study("하나"), 2, "same");
    HttpResult again = begin(study("둘"), 2, sha_of("same"));
    // A duplicate is a normal reply with status 200, not a refusal. It names the existing document
    // and leaves document_id null, so there is nothing to upload to.
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["duplicate_of"], first);
    EXPECT_EQ(again.json()["document_id"], nullptr);

    Api other = Api::user(backend, "other@example.com");
    std::string theirs = other.insert("drive_drives", {{"kind", "study"}, {"name", "남"}})[0]["id"];
    // The same digest from another account starts a fresh upload; the reply does not reveal that
    // somebody else holds the text.
    HttpResult foreign = begin(theirs, 2, sha_of("same"), &other);
    EXPECT_EQ(foreign.json()["duplicate_of"], nullptr);
    EXPECT_TRUE(foreign.json()["document_id"].is_string());
    // Rows are the owner's only.
    EXPECT_TRUE(other.get("/rest/v1/drive_pages?select=page_no&document_id=eq." + first).json().empty());
    EXPECT_TRUE(other.get("/rest/v1/drive_documents?select=id&id=eq." + first).json().empty());
    // Another account's drive gets the same refusal as a missing one, so the reply does not tell
    // that it exists.
    EXPECT_EQ(message(begin(study("셋"), 2, sha_of("x"), &other)), "drive_not_found");

    // A trashed document is no duplicate.
    me.patch("/rest/v1/drive_documents?id=eq." + first, {{"deleted_at", "2026-01-01T00:00:00+00:00"}});
    EXPECT_TRUE(begin(study("넷"), 2, sha_of("same")).json()["document_id"].is_string());
}

TEST_F(DevBackendDrive, ABatchWhoseReplyWasLostIsWrittenOnceWhenSentAgain) {
    std::string doc = begin(study(), 3, sha_of("resend")).json()["document_id"];
    // The backend carries out the call and then closes the connection without a reply, so the
    // client cannot tell whether the pages were stored.
    backend.inject({{"path", "/rest/v1/rpc/drive_upload_pages_v1"}, {"replies", {{{"action", "commit_then_drop"}}}}});
    Json batch = Json::array({"one", "two", "three"});
    Json args = {{"p_document_id", doc}, {"p_first_page", 1}, {"p_pages", batch}};
    // A new connection keeps the loss visible: on a reused one libcurl may repeat the request by
    // itself, and the single scripted reply would already be spent.
    auto fresh = backend.client();
    HttpResult lost = fresh->request("POST", "/rest/v1/rpc/drive_upload_pages_v1", args.dump(), me.headers());
    EXPECT_EQ(lost.status, 0);
    // The repeated batch is accepted like a first one, so a client can simply send it again after
    // a lost reply.
    EXPECT_EQ(pages(doc, 1, batch).status, 204);
    Json rows = me.get("/rest/v1/drive_pages?select=page_no,text&document_id=eq." + doc + "&order=page_no").json();
    // Three rows and not six: a page number that is already stored does not get a second row.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], (Json{{"page_no", 3}, {"text", "three"}}));
}

TEST_F(DevBackendDrive, EveryDriveProcedureMeetsInjectedFaults) {
    for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{
             {"drive_ensure_vocab_v1", 503}, {"drive_delete_drive_v1", 500}, {"drive_restore_drive_v1", 502},
             {"drive_purge_drive_v1", 503}, {"drive_upload_begin_v1", 500}, {"drive_upload_pages_v1", 503},
             {"drive_upload_finish_v1", 500}, {"drive_activate_popup_v1", 503}, {"drive_deactivate_popup_v1", 500},
             {"drive_delete_popup_v1", 503}}) {
        // The list holds one reply, so the rule is used up by one request to this procedure.
        backend.inject({{"path", "/rest/v1/rpc/" + name}, {"replies", {{{"status", status}, {"body", {{"message", "x"}}}}}}});
        // An empty object is enough here, because the fault answers in place of the procedure and
        // its parameters are not looked at.
        EXPECT_EQ(me.rpc(name, Json::object()).status, status) << name;
        // The next call reaches the procedure (which wants its parameters).
        EXPECT_NE(me.rpc(name, {{"p_unknown", 1}}).status, status) << name;
    }
}

TEST_F(DevBackendDrive, OnePopupOfTheAccountIsActiveAtATime) {
    std::string drive = study();
    std::string a = me.insert("drive_popups", {{"drive_id", drive}, {"name", "가"}, {"prompt", "p"}})[0]["id"];
    // The second popup lives in another drive, so the check below shows one active popup per
    // account and not one per drive.
    std::string b = me.insert("drive_popups", {{"drive_id", study("둘")}, {"name", "나"}, {"prompt", "p"}})[0]["id"];
    // The insert gave no is_active; a popup starts switched off.
    EXPECT_EQ(me.get("/rest/v1/drive_popups?select=is_active&id=eq." + a).json()[0]["is_active"], false);
    EXPECT_EQ(me.rpc("drive_activate_popup_v1", {{"p_popup_id", a}}).status, 204);
    EXPECT_EQ(me.rpc("drive_activate_popup_v1", {{"p_popup_id", b}}).status, 204);
    Json active = me.get("/rest/v1/drive_popups?select=id&is_active=is.true").json();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["id"], b);
    // The reply tells whether something changed: true for the active popup, false below for one
    // that is gone.
    EXPECT_EQ(me.rpc("drive_deactivate_popup_v1", {{"p_popup_id", b}}).json(), true);
    EXPECT_EQ(me.rpc("drive_delete_popup_v1", {{"p_popup_id", a}}).json(), true);
    // Deleting again is not an error, it answers false. Activating the deleted popup is a refusal
    // instead, as a popup that does not exist cannot become the active one.
    EXPECT_EQ(me.rpc("drive_delete_popup_v1", {{"p_popup_id", a}}).json(), false);
    EXPECT_EQ(me.rpc("drive_deactivate_popup_v1", {{"p_popup_id", a}}).json(), false);
    EXPECT_EQ(message(me.rpc("drive_activate_popup_v1", {{"p_popup_id", a}})), "not_found");
    Api other = Api::user(backend, "popups@example.com");
    EXPECT_EQ(message(other.rpc("drive_activate_popup_v1", {{"p_popup_id", b}})), "not_found");
    // An Api built without a user sends no account, so the call is turned away with 401 before the
    // procedure's own P0001 refusals come into play.
    HttpResult anon = Api(backend).rpc("drive_ensure_vocab_v1", Json::object());
    EXPECT_EQ(anon.status, 401);
}

TEST_F(DevBackendDrive, EmbeddedCountsWithFiltersAreRefusedAndThePlainReadsWork) {
    std::string drive = study();
    document(drive, 2, "embedded");
    HttpResult counted = me.get(
        "/rest/v1/drive_drives?select=id,kind,name,created_at,docs:drive_documents(count),"
        "last:drive_documents(created_at),pops:drive_popups(name)&deleted_at=is.null&docs.deleted_at=is.null");
    EXPECT_EQ(counted.status, 400);
    EXPECT_EQ(counted.json()["code"], "42703");  // no count aggregate here: the client reads the plain way
    // The plain read gives one row per live document with its drive_id, from which counts and
    // latest dates per drive can be worked out. Ordering by id after created_at keeps rows with
    // equal times in a fixed order.
    Json plain = me.get("/rest/v1/drive_documents?select=drive_id,created_at&deleted_at=is.null&order=created_at,id").json();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0]["drive_id"], drive);
}

}  // namespace
}  // namespace tarnwick::testing
