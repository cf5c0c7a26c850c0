// test-labels: process
// The web runtime's helper lifecycle and session rules, its clock a fake one and its looks (tend)
// taken by hand, with stand-in helpers (tests/helpers/ai_helper_standin.cpp) as real second
// processes: the prewarm; the rest after 1,200 s unused and the wake on a ".pdf" title; the 300 s
// wait after a failed prewarm while a question still starts a helper at once; the stop 600 s after
// the switch-off; the ninth question dropping the first session, whose answer then ends its page's
// wait with the retry notice; the page's retry asked in document
// mode and its selection-alone offer in selection_only mode; a page request for a session the
// runtime never made; the sizes that are stored and the ones that are not; and what a page waiting
// for an answer is sent when the account changed meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "ai_popup/ai_popup_window.h"
#include "ai_popup/ai_texts.h"
#include "ai_popup/web_runtime.h"
#include "platform/ai_window.h"
#include "platform/popup_toolkit.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/held_ai_drive.h"
#include "support/temp_dir.h"

namespace tarnwick::ai_popup {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

class LifecycleCase : public ::testing::Test {
protected:
    platform::FakePopupToolkit gui;
    platform::FakeAiWindowKit kit;
    platform::FakeClock clock;
    testing::HeldAiDrive drive;
    testing::TempDir dir;
    std::string record = (dir.path() / "lines.txt").string();
    std::string program = testing::helper_path("ai_helper_standin").string();
    std::atomic<bool> talk_on{true};
    std::atomic<bool> helper_starts{true};
    std::atomic<int> helpers_made{0};
    std::mutex mutex;  // guards title, account and logged
    std::string title;
    std::string account = "user-1#1";
    std::vector<std::pair<std::string, Json>> logged;
    std::unique_ptr<AiWindowMaker> windows;
    std::unique_ptr<WebRuntime> runtime;

    void make(std::vector<std::string> args = {"record"}) {
        gui.clock = &clock;
        windows = make_toolkit_windows(gui, clock, &kit, [] { return std::string("dark"); });
        WebRuntimeDeps deps{DriveAiRuntimeDeps{
            .gui = gui,
            .client = drive,
            .gate = [this] { return talk_on.load(); },
            .reader = [](std::optional<std::uint64_t>) { return UserCopy{"E = mc^2 은 무엇?"}; },
            .clock = clock,
            .windows = windows.get(),
            .log = [this](std::string_view kind, const Json& fields) {
                std::lock_guard lock(mutex);
                logged.emplace_back(std::string(kind), fields);
            },
        }};
        args.insert(args.begin() + 1, record);
        deps.helper_factory = [this, args] {
            ++helpers_made;
            HelperOptions o;
            o.program = helper_starts ? program : "/nonexistent/helper";
            o.args = args;
            return std::make_unique<HelperProcess>(o);
        };
        deps.account_key = [this] {
            std::lock_guard lock(mutex);
            return account;
        };
        deps.title_provider = [this] {
            std::lock_guard lock(mutex);
            return title;
        };
        deps.lifecycle_thread = false;
        runtime = std::make_unique<WebRuntime>(std::move(deps));
        runtime->install();
    }
    void TearDown() override {
        drive.release();
        runtime.reset();
    }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    void set_title(std::string t) {
        std::lock_guard lock(mutex);
        title = std::move(t);
    }
    std::vector<Json> logged_as(std::string_view kind) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& [k, f] : logged)
            if (k == kind) out.push_back(f);
        return out;
    }
    std::vector<Json> lines(const std::string& cmd = {}) {
        std::ifstream in(record);
        std::vector<Json> out;
        for (std::string l; std::getline(in, l);) {
            Json j = Json::parse(l);
            if (cmd.empty() || j["cmd"] == cmd) out.push_back(std::move(j));
        }
        return out;
    }
    // Fires a question once the previous one has let go of the busy lock.
    void ask_question() {
        ASSERT_TRUE(eventually([&] {
            if (!runtime->inner().busy_lock().try_lock()) return false;
            runtime->inner().busy_lock().unlock();
            return true;
        }));
        ASSERT_TRUE(runtime->fire(std::uint64_t{7}));
    }
};

TEST_F(LifecycleCase, PrewarmsRestsAfter1200SecondsUnusedAndWakesOnAPdfTitle) {
    make();
    runtime->tend();
    ASSERT_TRUE(runtime->helper_alive());
    ASSERT_EQ(logged_as("drive_ai_web_prewarm").size(), 1u);
    EXPECT_EQ(logged_as("drive_ai_web_prewarm")[0]["outcome"], "ready");
    EXPECT_EQ(helpers_made, 1);

    advance(1200);
    runtime->tend();
    EXPECT_TRUE(runtime->helper_alive()) << "used 1,200 s ago: not yet more than 1,200";
    advance(1);
    runtime->tend();
    EXPECT_FALSE(runtime->helper_alive());
    ASSERT_EQ(logged_as("drive_ai_web_idle_stop").size(), 1u);
    EXPECT_EQ(logged_as("drive_ai_web_idle_stop")[0], (Json{{"idle_s", 1201}, {"where", "unused"}}));

    // Resting: no prewarm while no PDF window is in front, however long it rests.
    set_title("notes.txt - gedit");
    for (int i = 0; i < 3; ++i) {
        advance(400);
        runtime->tend();
    }
    EXPECT_FALSE(runtime->helper_alive());
    EXPECT_EQ(helpers_made, 1);

    // A window whose title holds ".pdf" comes to the front: the next look prewarms.
    set_title("lecture-03.pdf - Document Viewer");
    advance(5);
    runtime->tend();
    EXPECT_TRUE(runtime->helper_alive());
    EXPECT_EQ(helpers_made, 2);
    EXPECT_EQ(logged_as("drive_ai_web_prewarm").size(), 2u);
    // No longer resting: the PDF window going away does not stop it.
    set_title("notes.txt - gedit");
    advance(600);
    runtime->tend();
    EXPECT_TRUE(runtime->helper_alive());
}

TEST_F(LifecycleCase, AFailedPrewarmWaits300SecondsWhileAQuestionStartsAHelperAtOnce) {
    helper_starts = false;
    make();
    runtime->tend();
    EXPECT_FALSE(runtime->helper_alive());
    ASSERT_EQ(logged_as("drive_ai_web_prewarm").size(), 1u);
    EXPECT_EQ(logged_as("drive_ai_web_prewarm")[0]["outcome"], "failed");
    EXPECT_EQ(helpers_made, 1);

    advance(10);
    runtime->tend();
    EXPECT_EQ(helpers_made, 1) << "no prewarm within 300 s of the failed one";

    // A question at t + 10 s tries a helper at once, and answers in the capture's own window.
    ask_question();
    ASSERT_TRUE(eventually([&] { return !logged_as("drive_ai_web_fallback").empty(); }, 10s));
    EXPECT_EQ(helpers_made, 2);
    EXPECT_TRUE(eventually([&] {
        gui.pump(30ms);
        return runtime->inner().open_windows() == 1;
    }));

    // The prewarm waits counted from its own failure, not from the question's.
    advance(289);
    runtime->tend();
    EXPECT_EQ(helpers_made, 2) << "t + 299 s";
    helper_starts = true;
    advance(1);
    runtime->tend();
    EXPECT_EQ(helpers_made, 3) << "t + 300 s";
    EXPECT_TRUE(runtime->helper_alive());
    EXPECT_EQ(logged_as("drive_ai_web_prewarm").back()["outcome"], "ready");
}

TEST_F(LifecycleCase, SwitchedOffItStops600SecondsAfterTheLaterOfLastUseAndTheSwitchOff) {
    make();
    runtime->tend();
    ASSERT_TRUE(runtime->helper_alive());  // last used now (the prewarm)
    advance(100);
    talk_on = false;
    runtime->tend();  // the switch-off is seen 100 s after the last use
    advance(599);
    runtime->tend();
    EXPECT_TRUE(runtime->helper_alive()) << "599 s after the switch-off";
    advance(2);
    runtime->tend();
    EXPECT_FALSE(runtime->helper_alive()) << "601 s after the switch-off";
    ASSERT_EQ(logged_as("drive_ai_web_idle_stop").size(), 1u);
    EXPECT_EQ(logged_as("drive_ai_web_idle_stop")[0]["idle_s"], 601);
    EXPECT_FALSE(logged_as("drive_ai_web_idle_stop")[0].contains("where"));

    // Off, nothing is prewarmed; on again, the next look prewarms.
    advance(1000);
    runtime->tend();
    EXPECT_EQ(helpers_made, 1);
    talk_on = true;
    runtime->tend();
    EXPECT_TRUE(runtime->helper_alive());
    EXPECT_EQ(helpers_made, 2);
}

TEST_F(LifecycleCase, TheNinthQuestionDropsTheFirstSession) {
    // Each session's first fill makes the stand-in page ask a follow-up for the first session.
    make({"ask_first", "followup"});
    for (int k = 1; k <= 9; ++k) {
        ask_question();
        // The stand-in's size event comes after its request: stored once the request was read.
        ASSERT_TRUE(eventually([&] { return drive.count("set:470,390") == k; }, 20s)) << "question " << k;
        // The request's own thread has ended: only the helper's events thread runs.
        ASSERT_TRUE(eventually([&] { return runtime->running_threads() == 1; }, 20s)) << "question " << k;
    }
    EXPECT_EQ(runtime->sessions(), SESSIONS_KEEP);
    const auto shows = lines("show");
    ASSERT_EQ(shows.size(), 9u);
    const Json first = shows[0]["sid"];
    // Questions 1 to 8 kept the first session: its follow-up was asked and answered each time.
    EXPECT_EQ(drive.count("followup:"), 8);
    const auto results = lines("followup_result");
    ASSERT_EQ(results.size(), 8u);
    for (const auto& r : results) EXPECT_EQ(r["sid"], first);
}

TEST_F(LifecycleCase, AnAnswerForASessionDroppedMeanwhileEndsThePagesWaitWithTheRetryNotice) {
    // The first session's selection-alone question is held while eight more questions are asked.
    make({"ask_first", "selection_only"});
    drive.hold_selection_only = true;
    ask_question();
    ASSERT_TRUE(eventually([&] { return drive.count("ask:selection_only") == 1; }, 20s));
    for (int k = 2; k <= 9; ++k) {
        ask_question();
        // Their pages' requests (for the first session) come while the held one runs: refused,
        // nothing asked, and answered at once with the usual failure while the first session is
        // kept; the ninth question drops it, and a request of a dropped session gets no answer.
        ASSERT_TRUE(eventually([&] { return drive.count("set:470,390") == k; }, 20s)) << "question " << k;
        const std::size_t fills = k <= 8 ? 2u * k - 1 : 2u * k - 2;
        ASSERT_TRUE(eventually([&] { return lines("fill").size() == fills; }, 20s)) << "question " << k;
        if (k > 8) continue;
        const Json refused = lines("fill").back();
        EXPECT_EQ(refused["sid"], lines("show")[0]["sid"]);
        EXPECT_EQ(refused["result"], (Json{{"error", "REQUEST_FAILED"}}));
        EXPECT_EQ(refused["text"], "지금 답을 못 받았어요. 다시 시도해 주세요");
    }
    ASSERT_EQ(lines("show").size(), 9u);
    const Json first = lines("show")[0]["sid"];
    drive.release();
    ASSERT_TRUE(eventually([&] { return lines("fill").size() == 17; }, 20s));
    const Json late = lines("fill").back();
    EXPECT_EQ(late["sid"], first);
    EXPECT_EQ(late["result"], (Json{{"error", "REQUEST_FAILED"}})) << "the dropped session's answer is withheld";
    EXPECT_EQ(late["text"], "지금 답을 못 받았어요. 다시 시도해 주세요");
    EXPECT_EQ(logged_as("drive_ai_web_fill"), std::vector<Json>{(Json{{"outcome", "dropped_session"}})});
    EXPECT_EQ(drive.count("ask:selection_only"), 1);
}

TEST_F(LifecycleCase, ARequestForAnUnknownSessionGetsNoAnswer) {
    for (const char* kind : {"followup", "retry", "selection_only"}) {
        SCOPED_TRACE(kind);
        std::remove(record.c_str());
        make({"stranger", kind});
        runtime->tend();  // prewarmed: its events are read from now on
        ASSERT_TRUE(runtime->helper_alive());
        ASSERT_TRUE(eventually([&] { return drive.count("set:470,390") == 1; }, 20s));
        ASSERT_TRUE(eventually([&] { return runtime->running_threads() == 1; }, 20s));
        EXPECT_EQ(drive.count("ask"), 0) << "nothing asked";
        EXPECT_EQ(drive.count("followup:"), 0) << "nothing asked";
        EXPECT_TRUE(lines().empty()) << "nothing sent to the page";
        runtime.reset();
        drive.calls.clear();
    }
}

TEST_F(LifecycleCase, ARetryIsAskedInDocumentModeTheSelectionAloneInSelectionOnlyMode) {
    const struct {
        const char* kind;
        const char* asked;
    } cases[] = {{"retry", "ask:document"}, {"selection_only", "ask:selection_only"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::remove(record.c_str());
        make({"ask_first", c.kind});
        ask_question();
        ASSERT_TRUE(eventually([&] { return drive.count("set:470,390") == 1; }, 20s));
        ASSERT_TRUE(eventually([&] { return lines("fill").size() == 2; }, 20s));
        auto asked = drive.seen();
        asked.erase(std::remove(asked.begin(), asked.end(), "set:470,390"), asked.end());
        EXPECT_EQ(asked, (std::vector<std::string>{"ask:document", c.asked}));
        const auto fills = lines("fill");
        EXPECT_EQ(fills[1]["sid"], fills[0]["sid"]);
        EXPECT_EQ(fills[1]["result"]["answer"], "답");
        runtime.reset();
        drive.calls.clear();
    }
}

TEST_F(LifecycleCase, OnlySizesWithinTheLimitsAreStored) {
    make({"sizes"});
    runtime->tend();
    ASSERT_TRUE(runtime->helper_alive());
    // The stand-in ends its sizes with 470x390, so once that one is stored every size was read.
    ASSERT_TRUE(eventually([&] { return drive.count("set:470,390") == 1; }, 20s));
    EXPECT_EQ(drive.seen(), (std::vector<std::string>{"set:300,160", "set:10000,10000", "set:470,390"}))
        << "290x500, 300x159, a width as text, 420.5 wide and 10001 wide are not stored";
    const auto stored = logged_as("drive_ai_web_size");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0], (Json{{"w", 300}, {"h", 160}}));
}

TEST_F(LifecycleCase, AnAnswerForAnotherAccountEndsThePagesWaitWithTheSignInNotice) {
    // The stand-in page asks a retry after the first fill, whatever it says.
    make({"ask_first", "retry"});
    drive.hold = true;
    ask_question();
    ASSERT_TRUE(eventually([&] { return lines("show").size() == 1; }, 20s));
    {
        std::lock_guard lock(mutex);
        account = "user-2#2";
    }
    drive.release();
    ASSERT_TRUE(eventually([&] { return lines("fill").size() == 2; }, 20s));
    const Json sid = lines("show")[0]["sid"];
    for (const Json& fill : lines("fill")) {
        EXPECT_EQ(fill["sid"], sid);
        EXPECT_EQ(fill["result"], (Json{{"error", "auth_required"}})) << "the other account's answer never reaches the page";
        EXPECT_EQ(fill["text"], std::string(text::err_login));
    }
    // The page's retry of that session is answered at once: nothing is asked under the new account.
    ASSERT_TRUE(eventually([&] { return drive.count("set:470,390") == 1; }, 20s));
    EXPECT_EQ(drive.seen(), (std::vector<std::string>{"ask:document", "set:470,390"}));
    EXPECT_EQ(logged_as("drive_ai_web_fill"),
              (std::vector<Json>{Json{{"outcome", "stale_account"}}, Json{{"outcome", "stale_account"}}}));
}

}  // namespace
}  // namespace tarnwick::ai_popup
