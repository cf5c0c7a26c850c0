// test-labels: process
// The web runtime's question step against a recording stand-in helper
// (tests/helpers/ai_helper_standin.cpp "record"): show then fill for one session, the saved size,
// a page follow-up answered on the session's own thread (never the one the event names), a
// follow-up whose answer came after the account changed (the page is sent the sign-in notice in
// its place), the in-process window when no helper can start, a flood of page requests of which
// only one is asked, and helpers that die under a question: one that never answers "shown" and
// one whose page's web process ends while the answer is out. Both hand the question to the
// in-process window, and the next question gets a fresh helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ai_popup/ai_popup_window.h"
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

class WebRuntimeCase : public ::testing::Test {
protected:
    WebRuntimeCase() { drive.setting = "500,400"; }  // the stored window size
    platform::FakePopupToolkit gui;
    platform::FakeAiWindowKit kit;
    platform::FakeClock clock;
    testing::HeldAiDrive drive;
    testing::TempDir dir;
    std::string record = (dir.path() / "lines.txt").string();
    std::string program = testing::helper_path("ai_helper_standin").string();
    std::mutex account_mutex;
    std::string account = "user-1#1";
    std::mutex log_mutex;
    std::vector<std::pair<std::string, Json>> logged;
    std::unique_ptr<AiWindowMaker> windows;
    std::unique_ptr<WebRuntime> runtime;

    std::mutex made_mutex;
    std::vector<std::string> made_modes;  // the mode of each helper made, in order

    // Helpers in these modes, one after the other (the last one for every further helper).
    void make_helpers(std::vector<std::string> modes, std::chrono::milliseconds shown_timeout) {
        gui.clock = &clock;
        if (!windows) windows = make_toolkit_windows(gui, clock, &kit, [] { return std::string("dark"); });
        WebRuntimeDeps deps = base_deps(shown_timeout);
        deps.helper_factory = [this, modes] {
            std::lock_guard lock(made_mutex);
            std::string mode = modes[std::min(made_modes.size(), modes.size() - 1)];
            made_modes.push_back(mode);
            HelperOptions o;
            o.program = program;
            o.args = {mode, record};
            return std::make_unique<HelperProcess>(o);
        };
        runtime = std::make_unique<WebRuntime>(std::move(deps));
        runtime->install();
    }
    std::size_t helpers_made() {
        std::lock_guard lock(made_mutex);
        return made_modes.size();
    }
    WebRuntimeDeps base_deps(std::chrono::milliseconds shown_timeout) {
        WebRuntimeDeps deps{DriveAiRuntimeDeps{
            .gui = gui,
            .client = drive,
            .gate = [] { return true; },
            .reader = [](std::optional<std::uint64_t>) { return UserCopy{"  E = mc^2 은 무엇?  "}; },
            .clock = clock,
            .windows = windows.get(),
            .log = [this](std::string_view kind, const Json& fields) {
                std::lock_guard lock(log_mutex);
                logged.emplace_back(std::string(kind), fields);
            },
        }};
        deps.account_key = [this] {
            std::lock_guard lock(account_mutex);
            return account;
        };
        deps.title_provider = [] { return std::string(); };
        deps.lifecycle_thread = false;
        deps.shown_timeout = shown_timeout;
        return deps;
    }
    // The in-process window's conversation once it shows one, as the fake kit holds it.
    std::vector<std::string> in_process_lines() {
        std::vector<std::string> out;
        if (kit.answers.empty()) return out;
        for (const auto& line : kit.answers.back()->content.conversation) out.push_back(line.text);
        return out;
    }

    void make(bool helper_starts, std::string mode = "record", std::chrono::milliseconds shown_timeout = SHOWN_TIMEOUT) {
        gui.clock = &clock;
        windows = make_toolkit_windows(gui, clock, &kit, [] { return std::string("dark"); });
        WebRuntimeDeps deps = base_deps(shown_timeout);
        deps.helper_factory = [this, helper_starts, mode] {
            HelperOptions o;
            o.program = helper_starts ? program : "/nonexistent/helper";
            o.args = {mode, record};
            return std::make_unique<HelperProcess>(o);
        };
        runtime = std::make_unique<WebRuntime>(std::move(deps));
        runtime->install();
    }
    void TearDown() override {
        drive.release();
        runtime.reset();
    }
    std::vector<Json> lines() {
        std::ifstream in(record);
        std::vector<Json> out;
        for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
        return out;
    }
    std::optional<Json> logged_kind(std::string_view kind) {
        std::lock_guard lock(log_mutex);
        for (const auto& [k, f] : logged)
            if (k == kind) return f;
        return std::nullopt;
    }
};

TEST_F(WebRuntimeCase, ShowThenFillThenAFollowupOnTheSessionsOwnThread) {
    make(true);
    ASSERT_TRUE(runtime->fire(std::uint64_t{7}));
    ASSERT_TRUE(eventually([&] { return lines().size() >= 3; }, std::chrono::seconds(20)));
    auto l = lines();
    EXPECT_EQ(l[0]["cmd"], "show");
    EXPECT_EQ(l[0]["selection"], "E = mc^2 은 무엇?");  // trimmed, Korean back whole
    EXPECT_EQ(l[0]["size"], Json::array({500, 400}));
    EXPECT_EQ(l[0]["name"], "도우미");
    EXPECT_EQ(l[1]["cmd"], "fill");
    EXPECT_EQ(l[1]["sid"], l[0]["sid"]);
    EXPECT_EQ(l[1]["text"], nullptr);
    EXPECT_EQ(l[2]["cmd"], "followup_result");
    EXPECT_EQ(l[2]["result"]["answer"], "또");
    // The request named a forged thread; the follow-up went on the session's own.
    auto calls = drive.seen();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "followup:t1"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "followup:forged"), calls.end());
    EXPECT_EQ(runtime->sessions(), 1u);
}

TEST_F(WebRuntimeCase, AFollowupAnsweredAfterTheAccountChangedEndsItsWaitWithTheSignInNotice) {
    make(true);
    drive.hold_followup = true;
    ASSERT_TRUE(runtime->fire(std::uint64_t{7}));
    // The stand-in page asks its follow-up right after the first answer; it is asked and held.
    ASSERT_TRUE(eventually([&] { return drive.seen().size() >= 2 && drive.seen()[1] == "followup:t1"; },
                           std::chrono::seconds(20)));
    {
        std::lock_guard lock(account_mutex);
        account = "user-2#2";
    }
    drive.release();
    ASSERT_TRUE(eventually([&] { return lines().size() >= 3; }, std::chrono::seconds(20)));
    const Json result = lines()[2];
    EXPECT_EQ(result["cmd"], "followup_result");
    EXPECT_EQ(result["sid"], lines()[0]["sid"]);
    EXPECT_EQ(result["result"], (Json{{"error", "auth_required"}})) << "the other account's answer never reaches the page";
    EXPECT_EQ(result["text"], "다시 로그인해 주세요");
    EXPECT_EQ((*logged_kind("drive_ai_web_fill"))["outcome"], "stale_account");
}

TEST_F(WebRuntimeCase, WithoutAHelperTheInProcessWindowAnswers) {
    make(false);
    ASSERT_TRUE(runtime->fire(std::uint64_t{7}));
    ASSERT_TRUE(eventually([&] { return logged_kind("drive_ai_web_fallback").has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ((*logged_kind("drive_ai_web_fallback"))["reason"].get<std::string>().rfind("spawn:", 0), 0u);
    EXPECT_TRUE(eventually([&] {
        gui.pump(std::chrono::milliseconds(30));
        return runtime->inner().open_windows() == 1;
    }));
    EXPECT_FALSE(runtime->helper_alive());
}

TEST_F(WebRuntimeCase, OnePageRequestAtATimeTheRestRefused) {
    // 2,000 follow-up requests at once: the first is asked (and held), every other one that comes
    // while it runs is refused without a backend call or a thread of its own, and answered at once
    // with the usual failure, so the window that asked does not wait for good.
    make(true, "flood");
    drive.hold_followup = true;
    ASSERT_TRUE(runtime->fire(std::uint64_t{7}));
    auto count = [&](const std::string& prefix) {
        auto calls = drive.seen();
        return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    };
    // The size event comes after the whole flood, so once it is stored every request was read.
    ASSERT_TRUE(eventually([&] { return count("set:470,390") == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(count("followup:"), 1);
    EXPECT_LE(runtime->running_threads(), 3);  // the events thread, the one request, the question's ask
    auto refusals = [&] {
        int n = 0;
        for (const Json& l : lines())
            if (l["cmd"] == "followup_result" && l["result"] == Json{{"error", "REQUEST_FAILED"}} && l["text"].is_string()) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return refusals() == 1999; }, std::chrono::seconds(30)))
        << "refused requests answered while the first is held: " << refusals();
    drive.release();
    ASSERT_TRUE(eventually([&] { return logged_kind("drive_ai_web_request").has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(*logged_kind("drive_ai_web_request"), (Json{{"outcome", "busy"}, {"count", 1999}}));
    ASSERT_TRUE(eventually([&] {
        auto l = lines();
        return !l.empty() && l.back()["cmd"] == "followup_result";
    }));
    EXPECT_EQ(count("followup:"), 1);
}

// A helper that dies under a question: the question in hand is answered in the in-process window,
// the dead helper is no longer counted alive, and the next question starts a fresh helper, which
// shows it and is filled.
TEST_F(WebRuntimeCase, AHelperThatDiesUnderAQuestionHandsItToTheInProcessWindow) {
    struct Case {
        const char* mode;
        std::chrono::milliseconds shown_timeout;
        const char* reason;  // drive_ai_web_fallback's
    };
    const Case cases[] = {
        // Alive but never answering the show (hung): given up after the bound and killed.
        {"no_shown", std::chrono::milliseconds(300), "no_shown"},
        // Shown, then its page's web process ends while the answer is still out.
        {"web_ends", SHOWN_TIMEOUT, "web_process:crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(record);
        {
            std::lock_guard lock(log_mutex);
            logged.clear();
        }
        kit.answers.clear();
        made_modes.clear();
        make_helpers({c.mode, "record"}, c.shown_timeout);
        drive.hold = true;  // the answer stays out until the helper is seen dead
        ASSERT_TRUE(runtime->fire(std::uint64_t{7}));
        ASSERT_TRUE(eventually([&] { return logged_kind("drive_ai_web_fallback").has_value(); }, std::chrono::seconds(20)));
        EXPECT_EQ((*logged_kind("drive_ai_web_fallback"))["reason"], c.reason);
        EXPECT_FALSE(runtime->helper_alive());
        const auto first_pid = runtime->helper_pid();
        drive.release();
        ASSERT_TRUE(eventually([&] {
            gui.pump(std::chrono::milliseconds(30));
            return in_process_lines() == std::vector<std::string>{"답"};
        })) << "the in-process window shows no answer";
        EXPECT_EQ(runtime->inner().open_windows(), 1u);
        // The first helper was shown the question and never filled.
        auto l = lines();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0]["cmd"], "show");

        // The next question, once the first one has let go of the busy lock: a fresh helper shows
        // and fills it.
        ASSERT_TRUE(eventually([&] {
            if (!runtime->inner().busy_lock().try_lock()) return false;
            runtime->inner().busy_lock().unlock();
            return true;
        }));
        ASSERT_TRUE(runtime->fire(std::uint64_t{8}));
        ASSERT_TRUE(eventually([&] {
            auto now = lines();
            return now.size() >= 3 && now[2]["cmd"] == "fill";
        }, std::chrono::seconds(20)));
        l = lines();
        EXPECT_EQ(l[1]["cmd"], "show");
        EXPECT_EQ(l[2]["sid"], l[1]["sid"]);
        EXPECT_NE(l[1]["sid"], l[0]["sid"]);
        EXPECT_EQ(helpers_made(), 2u);
        EXPECT_TRUE(runtime->helper_alive());
        EXPECT_NE(runtime->helper_pid(), first_pid);
        EXPECT_EQ(runtime->inner().open_windows(), 1u);  // no second in-process window
        runtime.reset();
    }
}

}  // namespace
}  // namespace tarnwick::ai_popup
