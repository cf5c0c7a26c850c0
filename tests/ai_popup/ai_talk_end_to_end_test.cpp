// test-labels: process display backend keyring
// test-lock: ai_talk_session
// The AI talk in real processes: `tarnwick --capture` signed in on the local backend with the drive
// enabled, its drive holding a real PDF with a prepared passage on page 3 and an AI popup switched
// on, a document window titled after the PDF with the passage selected, and Ctrl+C twice typed
// through XTest. The locator finds the page in the page copy on the device, `ask-document` answers,
// and the AI helper's web window shows the answer with "p.3"; a follow-up typed into that window
// continues the thread. A passage of no document offers "그냥 답 받기", which asks about the
// selection alone; a helper that cannot start leaves the answer to the capture's own window.
// The windows are read from outside through the accessibility bus; the backend's stored threads
// and the capture's log say what travelled. With TARNWICK_SHOT_DIR set to a folder the screens are
// kept there (docs/ai-talk-*.png).
// Each test runs a capture process and an AI helper in the same user's session; two at once (as a
// fresh build's test order gives) failed where each alone passes, so they run one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "capture/capture_main.h"
#include "drive/drive_server.h"
#include "foundation/log_record.h"
#include "platform/named_objects.h"
#include "support/ai_talk_scene.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"

namespace tarnwick::ai_popup {
namespace {

using base::json::Json;
using testing::AccessibleFrame;
using testing::AiTalkScene;
using testing::eventually;
using namespace std::chrono_literals;

const std::string PASSAGE(testing::RIVER_PASSAGE);
const std::string OUTSIDE(testing::OUTSIDE_PASSAGE);
// Typed as a person types it; the prepared answers ignore letter case and a final "?".
const std::string FOLLOWUP = "what does silt mean?";
// Words of the prepared answers (devbackend/data/answers.txt).
const std::string RIVER_ANSWER = "삼각주";
const std::string SILT_ANSWER = "침니";
const std::string PHOTOSYNTHESIS_ANSWER = "광합성";

// A field of the log as written, or as the hash it is stored as when only that is allowed.
bool any_with(const std::vector<Json>& records, const std::string& key, const Json& value) {
    const std::string hashed = foundation::log::hash_id(value);
    return std::any_of(records.begin(), records.end(), [&](const Json& r) {
        return r.value(key, Json()) == value || r.value(key + "_id", Json()) == Json(hashed);
    });
}

// An answer's page mark ("p." and its number) anywhere in the window.
bool shows_a_page(const AccessibleFrame& frame) {
    const std::string text = frame.all_text();
    for (std::size_t at = text.find("p."); at != std::string::npos; at = text.find("p.", at + 1))
        if (at + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 2]))) return true;
    return false;
}

std::string dump(const std::optional<AccessibleFrame>& frame) {
    return frame ? frame->all_text() : std::string("(the window could not be read)");
}

class AiTalkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::linux_named_objects().probe_mutex(capture::CAPTURE_INSTANCE_MUTEX).state !=
            platform::ProbeState::absent)
            GTEST_SKIP() << "another capture process of this user runs";
    }

    void start(testing::AiTalkSceneOptions options = {}) {
        scene = std::make_unique<AiTalkScene>(std::move(options));
        std::string why;
        ASSERT_TRUE(scene->start_capture(&why)) << why;
        ASSERT_TRUE(eventually([&] { return !scene->logged("drive_ai_enabled").empty(); }, 10s))
            << "the capture runs without its AI talk";
    }

    // The helper's start ahead of time, as it is while the talk is on, has come to its end. Ready
    // as a rule; on a machine too loaded for its 15 s the question starts one of its own.
    void await_prewarmed_helper() {
        ASSERT_TRUE(eventually([&] { return !scene->logged("drive_ai_web_prewarm").empty(); }, 60s))
            << "start: " << Json(scene->logged("drive_ai_web_start")).dump();
    }

    // Ctrl+C twice on `passage` in the document window; the helper's answer window once shown.
    std::uint64_t ask_in_document_window(const std::string& passage) {
        EXPECT_TRUE(scene->select(passage)) << "the document window did not come to the front";
        scene->double_copy();
        std::uint64_t window = 0;
        EXPECT_TRUE(eventually([&] { return (window = scene->helper_window()) != 0; }, 40s))
            << "drive_key: " << Json(scene->logged("drive_key")).dump();
        return window;
    }

    // The AI pill: a window of the capture process docked below its status pill (same x, 6 px
    // under it), drawn in the AI green (read left of its centred text).
    bool ai_pill_shown() {
        struct Pill {
            testing::XProbe::Geometry g;
            std::uint32_t colour = 0;
        };
        std::vector<Pill> pills;
        for (std::uint64_t w : scene->probe().windows_of_pid(scene->capture_pid())) {
            const auto g = scene->probe().geometry(w);
            const auto px = scene->probe().pixels(w);
            if (g.width <= 0 || px.size() != static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height))
                continue;
            pills.push_back({g, px[static_cast<std::size_t>(g.height / 2) * static_cast<std::size_t>(g.width) +
                                   static_cast<std::size_t>(g.height / 2 + 2)]});
        }
        for (const auto& status : pills)
            for (const auto& ai : pills)
                if (ai.g.x == status.g.x && ai.g.y == status.g.y + status.g.height + 6 && ai.colour == 0x20452b)
                    return true;
        return false;
    }

    testing::ExclusiveTurn turn{"capture-mutex"};
    std::unique_ptr<AiTalkScene> scene;
};

TEST_F(AiTalkEndToEnd, APassageCopiedTwiceIsAnsweredWithItsPageAndAFollowUpContinuesTheThread) {
    ASSERT_NO_FATAL_FAILURE(start());
    // While the talk can be used the AI pill shows, in the AI green.
    EXPECT_TRUE(eventually([&] { return ai_pill_shown(); }, 20s)) << "no AI pill among the capture's windows";
    ASSERT_NO_FATAL_FAILURE(await_prewarmed_helper());
    const std::uint64_t window = ask_in_document_window(PASSAGE);
    ASSERT_NE(window, 0u);

    // What a person sees: the popup's and drive's names, the passage, the answer with its page.
    auto frame = scene->await_texts(window,
                                    {"p." + std::to_string(testing::RIVER_PAGE), RIVER_ANSWER,
                                     std::string(testing::POPUP_NAME), std::string(testing::DRIVE_NAME), PASSAGE},
                                    30s);
    ASSERT_TRUE(frame && frame->has_text(RIVER_ANSWER)) << dump(frame);
    EXPECT_NE(scene->probe().active_window(), window) << "the answer window took the focus";
    EXPECT_TRUE(scene->screenshot("ai-talk-end-to-end.png"));

    // The page was found on the device, and the backend keeps the question on that page.
    EXPECT_TRUE(any_with(scene->logged("drive_locate"), "where", "exact"))
        << Json(scene->logged("drive_locate")).dump();
    EXPECT_TRUE(any_with(scene->logged("drive_ask"), "outcome", "ok")) << Json(scene->logged("drive_ask")).dump();
    EXPECT_TRUE(scene->logged("drive_ai_web_fallback").empty());
    // The helper said it showed the window docked on a screen of the capture's own scale, and the
    // page fetched its math script.
    EXPECT_TRUE(any_with(scene->logged("drive_ai_web_dock"), "count", 100))
        << Json(scene->logged("drive_ai_web_dock")).dump();
    EXPECT_TRUE(eventually([&] { return any_with(scene->logged("drive_ai_web_math"), "outcome", "ready"); }, 10s));
    Json threads = scene->document_threads();
    ASSERT_EQ(threads.size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["page_no"], testing::RIVER_PAGE);
    const std::string thread_id = threads[0]["thread_id"];
    Json talk = scene->thread(thread_id);
    ASSERT_EQ(talk["messages"].size(), 2u) << talk.dump();
    EXPECT_EQ(talk["mode"], "document");
    EXPECT_EQ(talk["messages"][0]["content"], PASSAGE);

    // A follow-up: a click into the input makes the window take the focus, the question is typed
    // and sent with Enter, and its answer follows on the same thread.
    auto input = frame->find("entry");
    ASSERT_TRUE(input) << dump(frame);
    scene->click(*input);
    EXPECT_TRUE(eventually([&] { return scene->probe().active_window() == window; }, 10s))
        << "the answer window never became the active window";
    scene->probe().type(FOLLOWUP);
    scene->probe().key("Return");
    frame = scene->await_texts(window, {SILT_ANSWER, FOLLOWUP, RIVER_ANSWER}, 30s);
    ASSERT_TRUE(frame && frame->has_text(SILT_ANSWER)) << dump(frame);
    EXPECT_TRUE(scene->screenshot("ai-talk-followup.png"));
    talk = scene->thread(thread_id);
    ASSERT_EQ(talk["messages"].size(), 4u) << talk.dump();
    EXPECT_EQ(talk["messages"][2]["role"], "user");
    EXPECT_EQ(talk["messages"][2]["content"], FOLLOWUP);
    EXPECT_NE(talk["messages"][3]["content"].get<std::string>().find(SILT_ANSWER), std::string::npos);
    EXPECT_EQ(scene->document_threads().size(), 1u) << "the follow-up started a thread of its own";

    // Ctrl+C twice on the answer itself, in the answer window in front: the program's own window,
    // so nothing is asked and the conversation stays.
    auto answer = frame->find("section", "");
    for (const auto& n : frame->nodes)
        if (n.role == "section" && n.text.find(SILT_ANSWER) != std::string::npos) answer = n;
    ASSERT_TRUE(answer);
    for (int i = 0; i < 3; ++i) scene->click(*answer);  // a triple click selects the paragraph
    scene->double_copy();
    EXPECT_TRUE(eventually([&] { return any_with(scene->logged("drive_key"), "outcome", "own_window"); }, 10s))
        << Json(scene->logged("drive_key")).dump();
    // The keys worker decides a talk once: a question of this one would have fired before.
    const auto keys = scene->logged("drive_key");
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const Json& r) { return r.value("outcome", Json()) == "fire"; }),
              1)
        << Json(keys).dump();
    frame = scene->read_window(window);
    EXPECT_TRUE(frame && frame->has_text(SILT_ANSWER) && frame->has_text(RIVER_ANSWER)) << dump(frame);
    EXPECT_EQ(scene->document_threads().size(), 1u);
    EXPECT_TRUE(scene->unplaced_threads().empty());
    // All along the answer window stayed: its page was never taken for a stuck one.
    EXPECT_EQ(scene->helper_window(), window);
    EXPECT_TRUE(scene->logged("drive_ai_web_ended").empty()) << Json(scene->logged("drive_ai_web_ended")).dump();
}

TEST_F(AiTalkEndToEnd, APassageOfNoDocumentOffersTheSelectionAloneAndThatAnswersWithoutAPage) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(await_prewarmed_helper());
    const std::uint64_t window = ask_in_document_window(OUTSIDE);
    ASSERT_NE(window, 0u);
    auto frame = scene->await_texts(window, {"켜 둔 드라이브 문서가 아닌 것 같음", "그냥 답 받기"}, 30s);
    ASSERT_TRUE(frame && frame->has_text("그냥 답 받기")) << dump(frame);
    EXPECT_TRUE(scene->screenshot("ai-talk-not-found.png"));
    // Not found on the device: the backend was not asked.
    EXPECT_TRUE(any_with(scene->logged("drive_ask"), "outcome", "not_found"))
        << Json(scene->logged("drive_ask")).dump();
    EXPECT_TRUE(scene->document_threads().empty());
    EXPECT_TRUE(scene->unplaced_threads().empty());

    auto offer = frame->find("push button", "그냥 답 받기");
    ASSERT_TRUE(offer) << dump(frame);
    scene->click(*offer);
    frame = scene->await_texts(window, {PHOTOSYNTHESIS_ANSWER}, 30s);
    ASSERT_TRUE(frame && frame->has_text(PHOTOSYNTHESIS_ANSWER)) << dump(frame);
    EXPECT_FALSE(shows_a_page(*frame)) << "an answer about the selection alone has no page: " << dump(frame);
    EXPECT_FALSE(frame->find("push button", "그냥 답 받기")) << "the offer stayed to be asked again: " << dump(frame);
    EXPECT_FALSE(frame->has_text("켜 둔 드라이브 문서가 아닌 것 같음")) << dump(frame);
    EXPECT_TRUE(scene->screenshot("ai-talk-selection-only.png"));
    Json unplaced;
    ASSERT_TRUE(eventually([&] { return (unplaced = scene->unplaced_threads()).size() == 1; }, 10s)) << unplaced.dump();
    Json talk = scene->thread(unplaced[0]["thread_id"]);
    EXPECT_EQ(talk["mode"], "selection_only");
    EXPECT_EQ(talk["document_id"], nullptr);
    EXPECT_EQ(talk["selection"], OUTSIDE);
    EXPECT_TRUE(scene->document_threads().empty());
}

// An address-space limit under which the web engine cannot reserve its heap: the helper ends before
// it is ready, and the capture process, which needs far less, answers in its own window. The page
// copy comes from the capture's own download after its boot (the document was uploaded elsewhere).
TEST_F(AiTalkEndToEnd, WhenTheHelperCannotStartTheCapturesOwnWindowShowsTheAnswer) {
    testing::AiTalkSceneOptions options;
    options.uploaded_here = false;
    options.capture_wrapper = {"/usr/bin/prlimit", "--as=3221225472", "--"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(eventually([&] { return any_with(scene->logged("drive_pages_copy"), "where", "backfill"); }, 30s))
        << Json(scene->logged("drive_pages_copy")).dump();
    ASSERT_TRUE(scene->select(PASSAGE));
    scene->double_copy();
    std::uint64_t window = 0;
    ASSERT_TRUE(eventually([&] { return (window = scene->in_process_window()) != 0; }, 60s))
        << "drive_key: " << Json(scene->logged("drive_key")).dump()
        << " fallback: " << Json(scene->logged("drive_ai_web_fallback")).dump()
        << " start: " << Json(scene->logged("drive_ai_web_start")).dump();
    auto frame = scene->await_texts(window, {RIVER_ANSWER, "p." + std::to_string(testing::RIVER_PAGE)}, 30s);
    ASSERT_TRUE(frame && frame->has_text(RIVER_ANSWER)) << dump(frame);
    EXPECT_TRUE(scene->screenshot("ai-talk-in-process.png"));
    EXPECT_EQ(scene->helper_window(), 0u);
    EXPECT_TRUE(any_with(scene->logged("drive_locate"), "where", "exact")) << "located in the downloaded copy";
    auto fallback = scene->logged("drive_ai_web_fallback");
    ASSERT_FALSE(fallback.empty());
    EXPECT_TRUE(any_with(fallback, "reason", "exited")) << Json(fallback).dump();
    Json threads = scene->document_threads();
    ASSERT_EQ(threads.size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["page_no"], testing::RIVER_PAGE);
}

}  // namespace
}  // namespace tarnwick::ai_popup
