// Questions and follow-ups against a scripted backend and real page copies: the page search with
// its hit, miss, missing copies and stale document list, what is sent to "ask-document" and what
// comes back, the reading of every reply shape and transport failure, the one re-run after a session
// refresh, the placing of a page on the contents and the snippets.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "backend/embed_client.h"
#include "drive/drive_core.h"
#include "drive/drive_server.h"
#include "foundation/log_record.h"
#include "foundation/text.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::drive {
namespace {

// The scripted session, DriveLocal and keep_copy share this account. If they differed, a copy
// written by keep_copy would lie under another account than the one DriveLocal reports.
const std::string ACCOUNT = "7a7a7a7a-1b1b-4c4c-8d8d-9e9e9e9e9e01";
const std::string POPUP = "11111111-2222-4333-8444-555555555555";
const std::string DRIVE = "21111111-2222-4333-8444-555555555555";
// The document ids are 36 characters long and differ in the last two, which add_document cuts out
// for the file name, giving aa.pdf and bb.pdf. They must stay lowercase hex with dashes, since the
// page pattern in table() accepts nothing else.
const std::string DOC_A = "31111111-2222-4333-8444-5555555555aa";
const std::string DOC_B = "31111111-2222-4333-8444-5555555555bb";
// Lies wholly inside the second text of RIVER, so a hit is page 2. It is plain ASCII, so its byte
// size and its character count agree, and it holds the word "silt" that the log check looks for.
const std::string PASSAGE = "the river carries fine silt down to the delta";
const std::vector<std::string> RIVER = {"Rivers begin in the hills and run to the sea.",
                                        "In the valley the river carries fine silt down to the delta every spring.",
                                        "The end of the book."};

// Names DOC_A whatever was asked, even when the hint sent was for DOC_B. A test about the hint
// therefore has to look at the recorded body, not at this reply.
Json ok_reply() {
    return backend::wire(200, {{"status", "ok"}, {"thread_id", "t-1"}, {"document_id", DOC_A}, {"page_no", 2},
                               {"match", "hint"}, {"answer", "삼각주까지 실어 나릅니다."}, {"model", "m-1"}});
}

// The drive's tables as a script: popups, ready documents and their pages; Edge replies in order.
class AskBackend : public Backend {
public:
    bool signed_in = true;
    // One context object for the life of the fake, so edge() can check that a question is sent
    // under the very context that ctx() handed out.
    backend::ContextPtr context = testing::signed_in_context("https://client-test.invalid", ACCOUNT);
    std::map<std::string, std::string> popups;  // popup -> drive
    std::vector<DriveDocument> documents;
    std::map<std::string, std::vector<std::string>> pages;  // document -> page texts
    // Taken from the front, one for each call of edge(). An empty queue stands for a network that
    // is down.
    std::deque<Json> replies;
    std::vector<Json> bodies;
    std::vector<bool> recoveries;
    // Runs after the read is counted and before any row is built. A hook that throws makes the
    // table request itself fail.
    std::function<void(const std::string& path)> on_table;
    // Counts requests, not listings: a document list read to its end counts twice, once for the
    // rows and once for the empty page after them.
    std::map<std::string, int> reads;  // table -> requests

    backend::ContextPtr ctx() override { return signed_in ? context : nullptr; }
    // Uses up one scripted answer per call. With none left the refresh fails, so a test that
    // scripts nothing gets no second attempt.
    bool recover() override {
        if (recoveries.empty()) return false;
        bool ok = recoveries.front();
        recoveries.erase(recoveries.begin());
        return ok;
    }
    // The three expectations hold for every question or follow-up sent through this fake, so the
    // tests need not repeat them. The body is recorded before the reply is chosen, so a request
    // that ends in a failure still counts in bodies.
    Json edge(std::string_view fn, const Json& body, double timeout_s, const backend::ContextPtr& ctx) override {
        EXPECT_EQ(fn, "ask-document");
        EXPECT_EQ(timeout_s, EDGE_TIMEOUT);
        EXPECT_EQ(ctx, context);
        bodies.push_back(body);
        if (replies.empty()) return backend::failure(backend::reason::NETWORK_UNAVAILABLE);
        Json r = replies.front();
        replies.pop_front();
        return r;
    }
    backend::TableResult table(const backend::postgrest::Request& request, backend::postgrest::ReplyBound) override {
        const std::string& path = request.path;
        // The path starts with a slash and the table name ends at the query: in "/drive_pages?x"
        // the question mark is at 12, so 11 characters from position 1 give "drive_pages".
        std::string table = path.substr(1, path.find('?') - 1);
        ++reads[table];
        if (on_table) on_table(table);
        backend::TableResult r;
        r.status = 200;
        r.data = Json::array();
        std::smatch m;
        if (table == "drive_popups") {
            // A popup that is not in the script yields status 200 with an empty list, which is how
            // an unknown popup looks, not a failure.
            for (const auto& [id, drive] : popups)
                if (path.find("id=eq." + id) != std::string::npos) r.data.push_back({{"id", id}, {"drive_id", drive}});
        } else if (table == "drive_documents") {
            // Every page of the listing after the first is empty. Without this the same documents
            // would come back at each offset and a reader that pages until an empty reply would
            // not end.
            if (std::regex_search(path, m, std::regex("offset=(\\d+)")) && m[1] != "0") return r;
            for (const auto& d : documents)
                r.data.push_back({{"id", d.document_id}, {"drive_id", d.drive_id}, {"file_name", d.file_name},
                                  {"text_sha256", d.text_sha256}, {"page_count", d.page_count}, {"status", "ready"},
                                  {"created_at", d.created_at}});
        } else if (table == "drive_pages") {
            // Expects the filters in this order: document, lower bound, upper bound. A request in
            // another order gets an empty list, which looks like a document without pages.
            static const std::regex range("document_id=eq\\.([0-9a-f-]+).*page_no=gte\\.(\\d+).*page_no=lte\\.(\\d+)");
            if (!std::regex_search(path, m, range)) return r;
            const auto& texts = pages[m[1]];
            // Page numbers start at 1 and the vector at 0, so page 2 is texts[1]. The upper bound
            // may lie past the end: a request for 1 to 20 on three texts gives three rows. A
            // document unknown to the map gets an empty entry and no rows.
            for (int p = std::stoi(m[2]); p <= std::stoi(m[3]) && p <= static_cast<int>(texts.size()); ++p)
                r.data.push_back({{"page_no", p}, {"text", texts[p - 1]}});
        }
        return r;
    }

    // Adds the document row and its page texts together. The hash and the page count come from the
    // same texts, so a copy downloaded through table() matches the row it belongs to. No copy is
    // written here; that takes keep_copy.
    DriveDocument add_document(const std::string& id, const std::vector<std::string>& texts, const std::string& when) {
        DriveDocument d{id, DRIVE, id.substr(34) + ".pdf", text_sha(texts), static_cast<int>(texts.size()), when};
        documents.push_back(d);
        pages[id] = texts;
        return d;
    }
};

// Wires a real DriveServer, page copies and locator to the scripted backend. Members are built in
// the order they stand: the directory before the log and the environment that use its path, and
// the copies and the locator before the server that is given both.
class DriveAsk : public ::testing::Test {
public:
    testing::TempDir dir;
    testing::TestLog log{dir / "logs"};
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(), [] { return std::optional<std::string>(ACCOUNT); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    Locator locator{copies};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(), platform::system_clock(),
                                        {}, {}, &locator, [] { return std::optional<std::string>("Reader"); }}};
    std::shared_ptr<AskBackend> fake = std::make_shared<AskBackend>();

    // Also called by hand from a test that swaps the fake between cases, so it has to work more
    // than once on the same fixture.
    void SetUp() override {
        copies.attach_memory(&locator);  // as the process's locator is: a cleared cache clears its memory
        set_backend_adapter(fake);
        fake->popups[POPUP] = DRIVE;
    }
    void TearDown() override {
        // Queued downloads read pages through the adapter, so they have to finish before it is
        // taken away.
        drive.wait_backfill_idle(30);
        set_backend_adapter(nullptr);
    }
    // Puts a document on this device as if it had been downloaded. The texts are taken from the
    // fake, so add_document must have run first; its return value is what the tests pass in.
    void keep_copy(const DriveDocument& d) { copies.write_copy(ACCOUNT, d.document_id, fake->pages[d.document_id], d.text_sha256); }
    Json ask(const std::string& selection, const std::string& mode = "document") { return drive.ask(POPUP, selection, mode); }
    // Gives null when no such event was logged, so back() is not called on an empty list.
    Json last_event(const char* kind) {
        auto events = log.events(kind);
        return events.empty() ? Json(nullptr) : events.back();
    }
};

TEST_F(DriveAsk, AFoundPageGoesAsTheHintAndTheAnswerComesBackWhole) {
    keep_copy(fake->add_document(DOC_A, RIVER, "2026-01-01T00:00:00+00:00"));
    fake->replies.push_back(ok_reply());
    // The spaces and the line break around the passage must be gone in the body sent, and they are
    // not counted in the logged length either.
    Json r = ask("  " + PASSAGE + " \n");
    EXPECT_EQ(r, (Json{{"status", "ok"}, {"thread_id", "t-1"}, {"document_id", DOC_A}, {"page_no", 2}, {"match", "hint"},
                       {"answer", "삼각주까지 실어 나릅니다."}, {"model", "m-1"}}));
    ASSERT_EQ(fake->bodies.size(), 1u);
    EXPECT_EQ(fake->bodies[0], (Json{{"popup_id", POPUP}, {"selection", PASSAGE}, {"mode", "document"},
                                     {"page_hint", {{"document_id", DOC_A}, {"page_no", 2}}}}));
    Json located = last_event("drive_locate");
    EXPECT_EQ(located.value("outcome", ""), "ok");
    // The log holds a hash of the place where the search ended, so the test hashes the expected
    // word and compares the two.
    EXPECT_EQ(located.value("where_id", ""), foundation::log::hash_id("exact"));
    // 45 for this passage, the length after trimming.
    EXPECT_EQ(located.value("chars", 0), static_cast<int>(PASSAGE.size()));
    EXPECT_EQ(last_event("drive_ask").value("outcome", ""), "ok");
    // The user's text and the answer never reach the log.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.dump().find("silt"), std::string::npos) << record.dump();
        EXPECT_EQ(record.dump().find("삼각주"), std::string::npos) << record.dump();
    }
}

// Three different causes give the user the same not_found, and nothing is sent. The causes can be
// told apart by the hashed where_id in the log, so each case checks that too.
TEST_F(DriveAsk, WithoutAPageTheQuestionEndsOnThisDeviceUnlessThePopupIsUnknown) {
    struct Case {
        const char* what;
        std::function<void(DriveAsk&)> setup;
        const char* where;
    };
    // The case without copies has to stay last: the check after the loop waits for the download it
    // queued, and a further case would clear the page cache again.
    const Case cases[] = {
        {"a drive without documents", [](DriveAsk&) {}, "no_documents"},
        {"a passage in no copy",
         [](DriveAsk& t) { t.keep_copy(t.fake->add_document(DOC_A, {"Nothing about rivers here at all."}, "2026-01-01")); },
         "not_found"},
        {"documents without copies", [](DriveAsk& t) { t.fake->add_document(DOC_A, RIVER, "2026-01-01"); }, "no_copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the previous case first, so its downloads finish against the fake they started
        // with. Only then is the fake replaced and made the adapter by SetUp.
        DriveAsk::TearDown();
        fake = std::make_shared<AskBackend>();
        DriveAsk::SetUp();
        // Removes the copies that an earlier case left on disk, which would otherwise still be
        // there for the next one: the second and third case use the same document id.
        drive.clear_page_cache();
        fake->popups[POPUP] = DRIVE;
        c.setup(*this);
        EXPECT_EQ(ask(PASSAGE), (Json{{"status", "not_found"}}));
        EXPECT_TRUE(fake->bodies.empty());
        EXPECT_EQ(last_event("drive_ask").value("where_id", ""), foundation::log::hash_id(c.where));
        EXPECT_EQ(last_event("drive_ask").value("outcome", ""), "not_found");
    }
    // The missing copies of the last case were queued and came down.
    ASSERT_TRUE(drive.wait_backfill_idle(30));
    // The hash is the one of the scripted texts, so this also shows that the downloaded pages are
    // the right ones and not just present.
    EXPECT_TRUE(copies.has_copy(ACCOUNT, DOC_A, text_sha(RIVER)));

    // A popup this device does not know: sent without a hint, and the server decides.
    fake->popups.clear();
    fake->replies.push_back(backend::wire(200, {{"status", "not_found"}, {"reason", "popup_not_found"}}));
    EXPECT_EQ(drive.ask("41111111-2222-4333-8444-555555555555", PASSAGE, "document"),
              (Json{{"status", "not_found"}, {"reason", "popup_not_found"}}));
    ASSERT_EQ(fake->bodies.size(), 1u);
    EXPECT_FALSE(fake->bodies[0].contains("page_hint"));
    // An id that no popup can have is not looked up at all.
    const int popup_reads = fake->reads["drive_popups"];
    fake->replies.push_back(backend::wire(200, {{"status", "not_found"}, {"reason", "popup_not_found"}}));
    // A number is accepted as the popup id and sent as the text "7". The question still goes out,
    // because the refusal is left to the server.
    EXPECT_EQ(drive.ask(7, PASSAGE, "document")["status"], "not_found");
    EXPECT_EQ(fake->bodies.back(), (Json{{"popup_id", "7"}, {"selection", PASSAGE}, {"mode", "document"}}));
    EXPECT_EQ(fake->reads["drive_popups"], popup_reads);
}

// Follows the request counter through three questions: 2 after a miss on a list just read, 4 after
// a miss on the cached list that forces a new read, and still 4 after a hit.
TEST_F(DriveAsk, AStaleDocumentListIsReadAgainOnlyWhenNothingWasHit) {
    keep_copy(fake->add_document(DOC_A, {"Nothing about rivers here at all."}, "2026-01-01"));
    // Nothing is hit here, yet the list is read once: it was fetched for this very question, so a
    // second read could bring nothing new.
    EXPECT_EQ(ask(PASSAGE), (Json{{"status", "not_found"}}));
    EXPECT_EQ(fake->reads["drive_documents"], 2);  // one page of rows and the empty next one
    // Uploaded since: the cached list misses it, the fresh one finds it.
    keep_copy(fake->add_document(DOC_B, RIVER, "2026-02-01"));
    fake->replies.push_back(ok_reply());
    EXPECT_EQ(ask(PASSAGE)["status"], "ok");
    ASSERT_EQ(fake->bodies.size(), 1u);
    // The hint must name the new document, found at page 2 of RIVER. The scripted reply says DOC_A
    // and proves nothing about the search.
    EXPECT_EQ(fake->bodies[0]["page_hint"], (Json{{"document_id", DOC_B}, {"page_no", 2}}));
    EXPECT_EQ(fake->reads["drive_documents"], 4);
    // A hit from the cached list reads nothing again.
    fake->replies.push_back(ok_reply());
    EXPECT_EQ(ask(PASSAGE)["status"], "ok");
    EXPECT_EQ(fake->reads["drive_documents"], 4);
}

// Starts with the longest accepted selection, then goes through refused input and a missing
// session. The single body recorded at the start must remain the only one.
TEST_F(DriveAsk, InputIsCheckedBeforeAnyBackendCall) {
    keep_copy(fake->add_document(DOC_A, RIVER, "2026-01-01"));
    // 2004 characters as given and 2000 after trimming, so it passes only if the white space is
    // removed before the length is checked.
    const std::string longest = "  " + std::string(2000, 'a') + "\t\n";
    fake->replies.push_back(backend::wire(200, {{"status", "ok"}}));
    Json alone = ask(longest, "selection_only");
    EXPECT_EQ(alone["status"], "ok");
    EXPECT_EQ(alone["answer"], "");  // missing in the reply
    ASSERT_EQ(fake->bodies.size(), 1u);
    EXPECT_EQ(fake->bodies[0], (Json{{"popup_id", POPUP}, {"selection", std::string(2000, 'a')}, {"mode", "selection_only"}}));
    // Uses count() because reading the entry with [] would create it.
    EXPECT_EQ(fake->reads.count("drive_popups"), 0u);  // no page search in selection-only mode

    // Json fields, so that a case can pass a number or null where text is expected.
    struct Case {
        Json selection, mode;
        const char* code;
    };
    // 2001 is one past the limit, white space alone trims to length 0, and the number 42 is
    // refused and not turned into text, unlike a popup id. An unknown mode and a null mode share
    // one code.
    const Case cases[] = {
        {std::string(2001, 'a'), "document", "selection_len_out_of_range"},
        {" \n\t ", "document", "selection_len_out_of_range"},
        {42, "document", "selection_len_out_of_range"},
        {PASSAGE, "page", "mode_invalid"},
        {PASSAGE, nullptr, "mode_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(drive.ask(POPUP, c.selection, c.mode), failure(c.code)) << c.selection.dump();
    fake->signed_in = false;
    EXPECT_EQ(ask(PASSAGE), failure("auth_required"));
    EXPECT_EQ(fake->bodies.size(), 1u);
}

// Throws from the popup lookup in two ways. What is thrown decides the result: a DriveError
// becomes the answer with its own code, while another exception is logged and treated as a search
// without a hit.
TEST_F(DriveAsk, FailuresOfTheSearchEndTheQuestionOrCountAsNothingFound) {
    keep_copy(fake->add_document(DOC_A, RIVER, "2026-01-01"));
    // The comma operator queues the reply before the question is asked and yields the status. The
    // extra parentheses keep the macro from taking the comma as a separator of its arguments.
    ASSERT_EQ((fake->replies.push_back(ok_reply()), ask(PASSAGE)["status"]), "ok");  // the locator remembers a hit
    ASSERT_TRUE(locator.last_hit());
    drive.clear_page_cache();

    // A fault of this program's own: nothing found, the locator's memory cleared.
    fake->on_table = [](const std::string& table) {
        if (table == "drive_popups") throw std::logic_error("bad state");
    };
    EXPECT_EQ(ask(PASSAGE), (Json{{"status", "not_found"}}));
    EXPECT_FALSE(locator.last_hit());
    auto caught = log.events("caught");
    ASSERT_FALSE(caught.empty());
    // The user sees a plain not_found, so this log event is the trace that tells a fault from a
    // real miss.
    EXPECT_NE(caught.back().dump().find("locate_failed"), std::string::npos);

    // A backend or network failure is the answer.
    fake->on_table = [](const std::string& table) {
        if (table == "drive_popups") throw DriveError("network_unavailable");
    };
    EXPECT_EQ(ask(PASSAGE), failure("network_unavailable"));
    EXPECT_EQ(last_event("drive_ask").value("outcome", ""), "network_unavailable");
    // The one body is from the successful question at the top; neither failure sent anything.
    EXPECT_EQ(fake->bodies.size(), 1u);
}

// Uses a follow-up, which has no page search, so the number of bodies is exactly the number of
// attempts.
TEST_F(DriveAsk, AnExpiredSessionIsRefreshedAndTheQuestionAskedOnceMore) {
    struct Case {
        std::vector<bool> recoveries;
        std::vector<Json> replies;
        Json result;
        // Attempts expected at the backend, the repeated one included.
        std::size_t sent;
    };
    const Json expired = backend::wire(401, {{"msg", "JWT expired"}});
    // In the first case the 401 leads to a refresh that works, and the second attempt brings "ok":
    // two bodies. A refresh that fails leaves one body. A second 401 after a good refresh is
    // final, so the count stops at two.
    const Case cases[] = {
        {{true}, {expired, backend::wire(200, {{"status", "ok"}, {"answer", "a"}})}, "ok", 2},
        {{false}, {expired}, "auth_required", 1},
        {{true}, {expired, expired}, "auth_required", 2},  // once only
    };
    for (const auto& c : cases) {
        fake->recoveries = c.recoveries;
        fake->replies = std::deque<Json>(c.replies.begin(), c.replies.end());
        fake->bodies.clear();
        Json r = drive.ask_followup("t-1", "왜 그런가요?");
        // A failure record has "error" and a success has "status", so one column of expected
        // values serves both.
        EXPECT_EQ(r.contains("error") ? r["error"] : r["status"], c.result) << r.dump();
        EXPECT_EQ(fake->bodies.size(), c.sent);
    }
}

TEST_F(DriveAsk, FollowUpsCarryTheThreadAndATrimmedMessageOfAtMost500) {
    fake->replies.push_back(backend::wire(200, {{"status", "ok"}, {"thread_id", "t-1"}, {"answer", "네."}, {"model", "m"}}));
    // 502 characters as given, 500 after trimming. The thread_id of the reply is not passed on:
    // the result holds status, answer and model.
    EXPECT_EQ(drive.ask_followup("t-1", " " + std::string(500, 'b') + "\n"),
              (Json{{"status", "ok"}, {"answer", "네."}, {"model", "m"}}));
    EXPECT_EQ(fake->bodies.back(), (Json{{"thread_id", "t-1"}, {"message", std::string(500, 'b')}}));
    fake->replies.push_back(backend::wire(200, {{"status", "rejected"}, {"reason", "thread_turn_limit"}}));
    // A refusal that arrives with status 200 is a result, not an error, and its reason is kept
    // because it has the form of a code.
    EXPECT_EQ(drive.ask_followup("t-1", "more"), (Json{{"status", "rejected"}, {"reason", "thread_turn_limit"}}));
    EXPECT_EQ(last_event("drive_followup").value("outcome", ""), "rejected");
    // One character too many, blank text, null and a number all give the length code, and none of
    // them reaches the backend.
    for (const Json& message : {Json(std::string(501, 'b')), Json("   "), Json(nullptr), Json(7)})
        EXPECT_EQ(drive.ask_followup("t-1", message), failure("message_len_out_of_range")) << message.dump();
    EXPECT_EQ(fake->bodies.size(), 2u);
    fake->signed_in = false;
    EXPECT_EQ(drive.ask_followup("t-1", "more"), failure("auth_required"));
}

// Calls the translation directly, without a server or an adapter: a transport record goes in, the
// record for the user comes out.
TEST(AskDocumentReply, EveryTransportReasonAndReplyShapeIsADriveResult) {
    namespace r = backend::reason;
    struct Case {
        const char* what;
        Json record;
        Json result;
    };
    const Json ok{{"status", "ok"}, {"thread_id", "t"}, {"answer", "a"}};
    // The order of checks shows where rows overlap: a 429 with the budget code is server_busy
    // although it also has a scope. For a quota, day, minute and provider are kept as scope and
    // "hour" is dropped. For other statuses a missing, empty or non-text error becomes http_ plus
    // the status, such as http_418, a code of up to 64 characters passes, and text with capitals,
    // spaces or markup becomes server_error.
    const Case cases[] = {
        {"no session", backend::failure(r::NO_SESSION, "no_db"), failure("auth_required")},
        {"phase time-out", backend::failure(r::PHASE_TIMEOUT), failure("upstream_timeout")},
        {"caller time-out", backend::failure(r::CALLER_TIMEOUT), failure("busy")},
        {"capacity", backend::failure(r::CAPACITY_BUSY), failure("busy")},
        {"network", backend::failure(r::NETWORK_UNAVAILABLE), failure("network_unavailable")},
        {"malformed", backend::failure(r::MALFORMED_RESPONSE), failure("server_error")},
        {"too large", backend::failure(r::RESPONSE_TOO_LARGE), failure("server_error")},
        {"another reason", backend::failure(r::STALE_GENERATION), failure("server_error")},
        {"200 with a status", backend::wire(200, ok), ok},
        {"200 with another status", backend::wire(200, {{"status", "not_found"}}), Json{{"status", "not_found"}}},
        {"200 without a status", backend::wire(200, {{"answer", "a"}}), failure("server_error")},
        {"200 with a status that is no text", backend::wire(200, {{"status", 1}}), failure("server_error")},
        {"200 with a list", backend::wire(200, Json::array()), failure("server_error")},
        {"401", backend::wire(401, {{"error", "jwt"}}), failure("auth_required")},
        {"update required", backend::wire(426, {{"code", "app_update_required"}}), failure("app_update_required")},
        {"service paused", backend::wire(503, {{"code", "service_paused"}}), failure("server_busy")},
        {"budget spent, before the quota", backend::wire(429, {{"code", "global_budget_exceeded"}, {"scope", "day"}}),
         failure("server_busy")},
        {"429 a day", backend::wire(429, {{"error", "quota_exceeded"}, {"scope", "day"}}),
         Json{{"error", "quota_exceeded"}, {"scope", "day"}}},
        {"429 a minute", backend::wire(429, {{"scope", "minute"}}), Json{{"error", "quota_exceeded"}, {"scope", "minute"}}},
        {"429 the provider", backend::wire(429, {{"scope", "provider"}}),
         Json{{"error", "quota_exceeded"}, {"scope", "provider"}}},
        {"429 another scope", backend::wire(429, {{"scope", "hour"}}), failure("quota_exceeded")},
        {"429 without a body", backend::wire(429, nullptr), failure("quota_exceeded")},
        {"418 with a code", backend::wire(418, {{"error", "thread_not_found"}}), failure("thread_not_found")},
        {"418 without a body", backend::wire(418, nullptr), failure("http_418")},
        {"418 with an empty error", backend::wire(418, {{"error", ""}}), failure("http_418")},
        {"418 with words", backend::wire(418, {{"error", "The model said: no"}}), failure("server_error")},
        {"418 with markup", backend::wire(418, {{"error", "<b>x</b>"}}), failure("server_error")},
        {"418 with capitals", backend::wire(418, {{"error", "Quota_Gone"}}), failure("server_error")},
        {"418 with 64 characters", backend::wire(418, {{"error", "a" + std::string(63, '_')}}),
         failure("a" + std::string(63, '_'))},
        {"418 with 65 characters", backend::wire(418, {{"error", std::string(65, 'a')}}), failure("server_error")},
        {"500 with a number", backend::wire(500, {{"error", 5}}), failure("http_500")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask_document_reply(c.record), c.result) << c.what;
}

// The reason has capitals, spaces and a colon, so it is dropped while the status stays. The test
// goes through ask_followup, not through ask_document_reply.
TEST(AskDocumentReply, OutcomeReasonsThatAreNotCodesStayOnTheServer) {
    auto fake = std::make_shared<AskBackend>();
    set_backend_adapter(fake);
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(), [] { return std::optional<std::string>(ACCOUNT); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    // Built without a locator, since a follow-up does not search pages.
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(), platform::system_clock(), {}, {}}};
    fake->replies.push_back(backend::wire(200, {{"status", "rejected"}, {"reason", "Provider said: try later"}}));
    EXPECT_EQ(drive.ask_followup("t", "hi"), (Json{{"status", "rejected"}}));
    // The adapter is set for the whole process, so it must not stay behind for the next test.
    set_backend_adapter(nullptr);
}

TEST(MapBranch, APageBelongsToTheLastEntryStartingAtOrBeforeIt) {
    // Entries 2 and 3 both start at page 5, and the later one wins. Page 7 also gives 3, although
    // that entry ends at page 6: the end page plays no part. Page 4 falls back to entry 1.
    const Json toc = Json::array({{{"ord", 1}, {"page_start", 1}, {"page_end", 9}},
                                  {{"ord", 2}, {"page_start", 5}, {"page_end", 9}},
                                  {{"ord", 3}, {"page_start", 5}, {"page_end", 6}}});
    const Json late = Json::array({{{"ord", 1}, {"page_start", 3}, {"page_end", 4}}});
    struct Case {
        Json toc, page;
        std::optional<int> ord;
    };
    // A page before the first start, such as 2 when the contents begin at 3, has no entry, and
    // neither has any page of an empty list. The page must be a whole number in the JSON: true,
    // "7", 7.0 and null give nothing.
    const Case cases[] = {
        {toc, 7, 3},  {toc, 5, 3},        {toc, 4, 1},           {toc, 1, 1},
        {late, 2, std::nullopt},           {Json::array(), 7, std::nullopt},
        {toc, true, std::nullopt},         {toc, "7", std::nullopt},
        {toc, 7.0, std::nullopt},          {toc, nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map_branch(c.toc, c.page), c.ord) << c.toc.dump() << " " << c.page.dump();
}

TEST(ThreadSnippet, WhiteSpaceRunsBecomeOneSpaceAndTheTextIsCutAt80) {
    EXPECT_EQ(thread_snippet("  the\n\nriver \t carries  "), "the river carries");
    EXPECT_EQ(thread_snippet(""), "");
    // Each of these characters takes three bytes in UTF-8, so the 90 make 270 bytes. A result of
    // length 80 shows that the cut counts characters and not bytes.
    std::string korean;
    for (int i = 0; i < 90; ++i) korean += "강";
    EXPECT_EQ(foundation::text::length(thread_snippet(korean)), 80u);
    // The run of three spaces shrinks to one before the cut, so character 80 is that space. It
    // stays, because the text is not trimmed again after the cut.
    EXPECT_EQ(thread_snippet(std::string(79, 'a') + "   b c"), std::string(79, 'a') + " ");
}

}  // namespace
}  // namespace tarnwick::drive
