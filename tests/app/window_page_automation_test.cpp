// test-labels: process display backend keyring
// What a user does to the real window's page besides its screens: a right-click (only the editing
// items, in Korean, and no way to reload), a reload by key or by script (refused: the page goes on
// answering), the study screen's view settings, kept across a restart of the program, and its keys
// after the click that brings the window back and after a view change. Screenshots of the
// right-click menu and of the study settings go to TARNWICK_SHOT_DIR when set.
#include <gtest/gtest.h>

#include "platform/web_window.h"
#include "support/child_process.h"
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

// The popup editor with the real pointer: a tick numbers its content where the row stands, so a
// second click on the same spot unticks that content instead of ticking the one that moved under
// the pointer, and the next row down is the one the table shows there. The chosen contents go to
// the top, in the order they were ticked, once the pointer has left the list, and are saved in
// that order. Shot: window-popup-editor.png (two ticked in place) into TARNWICK_SHOT_DIR.
TEST_F(PageWindow, ThePopupEditorKeepsTheRowUnderThePointerWhenAContentIsTicked) {
    WebDriver& driver = this->driver();
    XProbe probe(x->display());
    ASSERT_NE(probe.find_window("TARNWICK"), 0u);
    driver.execute_async("const done = arguments[arguments.length - 1]; TW.theme.set('light').then(() => done(true));");
    ASSERT_TRUE(go("커스텀 팝업"));
    ASSERT_TRUE(click_text(driver, "#screen", "button", "직접 만들기", 20s));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.dlg .contents-edit .content-item').length)",
                                       "5", 15s))
        << page_text(driver, ".dlg");
    // Each row as "label" or "label ✓", top to bottom, without its number.
    const std::string rows_script =
        "return [...document.querySelectorAll('.dlg .contents-edit .content-item')].map((n) => {"
        "  const t = n.querySelector('label').textContent.replace(/\\d+\\. /, '').replace(/단어용|문장용/, '').trim();"
        "  return t + (n.querySelector('input').checked ? ' ✓' : ''); }).join(' | ')";
    const std::string at_start = driver.execute(rows_script).get<std::string>();
    json labels = driver.execute(
        "return [...document.querySelectorAll('.dlg .contents-edit .content-item label')].map((l) => "
        "l.textContent.replace(/단어용|문장용/, '').trim())");
    ASSERT_EQ(labels.size(), 5u) << labels.dump();
    auto shown = [&](std::vector<std::string> rows) {
        std::string want;
        for (const auto& r : rows) want += (want.empty() ? "" : " | ") + r;
        return driver.wait_for_script(rows_script, want, 10s);
    };
    auto label = [&](int i) { return labels[i].get<std::string>(); };
    auto [x3, y3] = on_screen(probe, ".dlg .contents-edit .content-item:nth-child(3) input");
    auto [x5, y5] = on_screen(probe, ".dlg .contents-edit .content-item:nth-child(5) input");

    // The third content ticked: it stays where it was, numbered, and the rows below it stay too.
    probe.click(1, x3, y3);
    ASSERT_TRUE(shown({label(0), label(1), label(2) + " ✓", label(3), label(4)})) << driver.execute(rows_script).dump();
    EXPECT_EQ(driver.execute("return document.querySelector('.dlg .content-item:nth-child(3) .content-no').textContent"), "1. ");
    EXPECT_EQ(on_screen(probe, ".dlg .contents-edit .content-item:nth-child(5) input"), std::make_pair(x5, y5));
    // The same spot clicked again: the same content, now unticked.
    probe.click(1, x3, y3);
    ASSERT_TRUE(shown({label(0), label(1), label(2), label(3), label(4)})) << driver.execute(rows_script).dump();
    // Ticked again, then the last row: each one where the pointer was.
    probe.click(1, x3, y3);
    ASSERT_TRUE(shown({label(0), label(1), label(2) + " ✓", label(3), label(4)})) << driver.execute(rows_script).dump();
    probe.click(1, x5, y5);
    ASSERT_TRUE(shown({label(0), label(1), label(2) + " ✓", label(3), label(4) + " ✓"})) << driver.execute(rows_script).dump();
    EXPECT_EQ(driver.execute("return document.querySelector('.dlg .content-item:nth-child(5) .content-no').textContent"), "2. ");
    driver.execute("document.activeElement && document.activeElement.blur()");
    save_shot(driver, "window-popup-editor.png");

    // The pointer leaves the list (onto the dialog's title): the chosen ones move to the top in
    // their card order.
    auto [tx, ty] = on_screen(probe, ".dlg h2, .dlg .dlg-title");
    probe.move_pointer(tx, ty);
    ASSERT_TRUE(shown({label(2) + " ✓", label(4) + " ✓", label(0), label(1), label(3)})) << driver.execute(rows_script).dump()
                                                                                    << " (at the start " << at_start << ")";

    // Saved in that order.
    driver.type(driver.find(".dlg input.field"), "pointer order");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "저장"));
    json popup;
    ASSERT_TRUE(eventually([&] {
        for (const auto& a : host_call(driver, "list_assistants").value("data", json::array()))
            if (a.value("name", "") == "pointer order") popup = a;
        return !popup.is_null();
    }, 15s));
    json contents = host_call(driver, "list_content_types")["data"];
    ASSERT_TRUE(contents.is_array() && contents.size() == 5u) << contents.dump();
    EXPECT_EQ(popup["contents"], json::array({contents[2]["id"], contents[4]["id"]})) << popup.dump();
}

// In study, → and ← are heard after the click on the page's background that brings the window
// back from another one, and after a view setting was changed with the keys, which leaves the
// focus on its select; real pointer and keys through the X server.
TEST_F(PageWindow, StudyKeysAfterTheClickThatBringsTheWindowBackAndAfterAViewChange) {
    ASSERT_NO_FATAL_FAILURE(add_words({{"stride", "성큼성큼 걷다", "straɪd"}, {"pace", "속도", "peɪs"}, {"gait", "걸음걸이", "ɡeɪt"}}));
    WebDriver& driver = this->driver();
    XProbe probe(x->display());
    const std::uint64_t main = probe.find_window("TARNWICK");
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(go("학습"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.study-front .study-lemma'))", "true", 20s))
        << page_text(driver, "#screen");
    auto saved = [&](int n) {
        return driver.wait_for_script("return String(document.querySelectorAll('.save-row.saved').length)", std::to_string(n), 15s);
    };

    // Another program's window in front, then a click on the study screen's background brings
    // this one back.
    ChildProcess other(helper_path("selection_window"), {x->display(), "Notes"});
    auto ready = other.read_line();
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("no answer");
    const std::uint64_t notes = std::stoull(ready->substr(6));
    ASSERT_TRUE(eventually([&] {
        other.ask("activate");
        return probe.active_window() == notes;
    }, 10s));
    auto [bx, by] = on_screen(probe, ".study > h3.group");
    probe.click(1, bx, by);
    ASSERT_TRUE(eventually([&] { return probe.active_window() == main; }, 10s)) << "the click did not bring the window back";
    probe.key("Right");
    ASSERT_TRUE(saved(1)) << page_text(driver, ".study") << " / focus on "
                          << driver.execute("return document.activeElement.outerHTML.slice(0, 80)").dump();

    // The back's setting changed with the keys on its select (Down on a closed select takes the
    // next choice in this engine), which leaves the focus on it. Its drop-down list is not used:
    // it takes the keyboard only some time after it shows, which nothing outside it can see.
    ASSERT_EQ(driver.execute("const s = document.querySelector('.study select[data-view=\"back\"]'); s.focus();"
                             "return String(document.activeElement === s)"),
              "true");
    EXPECT_NE(driver.execute("return document.querySelector('.study select[data-view=\"back\"]').value"), "brief");
    probe.key("Down");
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('.study select[data-view=\"back\"]').value", "brief", 10s));
    EXPECT_EQ(driver.execute("return document.activeElement.dataset.view || document.activeElement.tagName"), "back");
    probe.key("Left");
    ASSERT_TRUE(saved(2)) << page_text(driver, ".study");
    EXPECT_EQ(driver.execute("return document.querySelector('.study select[data-view=\"back\"]').value"), "brief")
        << "the key changed the setting instead";
    EXPECT_TRUE(eventually([&] { return host_call(driver, "get_view_settings")["data"].value("back", "") == "brief"; }, 10s));
    json rows = driver.execute("return [...document.querySelectorAll('.save-row .muted')].map((n) => n.innerText)");
    EXPECT_EQ(rows, json::array({"몰라요", "알아요"})) << rows.dump();
    other.ask("quit");
}

// The mean brightness (0 to 255) of a window's pixels; -1 when none could be read.
double brightness(const std::vector<std::uint32_t>& pixels) {
    if (pixels.empty()) return -1;
    double sum = 0;
    for (std::uint32_t p : pixels) sum += 0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff);
    return sum / static_cast<double>(pixels.size());
}

// What a new user meets: the empty library names the word tap, and so does the detection switch
// once on; words saved while the window is open show once the library is shown again, their
// pronunciations in the page's own IPA font; in study, →
// and ← are heard after a click on 뜻 보기 and after Space (real keys); in the dark theme a select's
// drop-down list is dark too. Shots: window-first-run-*.png, window-study-*.png and
// window-select-dark.png into TARNWICK_SHOT_DIR.
TEST_F(PageWindow, FirstScreenLibraryShownAgainStudyKeysAndTheDarkDropDown) {
    WebDriver& driver = this->driver();
    XProbe probe(x->display());
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelector('#screen').innerText.includes('아직 모은 단어가 없어요'))",
                                       "true", 20s))
        << page_text(driver, "#screen");
    const std::string first = page_text(driver, "#screen .first-run");
    EXPECT_NE(first.find("왼쪽 Ctrl"), std::string::npos) << first;
    EXPECT_NE(first.find("왼쪽 Alt"), std::string::npos) << first;
    ASSERT_GT(capture_worker(), 1);
    ASSERT_TRUE(capture_booted());
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 20s));
    EXPECT_NE(page_text(driver, "#detect-slot .detect-hint").find("왼쪽 Ctrl"), std::string::npos)
        << page_text(driver, "#detect-slot");
    driver.execute("document.activeElement && document.activeElement.blur()");
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "first-run", mode);

    // Words saved while the window is open: shown once the library is shown again.
    ASSERT_NO_FATAL_FAILURE(add_words({{"stride", "성큼성큼 걷다", "straɪd"}, {"rule", "규칙", "ruːl"}}));
    // two folders too: the study scope's list below has rows besides the selected one
    for (const char* name : {"영어 기사", "소설"})
        ASSERT_EQ(host_call(driver, "create_folder", json::array({name, nullptr})).value("ok", false), true);
    ASSERT_TRUE(go("학습"));
    ASSERT_TRUE(go("단어장"));
    ASSERT_TRUE(driver.wait_for_script(
        "const r = document.querySelector('#screen .row-btn.source .row-main'); return r ? r.innerText : ''",
        "Running - Wikipedia", 15s))
        << page_text(driver, "#screen");
    EXPECT_EQ(page_text(driver, "#screen").find("아직 모은 단어가 없어요"), std::string::npos);
    // Their pronunciations are set in the font the page brings for the IPA letters (the Korean
    // font draws the length mark a whole cell wide: "ruː l").
    ASSERT_TRUE(click_css(driver, "#screen .row-btn.source"));
    ASSERT_TRUE(driver.wait_for_script(
        "return String([...document.querySelectorAll('.row-btn.word .phonetic')].some((n) => n.textContent.includes('ː')))", "true", 15s))
        << page_text(driver, "#screen");
    json ipa = driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "document.fonts.ready.then(() => {"
        "  const faces = [...document.fonts].filter((f) => f.family.replace(/\"/g, '') === 'DejaVu Sans').map((f) => f.status);"
        "  const n = [...document.querySelectorAll('.row-btn.word .phonetic')].find((x) => x.textContent.includes('ː'));"
        "  const t = n.firstChild, at = t.data.indexOf('ː'), r = document.createRange();"
        "  r.setStart(t, at); r.setEnd(t, at + 1);"
        "  done({faces, em: r.getBoundingClientRect().width / parseFloat(getComputedStyle(n).fontSize)});"
        "});");
    EXPECT_EQ(ipa["faces"], json::array({"loaded"})) << ipa.dump();
    EXPECT_LT(ipa.value("em", 1.0), 0.5) << ipa.dump();

    // Study with the real pointer and keys: 뜻 보기 clicked, then →; Space, then ←.
    ASSERT_TRUE(go("학습"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.study-front .study-lemma'))", "true", 20s));
    auto saved = [&](int n) {
        return driver.wait_for_script("return String(document.querySelectorAll('.save-row.saved').length)", std::to_string(n), 15s);
    };
    auto turned = [&] {
        return driver.wait_for_script("return String(!document.querySelector('.study-meaning').hidden)", "true", 10s);
    };
    auto [rx, ry] = on_screen(probe, ".study-card > button.btn:not(.big)");
    probe.click(1, rx, ry);
    ASSERT_TRUE(turned());
    probe.key("Right");
    ASSERT_TRUE(saved(1)) << page_text(driver, ".study");
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelector('.study-progress').innerText.startsWith('2 /'))", "true", 10s));
    probe.key("space");
    ASSERT_TRUE(turned());
    probe.key("Left");
    ASSERT_TRUE(saved(2)) << page_text(driver, ".study");
    json rows = driver.execute("return [...document.querySelectorAll('.save-row .muted')].map((n) => n.innerText)");
    EXPECT_EQ(rows, json::array({"몰라요", "알아요"})) << rows.dump();

    // The study screen for the eye, the card turned.
    ASSERT_TRUE(click_text(driver, "#screen", "button", "처음부터 다시"));
    ASSERT_TRUE(click_css(driver, ".study-card > button.btn:not(.big)"));
    ASSERT_TRUE(turned());
    driver.execute("document.activeElement && document.activeElement.blur()");
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "study", mode);

    // Dark: the scope's drop-down list, the toolkit's own window, is dark as well.
    std::this_thread::sleep_for(1s);  // the toolkit follows the theme every half second
    const std::vector<std::uint64_t> before = probe.viewable_windows();
    auto [sx, sy] = on_screen(probe, ".study select");
    auto list_window = [&]() -> std::uint64_t {
        for (std::uint64_t w : probe.viewable_windows())
            if (std::find(before.begin(), before.end(), w) == before.end()) return w;
        return 0;
    };
    // The list as it stands open, read from the server. A busy toolkit may close a list it just
    // opened (the click's release read as a choice of the row under the pointer), and then there
    // is nothing to read: it is opened again, as a user would.
    std::uint64_t list = 0;
    double lit = -1;
    for (int attempt = 0; attempt < 3 && lit < 0; ++attempt) {
        if (list_window() == 0) probe.click(1, sx, sy);
        if (!eventually([&] { return (list = list_window()) != 0; }, 10s)) continue;
        std::this_thread::sleep_for(500ms);  // the list painted
        if (auto shots = platform::process_env().get("TARNWICK_SHOT_DIR"); shots && !shots->empty()) {
            EXPECT_TRUE(probe.screenshot((fs::path(*shots) / "window-select-dark.png").string()));
        }
        lit = brightness(probe.pixels(list));
    }
    ASSERT_GE(lit, 0) << "no drop-down list stayed open to be read";
    EXPECT_LT(lit, 110) << "the drop-down list is light in the dark theme";
    probe.key("Escape");
    // the shared theme back as a new user has it, for what runs next on this display
    driver.execute_async("const done = arguments[arguments.length - 1]; TW.theme.set('light').then(() => done(true));");
}

}  // namespace
}  // namespace tarnwick::testing
