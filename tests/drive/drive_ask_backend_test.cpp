// test-labels: backend process
// Questions end to end over HTTPS against the local backend: a passage of an uploaded PDF located on
// its page by the page copies and answered with a prepared answer, a follow-up on the same thread,
// the conversation read back, the document map placing the question on its contents entry, the
// questions without a document, and the newest 500 of 501 questions.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/embed_client.h"
#include "backend/postgrest.h"
#include "drive/drive_server.h"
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

const std::string PASSAGE = "The river carries fine silt down to the delta every spring.";

testing::PdfSpec river_book() {
    testing::PdfSpec spec;
    spec.title = "River";
    spec.pages = {{"Rivers begin in the hills where the rain gathers.", "Small streams join into one stream."},
                  {"The valley opens wide below the hills.", PASSAGE, "Farms follow the water."},
                  {"At the coast the delta grows a little every year.", "Birds rest on its sand banks."}};
    spec.outline = {PdfBookmark{"Hills", 1, false, {}}, PdfBookmark{"Valley", 2, false, {}},
                    PdfBookmark{"Coast", 3, false, {}}};
    return spec;
}

class DriveAskBackend : public ::testing::Test {
protected:
    DevBackend server;
    BackendAccount me{server, "drive-ask@example.com"};
    testing::TempDir dir;
    testing::TestLog log{dir / "logs"};
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(),
                     [this]() -> std::optional<std::string> { return me.user_id(); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    Locator locator{copies};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(), platform::system_clock(),
                                        {}, {}, &locator, [] { return std::optional<std::string>("river.pdf - Reader"); }}};
    std::string drive_id, document_id, popup_id;

    void SetUp() override {
        copies.attach_memory(&locator);
        backend::set_edge_transport(testing::product_transport(server));
        drive_id = drive.create_drive("강의")["drive_id"];
        fsys::path file = dir / "river.pdf";
        testing::write_pdf(file, river_book());
        Json up = drive.upload_document(drive_id, file.string());
        ASSERT_EQ(up["status"], "ready") << up.dump();
        document_id = up["document_id"];
        popup_id = drive.create_popup(drive_id, "설명", "쉽게 설명해 줘")["popup_id"];
        ASSERT_EQ(drive.activate_popup(popup_id)["is_active"], true);
    }
    void TearDown() override { drive.wait_backfill_idle(30); }
};

TEST_F(DriveAskBackend, APassageIsLocatedAnsweredFollowedUpAndPlacedOnTheMap) {
    Json asked = drive.ask(popup_id, PASSAGE, "document");
    ASSERT_EQ(asked["status"], "ok") << asked.dump();
    EXPECT_EQ(asked["document_id"], document_id);
    EXPECT_EQ(asked["page_no"], 2);
    EXPECT_NE(asked["answer"].get<std::string>().find("삼각주"), std::string::npos);
    const std::string thread = asked["thread_id"];

    Json more = drive.ask_followup(thread, "  What does silt mean?  ");
    ASSERT_EQ(more["status"], "ok") << more.dump();
    EXPECT_NE(more["answer"].get<std::string>().find("silt"), std::string::npos);

    Json talk = drive.thread_messages(thread);
    ASSERT_EQ(talk["messages"].size(), 4u) << talk.dump();
    EXPECT_EQ(talk["document_id"], document_id);
    EXPECT_EQ(talk["page_no"], 2);
    EXPECT_EQ(talk["selection"], PASSAGE);
    EXPECT_EQ(talk["mode"], "document");
    std::vector<std::string> roles;
    for (std::size_t i = 0; i < talk["messages"].size(); ++i) {
        roles.push_back(talk["messages"][i]["role"]);
        if (i) {
            EXPECT_LT(talk["messages"][i - 1]["id"].get<long long>(), talk["messages"][i]["id"].get<long long>());
        }
    }
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
    EXPECT_EQ(talk["messages"][3]["content"], more["answer"]);
    EXPECT_EQ(drive.thread_messages("00000000-0000-4000-8000-000000000000"), failure("not_found"));

    Json map = drive.document_map(document_id);
    ASSERT_EQ(map["toc"].size(), 3u) << map.dump();
    EXPECT_EQ(map["document"], (Json{{"document_id", document_id}, {"file_name", "river.pdf"}, {"page_count", 3}}));
    ASSERT_EQ(map["threads"].size(), 1u);
    Json placed = map["threads"][0];
    EXPECT_EQ(placed["thread_id"], thread);
    EXPECT_EQ(placed["page_no"], 2);
    EXPECT_EQ(placed["snippet"], PASSAGE);
    const Json& valley = map["toc"][1];
    EXPECT_EQ(valley["title"], "Valley");
    EXPECT_EQ(placed["toc_ord"], valley["ord"]);
    EXPECT_EQ(map["truncated"], false);
    EXPECT_EQ(drive.document_map("00000000-0000-4000-8000-000000000000"), failure("not_found"));
    EXPECT_EQ(drive.document_map("river.pdf"), failure("not_found"));
    EXPECT_EQ(drive.thread_messages("1 OR 1=1"), failure("not_found"));

    // A passage nobody prepared an answer for: the provider's failure, as a code.
    EXPECT_EQ(drive.ask(popup_id, "Birds rest on its sand banks.", "document"), failure("upstream_network"));
}

TEST_F(DriveAskBackend, QuestionsAboutTheSelectionAloneBelongToNoDocument) {
    Json alone = drive.ask(popup_id, "  Photosynthesis turns light energy\n into chemical energy.", "selection_only");
    ASSERT_EQ(alone["status"], "ok") << alone.dump();
    EXPECT_EQ(alone["document_id"], nullptr);
    Json unplaced = drive.unplaced_threads(drive_id);
    ASSERT_EQ(unplaced["threads"].size(), 1u) << unplaced.dump();
    EXPECT_EQ(unplaced["threads"][0]["thread_id"], alone["thread_id"]);
    EXPECT_EQ(unplaced["threads"][0]["snippet"], "Photosynthesis turns light energy into chemical energy.");
    EXPECT_EQ(unplaced["truncated"], false);
    EXPECT_TRUE(drive.document_map(document_id)["threads"].empty());

    ASSERT_FALSE(drive.delete_drive(drive_id).contains("error"));
    EXPECT_EQ(drive.unplaced_threads(drive_id), failure("drive_not_found"));
}

TEST_F(DriveAskBackend, TheMapListsTheNewest500QuestionsOldestFirst) {
    Json rows = Json::array();
    for (int i = 0; i < 501; ++i) {
        char when[40];
        std::snprintf(when, sizeof when, "2026-03-01T%02d:%02d:00+00:00", i / 60, i % 60);
        rows.push_back({{"drive_id", drive_id}, {"document_id", document_id}, {"page_no", 1 + i % 3},
                        {"selection", "question " + std::to_string(i)}, {"mode", "document"}, {"created_at", when}});
    }
    auto inserted = me.client().execute(backend::postgrest::Query("drive_threads").insert(rows, false), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    ASSERT_LT(inserted.status, 300);
    Json map = drive.document_map(document_id);
    ASSERT_EQ(map["threads"].size(), 500u);
    EXPECT_EQ(map["truncated"], true);
    EXPECT_EQ(map["threads"][0]["snippet"], "question 1");
    EXPECT_EQ(map["threads"][499]["snippet"], "question 500");
    EXPECT_EQ(map["threads"][0]["toc_ord"], map["toc"][1]["ord"]);  // page 2: Valley
}

}  // namespace
}  // namespace tarnwick::drive
