// test-labels: display process
// The management window in its real engine, driven by WebKitWebDriver: the page calls operations
// through window.tarnwickHost and shows the answers, host-to-page calls arrive, the guard drops
// names the host does not have, and the page never leaves itself (addresses go to the system's
// handler instead, new windows never open).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/web_window.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"
#include "support/x_input.h"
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
                       {"TARNWICK_TEST_OPENED", (dir->path() / "opened.txt").string()},
                       {"TARNWICK_TEST_REFUSED", (dir->path() / "refused.txt").string()},
                       {"TARNWICK_TEST_MENU", (dir->path() / "menu.txt").string()}};
        for (const auto& [k, v] : extra_env) options.env[k] = v;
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
    // Runs `script` in a frame the page adds (an empty one, of the page's origin), with `token` the
    // window's token as any script of the page can find it; answers what the script gives.
    json in_a_frame(const std::string& script) {
        return driver->execute(R"JS(
          const f = document.createElement("iframe");
          document.body.appendChild(f);
          const name = Object.getOwnPropertyNames(window).find((n) => n.startsWith("__tarnwickSettle_"));
          const token = name.slice("__tarnwickSettle_".length);
          try { return new f.contentWindow.Function("token", arguments[0])(token); } finally { f.remove(); }
        )JS", json::array({script}));
    }
    std::string opened() { return read_all(dir->path() / "opened.txt"); }
    std::string refused() { return read_all(dir->path() / "refused.txt"); }
    std::string menus() { return read_all(dir->path() / "menu.txt"); }
    // The page element `selector`'s centre on the screen.
    std::pair<int, int> on_screen(XProbe& probe, const std::string& selector) {
        const XProbe::Geometry view = probe.geometry(probe.find_window("TARNWICK"));
        json r = driver->execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};",
            json::array({selector}));
        return {view.x + r["x"].get<int>(), view.y + r["y"].get<int>()};
    }
    // The next right-click menu's labels once it opened (or was refused), "|"-joined.
    std::string next_menu(std::size_t before) {
        std::string line;
        for (int i = 0; i < 100 && line.empty(); ++i) {
            std::string all = menus();
            if (all.size() > before) line = all.substr(before);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    static inline PrivateXServer* x = nullptr;
    static inline TempDir* dir = nullptr;
    static inline WebDriver* driver = nullptr;
    static inline bool started = false;
    static inline std::map<std::string, std::string> extra_env;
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
    // A long call is copied out of the engine in pieces: characters beyond the BMP (two UTF-16
    // units each, one or two units after the start so that some piece ends between the two) come
    // through whole.
    for (const std::string start : {"a", "ab"}) {
        std::string text = start;
        for (int i = 0; i < 140000; ++i) text += "\U0001F600";
        text += "가나다";
        EXPECT_TRUE(call("echo", json::array({text}), 20000) == (json{{"ok", true}, {"data", {text}}})) << start;
    }
}

TEST_F(RealWindow, GuardDropsNamesTheHostDoesNotHave) {
    for (const json& name : {json("nope"), json("_private"), json("echo.constructor"), json(7), json("__proto__")})
        EXPECT_EQ(call(name.is_string() ? name.get<std::string>() : "", json::array(), 500), "no answer") << name;
    auto raw = driver->execute_async(CALL, json::array({7, json::array(), 500}));
    EXPECT_EQ(raw, "no answer");
}

// No script of the page, in the page or in a frame, holds the message handler: none can post a
// value, of whatever type or size, that the engine would make a value of on the GUI thread, nor a
// message of the bridge again. What a frame hands the page's bridge without the token, or as
// anything but a text, is not posted: nothing runs.
TEST_F(RealWindow, ForgedMessagesAreNotAnswered) {
    auto before = call("calls", json::array());
    EXPECT_EQ(driver->execute("return typeof (window.webkit && window.webkit.messageHandlers && "
                              "window.webkit.messageHandlers.tarnwick)"),
              "undefined");
    EXPECT_EQ(in_a_frame(R"JS(
      const handlers = window.webkit && window.webkit.messageHandlers;
      const reachable = !!(handlers && handlers.tarnwick);
      const hand = (detail) => !parent.dispatchEvent(new parent.CustomEvent("tarnwick-call", { detail, cancelable: true }));
      const taken = [
        hand(JSON.stringify({ token: "x", id: "1", name: "echo", params: [] })),
        hand(JSON.stringify({ id: "2", name: "echo", params: [] })),
        hand(Array.from({ length: 1000 }, (_, i) => ({ token, id: String(i), name: "echo" }))),
        hand({ toString: () => '{"token":"' + token + '","id":"3","name":"echo"}' }),
      ];
      return { reachable, taken };
    )JS"),
              (json{{"reachable", false}, {"taken", {false, false, false, false}}}));
    EXPECT_EQ(call("calls", json::array()), before);
    EXPECT_TRUE(driver->execute("return window.tarnwickHost === undefined || Object.isFrozen(window.tarnwickHost)") ==
                true);
    EXPECT_EQ(driver->execute("try { window.tarnwickHost = 1; } catch (e) {} return typeof window.tarnwickHost.call"),
              "function");
}

// A frame that holds the token (any script of the page's origin can find it) posts call ids 64
// ahead of each other, 200 times, in the way its window offers: the page's own calls still run
// and are answered, since the ids the window admits by are the bridge's own numbers.
TEST_F(RealWindow, MadeUpIdsFarAheadDoNotShutOutThePagesCalls) {
    in_a_frame(R"JS(
      const handlers = window.webkit && window.webkit.messageHandlers;
      for (let i = 1; i <= 200; i++) {
        const text = JSON.stringify({ token, id: String(64 * i), name: "calls", params: [] });
        if (handlers && handlers.tarnwick) handlers.tarnwick.postMessage(text);
        else parent.dispatchEvent(new parent.CustomEvent("tarnwick-call", { detail: text, cancelable: true }));
      }
    )JS");
    const json counted = call("calls", json::array());
    ASSERT_TRUE(counted.is_object()) << counted;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("echo", json::array({i})), (json{{"ok", true}, {"data", {i}}})) << i;
    EXPECT_EQ(call("calls", json::array()), (json{{"ok", true}, {"data", counted["data"].get<int>() + 3}}));
}

// The page's bridge has at most 64 messages, or 8 Mi characters of them, on their way to the
// window at once: what a script posts past that in one go is answered at once in the page with
// the window's busy answer, and never runs. Once the window has read them, calls go again. Each
// case starts once the page's own start-up calls are answered.
TEST_F(RealWindow, APageThatPostsFasterThanTheWindowReadsIsRefusedInThePage) {
    struct Case {
        const char* name;
        int calls;
        const char* param;  // a page expression
        int answered;
    };
    const Case cases[] = {
        {"200 short calls", 200, "1", platform::PAGE_MESSAGES_IN_TRANSIT},
        {"three calls of 3.9 M characters", 3, "'a'.repeat(3900000)", 2},
    };
    const json busy{{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = driver->execute_async(R"JS(
          const done = arguments[arguments.length - 1];
          const calls = arguments[0];
          const param = new Function("return " + arguments[1])();
          // The page's start ends with its call "state_shown", made once "auth_status" was answered;
          // a call made after that is read after it.
          const started = () => new Promise((resolve) => {
            const check = () => (document.getElementById("bridge-state").textContent === "연결됨" ? resolve() : setTimeout(check, 10));
            check();
          });
          started().then(() => window.tarnwickHost.call("echo", [])).then(() => {
            const all = [];
            for (let i = 0; i < calls; i++)
              all.push(window.tarnwickHost.call("hold", [1, param]).then((env) => env, () => "rejected"));
            Promise.all(all).then((envs) => done(envs.map((env) => JSON.stringify(env))));
          });
        )JS", json::array({c.calls, c.param}));
        ASSERT_TRUE(answers.is_array()) << answers;
        int answered = 0, refused = 0;
        for (const auto& text : answers) {
            const json env = json::parse(text.get<std::string>());
            if (env == json{{"ok", true}, {"data", true}}) ++answered;
            else if (env == busy) ++refused;
        }
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(refused, c.calls - c.answered);
        EXPECT_EQ(call("echo", json::array({"again"})), (json{{"ok", true}, {"data", {"again"}}}));
    }
}

// What the host builds from a message counts, not only its text: a call of almost 4 MiB of empty
// objects (each two characters of text and a whole object once parsed) is refused at once with
// the window's busy answer and never held, while a plain call of the same size still is.
TEST_F(RealWindow, ACallDenseWithValuesIsBoundedByWhatParsingBuilds) {
    auto dense = driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const params = [1000, ...Array(1300000).fill(null).map(() => ({}))];
      window.tarnwickHost.call("hold", params).then(done, (e) => done("rejected"));
    )JS");
    EXPECT_EQ(dense, (json{{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}}));
    EXPECT_EQ(call("held", json::array()), (json{{"ok", true}, {"data", 0}}));
    auto plain = driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.tarnwickHost.call("hold", [1000, "a".repeat(3900000)]).then(done, (e) => done("rejected"));
    )JS");
    EXPECT_EQ(plain, (json{{"ok", true}, {"data", true}})) << "held for its second and answered";
}

// A create that waits for the account transition lock past the page's patience never acts: the
// page has shown its time-out, and the user's retry is the only create. One asked with more
// patience acts once the lock is free.
TEST_F(RealWindow, ACallThatWaitedPastThePagesPatienceDoesNotAct) {
    const int before = call("created", json::array())["data"].get<int>();
    auto answer = driver->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const host = window.tarnwickHost;
      host.call("transition", [3000]);
      (async () => {
        while (!(await host.call("in_transition", [])).data) await new Promise((r) => setTimeout(r, 10));
        const late = host.call("create", [], 500);
        const patient = host.call("create", [], 60000);
        done(await Promise.all([late, patient]));
      })().catch(() => done("rejected"));
    )JS");
    ASSERT_TRUE(answer.is_array()) << answer;
    EXPECT_EQ(answer[0], (json{{"ok", false}, {"msg", "REQUEST_FAILED"}, {"error_class", "request"}}));
    EXPECT_EQ(answer[1], (json{{"ok", true}, {"data", before + 1}}));
    EXPECT_EQ(call("created", json::array())["data"], before + 1) << "only the patient create acted";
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

// A jump of the main frame to an empty page, a data: address or any other that is not its own
// would leave the window blank for good (going back is refused like any other load of the page's
// address): each is refused as soon as it is asked for, by every way a script asks, and the page
// with its state stays. No frame of the page loads one either.
TEST_F(RealWindow, TheMainFrameNeverGoesBlank) {
    driver->execute("window.__samePage = 'yes';");
    const char* addresses[] = {"about:blank", "about:blank#x", "about:srcdoc", "about:srcdoc#x",
                               "about:version", "data:text/html,<p>away</p>"};
    const char* ways[] = {"location.href = a", "location.replace(a)", "window.open(a, '_self')"};
    for (const char* address : addresses) {
        for (const char* way : ways) {
            SCOPED_TRACE(std::string(address) + " by " + way);
            const std::size_t before = refused().size();
            driver->execute(std::string("const a = arguments[0]; setTimeout(() => { ") + way + "; }, 0);",
                            json::array({address}));
            ASSERT_TRUE(eventually([&] { return refused().find(address, before) != std::string::npos; },
                                   std::chrono::seconds(10)));
            EXPECT_EQ(driver->url(), platform::PAGE_BASE_URI);
            EXPECT_EQ(driver->execute("return window.__samePage || 'replaced'"), "yes");
        }
    }
    EXPECT_EQ(call("echo", json::array({"still"})), (json{{"ok", true}, {"data", {"still"}}}));
    const std::size_t before = refused().size();
    driver->execute(R"JS(
      const f = document.createElement("iframe");
      f.srcdoc = "<p id=x>inert</p>";
      document.body.appendChild(f);
    )JS");
    EXPECT_TRUE(eventually([&] { return refused().find("about:srcdoc", before) != std::string::npos; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(driver->execute("const f = document.querySelector('iframe'); const p = f.contentDocument && "
                              "f.contentDocument.getElementById('x'); f.remove(); return p ? 'loaded' : 'empty';"),
              "empty");
}

// A javascript: address is run by the engine itself, never asked of the navigation policy: run in
// the main frame its value would replace the page with that text. Each way a script of the page or
// of a frame of the page's origin asks for one (for the page or for the frame) is refused by the
// window's content policy, which the engine reports to the document that asked: the address runs
// nothing, in no frame, and the page with its state stays.
TEST_F(RealWindow, NoJavascriptAddressRunsInThePageOrItsFrames) {
    driver->execute(R"JS(
      window.__samePage = "yes";
      window.__violations = 0;
      document.addEventListener("securitypolicyviolation", () => { window.__violations += 1; });
    )JS");
    struct Case {
        const char* way;
        bool in_frame;  // the script runs in a frame the page added (an empty one, of its origin)
        const char* script;
    };
    const Case cases[] = {
        {"location.href", false, "location.href = a"},
        {"location.assign", false, "location.assign(a)"},
        {"location.replace", false, "location.replace(a)"},
        {"window.open _self", false, "window.open(a, '_self')"},
        {"a link", false,
         "const l = document.createElement('a'); l.href = a; document.body.appendChild(l); l.click(); l.remove()"},
        {"a frame's src", false, "document.getElementById('js-frame').src = a"},
        {"top.location from a frame", true, "top.location = a"},
        {"a frame's link to _top", true,
         "const l = document.createElement('a'); l.href = a; l.target = '_top';"
         "document.body.appendChild(l); l.click()"},
        {"a frame's own location", true, "location.href = a"},
    };
    // What the address would do: count its run in the page and replace the document it runs in.
    const std::string address = "javascript:(top.__ran = (top.__ran || 0) + 1, '<p id=away>away</p>')";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        driver->execute(R"JS(
          const f = document.createElement("iframe");
          f.id = "js-frame";
          document.body.appendChild(f);
          f.contentDocument.addEventListener("securitypolicyviolation", () => { window.__violations += 1; });
          window.__violationsBefore = window.__violations;
          const run = arguments[1] ? new f.contentWindow.Function("a", arguments[0]) : new Function("a", arguments[0]);
          setTimeout(() => run(arguments[2]), 0);
        )JS",
                        json::array({c.script, c.in_frame, address}));
        // Until the engine reported the refusal, or the address ran.
        const char* seen = R"JS(
          const f = document.getElementById("js-frame");
          const away = !!document.getElementById("away") ||
                       !!(f && f.contentDocument && f.contentDocument.getElementById("away"));
          return {refused: window.__violations > window.__violationsBefore, ran: window.__ran || 0, away,
                  same: window.__samePage || "replaced"};
        )JS";
        json state;
        ASSERT_TRUE(eventually(
            [&] {
                state = driver->execute(seen);
                return state["refused"] == true || state["ran"] != 0 || state["away"] == true || state["same"] != "yes";
            },
            std::chrono::seconds(10)))
            << state.dump();
        // (A page replaced has nothing left to try the other ways on.)
        ASSERT_EQ(state, (json{{"refused", true}, {"ran", 0}, {"away", false}, {"same", "yes"}}));
        EXPECT_EQ(driver->url(), platform::PAGE_BASE_URI);
        driver->execute("document.getElementById('js-frame').remove();");
    }
    EXPECT_EQ(call("echo", json::array({"still"})), (json{{"ok", true}, {"data", {"still"}}}));
}

// A script may give the page another address without leaving it (history.pushState and
// replaceState: the same document, nothing loads). The page goes on being heard at any such
// address; from there a load of the page's own address (which its scheme does not serve) is
// refused like any other, while a place inside the document at that address is still reached.
TEST_F(RealWindow, AnAddressThePageGivesItselfLeavesItsCallsAnswered) {
    driver->execute("window.__samePage = 'yes';");
    const std::string base(platform::PAGE_BASE_URI);
    // (The engine lets a script change only these parts of the page's address.)
    for (const std::string address : {"?x", "?x#y", "?", "#only"}) {
        for (const char* way : {"pushState", "replaceState"}) {
            SCOPED_TRACE(address + " by " + way);
            const std::string change = std::string("try { history.") + way +
                                       "({}, '', arguments[0]); return 'ok'; } catch (e) { return String(e); }";
            EXPECT_EQ(driver->execute(change, json::array({address})), "ok");
            EXPECT_NE(driver->url(), base);
            EXPECT_EQ(call("echo", json::array({address})), (json{{"ok", true}, {"data", {address}}}));
            driver->execute("history.replaceState({}, '', arguments[0]);", json::array({base}));
        }
    }
    driver->execute("history.pushState({}, '', '?x');");
    driver->execute("setTimeout(() => { location.href = '#inside'; }, 0);");
    EXPECT_TRUE(eventually([&] { return driver->url() == base + "?x#inside"; }, std::chrono::seconds(10)))
        << driver->url();
    const std::size_t before = refused().size();
    driver->execute("setTimeout(() => { location.href = arguments[0]; }, 0);", json::array({base + "#z"}));
    EXPECT_TRUE(eventually([&] { return refused().find(base + "#z", before) != std::string::npos; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(driver->url(), base + "?x#inside");
    EXPECT_EQ(driver->execute("return window.__samePage || 'replaced'"), "yes");
    EXPECT_EQ(call("echo", json::array({"after"})), (json{{"ok", true}, {"data", {"after"}}}));
    driver->execute("history.replaceState({}, '', arguments[0]);", json::array({base}));
}

// A right-click offers what editing text needs, in Korean, and never Back, Forward, Stop or Reload.
// This window is a developer run (the driver automates it), so Inspect Element stays.
TEST_F(RealWindow, TheRightClickMenuOffersOnlyEditingInKorean) {
    XProbe probe(x->display());
    // The page answers the driver before the window manager has its title on a loaded machine.
    ASSERT_TRUE(eventually([&] { return probe.find_window("TARNWICK") != 0u; }, std::chrono::seconds(10)));
    auto field = driver->find("#call-name");
    driver->clear(field);
    driver->type(field, "echo");

    // A text field: cut, copy, paste, select all.
    std::size_t before = menus().size();
    auto [fx, fy] = on_screen(probe, "#call-name");
    probe.click(3, fx, fy);
    EXPECT_EQ(next_menu(before), "잘라내기|복사|붙여넣기|모두 선택|요소 검사");
    // The items are the engine's own: "모두 선택" (the one above the last) selects the field's text.
    probe.key("Up");
    probe.key("Up");
    probe.key("Return");
    EXPECT_TRUE(driver->wait_for_script(
        "const f = document.getElementById('call-name');"
        "return String(document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length)",
        "true", std::chrono::seconds(5)));

    // The page itself: nothing of the engine's navigation.
    before = menus().size();
    auto [hx, hy] = on_screen(probe, "header h1");
    probe.click(3, hx, hy);
    EXPECT_EQ(next_menu(before), "요소 검사");
    probe.key("Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(menus().find("Reload"), std::string::npos);
}

// A reload of the page's own address would ask its scheme, which serves nothing, and leave an error
// page for good: a reload by script or by key is refused, the page stays the same document and
// its operations answer.
TEST_F(RealWindow, AReloadIsRefusedAndThePageGoesOnAnswering) {
    driver->execute("window.__samePage = 'yes';");
    for (const char* reload : {"location.reload()", "location.href = location.href", "history.go(0)",
                               "location.replace('tarnwick-app://page/')", "location.assign('tarnwick-app://page/#x')"}) {
        driver->execute(std::string("setTimeout(() => { ") + reload + "; }, 0);");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    XProbe probe(x->display());
    auto [fx, fy] = on_screen(probe, "#call-name");
    probe.click(1, fx, fy);
    probe.key("F5");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(driver->execute("return window.__samePage || 'replaced'"), "yes");
    EXPECT_EQ(call("echo", json::array({"after"})), (json{{"ok", true}, {"data", {"after"}}}));
    EXPECT_EQ(opened().find("tarnwick-app"), std::string::npos) << "the page's own address is never handed out";
    // A place inside the page is still reached.
    EXPECT_EQ(driver->url(), std::string(platform::PAGE_BASE_URI) + "#x");
}

// A close waits (here 12 s for the page's background steps) without holding the window: it goes on
// painting and answering, says in Korean that it is closing, and then goes.
struct ClosingWindow : RealWindow {
    static void SetUpTestSuite() {
        // Long enough that a loaded machine still answers the page call below before the window goes.
        extra_env = {{"TARNWICK_TEST_CLOSE_WAIT_MS", "12000"}};
        RealWindow::SetUpTestSuite();
    }
};

TEST_F(ClosingWindow, GoesOnPaintingAndAnsweringAndSaysItIsClosing) {
    XProbe probe(x->display());
    const std::uint64_t window = probe.find_window("TARNWICK");
    ASSERT_NE(window, 0u);
    probe.send_delete(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(call("echo", json::array({"closing"}), 5000), (json{{"ok", true}, {"data", {"closing"}}}))
        << "the page is answered while the close waits";
    if (auto shots = std::getenv("TARNWICK_SHOT_DIR"); shots != nullptr && *shots != '\0') {
        EXPECT_TRUE(probe.screenshot((std::filesystem::path(shots) / "window-closing.png").string()));
    }
    // Only the window manager's list is read: asking a window that just went about itself fails.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
        auto clients = probe.client_windows();
        gone = std::find(clients.begin(), clients.end(), window) == clients.end();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the window closed after the wait";
}

// The page's web process ends (SIGKILL to that one process, as a crash or the out-of-memory killer
// would end it): the window loads its page again in a fresh web process and says so in Korean;
// the new page reads its state from the host again and gets the answer. After the fourth end
// within two minutes it gives up and says so, and the window still closes. (The automation
// session ends with the web process, so the window runs on its own here and the page's calls are
// read from the host's side.) With TARNWICK_SHOT_DIR set, the screen with each notice is kept
// there (window-web-process-reloaded.png, window-web-process-gave-up.png).
TEST(RecoveringWindow, ReloadsInAFreshWebProcessAndGivesUpAfterRepeatedEnds) {
    PrivateXServer xs("1280x900x24");
    ASSERT_FALSE(xs.display().empty());
    ASSERT_TRUE(xs.start_window_manager());
    XProbe probe(xs.display());
    TempDir dir;
    const auto state = dir.path() / "state.txt";
    ::setenv("DISPLAY", xs.display().c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);
    ::setenv("TARNWICK_TEST_STATE", state.c_str(), 1);
    ChildProcess app(helper_path("web_window_app"));
    // How many pages read the account state, and how many got the answer.
    auto count = [&](const std::string& what) {
        std::istringstream lines(read_all(state));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line == what ? 1 : 0;
        return n;
    };
    auto pages = [&](int n) { return count("auth_status") == n && count("state_shown") == n; };
    auto web_processes = [&] { return descendants_named(app.pid(), WEB_PROCESS_COMM); };
    auto shot = [&](const char* name) {
        if (auto shots = std::getenv("TARNWICK_SHOT_DIR"); shots != nullptr && *shots != '\0') {
            EXPECT_TRUE(probe.screenshot((std::filesystem::path(shots) / name).string()));
        }
    };
    ASSERT_TRUE(eventually([&] { return pages(1) && probe.find_window("TARNWICK") != 0u; }, std::chrono::seconds(60)));

    long last = -1;
    for (int end = 1; end <= 4; ++end) {
        std::vector<long> web;
        ASSERT_TRUE(eventually([&] { return (web = web_processes()).size() == 1; }, std::chrono::seconds(30)))
            << "web processes of the window: " << web.size();
        EXPECT_NE(web[0], last) << "a fresh web process";
        last = web[0];
        ASSERT_EQ(::kill(static_cast<pid_t>(web[0]), SIGKILL), 0);
        if (end == 4) break;
        // A fresh page, which read the account state again and got the answer.
        ASSERT_TRUE(eventually([&] { return pages(end + 1); }, std::chrono::seconds(60)))
            << "end " << end << ": the page was not loaded again";
        if (end == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            shot("window-web-process-reloaded.png");
        }
    }
    // The fourth end within two minutes: no more loads, a notice that stays.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(pages(4)) << "the page was loaded again after the fourth end";
    EXPECT_TRUE(web_processes().empty());
    shot("window-web-process-gave-up.png");
    const std::uint64_t window = probe.find_window("TARNWICK");
    ASSERT_NE(window, 0u) << "the window stays until the user closes it";
    probe.send_delete(window);
    ASSERT_TRUE(eventually([&] {
        auto clients = probe.client_windows();
        return std::find(clients.begin(), clients.end(), window) == clients.end();
    }, std::chrono::seconds(40))) << "the window closes as always";
    EXPECT_EQ(app.wait(), 0);
}

TEST_F(RealWindow, NewWindowsGoToTheSystemHandler) {
    // Where the page is now (a test before may have gone to a place inside it): it stays there.
    const std::string shown = driver->url();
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
    EXPECT_EQ(driver->url(), shown);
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
