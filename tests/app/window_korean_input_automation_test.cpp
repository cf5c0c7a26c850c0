// test-labels: process display backend keyring
// The real window on each desktop Korean users type on (korean_desktops(): XIM with no server and
// with ibus's XIM front end, ibus's and fcitx5's GTK modules, the simple module), with real keys
// through XTest into the library's search field: after each key the screen, read back from the X
// server before anything resizes the window, shows the text as the page holds it; where an engine
// runs, 2-beolsik "tnfl" composes 수리 with the syllable being composed shown underlined at each
// key, and the search finds the word by that Korean meaning. TARNWICK_SHOT_DIR gets window-korean-search.png (ibus's
// XIM front end, 수리 being composed).
#include <gtest/gtest.h>

#include "support/atspi_tree.h"
#include "support/korean_desktop.h"
#include "support/x_input.h"
#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

struct KoreanInputWindow : SignedUpWindow, ::testing::WithParamInterface<KoreanDesktopKind> {
    std::optional<KoreanDesktop> desktop;

    void SetUp() override {
        desktop.emplace(GetParam());
        fill_by_script = true;
        before_program = [this] { ASSERT_EQ(desktop->start(x->display()), ""); };
        ASSERT_NO_FATAL_FAILURE(start_window(desktop->program_env()));
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(sign_up());
    }
    void TearDown() override {
        SignedUpWindow::TearDown();
        session.reset();  // the window closes before its desktop's daemon ends
        desktop.reset();
    }
};

TEST_P(KoreanInputWindow, TheSearchFieldShowsEveryKeyAndHangulFindsItsWord) {
    WebDriver& driver = this->driver();
    ASSERT_FALSE(add_words({{"repair", "\xEC\x88\x98\xEB\xA6\xAC\xED\x95\x98\xEB\x8B\xA4", "r\xC9\xAA\xCB\x88p\xC9\x9Br"}})  // 수리하다
                     .empty());
    XProbe probe(x->display());
    const std::uint64_t window = probe.find_window("TARNWICK");
    ASSERT_NE(window, 0u);
    const auto pid = probe.pid(window);
    auto search_field = [&]() -> std::optional<AccessibleNode> {
        for (const auto& frame : accessible_frames(pid, "TARNWICK"))
            if (auto field = frame.find("entry", "\xEB\x8B\xA8\xEC\x96\xB4\xEC\x9E\xA5 \xEA\xB2\x80\xEC\x83\x89"))  // 단어장 검색
                return field;
        return std::nullopt;
    };
    std::optional<AccessibleNode> field;
    ASSERT_TRUE(eventually([&] { return (field = search_field()).has_value(); }, 30s)) << "no search field";
    // The first word row of the search's results once they are shown ("" before).
    const std::string first_hit = "const w = document.querySelector('.search-results .word .lemma'); return w ? w.innerText : ''";

    // English, key by key, then the search for it.
    probe.click(1, field->center_x(), field->center_y());
    ASSERT_TRUE(eventually([&] { return (field = search_field()) && field->focused; }, 20s)) << "the click left the field unfocused";
    EXPECT_EQ(type_watching(probe, window, search_field, "", letter_steps("repair")), "") << GetParam().name;
    probe.key("Return");
    EXPECT_TRUE(driver.wait_for_script(first_hit, "repair", 20s)) << page_text(driver, "#screen");
    if (!desktop->composes()) return;

    // Hangul: the field emptied (Escape), the engine switched, 수리 typed, each syllable shown as it
    // is composed; 리 still is.
    probe.key("Escape");
    ASSERT_TRUE(eventually([&] { return (field = search_field()) && field->text.empty(); }, 20s));
    probe.chord(desktop->kind().to_hangul);
    EXPECT_EQ(type_watching(probe, window, search_field, "", suri_steps()), "") << GetParam().name;
    if (auto shots = platform::process_env().get("TARNWICK_SHOT_DIR");
        shots && !shots->empty() && std::string(GetParam().name) == "xim_ibus") {
        EXPECT_TRUE(probe.screenshot((fs::path(*shots) / "window-korean-search.png").string(), window));
    }
    // Enter commits the syllable and searches: the word is found by its Korean meaning.
    probe.key("Return");
    EXPECT_EQ(wait_field_shows(probe, window, search_field, SURI), "") << GetParam().name;
    EXPECT_TRUE(driver.wait_for_script("const s = document.querySelector('.search-results .search-status');"
                                       "return String(!!s && s.innerText.includes('\"" + std::string(SURI) + "\"'))",
                                       "true", 20s))
        << page_text(driver, "#screen");
    EXPECT_TRUE(driver.wait_for_script(first_hit, "repair", 20s)) << page_text(driver, "#screen");
}

INSTANTIATE_TEST_SUITE_P(Desktops, KoreanInputWindow, ::testing::ValuesIn(korean_desktops()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::testing
