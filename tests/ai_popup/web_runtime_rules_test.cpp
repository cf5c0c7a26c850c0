// The web runtime's pure rules: which foreground titles count as a PDF window, the saved window
// size, and the user text of an answer that is not one.
#include <gtest/gtest.h>

#include "ai_popup/ai_texts.h"
#include "ai_popup/web_runtime.h"

namespace tarnwick::ai_popup {
namespace {

TEST(WebRuntimeRules, PdfWindowTitles) {
    for (const char* yes : {"lecture-03.PDF - Okular", "Adobe Acrobat Reader", "report.pdf", "SumatraPDF",
                            "\xEC\x95\x8CPDF - notes", "Foxit PDF Editor", "My PDF Viewer"})
        EXPECT_TRUE(is_pdf_window(yes)) << yes;
    for (const char* no : {"", "Terminal", "pdf", "notes.txt - gedit", "Firefox"}) EXPECT_FALSE(is_pdf_window(no)) << no;
}

TEST(WebRuntimeRules, SavedSize) {
    using Size = std::optional<std::pair<int, int>>;
    EXPECT_EQ(parse_saved_size(std::string("420,300")), Size({420, 300}));
    EXPECT_EQ(parse_saved_size(std::string("300,160")), Size({300, 160}));
    EXPECT_EQ(parse_saved_size(std::string("10000,10000")), Size({10000, 10000}));
    for (const char* bad : {"299,300", "420,159", "10001,300", "420", "420,", ",300", "a,b", "-420,300", " 420,300",
                            "420,300,1", "420.5,300", "9999999999,300"})
        EXPECT_FALSE(parse_saved_size(std::string(bad))) << bad;
    EXPECT_FALSE(parse_saved_size(std::nullopt));
}

TEST(WebRuntimeRules, FailureText) {
    EXPECT_FALSE(failure_text(Json{{"status", "ok"}}, false));
    EXPECT_FALSE(failure_text(Json{{"status", "not_found"}}, false));
    EXPECT_TRUE(failure_text(Json{{"status", "not_found"}}, true));  // a follow-up has no such offer
    EXPECT_EQ(failure_text(Json{{"status", "rejected"}, {"reason", "thread_turn_limit"}}, true), std::string(text::turn_limit));
    EXPECT_EQ(failure_text(Json{{"status", "rejected"}, {"reason", "other"}}, false), std::string(text::err_retry));
    EXPECT_EQ(failure_text(Json{{"error", "quota_exceeded"}, {"scope", "day"}}, false), std::string(text::err_quota_day));
    EXPECT_EQ(failure_text(Json{{"error", "auth_required"}}, false), std::string(text::err_login));
    EXPECT_EQ(failure_text(Json{{"error", ""}}, false), std::string(text::err_retry));
    EXPECT_EQ(failure_text(Json::object(), false), std::string(text::err_retry));
}

}  // namespace
}  // namespace tarnwick::ai_popup
