// test-labels: display process
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "support/child_process.h"
#include "support/clipboard_managers.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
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

// A requestor of the test's own on a raw connection, asking the owner as clipboard managers do:
// several targets at once (MULTIPLE), the owner's selection time (TIMESTAMP), large texts in INCR
// pieces.
class RawRequestor {
public:
    explicit RawRequestor(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_) != 0) return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
    }
    ~RawRequestor() { xcb_disconnect(conn_); }
    bool ok() const { return xcb_connection_has_error(conn_) == 0; }

    xcb_atom_t atom(const std::string& name) {
        auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    // The server's time now (a zero-length append brings a PropertyNotify with it).
    xcb_timestamp_t server_time() {
        xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atom("TEST_CLOCK"), XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(conn_);
        xcb_timestamp_t t = 0;
        wait_event([&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            t = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
            return true;
        });
        return t;
    }
    // Asks CLIPBOARD for `target` into `property`: the property of the owner's answer (None: refused).
    std::optional<xcb_atom_t> convert(xcb_atom_t target, xcb_atom_t property) {
        xcb_convert_selection(conn_, window_, atom("CLIPBOARD"), target, property, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        std::optional<xcb_atom_t> answer;
        wait_event([&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            answer = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
            return true;
        });
        return answer;
    }
    void set_atoms(xcb_atom_t property, xcb_atom_t type, const std::vector<xcb_atom_t>& atoms) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, property, type, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
        xcb_flush(conn_);
    }
    // A property of the window: its type and bytes (deleted when `take`).
    std::pair<xcb_atom_t, std::string> get(xcb_atom_t property, bool take = false) {
        auto* r = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, take ? 1 : 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24), nullptr);
        std::pair<xcb_atom_t, std::string> out{static_cast<xcb_atom_t>(XCB_ATOM_NONE), {}};
        if (r) {
            out.first = r->type;
            out.second.assign(static_cast<const char*>(xcb_get_property_value(r)),
                              static_cast<std::size_t>(xcb_get_property_value_length(r)));
        }
        std::free(r);
        xcb_flush(conn_);
        return out;
    }
    std::vector<xcb_atom_t> atoms_of(xcb_atom_t property) {
        const std::string bytes = get(property).second;
        std::vector<xcb_atom_t> out(bytes.size() / sizeof(xcb_atom_t));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(xcb_atom_t));
        return out;
    }
    // The pieces of an INCR answer in `property` (its header already there), in order.
    std::string take_incr(xcb_atom_t property) {
        std::string text;
        get(property, true);  // the header: its deletion asks for the first piece
        for (;;) {
            bool arrived = wait_event([&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!arrived) return text;
            auto piece = get(property, true).second;
            if (piece.empty()) return text;
            text += piece;
        }
    }
    // Stops hearing of the window's property changes itself.
    void stop_listening() {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_, window_, XCB_CW_EVENT_MASK, &none);
        xcb_flush(conn_);
    }
    // The events every client has asked of the window.
    std::uint32_t all_event_masks() {
        auto* r = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window_), nullptr);
        const std::uint32_t masks = r ? r->all_event_masks : 0xFFFFFFFFu;
        std::free(r);
        return masks;
    }

private:
    template <typename Match>
    bool wait_event(Match&& match) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                const bool hit = match(e);
                std::free(e);
                if (hit) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

std::uint32_t integer_of(const std::string& bytes) {
    std::uint32_t value = 0;
    if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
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
    WholeText whole;

    std::string big(50000, 'x');
    auto incr = other_app(server.display(), {"--incr", "4096"});
    incr->ask("clipboard " + big);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, cut, &whole), std::string(1000, 'x')) << "INCR, cut";
    EXPECT_EQ(whole, (WholeText{50000, 50000})) << "the announced size";
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, ReadLimit{1000, false}, &whole), std::nullopt);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, ReadLimit{50000, false}, &whole), big) << "just fits";

    std::string hangul;
    for (int i = 0; i < 3000; ++i) hangul += "한";
    auto plain = other_app(server.display());
    plain->ask("clipboard " + hangul);
    std::string third;
    for (int i = 0; i < 333; ++i) third += "한";
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, cut, &whole), third) << "no character split";
    EXPECT_EQ(whole, (WholeText{3000, 9000}));

    std::string large(600 * 1024, 'z');  // one property, larger than one piece of the read
    for (std::size_t i = 0; i < large.size(); i += 13) large[i] = 'q';
    plain->ask("clipboard " + large);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s), large);
    EXPECT_EQ(ours->read_text(Selection::clipboard, 5s, cut, &whole), large.substr(0, 1000));
    EXPECT_EQ(whole, (WholeText{large.size(), large.size()})) << "the rest of the property counted";
}

// A copy far larger than a capture reads, from an owner that sends it in small pieces (the whole
// would take seconds): a cut read ends once it holds its limit, within the capture's time-out, and
// counts the whole from the size the owner announced, rather than wait and end with nothing.
TEST(X11Clipboard, ACutReadOfAHugeSlowCopyEndsAtItsLimit) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    auto slow = other_app(server.display(), {"--incr", "1024"});
    std::string huge(4u * 1024u * 1024u, 'w');
    slow->ask("clipboard " + huge);
    WholeText whole;
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms, ReadLimit{8000, true}, &whole), std::string(8000, 'w'));
    EXPECT_EQ(whole, (WholeText{huge.size(), huge.size()}));
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms, ReadLimit{8000, false}, &whole), std::nullopt)
        << "an uncut read of it gives none, as before";
}

// A text larger than one piece (4 MiB) is served in INCR pieces: a restore of a large copy can be
// pasted.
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

// A read's time-out is the owner's time to answer and to send each next piece: a text that keeps
// coming is read whole past it (64 pieces 20 ms apart here), while a transfer that never ends is
// given up at a read's latest end (2 s) with nothing.
TEST(X11Clipboard, ATextThatKeepsComingIsReadWholeAndOneThatNeverEndsIsGivenUp) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    std::string text(4u * 1024u * 1024u, 'k');  // one line: the helper takes it as one command
    for (std::size_t i = 0; i < text.size(); i += 61) text[i] = ' ';

    auto paced = other_app(server.display(), {"--incr", "65536", "--pace", "20"});
    paced->ask("clipboard " + text);
    auto start = std::chrono::steady_clock::now();
    const auto whole = ours->read_text(Selection::clipboard, 500ms);
    EXPECT_TRUE(whole == text) << (whole ? std::to_string(whole->size()) + " bytes" : "nothing");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms) << "the pieces came faster than the test assumes";
    paced->ask("quit");

    auto endless = other_app(server.display(), {"--incr", "1024", "--pace", "100"});
    endless->ask("clipboard " + text);  // 4096 pieces, 100 ms apart: 7 minutes
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    ASSERT_TRUE(ours->write_text("after the endless one"));
    EXPECT_EQ(ours->read_text(Selection::clipboard, 500ms), "after the endless one");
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

// What clipboard managers ask of an owner (ICCCM): the time it took the selection, several targets
// at once with the ones it cannot convert given back as None, and a large text in INCR pieces, after
// which the owner no longer listens to the requestor's window.
TEST(X11Clipboard, ServesManyTargetsAtOnceItsSelectionTimeAndLetsARequestorGo) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    RawRequestor requestor(server.display());
    ASSERT_TRUE(requestor.ok());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    const xcb_atom_t utf8 = requestor.atom("UTF8_STRING"), timestamp = requestor.atom("TIMESTAMP"),
                     multiple = requestor.atom("MULTIPLE"), png = requestor.atom("image/png"),
                     pair = requestor.atom("ATOM_PAIR"), p1 = requestor.atom("P1"), p2 = requestor.atom("P2"),
                     p3 = requestor.atom("P3"), m = requestor.atom("M");

    const xcb_timestamp_t before = requestor.server_time();
    ASSERT_TRUE(ours->write_text("복사한 글 and its words"));
    const xcb_timestamp_t after = requestor.server_time();

    const auto targets_answer = requestor.convert(requestor.atom("TARGETS"), p1);
    ASSERT_EQ(targets_answer, p1);
    const auto targets = requestor.atoms_of(p1);
    EXPECT_NE(std::find(targets.begin(), targets.end(), multiple), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), timestamp), targets.end());

    ASSERT_EQ(requestor.convert(timestamp, p1), p1);
    const auto [time_type, time_bytes] = requestor.get(p1);
    EXPECT_EQ(time_type, XCB_ATOM_INTEGER);
    const std::uint32_t selection_time = integer_of(time_bytes);
    EXPECT_GE(selection_time, before) << "the time the server made us the owner, never 0 (CurrentTime)";
    EXPECT_LE(selection_time, after);

    requestor.set_atoms(m, pair, {utf8, p1, png, p2, timestamp, p3});
    ASSERT_EQ(requestor.convert(multiple, m), m) << "MULTIPLE is answered";
    EXPECT_EQ(requestor.atoms_of(m), (std::vector<xcb_atom_t>{utf8, p1, png, XCB_ATOM_NONE, timestamp, p3}))
        << "the pair it could not convert has its property None";
    EXPECT_EQ(requestor.get(p1).second, "복사한 글 and its words");
    EXPECT_EQ(requestor.get(p2).first, static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    EXPECT_EQ(integer_of(requestor.get(p3).second), selection_time);

    std::string huge(17u * 1024u * 1024u + 5u, 'a');
    for (std::size_t i = 0; i < huge.size(); i += 4099) huge[i] = 'b';
    ASSERT_TRUE(ours->write_text(huge));
    requestor.set_atoms(m, pair, {utf8, p1});
    ASSERT_EQ(requestor.convert(multiple, m), m);
    ASSERT_EQ(requestor.get(p1).first, requestor.atom("INCR"));
    EXPECT_EQ(requestor.take_incr(p1), huge) << "INCR within MULTIPLE";
    requestor.stop_listening();
    EXPECT_TRUE(testing::eventually([&] { return requestor.all_event_masks() == 0; }))
        << "the owner still hears of every property change of the requestor's window";
}

// Asked for its text again and again, as a hostile client may: one MULTIPLE request of 64 STRING
// pairs gets the text (made Latin-1 once) in its first pair and None in the repeats, and the INCR
// transfers that a client never takes are bounded (four per client), while another client is
// still served whole.
TEST(X11Clipboard, ATextAskedForAgainAndAgainIsServedOnceAndItsTransfersAreBounded) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    RawRequestor hostile(server.display()), other(server.display());
    ASSERT_TRUE(hostile.ok() && other.ok());
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    std::string big(5u * 1024u * 1024u, 'a');  // more than one piece: served in INCR pieces
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = 'b';
    ASSERT_TRUE(ours->write_text(big));
    const xcb_atom_t utf8 = hostile.atom("UTF8_STRING"), multiple = hostile.atom("MULTIPLE"),
                     pair = hostile.atom("ATOM_PAIR"), incr = hostile.atom("INCR"), m = hostile.atom("M");

    std::vector<xcb_atom_t> pairs;
    for (int i = 0; i < 64; ++i) {
        pairs.push_back(XCB_ATOM_STRING);
        pairs.push_back(hostile.atom("S" + std::to_string(i)));
    }
    hostile.set_atoms(m, pair, pairs);
    ASSERT_EQ(hostile.convert(multiple, m), m);
    const auto answered = hostile.atoms_of(m);
    ASSERT_EQ(answered.size(), pairs.size());
    EXPECT_EQ(answered[1], pairs[1]) << "the first pair is converted";
    std::size_t repeats_refused = 0;
    for (std::size_t i = 3; i < answered.size(); i += 2) repeats_refused += answered[i] == XCB_ATOM_NONE;
    EXPECT_EQ(repeats_refused, 63u);
    EXPECT_EQ(hostile.get(pairs[1]).first, incr);

    // Three more transfers for this client, then none.
    for (int k = 0; k < 5; ++k) {
        const xcb_atom_t property = hostile.atom("U" + std::to_string(k));
        EXPECT_EQ(hostile.convert(utf8, property), k < 3 ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE)) << k;
    }
    const xcb_atom_t mine = other.atom("MINE");
    ASSERT_EQ(other.convert(utf8, mine), mine);
    ASSERT_EQ(other.get(mine).first, incr);
    EXPECT_EQ(other.take_incr(mine), big);
}

// The managers of Debian's desktops keep our text when we leave: XFCE's and MATE's settings daemons
// ask for it at exit (SAVE_TARGETS, then MULTIPLE); clipman copies every new clipboard and answers
// no such request, so the close does not wait for one.
class DesktopManagers : public ::testing::TestWithParam<testing::ManagerInfo> {};

TEST_P(DesktopManagers, OurTextOutlivesUsUnderTheDesktopsClipboardManager) {
    const auto& info = GetParam();
    if (!std::filesystem::exists(info.program)) GTEST_SKIP() << info.program << " is not installed";
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    testing::DesktopClipboardManager manager(info.kind, server.display());
    ASSERT_TRUE(manager.started());
    testing::XProbe probe(server.display());
    ASSERT_TRUE(eventually([&] { return probe.selection_owner("CLIPBOARD_MANAGER") != 0; }, 20s)) << manager.log();
    auto reader = make_x11_clipboard(foundation::start_thread, server.display());

    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(ours->write_text("the user's text, 한국어 그대로"));
    // The user's text was given back some time before the exit, as in a capture.
    std::this_thread::sleep_for(500ms);
    const auto closing = std::chrono::steady_clock::now();
    ours->close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
    ::testing::Test::RecordProperty("close_ms", static_cast<int>(took.count()));
    ours.reset();
    std::optional<std::string> after;
    EXPECT_TRUE(eventually(
        [&] { return (after = reader->read_text(Selection::clipboard, 500ms)) == "the user's text, 한국어 그대로"; }, 5s))
        << "after the exit: " << after.value_or("(nothing)") << "\n" << manager.log();
}

// A text larger than one piece handed over at exit: XFCE's settings daemon asks for it with
// MULTIPLE and takes it in INCR pieces (twice, as UTF-8 and as Latin-1), which takes it longer than
// the hand-over's one second; the close waits while it keeps taking pieces, and the text outlives us.
TEST(X11Clipboard, XfcesSettingsDaemonKeepsALargeTextItTakesInPieces) {
    const auto& managers = testing::desktop_clipboard_managers();
    const auto info = std::find_if(managers.begin(), managers.end(),
                                   [](const auto& m) { return m.kind == testing::ManagerKind::xfsettingsd; });
    ASSERT_NE(info, managers.end());
    if (!std::filesystem::exists(info->program)) GTEST_SKIP() << info->program << " is not installed";
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    testing::DesktopClipboardManager manager(info->kind, server.display());
    ASSERT_TRUE(manager.started());
    testing::XProbe probe(server.display());
    ASSERT_TRUE(eventually([&] { return probe.selection_owner("CLIPBOARD_MANAGER") != 0; }, 20s)) << manager.log();
    auto reader = make_x11_clipboard(foundation::start_thread, server.display());

    std::string text;
    for (int i = 0; text.size() < 20'000'000; ++i) text += "line " + std::to_string(i) + " of a long log\n";
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(ours->write_text(text));
    const auto closing = std::chrono::steady_clock::now();
    ours->close();
    ::testing::Test::RecordProperty(
        "close_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()));
    ours.reset();
    std::optional<std::string> after;
    EXPECT_TRUE(eventually([&] { return (after = reader->read_text(Selection::clipboard, 5s)) == text; }, 10s))
        << "after the exit: " << (after ? std::to_string(after->size()) + " bytes" : "nothing") << "\n" << manager.log();
}

INSTANTIATE_TEST_SUITE_P(Debian, DesktopManagers, ::testing::ValuesIn(testing::desktop_clipboard_managers()),
                         [](const ::testing::TestParamInfo<testing::ManagerInfo>& info) {
                             return std::string(info.param.name);
                         });

// The programs users and scripts read a large clipboard text with (such as the user's own text a
// tap gave back, which we serve in INCR pieces), each taking it whole at every size: xsel, xclip, a
// GTK application's paste, and a Qt one's (Konsole pasting into the program it runs).
struct LargeTextReader {
    const char* name;     // for the test's name
    const char* program;  // the installed executable (GTK's library: a helper of ours pastes with it)
};

class LargeTextReaders : public ::testing::TestWithParam<LargeTextReader> {
protected:
    static constexpr double SIZES_MIB[] = {4.1, 8.0, 17.8, 60.0};

    // What the reader took of the clipboard, as the bytes it gave its program.
    std::optional<std::string> read_with(const LargeTextReader& reader) {
        const std::string name = reader.name;
        if (name == "konsole") return paste_in_konsole();
        std::vector<std::string> args;
        std::filesystem::path program = reader.program;
        if (name == "xsel") args = {"--display", server.display(), "--clipboard", "--output"};
        if (name == "xclip") args = {"-display", server.display(), "-selection", "clipboard", "-out"};
        if (name == "gtk") {
            program = helper_path("gtk_paste");
            args = {server.display()};
        }
        // The reader's own end is what is waited for; the bound only ends one that hangs.
        auto result = testing::run_to_end(program, args, {}, std::chrono::seconds(120));
        if (result.exit_code != 0) return std::nullopt;
        return std::move(result.out);
    }

    // Konsole runs a program that takes each size's bytes of raw input into a file of its own.
    void start_konsole() {
        ASSERT_TRUE(server.start_window_manager());
        std::string command = "stty raw -echo; touch '" + (dir / "ready").string() + "'";
        for (std::size_t i = 0; i < std::size(SIZES_MIB); ++i)
            command += "; head -c " + std::to_string(text_size(SIZES_MIB[i])) + " > '" +
                       (dir / ("pasted" + std::to_string(i))).string() + "'; touch '" +
                       (dir / ("done" + std::to_string(i))).string() + "'";
        testing::XProbe probe(server.display());
        konsole = std::make_unique<ChildProcess>(
            "/usr/bin/konsole", std::vector<std::string>{"--separate", "--nofork", "-e", "sh", "-c", command + "; sleep 600"},
            std::map<std::string, std::string>{{"DISPLAY", server.display()}});
        ASSERT_TRUE(eventually(
            [&] {
                const std::uint64_t window = probe.active_window();
                return std::filesystem::exists(dir / "ready") && window != 0 &&
                       probe.title(window).find("Konsole") != std::string::npos;
            },
            60s))
            << "Konsole's window did not come up";
        konsole_window = probe.active_window();
    }

    // Ctrl+Shift+V in Konsole, which then gives the text to its program.
    std::optional<std::string> paste_in_konsole() {
        testing::XProbe probe(server.display());
        auto keys = make_xtest_key_output(server.display());
        const std::uint32_t SHIFT = 160, V = 86, CTRL = 162, RETURN = 13;
        if (!eventually([&] { return probe.active_window() == konsole_window; }, 60s)) return std::nullopt;
        keys->send({{CTRL, true}, {SHIFT, true}, {V, true}, {V, false}, {SHIFT, false}, {CTRL, false}});
        // Konsole has the whole text by then and asks whether so large a paste is meant: the user
        // goes on (its default button).
        const bool asked = eventually(
            [&] {
                const std::uint64_t dialog = probe.find_window("Confirm Paste — Konsole");
                return dialog != 0 && probe.active_window() == dialog;
            },
            60s);
        if (!asked) return std::nullopt;
        keys->send({{RETURN, true}, {RETURN, false}});
        const auto done = dir / ("done" + std::to_string(pastes)), pasted = dir / ("pasted" + std::to_string(pastes));
        ++pastes;
        if (!eventually([&] { return std::filesystem::exists(done); }, 120s)) return std::nullopt;
        return testing::read_file(pasted);
    }

    void TearDown() override {
        if (konsole) {
            ::kill(static_cast<pid_t>(konsole->pid()), SIGTERM);
            konsole->wait();
        }
    }

    // The test's text of about `mib` MiB: numbered lines of English and Korean, whole characters.
    static std::size_t text_size(double mib) { return text_of(mib).size(); }
    static std::string text_of(double mib) {
        std::string line;
        for (int i = 0; i < 40; ++i) line += "the user's own words, 사용자가 복사한 글 ";
        const auto size = static_cast<std::size_t>(mib * 1024 * 1024);
        std::string text;
        text.reserve(size + line.size());
        for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + " " + line + "\n";
        text.resize(size);
        while ((static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
        return text;
    }

    PrivateXServer server;
    testing::TempDir dir;
    std::unique_ptr<ChildProcess> konsole;
    std::uint64_t konsole_window = 0;
    int pastes = 0;
};

TEST_P(LargeTextReaders, ReadALargeTextWeServeWhole) {
    const auto& reader = GetParam();
    if (!std::filesystem::exists(reader.program)) GTEST_SKIP() << reader.program << " is not installed";
    ASSERT_FALSE(server.display().empty());
    const bool terminal = std::string(reader.name) == "konsole";
    if (terminal) {
        ASSERT_NO_FATAL_FAILURE(start_konsole());
    }
    auto ours = make_x11_clipboard(foundation::start_thread, server.display());
    for (const double mib : SIZES_MIB) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const std::string text = text_of(mib);
        ASSERT_TRUE(ours->write_text(text));
        const auto taken = read_with(reader);
        ASSERT_TRUE(taken) << "nothing read";
        // A terminal's paste sends a line end as the Return key does.
        std::string expected = text;
        if (terminal) std::replace(expected.begin(), expected.end(), '\n', '\r');
        EXPECT_EQ(taken->size(), expected.size());
        EXPECT_TRUE(*taken == expected) << "the text differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, LargeTextReaders,
                         ::testing::Values(LargeTextReader{"xsel", "/usr/bin/xsel"},
                                           LargeTextReader{"xclip", "/usr/bin/xclip"},
                                           // GTK 3's clipboard, as every GTK application pastes
                                           LargeTextReader{"gtk", "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0"},
                                           // Qt 5's clipboard, in KDE's terminal
                                           LargeTextReader{"konsole", "/usr/bin/konsole"}),
                         [](const ::testing::TestParamInfo<LargeTextReader>& info) { return std::string(info.param.name); });

TEST(X11Clipboard, NoDisplayFailsSoft) {
    auto ours = make_x11_clipboard(foundation::start_thread, ":999999");
    EXPECT_EQ(ours->read_text(Selection::clipboard, 100ms), std::nullopt);
    EXPECT_FALSE(ours->write_text("x"));
    EXPECT_FALSE(ours->has_image());
}

}  // namespace
}  // namespace tarnwick::platform
