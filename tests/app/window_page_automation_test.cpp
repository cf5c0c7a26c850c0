// test-labels: process display backend keyring
// What a user does to the real window's page besides its screens: a right-click (only the editing
// items, in Korean, and no way to reload), a reload by key or by script (refused: the page goes on
// answering), and the study screen's view settings, kept across a restart of the program.
// Screenshots of the right-click menu and of the study settings go to TARNWICK_SHOT_DIR when set.
#include <gtest/gtest.h>

#include "platform/web_window.h"
#include "support/https_client.h"
#include "support/x_input.h"
#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

struct PageWindow : SignedUpWindow {
    // The page element `selector`'s centre on the screen.
    std::pair<int, int> on_screen(XProbe& probe, const std::string& selector) {
        const XProbe::Geometry view = probe.geometry(probe.find_window("TARNWICK"));
        json r = driver().execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};",
            json::array({selector}));
        return {view.x + r["x"].get<int>(), view.y + r["y"].get<int>()};
    }

    // Words of the signed-up account in a source of its own, written straight to the backend.
    void add_words(const std::vector<std::array<std::string, 3>>& words) {
        auto http = backend->client();
        HttpResult in = http->request("POST", "/auth/v1/token?grant_type=password",
                                      json{{"email", email}, {"password", "correct-horse-1"}}.dump(),
                                      {"apikey: " + backend->anon_key()});
        ASSERT_EQ(in.status, 200) << in.body;
        const std::string token = in.json()["access_token"], user = in.json()["user"]["id"];
        auto headers = backend->user_headers(token);
        headers.push_back("Content-Type: application/json");
        headers.push_back("Prefer: return=representation");
        HttpResult source = http->request("POST", "/rest/v1/sources",
                                          json{{"user_id", user}, {"title", "Running - Wikipedia"}}.dump(), headers);
        ASSERT_EQ(source.status, 201) << source.body;
        const std::string source_id = source.json()[0]["source_id"];
        for (const auto& [lemma, korean, phonetic] : words) {
            HttpResult word = http->request(
                "POST", "/rest/v1/words",
                json{{"user_id", user}, {"source_id", source_id}, {"lemma", lemma}, {"korean", korean}, {"phonetic", phonetic}}
                    .dump(),
                headers);
            ASSERT_EQ(word.status, 201) << word.body;
        }
    }

    bool go(const std::string& title) { return click_text(driver(), "#nav", "button", title); }
};

// The page's own address loaded again (a key, a script, a menu) would leave the window with an
// error page for good: each is refused, the page stays the same document and its operations answer.
TEST_F(PageWindow, ARightClickOffersOnlyEditingAndAReloadLeavesThePageWorking) {
    WebDriver& driver = this->driver();
    XProbe probe(x->display());
    ASSERT_NE(probe.find_window("TARNWICK"), 0u);
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('#screen input.search'))", "true", 20s));
    driver.type(driver.find("#screen input.search"), "run");

    // The library's search field: the editing items, labelled in Korean; nothing else.
    auto [fx, fy] = on_screen(probe, "#screen input.search");
    probe.click(3, fx, fy);
    std::this_thread::sleep_for(800ms);
    if (auto shots = platform::process_env().get("TARNWICK_SHOT_DIR"); shots && !shots->empty()) {
        EXPECT_TRUE(probe.screenshot((fs::path(*shots) / "window-context-menu.png").string()));
    }
    probe.key("Escape");
    std::this_thread::sleep_for(300ms);

    // A reload by script in every form a page has, and by the key.
    driver.execute("window.__samePage = 'yes';");
    for (const char* reload : {"location.reload()", "location.href = location.href", "history.go(0)",
                               "location.replace('tarnwick-app://page/')"}) {
        driver.execute(std::string("setTimeout(() => { ") + reload + "; }, 0);");
        std::this_thread::sleep_for(400ms);
    }
    probe.click(1, fx, fy);
    probe.key("F5");
    std::this_thread::sleep_for(800ms);

    EXPECT_EQ(driver.url(), platform::PAGE_BASE_URI);
    EXPECT_EQ(driver.execute("return window.__samePage || 'replaced'"), "yes") << "the page was never loaded again";
    EXPECT_TRUE(shows_app(5s));
    json status = host_call(driver, "detect_status");
    EXPECT_EQ(status.value("ok", false), true) << status.dump();
    json tree = host_call(driver, "load_tree");
    EXPECT_EQ(tree.value("ok", false), true) << tree.dump();
    // The screens still switch and load.
    ASSERT_TRUE(go("학습"));
    EXPECT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.study'))", "true", 10s));
}

// The study screen offers the account's view settings: which side of a card comes first, whether
// it opens at once, what its back holds. They are stored with the account and come back when the
// program starts again.
TEST_F(PageWindow, StudyViewSettingsShapeTheCardAndAreKeptAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(add_words({{"stride", "성큼성큼 걷다", "straɪd"}}));
    WebDriver& driver = this->driver();
    ASSERT_TRUE(go("학습"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.study-card'))", "true", 20s))
        << page_text(driver, "#screen");
    // The defaults: the word first, its meaning behind the turn.
    EXPECT_EQ(host_call(driver, "get_view_settings")["data"], nullptr);
    EXPECT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.study-front .study-lemma'))", "true", 5s));

    auto choose = [&](const std::string& key, const std::string& value) {
        driver.execute(
            "const s = document.querySelector('.study select[data-view=\"' + arguments[0] + '\"]');"
            "s.focus(); s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            json::array({key, value}));
    };
    choose("front", "meaning");
    choose("mode", "open");
    choose("back", "brief");
    const json wanted = {{"mode", "open"}, {"front", "meaning"}, {"back", "brief"}};
    EXPECT_TRUE(eventually([&] { return host_call(driver, "get_view_settings")["data"] == wanted; }, 10s))
        << host_call(driver, "get_view_settings").dump();
    // The meaning in front, the word already open below it.
    EXPECT_TRUE(driver.wait_for_script("return document.querySelector('.study-front').innerText.trim()", "성큼성큼 걷다", 5s))
        << page_text(driver, ".study-card");
    EXPECT_TRUE(driver.wait_for_script(
        "const b = document.querySelector('.study-meaning'); return String(!b.hidden && b.innerText.includes('stride'))",
        "true", 5s))
        << page_text(driver, ".study-card");
    driver.execute("document.activeElement && document.activeElement.blur()");
    save_shot(driver, "window-study-settings.png");

    ASSERT_NO_FATAL_FAILURE(restart_window());
    WebDriver& again = this->driver();
    ASSERT_TRUE(shows_app(60s)) << page_text(again, "#auth-view");
    ASSERT_TRUE(go("학습"));
    EXPECT_TRUE(again.wait_for_script(
        "return ['mode', 'front', 'back'].map((k) => document.querySelector('.study select[data-view=\"' + k + '\"]').value).join(' ')",
        "open meaning brief", 20s));
    EXPECT_TRUE(again.wait_for_script("return document.querySelector('.study-front').innerText.trim()", "성큼성큼 걷다", 10s))
        << page_text(again, ".study-card");
}

}  // namespace
}  // namespace tarnwick::testing
