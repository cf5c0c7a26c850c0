#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace tarnwick::platform {
namespace {

// What a read keeps of a text that arrives in pieces: within the limit whole; beyond it cut at a
// character's start (a sequence the limit splits is dropped whole) or refused; the whole text's
// characters are counted either way.
TEST(TextIntake, KeepsWithinTheLimitAndCountsTheWhole) {
    struct Case {
        std::vector<std::string> pieces;
        ReadLimit limit;
        std::optional<std::string> kept;
        std::size_t chars;
    };
    const std::string ga = "\xEA\xB0\x80";       // 가, 3 bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
    const std::vector<Case> cases = {
        {{"abc", "def"}, {}, "abcdef", 6},
        {{"abc", "def"}, {6, false}, "abcdef", 6},
        {{"abc", "def"}, {5, false}, std::nullopt, 6},
        {{"abc", "def"}, {5, true}, "abcde", 6},
        {{ga + ga}, {4, true}, ga, 2},
        {{ga, ga}, {5, true}, ga, 2},
        {{ga, ga}, {6, true}, ga + ga, 2},
        {{"a" + smile}, {4, true}, "a", 2},
        {{"a\xC3", "\xA9" "b"}, {2, true}, "a", 3},  // é split across pieces and by the limit
        {{"a\xC3", "\xA9" "b"}, {3, true}, "a\xC3\xA9", 3},
        {{}, {0, true}, "", 0},
        {{"x"}, {0, true}, "", 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TextIntake intake(cases[i].limit);
        for (const auto& p : cases[i].pieces) intake.add(p);
        EXPECT_EQ(intake.chars(), cases[i].chars) << "case " << i;
        EXPECT_EQ(intake.finish(), cases[i].kept) << "case " << i;
    }
}

// A read that stops at its limit counts the rest the owner announced: UTF-8 at the rate of what
// came, Latin-1 one character a byte.
TEST(TextIntake, TheAnnouncedRestIsCountedWithoutBeingTaken) {
    struct Case {
        std::string piece;
        std::size_t rest;
        bool latin1;
        WholeText whole;
    };
    const std::string ga = "\xEA\xB0\x80";  // 가, 3 bytes
    const Case cases[] = {
        {"abcdef", 94, false, {100, 100}},
        {ga + ga, 3000, false, {1002, 3006}},
        {"ab" + ga, 10, false, {9, 15}},  // 3 characters in 5 bytes: 10 more bytes are 6 more
        {"caf\xC3\xA9", 7, true, {11, 12}},
        {"", 5, false, {5, 5}},
        {"abc", 0, false, {3, 3}},
    };
    for (const auto& c : cases) {
        TextIntake intake({4, true});
        intake.add(c.piece);
        intake.rest_announced(c.rest, c.latin1);
        EXPECT_EQ(intake.whole(), c.whole) << c.piece;
    }
}

// The fake clipboard keeps the same limits as the real one.
TEST(TextIntake, TheFakeClipboardReadsWithinTheLimit) {
    FakeClipboard clipboard;
    clipboard.set_clipboard(std::string(100, 'w'));
    WholeText whole;
    EXPECT_EQ(clipboard.read_text(Selection::clipboard, std::chrono::seconds(1), {10, true}, &whole), std::string(10, 'w'));
    EXPECT_EQ(whole, (WholeText{100, 100}));
    EXPECT_EQ(clipboard.read_text(Selection::clipboard, std::chrono::seconds(1), {10, false}, &whole), std::nullopt);
    EXPECT_TRUE(whole.unreadable) << "too large is a failed read, not an empty clipboard";
    EXPECT_EQ(clipboard.read_text(Selection::clipboard, std::chrono::seconds(1)), std::string(100, 'w'));
    clipboard.set_clipboard(std::nullopt);
    EXPECT_EQ(clipboard.read_text(Selection::clipboard, std::chrono::seconds(1), {}, &whole), std::nullopt);
    EXPECT_FALSE(whole.unreadable) << "no text";
}

}  // namespace
}  // namespace tarnwick::platform
