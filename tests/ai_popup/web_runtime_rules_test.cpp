// The web runtime's pure rules: which foreground titles count as a PDF window, the saved window
// size, and the user text of an answer that is not one.
#include <gtest/gtest.h>

#include "ai_popup/ai_texts.h"
#include "ai_popup/web_runtime.h"
#include "capture/capture_workers.h"
#include "platform/env.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::ai_popup {
namespace {

// The match depends on more than the letters "pdf". A ".pdf" ending counts in either case, and so
// does a capital "PDF" inside a longer word or right after non-ASCII bytes, while a bare
// lower-case "pdf" does not. One accepted title has no "pdf" in it at all.
TEST(WebRuntimeRules, PdfWindowTitles) {
    for (const char* yes : {"lecture-03.PDF - Okular", "Adobe Acrobat Reader", "report.pdf", "SumatraPDF",
                            "\xEC\x95\x8CPDF - notes", "Foxit PDF Editor", "My PDF Viewer"})
        EXPECT_TRUE(is_pdf_window(yes)) << yes;
    for (const char* no : {"", "Terminal", "pdf", "notes.txt - gedit", "Firefox"}) EXPECT_FALSE(is_pdf_window(no)) << no;
}

TEST(WebRuntimeRules, SavedSize) {
    using Size = std::optional<std::pair<int, int>>;
    // The value is "width,height". Both limits are inclusive: width runs from 300 to 10000 and
    // height from 160 to 10000, so the next two lines sit exactly on the edges.
    EXPECT_EQ(parse_saved_size(std::string("420,300")), Size({420, 300}));
    EXPECT_EQ(parse_saved_size(std::string("300,160")), Size({300, 160}));
    EXPECT_EQ(parse_saved_size(std::string("10000,10000")), Size({10000, 10000}));
    // 299, 159 and 10001 each miss a limit by one. The rest are malformed: a missing half, a sign,
    // a leading space, a third number or a fraction refuses the whole value, with no trimming or
    // rounding. 9999999999 does not fit a 32-bit int and must come back as no size, not wrapped
    // into range.
    for (const char* bad : {"299,300", "420,159", "10001,300", "420", "420,", ",300", "a,b", "-420,300", " 420,300",
                            "420,300,1", "420.5,300", "9999999999,300"})
        EXPECT_FALSE(parse_saved_size(std::string(bad))) << bad;
    // Nothing stored gives the same empty result as a bad value, so callers have one case to
    // handle.
    EXPECT_FALSE(parse_saved_size(std::nullopt));
}

TEST(WebRuntimeRules, FailureText) {
    EXPECT_FALSE(failure_text(Json{{"status", "ok"}}, false));
    // The flag marks a follow-up. The same not_found reply needs no failure text on a first
    // question but does on a follow-up.
    EXPECT_FALSE(failure_text(Json{{"status", "not_found"}}, false));
    EXPECT_TRUE(failure_text(Json{{"status", "not_found"}}, true));  // a follow-up has no such offer
    EXPECT_EQ(failure_text(Json{{"status", "rejected"}, {"reason", "thread_turn_limit"}}, true), std::string(text::turn_limit));
    EXPECT_EQ(failure_text(Json{{"status", "rejected"}, {"reason", "other"}}, false), std::string(text::err_retry));
    EXPECT_EQ(failure_text(Json{{"error", "quota_exceeded"}, {"scope", "day"}}, false), std::string(text::err_quota_day));
    EXPECT_EQ(failure_text(Json{{"error", "auth_required"}}, false), std::string(text::err_login));
    EXPECT_EQ(failure_text(Json{{"error", ""}}, false), std::string(text::err_retry));
    // A reply with neither status nor error still counts as a failure and gets the retry text.
    EXPECT_EQ(failure_text(Json::object(), false), std::string(text::err_retry));
}

// The capture's runtime reads the loaded popups' width steps at each talk, so the AI window docks
// left of the cards actually shown (a wide popup's cards push it further left).
TEST(WebRuntimeRules, CaptureRuntimeDocksByTheLoadedPopupsWidths) {
    platform::FakePopupToolkit gui;
    capture::KeyGestures keys(platform::system_clock(), [](std::string_view, const Json&) {});
    platform::FakeEnv env;
    capture::CaptureState state{env};
    WebRuntimeDeps deps = capture_ai_deps(capture::CaptureAiParts{gui, keys, nullptr, &state}, process_drive_client());
    // An assert, because the calls below need a callable here; stopping now also leaves the shared
    // popup list untouched.
    ASSERT_TRUE(deps.inner.popup_widths);

    // Popup "b" sets no width, so it must appear as an empty entry in its own place and not be
    // skipped.
    capture::loaded_popups().replace({capture::normalise_popup("a", {}, true, Json{{"width", "wide"}}),
                                      capture::normalise_popup("b", {}, true, Json::object())});
    const PopupWidths widths = deps.inner.popup_widths();
    EXPECT_EQ(widths, PopupWidths(std::vector<std::optional<std::string>>{"wide", std::nullopt}));
    const capture::popup_layout::Rect area{0, 0, 1920, 1080};
    // Both docks use the same 1920x1080 area, so only the widths can move the right edge; a
    // smaller value is further left.
    EXPECT_LT(popup_dock(area, widths).right,
              popup_dock(area, PopupWidths(std::vector<std::optional<std::string>>{"narrow"})).right);

    // The same deps object is asked again without being rebuilt, so widths copied when it was made
    // would fail here.
    capture::loaded_popups().replace({capture::normalise_popup("c", {}, true, Json{{"width", "narrow"}})});
    EXPECT_EQ(deps.inner.popup_widths(), PopupWidths(std::vector<std::optional<std::string>>{"narrow"}))
        << "read again at each talk (a reload changes them)";
    // The loaded popups outlive this test, so the list is emptied for whatever runs next in the
    // process.
    capture::loaded_popups().replace({});
}

}  // namespace
}  // namespace tarnwick::ai_popup
