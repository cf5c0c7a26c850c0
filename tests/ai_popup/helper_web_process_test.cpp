// test-labels: display process
// The real AI helper's watch over its answer page, on both sides: a live page shown for a minute
// answers every ping and its window stays; a page whose web process is stopped (SIGSTOP to that
// one pid) is found stuck and its process ended. The pings are seen through the helper's own main
// routine run with its page calls written down (helpers/watched_ai_helper.cpp).
// The real AI helper loses the web process that runs its answer page (SIGKILL to that one process,
// found as the helper's child, as the kernel's out-of-memory killer or a crash would end it):
// - seen through HelperProcess: the helper reports "web_ended", its keep-above window leaves the
//   screen and the helper ends, so it is no longer counted alive;
// - seen through the web runtime while the question's answer is still out: the capture's own
//   window opens and shows that answer, no window of the dead helper stays on the screen, and the
//   next question gets a fresh helper whose window shows it. With TARNWICK_SCREENSHOT_DIR set, the
//   screen with the capture's window is kept there (ai-talk-web-process-ended.png).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ai_popup/ai_popup_web.h"
#include "ai_popup/ai_popup_window.h"
#include "ai_popup/helper_process.h"
#include "ai_popup/web_runtime.h"
#include "platform/ai_window.h"
#include "platform/popup_toolkit.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

// fontconfig keeps its font patterns until the process exits; LeakSanitizer would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tarnwick::ai_popup {
namespace {

using namespace std::chrono_literals;

// The helper's web processes: its children (or their children, should the engine start them
// through a launcher) named as WebKitGTK names its web process. Only processes of this helper.
std::vector<long> web_processes_of(long helper) { return testing::descendants_named(helper, testing::WEB_PROCESS_COMM); }

const OrderedJson kShow{{"cmd", "show"},
                        {"sid", std::string(32, 'a')},
                        {"name", "\xEB\xAC\xBC\xEB\xA6\xAC \xEB\x8F\x84\xEC\x9A\xB0\xEB\xAF\xB8"},  // 물리 도우미
                        {"drive", "Physics 101"},
                        {"selection", "The energy of a body at rest is E = mc^2."},
                        {"size", nullptr},
                        {"dock", nullptr}};

std::optional<Json> wait_event(HelperProcess& helper, const std::string& ev) {
    for (int i = 0; i < 60; ++i) {
        auto e = helper.next_event(500ms);
        if (e && (*e)["ev"] == ev) return e;
        if (e && (*e)["ev"] == "exited" && ev != "exited") return std::nullopt;
    }
    return std::nullopt;
}

// What the watched helper's window did to its page (helpers/watched_ai_helper.cpp), read back from
// its file: the pings in the order sent, each with when it was sent and, once the page answered,
// when that came; when the page's process was ended, and when the engine reported it gone.
struct PageWatchRecord {
    struct Ping {
        long long sent_ns = 0;
        std::optional<long long> answered_ns;
    };
    std::vector<Ping> pings;
    std::optional<long long> end_ns, ended_ns;
    std::string ended_reason;
    std::size_t answered() const {
        return static_cast<std::size_t>(
            std::count_if(pings.begin(), pings.end(), [](const Ping& p) { return p.answered_ns.has_value(); }));
    }
    std::string text;  // the file as it was read, for failure messages
};
PageWatchRecord read_watch(const std::filesystem::path& file) {
    PageWatchRecord r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        r.text += line + "\n";
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "ping" || what == "answered") {
            std::size_t n = 0;
            long long ns = 0;
            if (!(words >> n >> ns) || n == 0) continue;
            if (what == "ping" && n == r.pings.size() + 1) r.pings.push_back({ns, std::nullopt});
            if (what == "answered" && n <= r.pings.size()) r.pings[n - 1].answered_ns = ns;
        } else if (what == "end") {
            long long ns = 0;
            if (words >> ns) r.end_ns = ns;
        } else if (what == "ended") {
            long long ns = 0;
            if (words >> r.ended_reason >> ns) r.ended_ns = ns;
        }
    }
    return r;
}
long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A private screen with a window manager, the real helper started on it with its window showing
// kShow, and the one web process of its page. Watched: the helper's own main routine with its page
// pings written to `watch_file`.
struct ShownHelper {
    explicit ShownHelper(bool watched = false) : watched(watched) {}
    bool watched;
    testing::TempDir dir;
    std::filesystem::path watch_file = dir.path() / "page-watch";
    testing::PrivateXServer xs{"1024x640x24"};
    std::unique_ptr<testing::XProbe> probe;
    std::unique_ptr<HelperProcess> helper;
    long web = 0;
    long pid() const { return static_cast<long>(helper->pid()); }
    bool window_on_screen() const { return !probe->windows_of_pid(pid()).empty(); }
    PageWatchRecord watch() const { return read_watch(watch_file); }
};
void start_shown(ShownHelper& s) {
    ASSERT_FALSE(s.xs.display().empty());
    ASSERT_TRUE(s.xs.start_window_manager());
    s.probe = std::make_unique<testing::XProbe>(s.xs.display());
    HelperOptions o;
    o.program = s.watched ? testing::helper_path("watched_ai_helper") : testing::program_path();
    o.env = testing::environment_with(
        {{"DISPLAY", s.xs.display()}, {"TARNWICK_TEST_PAGE_WATCH", s.watch_file.string()}});
    s.helper = std::make_unique<HelperProcess>(o);
    ASSERT_TRUE(s.helper->start()) << s.helper->failed();
    ASSERT_TRUE(s.helper->send(kShow));
    ASSERT_TRUE(wait_event(*s.helper, "shown"));
    ASSERT_TRUE(testing::eventually([&] { return s.window_on_screen(); }, 20s)) << "the helper's window is not on the screen";
    std::vector<long> web;
    ASSERT_TRUE(testing::eventually([&] { return (web = web_processes_of(s.pid())).size() == 1; }, 20s))
        << "web processes of the helper: " << web.size();
    s.web = web[0];
}

TEST(HelperWebProcess, TheHelperGoesWithItsWebProcess) {
    ShownHelper s;
    ASSERT_NO_FATAL_FAILURE(start_shown(s));
    HelperProcess& helper = *s.helper;
    ASSERT_EQ(::kill(static_cast<pid_t>(s.web), SIGKILL), 0);

    auto ended = wait_event(helper, "web_ended");
    ASSERT_TRUE(ended) << "no web_ended";
    EXPECT_EQ((*ended)["reason"], "crashed");
    EXPECT_FALSE(helper.alive());
    EXPECT_EQ(helper.failed(), "web_process:crashed");
    EXPECT_TRUE(wait_event(helper, "exited")) << "the helper lives on";
    EXPECT_FALSE(s.window_on_screen()) << "its window stayed on the screen";
    EXPECT_FALSE(helper.send(kShow));
}

// The answer a live page shows while it is watched.
const OrderedJson kFill{{"cmd", "fill"},
                        {"sid", std::string(32, 'a')},
                        {"result",
                         {{"status", "ok"},
                          {"thread_id", "t1"},
                          {"page_no", 3},
                          {"answer", "정지한 물체의 에너지는 질량에 빛의 속도의 제곱을 곱한 값이에요 (E = mc²)."}}},
                        {"text", nullptr}};

// How long a live page is watched: well past three times the patience, so that a watch that
// judged a live page stuck would have ended it several times over.
constexpr auto LIVE_SPAN = std::chrono::seconds(60);
static_assert(LIVE_SPAN >= 3 * web::PAGE_PATIENCE);

// A page whose web process lives and answers: shown with its answer for LIVE_SPAN, the window
// stays on the screen all along, the helper reports nothing but lives on, and every ping the
// watch sent was answered, up to the end of the span and after.
TEST(HelperWebProcess, ALivePageShownForAMinuteStaysAndAnswersEveryPing) {
    ShownHelper s(true);
    ASSERT_NO_FATAL_FAILURE(start_shown(s));
    HelperProcess& helper = *s.helper;
    ASSERT_TRUE(helper.send(kFill));
    const auto shown_at = std::chrono::steady_clock::now();
    for (auto now = shown_at; now - shown_at < LIVE_SPAN; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(LIVE_SPAN - (now - shown_at));
        if (auto e = helper.next_event(std::min<std::chrono::milliseconds>(left, 1s))) {
            ASSERT_NE((*e)["ev"], Json("web_ended")) << "after " << std::chrono::duration<double>(now - shown_at).count()
                                               << " s; page watch:\n" << s.watch().text;
            ASSERT_NE((*e)["ev"], Json("exited")) << "after " << std::chrono::duration<double>(now - shown_at).count() << " s";
        }
        ASSERT_TRUE(s.window_on_screen()) << "the window left the screen after "
                                          << std::chrono::duration<double>(now - shown_at).count() << " s";
    }
    EXPECT_TRUE(helper.alive()) << helper.failed();
    EXPECT_TRUE(testing::process_runs(s.web)) << "the live page's web process was ended";
    testing::TempDir shots;
    EXPECT_TRUE(s.probe->screenshot((shots.path() / "live.png").string()));
    if (const char* keep = std::getenv("TARNWICK_SCREENSHOT_DIR"))
        std::filesystem::copy_file(shots.path() / "live.png", std::filesystem::path(keep) / "ai-helper-live-minute.png",
                                   std::filesystem::copy_options::overwrite_existing);

    // The watch goes on after the span: a ping sent after it is answered, and so was every ping
    // before it, at least one for each patience of the span on average.
    const long long end_ns = monotonic_ns();
    PageWatchRecord w;
    std::size_t after_span = 0;
    ASSERT_TRUE(testing::eventually(
        [&] {
            w = s.watch();
            auto it = std::find_if(w.pings.begin(), w.pings.end(), [&](const auto& p) { return p.sent_ns >= end_ns; });
            after_span = static_cast<std::size_t>(it - w.pings.begin());
            return it != w.pings.end() && it->answered_ns;
        },
        30s))
        << "no ping after the span was answered:\n" << w.text;
    for (std::size_t i = 0; i < after_span; ++i)
        EXPECT_TRUE(w.pings[i].answered_ns) << "ping " << i + 1 << " went unanswered:\n" << w.text;
    EXPECT_GE(static_cast<long long>(after_span), LIVE_SPAN / web::PAGE_PATIENCE) << w.text;
    EXPECT_FALSE(w.end_ns) << "a live page's process was ended:\n" << w.text;
}

// The web process lives but stops answering (SIGSTOP to that one pid, as a page stuck in a loop
// or a process the system froze): the pings the page answered before, then none; the helper
// judges it stuck within its patience, hides the window, reports it as an ended page
// ("web_ended" "unresponsive"), ends the stopped process (the engine reports it gone and the pid
// is no more) and ends. The frozen process is let go and killed afterwards whatever happened.
TEST(HelperWebProcess, AStuckWebProcessHidesTheWindowAndEndsTheHelper) {
    ShownHelper s(true);
    ASSERT_NO_FATAL_FAILURE(start_shown(s));
    HelperProcess& helper = *s.helper;
    const long frozen = s.web;
    struct LetGo {
        long pid;
        ~LetGo() {
            if (!testing::process_runs(pid) || testing::process_comm(pid) != testing::WEB_PROCESS_COMM) return;
            ::kill(static_cast<pid_t>(pid), SIGCONT);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } let_go{frozen};
    // The live page answers the watch's pings.
    PageWatchRecord before;
    ASSERT_TRUE(testing::eventually([&] { return (before = s.watch()).answered() >= 2; }, 20s))
        << "the live page answered " << before.answered() << " of " << before.pings.size() << " pings:\n"
        << before.text;
    ASSERT_EQ(::kill(static_cast<pid_t>(frozen), SIGSTOP), 0);

    // The patience and a tick, with room for a loaded machine; the window stays until then.
    const auto started = std::chrono::steady_clock::now();
    auto ended = wait_event(helper, "web_ended");
    ASSERT_TRUE(ended) << "no web_ended for a stuck page";
    EXPECT_EQ((*ended)["reason"], "unresponsive");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_FALSE(helper.alive());
    EXPECT_EQ(helper.failed(), "web_process:unresponsive");
    EXPECT_TRUE(wait_event(helper, "exited")) << "the helper lives on";
    EXPECT_FALSE(s.window_on_screen()) << "its window stayed on the screen";
    // The helper ended the stuck process, stopped as it was: the engine said so, and it is gone.
    const PageWatchRecord after = s.watch();
    ASSERT_FALSE(after.pings.empty());
    ASSERT_TRUE(after.end_ns) << "the stuck page's process was not ended:\n" << after.text;
    // The last ping went unanswered for the patience; ending the process fails it (the engine
    // then hands back no value).
    const auto& last = after.pings.back();
    EXPECT_GE(*after.end_ns, last.sent_ns + web::PAGE_PATIENCE.count() * 1000000LL) << after.text;
    EXPECT_TRUE(!last.answered_ns || *last.answered_ns >= *after.end_ns)
        << "the stopped page answered its last ping:\n" << after.text;
    EXPECT_TRUE(after.ended_ns && *after.ended_ns >= *after.end_ns)
        << "the engine never reported the stopped process ended:\n" << after.text;
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_runs(frozen); }, 10s))
        << "the stuck web process was left behind";
}

// The drive: one popup, an answer held back until the test lets it go.
class HeldDrive : public AiDriveClient {
public:
    Json active_popup() override {
        return Json{{"popup_id", "p1"}, {"name", "물리 도우미"}, {"drive_name", "일반물리학"}};
    }
    Json ask(const Json&, const Json&, const Json&) override {
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        return Json{{"status", "ok"},
                    {"thread_id", "t1"},
                    {"page_no", 3},
                    {"answer", "정지한 물체의 에너지는 질량에 빛의 속도의 제곱을 곱한 값이에요 (E = mc²). "
                               "질량이 조금만 있어도 아주 큰 에너지가 돼요."}};
    }
    Json ask_followup(const Json&, const Json&) override { return Json{{"status", "ok"}, {"answer", "또"}}; }
    std::optional<std::string> get_setting(std::string_view) override { return std::nullopt; }
    Json set_setting(std::string_view, const Json&) override { return Json::object(); }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    int asks() {
        std::lock_guard lock(mutex);
        return asked;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true;
    int asked = 0;
};

// The real in-process windows, with what each was given kept for the test (GUI thread).
class SeenWindows : public AiWindowMaker {
public:
    explicit SeenWindows(std::unique_ptr<AiWindowMaker> real) : real_(std::move(real)) {}
    struct Seen : AnswerWindow {
        std::shared_ptr<AnswerWindow> real;
        std::vector<Json> results;
        void on_result(const std::string& kind, const Json& result, RequestId request) override {
            results.push_back(result);
            real->on_result(kind, result, request);
        }
        void close() override { real->close(); }
    };
    void show_notice(const std::string& text, int y) override { real_->show_notice(text, y); }
    std::shared_ptr<AnswerWindow> open_answer(AnswerHost& host, WindowId id, const Json& popup,
                                              const std::string& selection, int y) override {
        auto real = real_->open_answer(host, id, popup, selection, y);
        if (!real) return nullptr;
        auto seen = std::make_shared<Seen>();
        seen->real = std::move(real);
        opened.push_back(seen);
        return seen;
    }
    std::vector<std::shared_ptr<Seen>> opened;

private:
    std::unique_ptr<AiWindowMaker> real_;
};

TEST(HelperWebProcess, TheQuestionInHandGoesToTheCapturesWindowAndTheNextGetsAFreshHelper) {
    testing::PrivateXServer xs{"1024x640x24"};
    ASSERT_FALSE(xs.display().empty());
    ASSERT_TRUE(xs.start_window_manager());
    testing::XProbe probe(xs.display());
    platform::PopupToolkit* tk = platform::gtk_popup_toolkit(xs.display());
    ASSERT_NE(tk, nullptr);
    ASSERT_NE(tk->ai_windows(), nullptr);
    auto pumping = [&](auto pred, std::chrono::milliseconds limit = 20s) {
        return testing::eventually(
            [&] {
                tk->pump(20ms);
                return pred();
            },
            limit);
    };

    HeldDrive drive;
    SeenWindows windows(make_toolkit_windows(*tk, platform::system_clock(), tk->ai_windows(),
                                             [] { return std::string("dark"); }));
    std::mutex log_mutex;
    std::vector<std::pair<std::string, Json>> logged;
    auto logged_kind = [&](std::string_view kind) -> std::optional<Json> {
        std::lock_guard lock(log_mutex);
        for (const auto& [k, f] : logged)
            if (k == kind) return f;
        return std::nullopt;
    };
    WebRuntimeDeps deps{DriveAiRuntimeDeps{
        .gui = *tk,
        .client = drive,
        .gate = [] { return true; },
        .reader = [](std::optional<std::uint64_t>) { return UserCopy{"The energy of a body at rest is E = mc^2."}; },
        .windows = &windows,
        .log = [&](std::string_view kind, const Json& fields) {
            std::lock_guard lock(log_mutex);
            logged.emplace_back(std::string(kind), fields);
        },
    }};
    const auto env = testing::environment_with({{"DISPLAY", xs.display()}});
    deps.helper_factory = [env] {
        HelperOptions o;
        o.program = testing::program_path();
        o.env = env;
        return std::make_unique<HelperProcess>(o);
    };
    deps.account_key = [] { return std::string("user-1#1"); };
    deps.title_provider = [] { return std::string(); };
    deps.lifecycle_thread = false;
    auto runtime = std::make_unique<WebRuntime>(std::move(deps));
    runtime->install();

    // The first question: the helper starts and shows it while the answer is out.
    ASSERT_TRUE(runtime->fire(std::uint64_t{1}));
    long first = 0;
    ASSERT_TRUE(pumping([&] {
        first = static_cast<long>(runtime->helper_pid());
        return first > 0 && runtime->helper_alive() && !probe.windows_of_pid(first).empty();
    }, 30s)) << "the helper's window did not come";
    std::vector<long> web;
    ASSERT_TRUE(pumping([&] { return (web = web_processes_of(first)).size() == 1; })) << web.size();
    ASSERT_EQ(drive.asks(), 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(web[0]), SIGKILL), 0);

    // The capture sees the helper go and opens its own window for the question in hand.
    ASSERT_TRUE(pumping([&] { return logged_kind("drive_ai_web_fallback").has_value(); })) << "no fallback";
    EXPECT_EQ((*logged_kind("drive_ai_web_fallback"))["reason"], "web_process:crashed");
    EXPECT_FALSE(runtime->helper_alive());
    ASSERT_TRUE(pumping([&] { return probe.windows_of_pid(first).empty(); })) << "the dead helper's window stayed";
    drive.release();
    ASSERT_TRUE(pumping([&] { return windows.opened.size() == 1 && !windows.opened[0]->results.empty(); }))
        << "the capture's window got no answer";
    EXPECT_EQ(windows.opened[0]->results[0]["status"], "ok");
    EXPECT_EQ(runtime->inner().open_windows(), 1u);
    EXPECT_EQ(drive.asks(), 1);  // the question was asked once, not again
    tk->pump(500ms);
    testing::TempDir dir;
    const auto png = (dir.path() / "screen.png").string();
    ASSERT_TRUE(probe.screenshot(png));
    if (const char* keep = std::getenv("TARNWICK_SCREENSHOT_DIR"))
        std::filesystem::copy_file(png, std::filesystem::path(keep) / "ai-talk-web-process-ended.png",
                                   std::filesystem::copy_options::overwrite_existing);

    // The next question, once the first has let go of the busy lock: a fresh helper shows it.
    ASSERT_TRUE(pumping([&] {
        if (!runtime->inner().busy_lock().try_lock()) return false;
        runtime->inner().busy_lock().unlock();
        return true;
    }));
    ASSERT_TRUE(runtime->fire(std::uint64_t{2}));
    long second = 0;
    ASSERT_TRUE(pumping([&] {
        second = static_cast<long>(runtime->helper_pid());
        return second > 0 && second != first && runtime->helper_alive() && !probe.windows_of_pid(second).empty();
    }, 30s)) << "no fresh helper showed the next question";
    ASSERT_TRUE(pumping([&] { return drive.asks() == 2; }));
    EXPECT_EQ(windows.opened.size(), 1u);  // answered in the helper's window, not the capture's
    runtime.reset();
}

}  // namespace
}  // namespace tarnwick::ai_popup
