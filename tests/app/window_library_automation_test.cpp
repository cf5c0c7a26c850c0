// test-labels: process display backend keyring
// A word caught by the real window's own capture child, followed through the page: detection on
// through the page's switch, a browser tab with a selected word, the word tap typed through XTest,
// the word in the library once it is shown again, reviewed as known and as unknown on the study
// screen (each review read back), trashed and restored; and the library read again when the
// window gets the focus back from the tab. The main screens are shot in both themes on the way
// (TARNWICK_SHOT_DIR; study's in window_page_automation_test.cpp).
#include <gtest/gtest.h>

#include "capture/key_gestures.h"
#include "platform/keyboard.h"
#include "support/child_process.h"
#include "support/x_input.h"
#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

const std::vector<platform::KeyStroke> WORD_TAP = {{capture::VK_LCONTROL, true},
                                                   {capture::VK_LMENU, true},
                                                   {capture::VK_LMENU, false},
                                                   {capture::VK_LCONTROL, false}};
const char* const TAB_TITLE = "Running - Wikipedia — Mozilla Firefox";

// The signed-up window with a browser's tab beside it (the selection window under a browser's
// program name) holding a selected word.
struct CaptureWindow : SignedUpWindow {
    TempDir bin;
    std::unique_ptr<ChildProcess> tab;
    std::uint64_t tab_window = 0;

    void TearDown() override {
        if (tab) tab->ask("quit");
    }

    void open_tab(const std::string& selected) {
        const fs::path browser = bin.path() / "firefox";
        fs::copy_file(helper_path("selection_window"), browser, fs::copy_options::overwrite_existing);
        tab = std::make_unique<ChildProcess>(browser.string(), std::vector<std::string>{x->display(), TAB_TITLE});
        auto ready = tab->read_line();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
        tab_window = std::stoull(ready->substr(6));
        tab->ask("select " + selected);
    }

    // The tab in front and the word tap typed on the window's display.
    void tap_in_tab() {
        XProbe probe(x->display());
        ASSERT_TRUE(eventually([&] {
            tab->ask("activate");
            return probe.active_window() == tab_window;
        }, 10s));
        ASSERT_TRUE(platform::make_xtest_key_output(x->display())->send(WORD_TAP));
    }

    // The account's words of the source titled `title`, through the page's bridge.
    json words_of(const std::string& title) {
        json tree = host_call(driver(), "load_tree");
        for (const auto& s : tree["data"].value("sources", json::array()))
            if (s.value("title", "") == title)
                return host_call(driver(), "list_words", json::array({s["source_id"]}))["data"].value("words", json::array());
        return json::array();
    }

    json review_of(const json& word_id) {
        json states = host_call(driver(), "review_states", json::array({json::array({word_id})}));
        return states["data"].value(word_id.is_string() ? word_id.get<std::string>() : word_id.dump(), json());
    }

    // Opens a screen through the menu.
    bool go(const std::string& title) { return click_text(driver(), "#nav", "button", title); }
};

TEST_F(CaptureWindow, ACapturedWordReachesTheLibraryItsReviewsTheTrashAndBack) {
    WebDriver& driver = this->driver();
    ASSERT_GT(capture_worker(), 1);
    ASSERT_TRUE(capture_booted());
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 20s));

    // The word tap in the tab: the capture child looks "running" up and saves "run".
    open_tab("running");
    tap_in_tab();
    json words;
    ASSERT_TRUE(eventually([&] {
        words = words_of(TAB_TITLE);
        return !words.empty();
    }, 40s)) << host_call(driver, "load_tree").dump();
    ASSERT_EQ(words.size(), 1u) << words.dump();
    EXPECT_EQ(words[0].value("lemma", ""), "run");
    const json word_id = words[0]["word_id"];

    // The library shown again brings it in (no refresh pressed): the source, then its word with
    // the meaning; the empty text is gone.
    ASSERT_TRUE(go("설정"));
    ASSERT_TRUE(go("단어장"));
    ASSERT_TRUE(click_text(driver, "#screen", ".row-btn.source .row-main", TAB_TITLE, 15s));
    EXPECT_EQ(page_text(driver, "#screen").find("아직 모은 단어가 없어요"), std::string::npos);
    ASSERT_TRUE(driver.wait_for_script("const w = document.querySelector('.word-row .lemma'); return w ? w.innerText : ''", "run", 15s));
    EXPECT_NE(page_text(driver, ".word-row").find("달리다"), std::string::npos) << page_text(driver, ".word-row");
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "detection", mode);

    // Study: known, then unknown after starting over; each save shown and read back.
    ASSERT_TRUE(go("학습"));
    ASSERT_TRUE(driver.wait_for_script("const w = document.querySelector('.study-lemma'); return w ? w.innerText : ''", "run", 15s));
    ASSERT_TRUE(click_css(driver, ".study-card > button.btn:not(.big)"));  // the meaning
    EXPECT_TRUE(driver.wait_for_script("return String(document.querySelector('.study-meaning').innerText.includes('달리다'))", "true", 10s));
    ASSERT_TRUE(click_css(driver, ".study-card button.known"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.save-row.saved').length)", "1", 15s))
        << page_text(driver, ".saves");
    EXPECT_EQ(review_of(word_id).value("status", ""), "known") << review_of(word_id).dump();
    ASSERT_TRUE(click_text(driver, "#screen", "button", "처음부터 다시"));
    ASSERT_TRUE(click_css(driver, ".study-card button.unknown"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.save-row.saved').length)", "2", 15s))
        << page_text(driver, ".saves");
    EXPECT_EQ(review_of(word_id).value("status", ""), "unknown") << review_of(word_id).dump();

    // Into the trash from the source's word list, back from the trash screen.
    ASSERT_TRUE(go("단어장"));
    ASSERT_TRUE(click_css(driver, "button[aria-label='단어 휴지통으로: run']", 15s));
    ASSERT_TRUE(eventually([&] { return words_of(TAB_TITLE).empty(); }, 15s));
    json trash = host_call(driver, "list_trash");
    ASSERT_EQ(trash["data"].value("words", json::array()).size(), 1u) << trash.dump();
    ASSERT_TRUE(go("휴지통"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelector('.trash').innerText.includes('run'))", "true", 15s));
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "trash", mode);
    ASSERT_TRUE(click_text(driver, "#screen", "button", "되돌리기"));
    ASSERT_TRUE(eventually([&] { return words_of(TAB_TITLE).size() == 1; }, 15s));
    EXPECT_TRUE(host_call(driver, "list_trash")["data"].value("words", json::array()).empty());
    EXPECT_TRUE(driver.wait_for_script("return String(document.querySelector('.trash').innerText.includes('휴지통이 비어 있어요'))",
                                       "true", 15s));

    // The remaining screens for the eye.
    ASSERT_TRUE(eventually([&] { return !host_call(driver, "list_assistants").value("data", json::array()).empty(); }, 60s));
    ASSERT_TRUE(go("커스텀 팝업"));
    ASSERT_TRUE(driver.wait_for_script(
        "return String([...document.querySelectorAll('#screen button')].some((b) => b.textContent.trim() === '편집'))", "true", 20s));
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "popups", mode);
    ASSERT_TRUE(go("설정"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.key-status') && "
                                       "document.querySelector('.key-status').innerText !== '확인하고 있어요…')", "true", 15s));
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "settings", mode);
}

// The library on screen is read again when the window gets the focus back, through the X server:
// a word caught in a browser tab in front of it, then the window activated as a task bar does, and
// the word's source in the list with no navigation (no menu, no refresh button). The page's
// status poll, which also brings in the words of a capture whose queues emptied, is stopped first,
// so that only the focus can bring this one in.
TEST_F(CaptureWindow, TheLibraryIsReadAgainWhenTheWindowGetsTheFocusBack) {
    WebDriver& driver = this->driver();
    XProbe probe(x->display());
    const std::uint64_t main = probe.find_window("TARNWICK");
    ASSERT_NE(main, 0u);
    ASSERT_GT(capture_worker(), 1);
    ASSERT_TRUE(capture_booted());
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 20s));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelector('#screen').innerText.includes('아직 모은 단어가 없어요'))",
                                       "true", 20s))
        << page_text(driver, "#screen");
    driver.execute("TW.detect.stop()");
    const json reads_before = driver.execute("return TW.library.state.loadSeq");

    // The word tap in the tab, in front: the word is saved while the window is behind it.
    open_tab("running");
    tap_in_tab();
    ASSERT_TRUE(eventually([&] { return !words_of(TAB_TITLE).empty(); }, 40s)) << host_call(driver, "load_tree").dump();
    EXPECT_EQ(probe.active_window(), tab_window);
    EXPECT_EQ(driver.execute("return TW.library.state.loadSeq"), reads_before) << "the page read its library before the focus came back";
    EXPECT_EQ(driver.execute("return document.querySelectorAll('#screen .row-btn.source').length").get<int>(), 0);

    // The window activated through the X server: the source shows where the empty text was.
    probe.activate(main);
    ASSERT_TRUE(eventually([&] { return probe.active_window() == main; }, 10s)) << "the window manager did not activate it";
    ASSERT_TRUE(driver.wait_for_script(
        "const r = document.querySelector('#screen .row-btn.source .row-main'); return r ? r.innerText : ''", TAB_TITLE, 15s))
        << page_text(driver, "#screen");
    EXPECT_EQ(page_text(driver, "#screen").find("아직 모은 단어가 없어요"), std::string::npos);
    EXPECT_EQ(driver.execute("return TW.app.state.screen"), "library");
}

}  // namespace
}  // namespace tarnwick::testing
