// The drive AI runtime with fakes: the gate, the busy rule, the queue bound, the drive call
// mapping, requests of windows and results for windows that closed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ai_popup/ai_popup_window.h"
#include "ai_popup/drive_ai_runtime.h"
#include "platform/ai_window.h"
#include "platform/popup_toolkit.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "support/eventually.h"

namespace tarnwick::ai_popup {
namespace {

using base::json::Json;
using testing::eventually;

// A drive whose answers the test sets; `hold` keeps ask() waiting until released.
class FakeDrive : public AiDriveClient {
public:
    // The tests change these values to choose what the drive replies. A plain Json() stands for no
    // popup, and an object with "error" for a failed call.
    Json popup = Json{{"popup_id", "p1"}, {"name", "도우미"}, {"drive_name", "물리"}};
    Json answer = Json{{"status", "ok"}, {"thread_id", "t1"}, {"page_no", 3}, {"answer", "답"}};
    Json followup_answer = Json{{"status", "ok"}, {"answer", "또"}};
    bool throw_followup = false;

    Json active_popup() override { return popup; }
    Json ask(const Json& popup_id, const Json& selection, const Json& mode) override {
        {
            // A unique_lock is needed because the condition variable releases the mutex while it
            // waits. That lets set_hold() and call_count() run in the meantime. The call is
            // recorded before the wait, so a count of one tells a test that a worker has arrived
            // in ask().
            std::unique_lock lock(mutex_);
            calls.push_back({"ask", popup_id, selection, mode});
            held_.wait(lock, [&] { return !hold; });
        }
        return answer;
    }
    // Does not look at `hold`, so a follow-up is answered even while ask() is being held.
    Json ask_followup(const Json& thread_id, const Json& message) override {
        {
            std::lock_guard lock(mutex_);
            calls.push_back({"followup", thread_id, message, Json()});
        }
        // The text of this exception must not reach the user: drive_call() turns it into a plain
        // REQUEST_FAILED.
        if (throw_followup) throw std::runtime_error("secret server text");
        return followup_answer;
    }
    std::optional<std::string> get_setting(std::string_view) override { return std::nullopt; }
    Json set_setting(std::string_view, const Json&) override { return Json::object(); }

    void set_hold(bool on) {
        {
            // The flag changes under the mutex, so a worker between its check and its wait cannot
            // miss the change and sleep on.
            std::lock_guard lock(mutex_);
            hold = on;
        }
        held_.notify_all();
    }
    std::size_t call_count() {
        // Workers may add to `calls` while a test polls the count.
        std::lock_guard lock(mutex_);
        return calls.size();
    }
    struct Call {
        std::string op;
        // For ask these are the popup id, the selection and the mode; for a follow-up the thread
        // id, the message and a null.
        Json a, b, c;
    };
    std::vector<Call> calls;

private:
    std::mutex mutex_;
    std::condition_variable held_;
    bool hold = false;
};

class RuntimeCase : public ::testing::Test {
protected:
    platform::FakePopupToolkit gui;
    platform::FakeAiWindowKit kit;
    platform::FakeClock clock;
    FakeDrive drive;
    // Guards `logged`, since entries may be written on a worker thread while the test reads them.
    std::mutex log_mutex;
    std::vector<std::pair<std::string, Json>> logged;
    std::atomic<bool> gate_open{true};
    std::atomic<int> reads{0};
    std::unique_ptr<AiWindowMaker> windows;
    // Declared last so that it is destroyed first, while the toolkit, the drive, the clock and the
    // window maker it refers to still exist.
    std::unique_ptr<DriveAiRuntime> runtime;

    void SetUp() override {
        gui.clock = &clock;
        // Made before the runtime, which gets only a bare pointer to it; the fixture stays the
        // owner.
        windows = make_toolkit_windows(gui, clock, &kit, [] { return std::string("dark"); });
        runtime = std::make_unique<DriveAiRuntime>(DriveAiRuntimeDeps{
            .gui = gui,
            .client = drive,
            .gate = [this] { return gate_open.load(); },
            .reader = [this](std::optional<std::uint64_t> baseline) {
                // With a baseline the copy is a passage with spaces around it, so that trimming
                // can be seen. Without one it is empty, which leads to the no-text notice.
                // Counting the calls lets a test prove that the clipboard was left alone.
                ++reads;
                return baseline ? UserCopy{"  A passage about forces.  "} : UserCopy{};
            },
            .clock = clock,
            .windows = windows.get(),
            .log = [this](std::string_view kind, const Json& fields) {
                std::lock_guard lock(log_mutex);
                logged.emplace_back(std::string(kind), fields);
            },
        });
        runtime->install();
    }
    void TearDown() override {
        // The hold must be released first. A worker waiting in ask() would otherwise never end,
        // and the wait for zero threads would fail.
        drive.set_hold(false);
        ASSERT_TRUE(eventually([&] { return runtime->running_threads() == 0; }));
    }
    std::vector<std::string> outcomes(std::string_view kind) {
        std::lock_guard lock(log_mutex);
        std::vector<std::string> out;
        for (const auto& [k, f] : logged)
            if (k == kind) out.push_back(f.value("outcome", ""));
        return out;
    }
    // Pumps the GUI loop until `pred` holds.
    template <typename Pred>
    bool pumped(Pred pred) {
        // Pumps before testing, because messages from the workers are handled on the GUI loop.
        // Waits that concern the workers alone use eventually() directly.
        return eventually([&] {
            gui.pump(std::chrono::milliseconds(30));
            return pred();
        });
    }
};

TEST_F(RuntimeCase, GateClosedStartsNothing) {
    gate_open = false;
    EXPECT_FALSE(runtime->fire(7));
    EXPECT_EQ(outcomes("drive_key"), std::vector<std::string>{"gated"});
    // Gives a wrongly started talk time to show itself before the absence of threads, reads and
    // windows is checked.
    gui.pump(std::chrono::milliseconds(200));
    EXPECT_EQ(runtime->running_threads(), 0);
    EXPECT_EQ(reads.load(), 0);
    EXPECT_TRUE(kit.answers.empty());
    EXPECT_TRUE(kit.notices.empty());
}

TEST_F(RuntimeCase, AnswerShownInTheProcessWindow) {
    ASSERT_TRUE(runtime->fire(7));
    // The page number comes from the drive's answer, so this waits for the answer to be shown and
    // not merely for the window.
    ASSERT_TRUE(pumped([&] { return !kit.answers.empty() && kit.answers[0]->content.sub == "물리 · p.3"; }));
    const auto& a = *kit.answers[0];
    EXPECT_TRUE(a.shown);
    EXPECT_FALSE(a.activatable);
    EXPECT_EQ(a.content.conversation, (std::vector<platform::AiLine>{{"답", "#F5F5F5"}}));
    EXPECT_EQ(a.content.selection, "\u201cA passage about forces.\u201d");
    EXPECT_EQ(a.width, WIDTH_PX);
    EXPECT_EQ(a.y, TOP_Y);
    ASSERT_EQ(drive.calls.size(), 1u);
    EXPECT_EQ(drive.calls[0].a, "p1");
    // The reader's copy had two spaces on both sides; the drive gets it trimmed, and the window
    // quotes the same trimmed text.
    EXPECT_EQ(drive.calls[0].b, "A passage about forces.");
    EXPECT_EQ(drive.calls[0].c, "document");
    EXPECT_EQ(outcomes("drive_key"), std::vector<std::string>{"fire"});
}

TEST_F(RuntimeCase, SecondTalkWhileTheFirstWaitsIsBusyButAfterTheAnswerGoesAhead) {
    drive.set_hold(true);
    ASSERT_TRUE(runtime->fire(7));
    // The first worker must be inside ask() before the second key press. Otherwise the second talk
    // could get ahead and the first be the busy one.
    ASSERT_TRUE(eventually([&] { return drive.call_count() == 1; }));
    ASSERT_TRUE(runtime->fire(8));
    ASSERT_TRUE(pumped([&] { return kit.notices.size() == 1; }));
    EXPECT_EQ(kit.notices[0]->text, text::busy);
    // fire() returns true for the second talk as well, since the gate let it through. That it is
    // busy is found out afterwards, which gives it two log entries: fire, then busy.
    EXPECT_EQ(outcomes("drive_key"), (std::vector<std::string>{"fire", "fire", "busy"}));

    drive.set_hold(false);
    // Waits for the worker to end too, so that the next talk is not refused as busy.
    ASSERT_TRUE(pumped([&] { return kit.answers.size() == 1 && !kit.answers[0]->content.sub.empty() &&
                                    runtime->running_threads() == 0; }));
    // The first window stays open; a new talk is accepted.
    ASSERT_TRUE(runtime->fire(9));
    ASSERT_TRUE(pumped([&] { return kit.answers.size() == 2; }));
    EXPECT_TRUE(kit.answers[0]->alive);
    EXPECT_EQ(kit.notices.size(), 1u);
}

TEST_F(RuntimeCase, QueueDropsThe65thMessageAndLogsIt) {
    // Nothing pumps the GUI loop here, so the messages pile up until the limit of 64 is reached.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(runtime->put(NoticeMessage{"n"}));
    EXPECT_FALSE(runtime->put(NoticeMessage{"n"}));
    EXPECT_EQ(outcomes("drive_ai_queue_full").size(), 1u);
    EXPECT_EQ(runtime->queued(), AI_QUEUE_LIMIT);
    // One call empties the whole queue, and the 64 notices show that only the refused message was
    // lost.
    runtime->poll_once();
    EXPECT_EQ(runtime->queued(), 0u);
    EXPECT_EQ(kit.notices.size(), 64u);
}

// No timer polls the queue: a message put from any thread wakes the GUI thread, and messages put
// together are drained by one posted drain.
TEST_F(RuntimeCase, AQueuedMessageWakesTheGuiThreadInsteadOfATimer) {
    std::thread worker = foundation::start_thread("test-put", [this] {
        EXPECT_TRUE(runtime->put(NoticeMessage{"a"}));
        EXPECT_TRUE(runtime->put(NoticeMessage{"b"}));
    });
    // After the join both messages are surely queued, so finding no notice proves that put()
    // itself shows nothing on the calling thread.
    worker.join();
    EXPECT_EQ(kit.notices.size(), 0u) << "handled on the GUI thread only";
    // A pump of zero length is enough, as the drain was already posted when the messages were put.
    gui.pump(std::chrono::milliseconds(0));
    EXPECT_EQ(kit.notices.size(), 2u);
    EXPECT_EQ(runtime->queued(), 0u);
    EXPECT_TRUE(runtime->put(NoticeMessage{"c"}));
    gui.pump(std::chrono::milliseconds(0));
    EXPECT_EQ(kit.notices.size(), 3u) << "a later message wakes it again";
}

TEST_F(RuntimeCase, DriveCallMapping) {
    // Called straight on the test thread, so the recorded calls can be read without waiting. The
    // first two operations both become ask() and differ only in the mode passed.
    runtime->drive_call("ask", "p1", "s");
    runtime->drive_call("ask_selection_only", "p1", "s");
    runtime->drive_call("followup", "t1", "q");
    ASSERT_EQ(drive.calls.size(), 3u);
    EXPECT_EQ(drive.calls[0].c, "document");
    EXPECT_EQ(drive.calls[1].c, "selection_only");
    EXPECT_EQ(drive.calls[2].op, "followup");
    EXPECT_EQ(drive.calls[2].a, "t1");
    drive.throw_followup = true;
    EXPECT_EQ(runtime->drive_call("followup", "t1", "q"), (Json{{"error", "REQUEST_FAILED"}}));
}

TEST_F(RuntimeCase, AThrowingFollowUpShowsTheRetryText) {
    drive.throw_followup = true;
    ASSERT_TRUE(runtime->fire(7));
    // Input opens only once the answer has come with its thread id, so this is the earliest moment
    // a follow-up can be sent.
    ASSERT_TRUE(pumped([&] { return !kit.answers.empty() && kit.answers[0]->content.input_enabled; }));
    auto& a = *kit.answers[0];
    a.input = "왜요?";
    a.events.send();
    // The field is emptied on sending, before the result is known; the user's text remains in the
    // conversation.
    EXPECT_EQ(a.input, "");
    ASSERT_TRUE(pumped([&] { return a.content.notice == text::err_retry; }));
    EXPECT_EQ(a.content.conversation.back(), (platform::AiLine{"나: 왜요?", "#4D9FFF"}));
}

TEST_F(RuntimeCase, ResultForAClosedWindowIsDropped) {
    ASSERT_TRUE(runtime->fire(7));
    ASSERT_TRUE(pumped([&] { return !kit.answers.empty() && kit.answers[0]->content.input_enabled; }));
    auto& a = *kit.answers[0];
    drive.set_hold(true);  // only ask() holds: the follow-up answers at once, but the window closes first
    a.input = "q";
    a.events.send();
    a.events.close();
    // Waits without pumping, so the result can at most be queued by now. The pump that follows
    // then finds the window gone, and the empty queue shows that the message was taken and
    // dropped.
    ASSERT_TRUE(eventually([&] { return runtime->running_threads() == 0; }));
    gui.pump(std::chrono::milliseconds(100));
    EXPECT_FALSE(a.alive);
    EXPECT_EQ(runtime->open_windows(), 0u);
    EXPECT_EQ(runtime->queued(), 0u);
}

TEST_F(RuntimeCase, NoTextAndNoPopupNotices) {
    ASSERT_TRUE(runtime->fire(std::nullopt));  // nothing new on the clipboard
    ASSERT_TRUE(pumped([&] { return kit.notices.size() == 1; }));
    EXPECT_EQ(kit.notices[0]->text, text::no_text);
    // The expected place counts the notice as 200 wide, with its right end one MARGIN from the
    // screen's edge.
    EXPECT_EQ(kit.notices[0]->x, gui.screen_w - MARGIN - 200);

    drive.popup = Json();
    // The worker of the last talk may still be finishing after its notice is shown. Firing too
    // soon could end in the busy notice.
    ASSERT_TRUE(eventually([&] { return runtime->running_threads() == 0; }));
    ASSERT_TRUE(runtime->fire(7));
    ASSERT_TRUE(pumped([&] { return kit.notices.size() == 2; }));
    EXPECT_EQ(kit.notices[1]->text, text::no_popup);

    drive.popup = Json{{"error", "auth_required"}};
    ASSERT_TRUE(eventually([&] { return runtime->running_threads() == 0; }));
    ASSERT_TRUE(runtime->fire(7));
    ASSERT_TRUE(pumped([&] { return kit.notices.size() == 3; }));
    EXPECT_EQ(kit.notices[2]->text, text::err_login);
    // None of the three talks had both a text and a popup, so the drive was never asked a
    // question.
    EXPECT_TRUE(drive.calls.empty());
    EXPECT_EQ(outcomes("drive_key"), (std::vector<std::string>{"fire", "no_text", "fire", "no_popup", "fire", "auth_required"}));
    // Each notice goes after its three seconds.
    gui.pump(std::chrono::milliseconds(3100));
    EXPECT_FALSE(kit.notices[2]->alive);
}

TEST_F(RuntimeCase, InstalledStepReplacesTheDefault) {
    std::atomic<int> ran{0};
    // The step runs on a worker thread and refers to the local `ran`, so the test waits for that
    // thread to end before it returns. The reader staying unused shows that the default step did
    // not run.
    runtime->install_question_step([&](std::optional<std::uint64_t> baseline) {
        EXPECT_EQ(baseline, 5u);
        ++ran;
    });
    ASSERT_TRUE(runtime->fire(5));
    ASSERT_TRUE(eventually([&] { return ran.load() == 1 && runtime->running_threads() == 0; }));
    EXPECT_EQ(reads.load(), 0);
}

TEST_F(RuntimeCase, SelectionIsTrimmedAndCut) {
    std::string long_text;
    for (int i = 0; i < 2100; ++i) long_text += "가";
    auto other = std::make_unique<DriveAiRuntime>(DriveAiRuntimeDeps{
        .gui = gui, .client = drive,
        .reader = [&](std::optional<std::uint64_t>) { return UserCopy{"\n " + long_text + " \t"}; },
        .clock = clock, .windows = windows.get(), .log = [](std::string_view, const Json&) {}});
    // Runs the question step directly on the test thread, without fire() or the GUI loop. The 2100
    // syllables are trimmed of their outer blanks and then cut to the limit, counted in characters
    // and not bytes.
    auto question = other->begin_question(1);
    ASSERT_TRUE(question);
    EXPECT_EQ(foundation::text::length(question->selection), SELECTION_MAX_CHARS);
    // The question carries the busy lock with it, so a talk counts as running for as long as the
    // question is kept.
    EXPECT_TRUE(question->busy.owns_lock());
    EXPECT_FALSE(other->busy_lock().try_lock());
}

TEST_F(RuntimeCase, APictureOnlyCopyEndsWithoutANotice) {
    std::vector<std::string> kinds;
    auto other = std::make_unique<DriveAiRuntime>(DriveAiRuntimeDeps{
        .gui = gui, .client = drive,
        .reader = [](std::optional<std::uint64_t>) { return UserCopy{std::nullopt, true}; },
        .clock = clock, .windows = windows.get(),
        .log = [&](std::string_view, const Json& f) { kinds.push_back(f.value("outcome", "")); }});
    EXPECT_FALSE(other->begin_question(1));
    EXPECT_EQ(other->queued(), 0u);
    EXPECT_EQ(kinds, std::vector<std::string>{"image_only"});
    EXPECT_TRUE(other->busy_lock().try_lock());  // released when the question ended
    // The successful try_lock above took the lock, so it is given back before the runtime is
    // destroyed.
    other->busy_lock().unlock();
}

}  // namespace
}  // namespace tarnwick::ai_popup
