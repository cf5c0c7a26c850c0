// test-labels: display process
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/threads.h"
#include "platform/clipboard.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/x_server.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::helper_path;
using testing::PrivateXServer;

// Another application owning the selections (tests/helpers/selection_window.cpp).
std::unique_ptr<ChildProcess> other_app(const std::string& display, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {display, "Other app"};
    args.insert(args.end(), options.begin(), options.end());
    auto child = std::make_unique<ChildProcess>(helper_path("selection_window"), args);
    auto ready = child->read_line();
    if (!ready || ready->rfind("ready ", 0) != 0) ADD_FAILURE() << "the helper window did not start";
    return child;
}

TEST(X11Clipboard, OwnWritesAreCountedAtOnceAndServedToOtherPrograms) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    auto theirs = make_x11_clipboard(foundation::start_thread, server.display());  // a second program on the same display

    const std::uint32_t before = ours->sequence();
    ASSERT_TRUE(ours->write_text("한국어 and English"));
    EXPECT_EQ(ours->sequence(), before + 1) << "counted before write_text returns";
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), "한국어 and English");
    EXPECT_EQ(theirs->read_text(Selection::clipboard, 500ms), "한국어 and English") << "served as UTF8_STRING";
    EXPECT_FALSE(ours->has_image());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ours->sequence(), before + 1) << "the notify of our own set is not counted again";

    // Another program copies: we count it and give the clipboard up.
    const std::uint32_t theirs_before = ours->sequence();
    ASSERT_TRUE(theirs->write_text("their text"));
    EXPECT_TRUE(eventually([&] { return ours->sequence() == theirs_before + 1; }));
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), "their text");
}

TEST(X11Clipboard, ReadsLatin1LargeTransfersPrimaryAndImages) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());

    auto latin = other_app(server.display(), {"--string-only"});
    latin->ask("clipboard Caf\xe9 au lait");
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), "Café au lait") << "STRING when UTF8_STRING is refused";

    std::string big(50000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = 'y';
    auto incr = other_app(server.display(), {"--incr", "4096", "--image"});
    incr->ask("clipboard " + big);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 1s), big) << "the INCR pieces, in order";
    EXPECT_TRUE(ours->has_image()) << "image/png among the targets";
    incr->ask("select the selected words");
    EXPECT_EQ(ours->read_text(Selection::primary, 500ms), "the selected words");
}

TEST(X11Clipboard, EveryReadHasATimeOut) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), std::nullopt) << "no owner";

    auto hung = other_app(server.display(), {"--mute"});
    hung->ask("clipboard never served");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ours->read_text(Selection::clipboard, 300ms), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(ours->has_image());
    // The service is not stuck behind the hung owner.
    ASSERT_TRUE(ours->write_text("after the hang"));
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), "after the hang");
}

// A slow owner answers a read after it gave up, while the next read waits for the new owner: that
// late answer (the old text) is not taken for the next read's.
TEST(X11Clipboard, ALateReplyIsNeverTheNextReadsAnswer) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    auto slow = other_app(server.display(), {"--hold"});
    slow->ask("clipboard the old text");
    EXPECT_EQ(ours->read_text(Selection::clipboard, 300ms), std::nullopt) << "held: the read gives up";
    ASSERT_EQ(slow->ask("held"), "1");

    auto next = other_app(server.display(), {"--hold"});
    next->ask("clipboard the new text");
    std::optional<std::string> got;
    std::thread reader([&] { got = ours->read_text(Selection::clipboard, 10s); });
    EXPECT_TRUE(eventually([&] { return next->ask("held") == "1"; }, 5s)) << "the next read reached the new owner";
    slow->ask("release");  // the late answer, with the old text
    std::this_thread::sleep_for(300ms);
    next->ask("release");
    reader.join();
    EXPECT_EQ(got, "the new text");
}

// What a read keeps is bounded: a cut read keeps its first bytes (at a character's start) and
// counts the whole; an uncut one gives none for a text beyond its limit. Large single properties
// are taken in pieces.
TEST(X11Clipboard, ReadsAreCappedAndCountTheWholeText) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    const ReadLimit cut{1000, true};
    std::size_t chars = 0;

    std::string big(50000, 'x');
    auto incr = other_app(server.display(), {"--incr", "4096"});
    incr->ask("clipboard " + big);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, cut, &chars), std::string(1000, 'x')) << "INCR, cut";
    EXPECT_EQ(chars, 50000u);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, ReadLimit{1000, false}, &chars), std::nullopt);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, ReadLimit{50000, false}, &chars), big) << "just fits";

    std::string hangul;
    for (int i = 0; i < 3000; ++i) hangul += "한";
    auto plain = other_app(server.display());
    plain->ask("clipboard " + hangul);
    std::string third;
    for (int i = 0; i < 333; ++i) third += "한";
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, cut, &chars), third) << "no character split";
    EXPECT_EQ(chars, 3000u);

    std::string large(600 * 1024, 'z');  // one property, larger than one piece of the read
    for (std::size_t i = 0; i < large.size(); i += 13) large[i] = 'q';
    plain->ask("clipboard " + large);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s), large);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, cut, &chars), large.substr(0, 1000));
    EXPECT_EQ(chars, large.size());
}

// A text larger than one request (16 MiB with big requests) is served in INCR pieces: a restore
// of a large copy can be pasted.
TEST(X11Clipboard, LargeTextsAreServedInPieces) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    auto theirs = make_x11_clipboard(foundation::start_thread, server.display());
    std::string huge(17u * 1024u * 1024u + 5u, 'a');
    for (std::size_t i = 0; i < huge.size(); i += 4099) huge[i] = 'b';
    ASSERT_TRUE(ours->write_text(huge));
    EXPECT_EQ(theirs->read_text(Selection::clipboard, 20s), huge);
    EXPECT_EQ(theirs->read_text(Selection::clipboard, 20s), huge) << "and again";
}

TEST(X11Clipboard, OurTextOutlivesUsWhenAClipboardManagerRuns) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto reader = make_x11_clipboard(foundation::start_thread, server.display());

    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(ours->write_text("gone with us"));
    ours.reset();
    EXPECT_EQ(reader->read_text(Selection::clipboard, 500ms), std::nullopt) << "no manager: nobody keeps it";

    auto manager = other_app(server.display(), {"--manager"});
    ours = make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(ours->write_text("the user's text, restored"));
    ours.reset();
    EXPECT_EQ(reader->read_text(Selection::clipboard, 500ms), "the user's text, restored");

    // close() hands over before the process leaves (which runs no destructors); then it serves no more.
    ours = make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(ours->write_text("handed over at close"));
    ours->close();
    EXPECT_EQ(reader->read_text(Selection::clipboard, 500ms), "handed over at close");
    EXPECT_FALSE(ours->write_text("after close"));
    EXPECT_EQ(ours->read_text(Selection::clipboard, 100ms), std::nullopt);
}

TEST(X11Clipboard, NoDisplayFailsSoft) {
    auto ours = make_x11_clipboard(foundation::start_thread, ":999999");
    EXPECT_EQ(ours->read_text(Selection::clipboard, 100ms), std::nullopt);
    EXPECT_FALSE(ours->write_text("x"));
    EXPECT_FALSE(ours->has_image());
}

}  // namespace
}  // namespace tarnwick::platform
