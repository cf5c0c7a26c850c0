// Title keys and stored titles: redaction of credentials, tab counters, browser tails, the 300 cut.
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "lookup/get_source.h"

namespace tarnwick::lookup {
namespace {

struct KeyCase {
    const char* name;
    std::optional<std::string> title;
    std::optional<std::string> key;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(TitleKey, Table) {
    const KeyCase cases[] = {
        {"edge with profile and tab counter",
         "report.docx 외 페이지 1개 - 개인 - Microsoft\u200b Edge", "report.docx"},
        {"chrome tail", "Rivers of Europe - Google Chrome", "Rivers of Europe"},
        {"edge profile with en dashes", "Rivers – Work – Microsoft Edge", "Rivers"},
        {"chrome taken as the profile segment", "Rivers - Google Chrome - Microsoft Edge", "Rivers"},
        {"plain edge", "Rivers — Microsoft Edge", "Rivers"},
        {"lower-case tail kept", "Rivers - google chrome", "Rivers - google chrome"},
        {"only the browser name", "Google Chrome", "Google Chrome"},
        {"english counter in any case, mid title", "Notes AND 3 MORE PAGES about rivers", "Notes about rivers"},
        {"only credentials", "https://user:pw@example.com/x", std::nullopt},
        {"only blanks", "   \u00a0", std::nullopt},
        {"none", std::nullopt, std::nullopt},
        {"tail that would leave nothing is kept", " - Google Chrome", "- Google Chrome"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_key_for(c.title), c.key) << c.name;
}

TEST(TitleKey, TailGoesBeforeTheCut) {
    std::string title = repeat('a', 400) + " - Google Chrome";
    auto key = title_key_for(title);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, repeat('a', 300));
    // Code points, not bytes: a character outside the BMP counts once and is never split.
    std::string emoji;
    for (int i = 0; i < 301; ++i) emoji += "😀";
    EXPECT_EQ(foundation::text::length(*title_key_for(emoji)), 300u);
}

TEST(RedactTitle, CredentialsInAddresses) {
    auto [text, n] = redact_title("see https://bob:pw@host.example/path now");
    EXPECT_EQ(text, "see now");
    EXPECT_EQ(n, 1u);
    auto plain = redact_title("mail at https://host.example/a@b");
    EXPECT_EQ(plain.first, "mail at https://host.example/a@b");
    EXPECT_EQ(plain.second, 0u);
}

TEST(NormalizeTitle, StoredForm) {
    EXPECT_EQ(normalize_title(std::string()), "(제목 없음)");
    EXPECT_EQ(normalize_title(std::nullopt), "(제목 없음)");
    EXPECT_EQ(normalize_title("https://u:p@x.example"), "(제목 없음)");
    EXPECT_EQ(normalize_title("   "), "   ");  // only an empty title becomes the placeholder
    EXPECT_EQ(normalize_title("Rivers - Google Chrome"), "Rivers - Google Chrome");
}

}  // namespace
}  // namespace tarnwick::lookup
