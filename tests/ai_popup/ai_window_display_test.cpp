// test-labels: display
// The real in-process answer and notice windows on a private Xvfb display with openbox: shown and
// clicked they leave the focus with the window being read; a click into the answer window's input
// field gives it the focus, and a follow-up typed there is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ai_popup/ai_popup_window.h"
#include "platform/ai_window.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

// fontconfig keeps its font patterns until the process exits; LeakSanitizer would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tarnwick::ai_popup {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

// Notes what the windows ask for and never replies, so a follow-up sent in these tests stays
// pending. The one popup width it reports, normal, settles where the answer window docks.
struct RecordingHost : AnswerHost {
    std::vector<std::pair<WindowId, AiRequest>> requests;
    std::vector<WindowId> forgotten;
    void request(WindowId window, const AiRequest& r) override { requests.emplace_back(window, r); }
    void forget(WindowId window) override { forgotten.push_back(window); }
    PopupWidths popup_widths() override { return std::vector<std::optional<std::string>>{"normal"}; }
};

struct AiOnScreen : ::testing::Test {
    // Declared first and so destroyed last: the probe and the reader window use this server's
    // display and go before it.
    testing::PrivateXServer xs{"1024x640x24"};
    std::unique_ptr<testing::XProbe> probe;
    std::unique_ptr<testing::TestWindow> reader;
    platform::PopupToolkit* tk = nullptr;
    platform::AiWindowKit* kit = nullptr;
    RecordingHost host;
    const Json popup = Json{{"popup_id", "p1"}, {"name", "물리 도우미"}, {"drive_name", "일반물리학"}};
    // A fixed mode keeps the windows independent of the desktop settings of the machine that runs
    // the tests.
    const ReadMode dark = [] { return std::string("dark"); };

    void SetUp() override {
        ASSERT_FALSE(xs.display().empty());
        // The window manager has to run before the reader asks to be activated, since it is the
        // one that handles such requests.
        ASSERT_TRUE(xs.start_window_manager());
        tk = platform::gtk_popup_toolkit(xs.display());
        ASSERT_NE(tk, nullptr);
        kit = tk->ai_windows();
        ASSERT_NE(kit, nullptr);
        probe = std::make_unique<testing::XProbe>(xs.display());
        reader = std::make_unique<testing::TestWindow>(xs.display());
        reader->set_utf8_title("강의 노트.pdf");
        reader->map();
        reader->request_activation();
        // The later checks compare the focus with the reader, so it must really hold it before a
        // test starts. A fatal failure here keeps the test body from running.
        ASSERT_TRUE(until([&] { return probe->input_focus() == reader->id(); }));
    }
    // Waits by running the toolkit in slices of 10 ms. A plain sleep would leave the windows
    // without event handling, and the awaited change might never come.
    template <typename Pred>
    bool until(Pred pred, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            tk->pump(10ms);
            if (pred()) return true;
        }
        // A last look, because the condition may have come true in the slice that passed the
        // deadline.
        return pred();
    }
    // Waits a fixed 250 ms before it looks. until() would not do here: the focus is still with the
    // reader at first, so it would succeed at once and miss a change that comes late. The input
    // focus and the window manager's active window are checked separately, as they can differ.
    void expect_focus_kept(const char* when) {
        tk->pump(250ms);
        EXPECT_EQ(probe->input_focus(), reader->id()) << when;
        EXPECT_EQ(probe->active_window(), reader->id()) << when;
    }
    // Opens window 1 and hands it the answer directly, so the host sees no request for the first
    // question. Returns null when the window could not be opened; the caller has to check.
    std::shared_ptr<AiPopupWindow> open_answered(const std::string& selection) {
        auto w = AiPopupWindow::open(*tk, *kit, host, 1, popup, selection, platform::system_clock(), TOP_Y, dark);
        if (!w) return nullptr;
        w->on_result("ask",
                     Json{{"status", "ok"},
                          {"thread_id", "t1"},
                          {"page_no", 42},
                          {"answer",
                           "뉴턴의 제2법칙은 힘이 질량과 가속도의 곱이라는 뜻이에요 (F = ma). 같은 힘이면 무거운 "
                           "물체일수록 덜 가속돼요. <b>태그</b>도 글자 그대로 보여요."}},
                     FIRST_REQUEST);
        return w;
    }
};

TEST_F(AiOnScreen, AnswerWindowTakesTheFocusOnlyFromItsInputField) {
    auto w = open_answered("Newton's second law states that the force acting on an object equals its mass times its acceleration.");
    ASSERT_TRUE(w);
    const std::uint64_t id = w->native_id();
    ASSERT_NE(id, 0u);
    // Mapping happens asynchronously, so the geometry is read only once the server reports the
    // window as viewable.
    ASSERT_TRUE(until([&] { return probe->geometry(id).viewable; }));
    expect_focus_kept("shown");
    const auto g = probe->geometry(id);
    EXPECT_EQ(g.y, TOP_Y);
    // Docked left of a column of normal cards: 1024 - 20 - 300 - 12 = 692 is where it ends.
    EXPECT_EQ(g.x + g.width, 692);
    EXPECT_GE(g.height, 120);

    // A click on the head row (not the input) leaves the focus where it was.
    probe->click(1, g.x + 40, g.y + 14);
    expect_focus_kept("head clicked");
    // The click on the head row did not stop the countdown either.
    EXPECT_EQ(w->controller().mode(), AiPopupController::Mode::timer);

    // A click into the input field: conversation mode and the focus.
    probe->click(1, g.x + 120, g.y + g.height - 22);
    // The keys typed below go to whichever window has the focus, so the test must wait until it
    // has left the reader.
    ASSERT_TRUE(until([&] { return probe->input_focus() != reader->id(); }));
    EXPECT_EQ(w->controller().mode(), AiPopupController::Mode::conversation);
    EXPECT_EQ(w->controller().timer_label(), text::conversation);

    probe->key("a");
    probe->key("Return");
    // The key events travel through the X server and the toolkit, so the request shows up only
    // after some pumping.
    ASSERT_TRUE(until([&] { return !host.requests.empty(); }));
    EXPECT_EQ(host.requests[0].second.kind, "followup");
    EXPECT_EQ(host.requests[0].second.first, "t1");
    EXPECT_EQ(host.requests[0].second.second, "a");

    w->close();
    tk->pump(100ms);
    // Closing tells the host once, with the id that was given to open().
    EXPECT_EQ(host.forgotten, std::vector<WindowId>{1});
}

TEST_F(AiOnScreen, NoticeKeepsTheFocusAndGoesAfterItsTime) {
    // The reader is on the screen already, so the notice is recognised by the count going up by
    // one.
    const auto before = probe->viewable_windows().size();
    ASSERT_TRUE(show_notice_window(*tk, *kit, std::string(text::busy), 0.5, TOP_Y, dark));
    ASSERT_TRUE(until([&] { return probe->viewable_windows().size() == before + 1; }));
    // Takes the last entry as the notice, which relies on the newest window being listed last.
    const auto notice = probe->viewable_windows().back();
    const auto g = probe->geometry(notice);
    EXPECT_EQ(g.x + g.width, 1024 - MARGIN);
    EXPECT_EQ(g.y, TOP_Y);
    probe->click(1, g.x + 10, g.y + 10);
    expect_focus_kept("notice clicked");
    // The notice was given 0.5 seconds and the focus check has used 250 ms of them, so 2 seconds
    // leave ample room on a slow machine. The click must not have kept it open.
    ASSERT_TRUE(until([&] { return probe->viewable_windows().size() == before; }, 2s));
}

TEST_F(AiOnScreen, Screenshot) {
    auto w = open_answered("Newton's second law states that the force acting on an object equals its mass times its acceleration, "
                           "so the same force moves a heavier object less.");
    ASSERT_TRUE(w);
    // Placed lower down than the answer window's top, and given 5 seconds so that it is still
    // there when the picture is taken after 600 ms.
    ASSERT_TRUE(show_notice_window(*tk, *kit, std::string(text::no_text), 5.0, 440, dark));
    tk->pump(600ms);
    testing::TempDir dir;
    const auto png = (dir.path() / "screen.png").string();
    ASSERT_TRUE(probe->screenshot(png));
    // The picture is kept only when this variable names a directory. The directory has to exist:
    // copy_file does not create it and throws on failure.
    if (const char* keep = std::getenv("TARNWICK_SCREENSHOT_DIR"))
        std::filesystem::copy_file(png, std::filesystem::path(keep) / "ai-answer-window.png",
                                   std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tarnwick::ai_popup
