// test-labels: display process
#include <gtest/gtest.h>

#include <chrono>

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
}

TEST(X11Clipboard, NoDisplayFailsSoft) {
    auto ours = make_x11_clipboard(foundation::start_thread, ":999999");
    EXPECT_EQ(ours->read_text(Selection::clipboard, 100ms), std::nullopt);
    EXPECT_FALSE(ours->write_text("x"));
    EXPECT_FALSE(ours->has_image());
}

}  // namespace
}  // namespace tarnwick::platform
