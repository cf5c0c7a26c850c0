// test-labels: display process
// The management window in its real engine, driven by WebKitWebDriver: the page calls operations
// through window.tarnwickHost and shows the answers, host-to-page calls arrive, the guard drops
// names the host does not have, and the page never leaves itself (addresses go to the system's
// handler instead, new windows never open).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/web_window.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"
#include "support/x_server.h"

namespace tarnwick::testing {
namespace {

using nlohmann::json;

// Calls an operation from the page and answers the envelope, or "no answer" after `wait_ms`.
const char* CALL = R"JS(
  const done = arguments[arguments.length - 1];
  const timer = setTimeout(() => done("no answer"), arguments[2]);
  window.tarnwickHost.call(arguments[0], arguments[1]).then(
    (v) => { clearTimeout(timer); done(v); },
    (e) => { clearTimeout(timer); done("rejected " + e.message); });
)JS";

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RealWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x = new PrivateXServer("1280x900x24");
        ASSERT_FALSE(x->display().empty());
        ASSERT_TRUE(x->start_window_manager());
        dir = new TempDir();
        WebDriverOptions options;
        options.binary = helper_path("web_window_app").string();
        options.env = {{"DISPLAY", x->display()},
                       {"LOCALAPPDATA", (dir->path() / "local").string()},
                       {"TARNWICK_TEST_OPENED", (dir->path() / "opened.txt").string()}};
        driver = new WebDriver(options);
        started = driver->start();
    }
    static void TearDownTestSuite() {
        delete driver;
        delete dir;
        delete x;
    }
    void SetUp() override { ASSERT_TRUE(started) << driver->error(); }

    json call(const std::string& name, const json& params, int wait_ms = 3000) {
        return driver->execute_async(CALL, json::array({name, params, wait_ms}));
    }
    std::string opened() { return read_all(dir->path() / "opened.txt"); }

    static inline PrivateXServer* x = nullptr;
    static inline TempDir* dir = nullptr;
    static inline WebDriver* driver = nullptr;
    static inline bool started = false;
};

TEST_F(RealWindow, PageCallsAnOperationAndShowsTheAnswer) {
    EXPECT_EQ(driver->url(), platform::PAGE_BASE_URI);
    EXPECT_EQ(driver->title(), "TARNWICK");
    // The shell's own first call has been answered.
    EXPECT_TRUE(driver->wait_for_script("return document.getElementById('bridge-state').textContent", "연결됨"));
    EXPECT_EQ(driver->text(driver->find("#account-state")), "로그인하지 않았어요.");

    auto name = driver->find("#call-name");
    driver->clear(name);
    driver->type(name, "echo");
    auto params = driver->find("#call-params");
    driver->clear(params);
    driver->type(params, R"(["안녕", 2, {"a": null}])");
    driver->click(driver->find("#call-run"));
    EXPECT_TRUE(driver->wait_for_script(
        "try { return JSON.parse(document.getElementById('call-result').textContent); } catch (e) { return null; }",
        json{{"ok", true}, {"data", {"안녕", 2, {{"a", nullptr}}}}}))
        << driver->text(driver->find("#call-result")) << " / params "
        << driver->execute("return document.getElementById('call-params').value");
}

TEST_F(RealWindow, AnswersComeBackOnTheRightPromises) {
    // Many calls at once on the page threads: each promise gets its own params back.
    auto many = driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      Promise.all([...Array(40).keys()].map((i) => window.tarnwickHost.call("echo", [i])))
        .then((all) => done(all.every((env, i) => env.ok === true && env.data[0] === i)));
    )JS");
    EXPECT_EQ(many, true);
    // Bytes that are not UTF-8 become U+FFFD; the page thread lives on.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(call("bad_text", json::array()), (json{{"ok", true}, {"data", "a\uFFFD"}}));
    EXPECT_EQ(call("echo", json::array({"</script>\u2028"})), (json{{"ok", true}, {"data", {"</script>\u2028"}}}));
}

TEST_F(RealWindow, GuardDropsNamesTheHostDoesNotHave) {
    for (const json& name : {json("nope"), json("_private"), json("echo.constructor"), json(7), json("__proto__")})
        EXPECT_EQ(call(name.is_string() ? name.get<std::string>() : "", json::array(), 500), "no answer") << name;
    auto raw = driver->execute_async(CALL, json::array({7, json::array(), 500}));
    EXPECT_EQ(raw, "no answer");
}

TEST_F(RealWindow, ForgedMessagesAreNotAnswered) {
    auto before = call("calls", json::array());
    // A message that does not carry the bridge script's token (as any other frame would send it).
    driver->execute(R"JS(
      window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify({token: "x", id: "1", name: "echo", params: []}));
      const f = document.createElement("iframe");
      f.srcdoc = "<script>window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify({id:'2',name:'echo',params:[]}));<\/script>";
      document.body.appendChild(f);
    )JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call("calls", json::array()), before);
    EXPECT_TRUE(driver->execute("return window.tarnwickHost === undefined || Object.isFrozen(window.tarnwickHost)") ==
                true);
    EXPECT_EQ(driver->execute("try { window.tarnwickHost = 1; } catch (e) {} return typeof window.tarnwickHost.call"),
              "function");
}

// A replay of a message the bridge script really sent (its token and id included) runs nothing.
TEST_F(RealWindow, AReplayedCallRunsOnce) {
    const int before = call("calls", json::array())["data"].get<int>();
    auto answer = driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const h = window.webkit.messageHandlers.tarnwick;
      const post = h.postMessage;
      let seen = null;
      h.postMessage = function (text) { seen = text; return post.call(h, text); };
      window.tarnwickHost.call("echo", ["once"]).then((env) => {
        h.postMessage = post;
        if (seen === null) { done("not seen"); return; }
        post.call(h, seen);
        post.call(h, seen);
        done(env);
      });
    )JS");
    EXPECT_EQ(answer, (json{{"ok", true}, {"data", {"once"}}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call("calls", json::array())["data"], before + 1);
    EXPECT_EQ(call("echo", json::array({2})), (json{{"ok", true}, {"data", {2}}})) << "later calls still run";
}

// An upload, a relink dialog and two cover renders hold their calls for minutes; a status poll, a
// library read and a review save answer while all four are still held.
TEST_F(RealWindow, ShortCallsAnswerWhileFourLongOnesAreHeld) {
    const json four{{"ok", true}, {"data", 4}};
    driver->execute("for (let i = 0; i < 4; i++) window.tarnwickHost.call('hold', []);");
    ASSERT_TRUE(eventually([&] { return call("held", json::array()) == four; }, std::chrono::seconds(60)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("echo", json::array({i}), 20000), (json{{"ok", true}, {"data", {i}}}));
    EXPECT_EQ(call("held", json::array()), four) << "the short calls answered while the four were held";
    EXPECT_EQ(call("release", json::array()), (json{{"ok", true}, {"data", true}}));
    EXPECT_TRUE(eventually([&] { return call("held", json::array()) == json{{"ok", true}, {"data", 0}}; },
                           std::chrono::seconds(60)));
}

// With as many calls in flight as the window lets run, one more is answered at once with the
// fixed failure and never runs later.
TEST_F(RealWindow, PastTheBoundACallIsRefusedAndNeverRuns) {
    const int limit = platform::PageCallLimits{}.calls;
    const int before = call("calls", json::array())["data"].get<int>();
    driver->execute("for (let i = 0; i < arguments[0]; i++) window.tarnwickHost.call('hold', []);",
                    json::array({limit - 1}));
    ASSERT_TRUE(eventually([&] { return call("held", json::array()) == json{{"ok", true}, {"data", limit - 1}}; },
                           std::chrono::seconds(60)));
    // The last slot goes to a hold that lets itself go after 15 s, so that the release can come in.
    auto refused = driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.tarnwickHost.call("hold", [15000]);
      window.tarnwickHost.call("echo", ["late"]).then(done, (e) => done("rejected"));
    )JS");
    EXPECT_EQ(refused, (json{{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}}));
    ASSERT_TRUE(eventually([&] { return call("release", json::array()) == json{{"ok", true}, {"data", true}}; },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return call("held", json::array()) == json{{"ok", true}, {"data", 0}}; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(call("calls", json::array())["data"], before) << "the refused echo never ran";
}

TEST_F(RealWindow, HostCallsThePage) {
    EXPECT_EQ(call("leave", json::array({"안녕히 가세요"})), (json{{"ok", true}, {"data", true}}));
    EXPECT_TRUE(driver->wait_for_script("return document.getElementById('notice').textContent", "안녕히 가세요"));
}

TEST_F(RealWindow, MainFrameNeverLeavesThePage) {
    // Navigations are started after the script returns: a refused navigation would otherwise hold
    // the driver until its page-load time-out.
    driver->execute(R"JS(setTimeout(() => { location.href = "https://example.com/away"; }, 0);)JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driver->execute(R"JS(setTimeout(() => {
        const a = document.createElement("a"); a.href = "https://example.com/link"; document.body.appendChild(a); a.click();
      }, 0);)JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driver->execute(R"JS(setTimeout(() => { location.href = "file:///etc/passwd"; }, 0);)JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(driver->url(), platform::PAGE_BASE_URI);
    EXPECT_EQ(call("echo", json::array({1})), (json{{"ok", true}, {"data", {1}}})) << "the page is still ours";
    std::string o = opened();
    EXPECT_NE(o.find("web https://example.com/away\n"), std::string::npos) << o;
    EXPECT_NE(o.find("web https://example.com/link\n"), std::string::npos) << o;
    EXPECT_EQ(o.find("passwd"), std::string::npos) << "refused by the address policy, never opened";
}

TEST_F(RealWindow, NewWindowsGoToTheSystemHandler) {
    // Script run after a bridge answer counts as a user gesture, so the popup blocker lets these
    // through to the web view's own new-window gate.
    driver->execute(R"JS(window.tarnwickHost.call("echo", []).then(() => { window.open("https://example.org/new"); });)JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driver->execute(R"JS(window.tarnwickHost.call("echo", []).then(() => {
        const a = document.createElement("a"); a.href = "https://example.org/target"; a.target = "_blank";
        document.body.appendChild(a); a.click();
      });)JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string o = opened();
    EXPECT_NE(o.find("web https://example.org/new\n"), std::string::npos) << o;
    EXPECT_NE(o.find("web https://example.org/target\n"), std::string::npos) << o;
    EXPECT_EQ(driver->execute("return window.length"), 0) << "no frame was added";
    EXPECT_EQ(driver->url(), platform::PAGE_BASE_URI);
}

TEST_F(RealWindow, ScreenshotOfTheWindow) {
    auto name = driver->find("#call-name");
    driver->clear(name);
    driver->type(name, "echo");
    auto params = driver->find("#call-params");
    driver->clear(params);
    driver->type(params, R"(["안녕하세요", 1])");
    driver->click(driver->find("#call-run"));
    EXPECT_TRUE(driver->wait_for_script("return document.getElementById('call-result').textContent.startsWith('{')", true));
    driver->execute("window.shellRepaintFor(2000)");
    auto png = driver->screenshot();
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The whole screen with the window frame, for a person to look at.
    auto shot = std::filesystem::temp_directory_path() / "tarnwick-management-window.png";
    auto r = run_to_end("/usr/bin/import", {"-window", "root", shot.string()}, {{"DISPLAY", x->display()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace tarnwick::testing
