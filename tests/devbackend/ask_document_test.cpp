// test-labels: backend process
// The local backend's "ask-document": prepared answers only, the provider failure for anything
// else, the checks of popup, page hint and thread the hosted function makes, threads and messages
// kept for reading back, follow-ups, the turn limit and the per-minute and per-day quotas.
#include <gtest/gtest.h>

#include "devbackend/conformance.h"
#include "foundation/digest.h"

namespace tarnwick::testing {
namespace {

// The backend answers this passage and the follow-up below because it has prepared replies for
// them; other wording ends in the provider failure, so these texts must stay in step with the
// backend's.
const std::string PREPARED = "The river carries fine silt down to the delta every spring.";
const std::string FOLLOW_UP = "What does silt mean?";

// A signed-in user with a study drive, one ready document of three pages (the prepared passage on
// page 2) and an active popup on the drive.
struct Library {
    // Held by reference, so the Api must outlive the Library and keep its session.
    Api& api;
    std::string drive, document, popup;

    explicit Library(Api& a, const std::string& name = "강의") : api(a) {
        // insert gives back the created rows as an array, so the id is taken from the first one.
        drive = api.insert("drive_drives", {{"kind", "study"}, {"name", name}})[0]["id"];
        const std::string filler = " The hills stay green and quiet in the early light of the long summer days.";
        // The entries are pages 1 to 3 in order. The passage sits in the second, which is why the
        // tests use hint(2) and expect page_no 2, and the count has to match p_page_count below.
        Json texts = {"Rivers begin in the hills." + filler, "In the valley, " + PREPARED + " Farms follow." + filler,
                      "The end." + filler};
        std::string joined;
        for (const auto& t : texts) joined += t.get<std::string>();
        // An upload takes three calls in this order: begin yields the document id, pages delivers
        // the texts under it, and finish makes the document ready. The name is mixed into the
        // digest, so libraries with different names send different digests for the same pages.
        HttpResult begin = api.rpc("drive_upload_begin_v1", {{"p_drive_id", drive}, {"p_file_name", "river.pdf"},
                                                             {"p_doc_title", nullptr}, {"p_page_count", 3},
                                                             {"p_text_sha256", foundation::sha256_hex(joined + name)}});
        EXPECT_EQ(begin.status, 200) << begin.body;
        document = begin.json()["document_id"];
        EXPECT_EQ(api.rpc("drive_upload_pages_v1", {{"p_document_id", document}, {"p_first_page", 1}, {"p_pages", texts}})
                      .status,
                  204);
        EXPECT_EQ(api.rpc("drive_upload_finish_v1", {{"p_document_id", document}, {"p_toc", nullptr}}).json()["status"],
                  "ready");
        // The popup belongs to the same drive as the document, which is the drive a question
        // without a hint is searched in.
        popup = api.insert("drive_popups", {{"drive_id", drive}, {"name", "설명"}, {"prompt", "쉽게 설명해 줘"},
                                            {"is_active", true}})[0]["id"];
    }
    Json question(const std::string& selection, const Json& hint, const std::string& mode = "document") {
        Json body{{"popup_id", popup}, {"selection", selection}, {"mode", mode}};
        // A null hint leaves the field out of the request instead of sending null.
        if (!hint.is_null()) body["page_hint"] = hint;
        HttpResult r = api.fn("ask-document", body);
        // Status and body are packed together so a test can compare the whole outcome in one step.
        return Json{{"status", r.status}, {"body", r.json()}};
    }
    // The page is not checked here, so tests can also build hints outside the document, such as 0
    // or 4.
    Json hint(int page) const { return {{"document_id", document}, {"page_no", page}}; }
};

DevBackendOptions options(std::vector<std::string> flags) {
    DevBackendOptions o;
    o.extra_args = std::move(flags);
    return o;
}

// The members are built in the order they stand: the user needs the running backend, and the
// library needs the user. GoogleTest makes a new fixture for each test, so threads and messages
// start from none and can be counted exactly.
class AskDocument : public ::testing::Test {
protected:
    DevBackend backend;
    Api me = Api::user(backend, "ask@example.com");
    Library lib{me};
};

TEST_F(AskDocument, APreparedQuestionIsAnsweredKeptAsAThreadAndFollowedUp) {
    // The spaces and the line break around the passage must be trimmed before it is matched and
    // stored; the thread row below holds PREPARED without them.
    Json r = lib.question("  " + PREPARED + "\n", lib.hint(2));
    ASSERT_EQ(r["status"], 200) << r.dump();
    Json reply = r["body"];
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["document_id"], lib.document);
    EXPECT_EQ(reply["page_no"], 2);
    // "hint" says the page came from the caller; a question without a hint gets "server" when the
    // passage is found.
    EXPECT_EQ(reply["match"], "hint");
    // The word is Korean for delta, so this checks the content of the answer without fixing its
    // full wording.
    EXPECT_NE(reply["answer"].get<std::string>().find("삼각주"), std::string::npos);
    EXPECT_EQ(reply["model"], "prepared-answers");
    const std::string thread = reply["thread_id"];

    Json rows = me.get("/rest/v1/drive_threads?select=drive_id,document_id,page_no,selection,mode&id=eq." + thread).json();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Json{{"drive_id", lib.drive}, {"document_id", lib.document}, {"page_no", 2},
                             {"selection", PREPARED}, {"mode", "document"}}));

    // A follow-up sends only the thread and the message; popup, selection and mode are not
    // repeated.
    HttpResult more = me.fn("ask-document", {{"thread_id", thread}, {"message", FOLLOW_UP}});
    ASSERT_EQ(more.status, 200) << more.body;
    EXPECT_EQ(more.json()["status"], "ok");
    EXPECT_EQ(more.json()["thread_id"], thread);
    Json messages = me.get("/rest/v1/drive_messages?select=role,content,model&thread_id=eq." + thread + "&order=id").json();
    // Two turns leave two rows each, the user's text and then the answer. Ordering by id keeps
    // them in the sequence they were written, so the indexes below can be relied on.
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[0], (Json{{"role", "user"}, {"content", PREPARED}, {"model", nullptr}}));
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"], reply["answer"]);
    EXPECT_EQ(messages[2]["content"], FOLLOW_UP);
    EXPECT_EQ(messages[3]["model"], "prepared-answers");

    // A question nobody prepared gets the provider's failure, and no thread is kept for it.
    Json unknown = lib.question("In the valley,", lib.hint(2));
    // These words do stand on page 2, so the hint is in order and the failure comes from the
    // missing answer alone.
    EXPECT_EQ(unknown, (Json{{"status", 502}, {"body", {{"error", "upstream_network"}}}}));
    HttpResult odd = me.fn("ask-document", {{"thread_id", thread}, {"message", "And the farms?"}});
    EXPECT_EQ(odd.status, 502);
    EXPECT_EQ(me.get("/rest/v1/drive_threads?select=id").json().size(), 1u);
    // The count is still 4, so the failed follow-up did not leave its user message behind in the
    // existing thread.
    EXPECT_EQ(me.get("/rest/v1/drive_messages?select=id").json().size(), 4u);
}

TEST_F(AskDocument, PopupHintAndBodyAreCheckedAsTheHostedFunctionDoes) {
    Api other = Api::user(backend, "other@example.com");
    // Both users are on one backend, so these ids really exist there and are refused because of
    // who asks.
    Library theirs{other, "남의 것"};
    std::string second = me.insert("drive_drives", {{"kind", "study"}, {"name", "둘째"}})[0]["id"];
    // This popup is the caller's own, so the refusal can only be about is_active and not about
    // ownership.
    std::string off = me.insert("drive_popups", {{"drive_id", second}, {"name", "꺼짐"}, {"prompt", "p"},
                                                 {"is_active", false}})[0]["id"];
    const Json bad_hint{{"error", "page_hint_invalid"}};
    struct Case {
        const char* what;
        Json body;
        // Malformed requests get a 4xx with an "error" field, while a popup that is missing or
        // switched off is a normal 200 whose body carries "status" and "reason".
        int status;
        Json reply;
    };
    // Each body differs from a good request in one point, so the reply can be traced to that
    // point. The document has three pages, so hint(0) and hint(4) lie just outside both ends.
    // Another user's popup and an id that is no popup get the same reply, which does not reveal
    // that the first exists.
    const Case cases[] = {
        {"page 0", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "document"}, {"page_hint", lib.hint(0)}}, 400, bad_hint},
        {"page past the end", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "document"}, {"page_hint", lib.hint(4)}}, 400, bad_hint},
        {"page as a boolean", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "document"},
                               {"page_hint", {{"document_id", lib.document}, {"page_no", true}}}}, 400, bad_hint},
        {"another user's document", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "document"},
                                     {"page_hint", theirs.hint(2)}}, 400, bad_hint},
        {"a hint without document mode", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "selection_only"},
                                          {"page_hint", lib.hint(2)}}, 400, bad_hint},
        {"another user's popup", {{"popup_id", theirs.popup}, {"selection", PREPARED}, {"mode", "selection_only"}}, 200,
         {{"status", "not_found"}, {"reason", "popup_not_found"}}},
        {"an id that is no popup", {{"popup_id", "p-1"}, {"selection", PREPARED}, {"mode", "selection_only"}}, 200,
         {{"status", "not_found"}, {"reason", "popup_not_found"}}},
        {"a switched-off popup", {{"popup_id", off}, {"selection", PREPARED}, {"mode", "selection_only"}}, 200,
         {{"status", "rejected"}, {"reason", "popup_inactive"}}},
        {"an empty selection", {{"popup_id", lib.popup}, {"selection", " \n "}, {"mode", "document"}}, 400,
         {{"error", "selection_len_out_of_range"}}},
        {"a selection of 2,001", {{"popup_id", lib.popup}, {"selection", std::string(2001, 'a')}, {"mode", "document"}}, 400,
         {{"error", "selection_len_out_of_range"}}},
        {"an unknown mode", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "page"}}, 400, {{"error", "mode_invalid"}}},
        {"another user's thread", {{"thread_id", "00000000-0000-4000-8000-000000000000"}, {"message", FOLLOW_UP}}, 404,
         {{"error", "thread_not_found"}}},
    };
    for (const auto& c : cases) {
        HttpResult r = me.fn("ask-document", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.json(), c.reply) << c.what;
    }
    // A real thread of the other user is not ours either; an empty follow-up is refused.
    Json theirs_asked = theirs.question(PREPARED, theirs.hint(2))["body"];
    // Without a successful question there is no thread id, and the 404 expected next would prove
    // nothing.
    ASSERT_EQ(theirs_asked["status"], "ok") << theirs_asked.dump();
    HttpResult foreign = me.fn("ask-document", {{"thread_id", theirs_asked["thread_id"]}, {"message", FOLLOW_UP}});
    EXPECT_EQ(foreign.status, 404);
    Json mine = lib.question(PREPARED, lib.hint(2))["body"];
    // Three spaces count as empty, because the length is judged after trimming.
    HttpResult empty = me.fn("ask-document", {{"thread_id", mine["thread_id"]}, {"message", "   "}});
    EXPECT_EQ(empty.json(), (Json{{"error", "message_len_out_of_range"}}));
}

TEST_F(AskDocument, WithoutAHintTheFunctionLooksInTheDriveItself) {
    Json found = lib.question(PREPARED, nullptr)["body"];
    EXPECT_EQ(found["status"], "ok") << found.dump();
    // The page was found by searching the drive, and it is the same page 2 that a hint would have
    // named.
    EXPECT_EQ(found["match"], "server");
    EXPECT_EQ(found["document_id"], lib.document);
    EXPECT_EQ(found["page_no"], 2);
    Json alone = lib.question(PREPARED, nullptr, "selection_only")["body"];
    EXPECT_EQ(alone["status"], "ok");
    // In selection_only mode no document is attached, although the passage does stand in the
    // drive; the thread is kept with null in both places.
    EXPECT_EQ(alone["document_id"], nullptr);
    EXPECT_EQ(alone["page_no"], nullptr);
    // The first question's thread has a document, so the is.null filter leaves just the second
    // one.
    Json rows = me.get("/rest/v1/drive_threads?select=id&document_id=is.null&drive_id=eq." + lib.drive).json();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], alone["thread_id"]);
    // The reply is not_found and not the 502 of an unprepared question, so a failed search ends
    // the request before an answer is sought.
    EXPECT_EQ(lib.question("Photosynthesis turns light energy into chemical energy.", nullptr)["body"],
              (Json{{"status", "not_found"}, {"reason", "not_in_drive"}}));
}

TEST(AskDocumentLimits, TurnsAndQuotasAreRefusedWithTheirReplies) {
    // The limits are small enough to reach in a few calls: two turns in a thread and three
    // questions a minute.
    DevBackend backend(options({"--ask-thread-turns", "2", "--ask-per-minute", "3"}));
    Api me = Api::user(backend, "limits@example.com");
    Library lib{me};
    Json first = lib.question(PREPARED, lib.hint(2))["body"];
    ASSERT_EQ(first["status"], "ok") << first.dump();
    // The opening question was turn 1, so this is turn 2, the last one allowed. Two of the three
    // questions for the minute are now used.
    HttpResult second = me.fn("ask-document", {{"thread_id", first["thread_id"]}, {"message", FOLLOW_UP}});
    ASSERT_EQ(second.json()["status"], "ok") << second.body;
    HttpResult third = me.fn("ask-document", {{"thread_id", first["thread_id"]}, {"message", FOLLOW_UP}});
    EXPECT_EQ(third.status, 200);
    // The turn limit is a normal 200 with a reason, unlike the quota, which answers 429.
    EXPECT_EQ(third.json(), (Json{{"status", "rejected"}, {"reason", "thread_turn_limit"}}));

    // Accepted as the third question of the minute, which shows that the refused turn above was
    // not counted. Had it been, this call would already be over the limit.
    ASSERT_EQ(lib.question(PREPARED, lib.hint(2))["body"]["status"], "ok");
    // The fourth question is refused even though it uses the other mode, so both modes draw on the
    // same quota.
    HttpResult limited = me.fn("ask-document", {{"popup_id", lib.popup}, {"selection", PREPARED}, {"mode", "selection_only"}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.json(), (Json{{"error", "quota_exceeded"}, {"scope", "minute"}}));
    EXPECT_EQ(limited.header("retry-after"), "60");

    // A second backend with its own user starts from zero, so the questions above do not count
    // here and only the daily limit of 1 is set by flag.
    DevBackend daily(options({"--ask-per-day", "1"}));
    Api you = Api::user(daily, "daily@example.com");
    Library yours{you};
    ASSERT_EQ(yours.question(PREPARED, yours.hint(2))["body"]["status"], "ok");
    // The same question was answered a moment ago, so the refusal is due to the count, and the
    // scope is now "day".
    EXPECT_EQ(yours.question(PREPARED, yours.hint(2)),
              (Json{{"status", 429}, {"body", {{"error", "quota_exceeded"}, {"scope", "day"}}}}));
}

}  // namespace
}  // namespace tarnwick::testing
