#include "capture/selection_snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
using platform::KeyStroke;
using platform::Selection;
using namespace std::chrono_literals;

const std::vector<KeyStroke> CTRL_C = {{VK_LCONTROL, true}, {VK_C, true}, {VK_C, false}, {VK_LCONTROL, false}};
const std::vector<KeyStroke> C_ONLY = {{VK_C, true}, {VK_C, false}};

// The snapshot worker over fakes. The foreground application is played in keys.on_send: it copies
// `selected` on Ctrl+C (unless `ignores_copy`).
class SnapshotRig : public ::testing::Test {
public:
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared{env, [] { return true; }};
    platform::FakeClock clock;
    platform::FakeClipboard clipboard;
    platform::FakeKeys keys;
    platform::FakeForeground foreground;
    std::vector<std::pair<std::string, Json>> logged;
    GestureLog log = [this](std::string_view kind, const Json& fields) { logged.emplace_back(kind, fields); };
    KeyGestures gestures{clock, log};
    CaptureQueue capture_queue{CAPTURE_QUEUE_LIMIT};
    PendingQueue<CaptureSnapshot> lookup_queue{LOOKUP_QUEUE_LIMIT};
    SelectionCopier copier{SelectionCopierDeps{clipboard, keys, keys, clock,
                                               [this](Duration d) { clock.advance(d); }, log}};
    std::set<std::uint64_t> terminals;
    bool current = true;
    std::vector<GuiMessage> gui;
    SnapshotWorker worker{SnapshotWorkerDeps{
        .shared = shared,
        .gestures = gestures,
        .capture_queue = capture_queue,
        .lookup_queue = lookup_queue,
        .copier = copier,
        .foreground = foreground,
        .clock = clock,
        .is_terminal = [this](std::uint64_t w) {
            if (w == 666) throw std::runtime_error("probe");
            return terminals.count(w) != 0;
        },
        .is_current = [this](const backend::ContextPtr&) { return current; },
        .gui_put = [this](GuiMessage m, backend::ContextPtr) {
            gui.push_back(std::move(m));
            return true;
        },
    }};

    std::optional<std::string> selected = "serendipity";
    bool ignores_copy = false;
    std::function<void()> during_copy;  // runs when the keys arrive

    void SetUp() override {
        foreground.set_active(platform::WindowRef{7, "Doc"});
        clipboard.set_clipboard("user text");
        keys.on_send([this](const std::vector<KeyStroke>&) {
            if (during_copy) during_copy();
            if (!ignores_copy) clipboard.set_clipboard(selected);
        });
    }

    CaptureEvent tap_event() {
        CaptureEvent event;
        event.capture_id = shared.ids.make_newest();
        event.t0 = clock.monotonic();
        event.hwnd = 7;
        event.title = "Doc";
        return event;
    }
    Json drive_copy() {
        for (const auto& [kind, fields] : logged)
            if (kind == "drive_copy") return fields;
        return Json();
    }
};

TEST_F(SnapshotRig, TheCopyTakesTheSelectionAndGivesTheUsersTextBack) {
    auto [text, report] = copier.copy_selection(gestures);
    EXPECT_EQ(text, "serendipity");
    EXPECT_EQ(keys.sent(), CTRL_C);
    EXPECT_EQ(gestures.synthetic_left(), SYNTHETIC_KEYS);
    EXPECT_TRUE(report.changed);
    EXPECT_TRUE(report.restored);
    EXPECT_FALSE(report.held);
    EXPECT_EQ(report.chars, 11u);
    EXPECT_EQ(report.seq, report.seq0 + 1);
    EXPECT_EQ(clipboard.clipboard(), "user text");
    EXPECT_EQ(gestures.own_seq(), clipboard.sequence()) << "the number after our own restore";
    EXPECT_EQ(drive_copy()["restored"], true);
    EXPECT_EQ(drive_copy().count("held"), 1u);
}

// A copy of a whole document: the capture keeps only what its inputs can use, counts the whole,
// and the snapshot carries that count (for the over-long card); the user's text still comes back.
TEST_F(SnapshotRig, AHugeCopyIsCutToTheCaptureLimitAndCountedWhole) {
    std::string page = "  ";
    while (page.size() < 3 * CAPTURE_READ_MAX_BYTES) page += "The quick brown fox jumps over the lazy dog. ";
    selected = page;
    auto [text, report] = copier.copy_selection(gestures);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), CAPTURE_READ_MAX_BYTES);
    EXPECT_EQ(*text, page.substr(0, CAPTURE_READ_MAX_BYTES));
    EXPECT_EQ(report.chars, page.size());
    EXPECT_EQ(clipboard.clipboard(), "user text");

    clipboard.set_clipboard("user text");
    auto result = worker.make_snapshot(tap_event());
    ASSERT_TRUE(std::holds_alternative<CaptureSnapshot>(result));
    const auto& snapshot = std::get<CaptureSnapshot>(result);
    EXPECT_LE(snapshot.text.size(), CAPTURE_READ_MAX_BYTES);
    EXPECT_EQ(snapshot.copied_chars, page.size() - 2) << "the whole copy less the white space trimmed";
    EXPECT_TRUE(snapshot.classification.notify) << "over the sentence limit";
}

TEST_F(SnapshotRig, RestoreRule) {
    // Copies larger than the capture's cap, which the copy reads only up to it.
    std::string page;
    while (page.size() < 2 * CAPTURE_READ_MAX_BYTES) page += "The quick brown fox jumps over the lazy dog. ";
    std::string page_edited = page;
    page_edited[page.size() - 5] = 'X';  // the same length, another text past the cap
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the user's clipboard; none: no text
        int failed_reads;                   // reads of `saved` that fail (time-out)
        bool restored;
        std::optional<std::string> after;
        std::string copied = "serendipity";
    };
    const Case cases[] = {
        {"different text is written back", "user text", 0, true, "user text"},
        {"equal text is left as it is", "serendipity", 0, false, "serendipity"},
        {"no text: nothing to restore", std::nullopt, 0, false, "serendipity"},
        {"a large copy equal to the user's text is left as it is", page, 0, false, page, page},
        {"a large copy that differs past the cap is written back", page_edited, 0, true, page_edited, page},
        {"a large copy longer than the user's text is written back", page, 0, true, page, page + "more"},
    };
    for (const auto& c : cases) {
        selected = c.copied;
        clipboard.set_clipboard(c.before);
        clipboard.fail_reads(c.failed_reads);
        const int writes = clipboard.writes();
        auto [text, report] = copier.copy_selection(gestures);
        EXPECT_EQ(text, c.copied.substr(0, CAPTURE_READ_MAX_BYTES)) << c.name;
        EXPECT_EQ(report.restored, c.restored) << c.name;
        EXPECT_EQ(clipboard.writes() - writes, c.restored ? 1 : 0) << c.name << ": never an empty write";
        EXPECT_EQ(clipboard.clipboard(), c.after) << c.name;
        EXPECT_EQ(gestures.own_seq(), clipboard.sequence()) << c.name;
        clock.advance(3s);
    }
}

// The user's text is there but could not be read to be saved (its owner too slow, the text too
// large): a copy would replace it for good, so no key is sent. The selection is then read without a
// copy when the tapped program owns PRIMARY, or the tap is refused as one whose copy never came,
// with that notice; the clipboard is as it was either way.
TEST_F(SnapshotRig, AFailedSaveNeverReplacesTheUsersText) {
    foreground.set_client(0x600001, 0x600000);  // another program's window
    foreground.set_client_pid(0x600001, 5151);
    clipboard.set_primary("serendipity");
    struct Case {
        const char* name;
        std::optional<std::uint64_t> primary_owner;
        std::optional<std::string_view> detail;
    };
    const Case cases[] = {
        {"the tapped window owns PRIMARY: read without a copy", 7, std::nullopt},
        {"another program owns PRIMARY: refused", 0x600001, reject_detail::TIMEOUT},
        {"nobody owns PRIMARY: refused", std::nullopt, reject_detail::TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        foreground.set_primary_owner(c.primary_owner);
        clipboard.fail_reads(1);
        const std::size_t notices = gui.size();
        EXPECT_EQ(worker.handle(tap_event()), c.detail);
        if (!c.detail) {
            auto snapshot = lookup_queue.get(0ms);
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(snapshot->text, "serendipity");
            EXPECT_GT(snapshot->sequence, 0xFFFFFFFFu) << "an identity of its own, as a terminal read";
            lookup_queue.task_done();
            EXPECT_EQ(gui.size(), notices);
        } else {
            ASSERT_EQ(gui.size(), notices + 2);
            EXPECT_EQ(std::get<FillCard>(gui.back()).sections.at(0).body,
                      "선택한 글을 가져오지 못했음 — 글을 드래그한 뒤 다시 톡");
        }
        EXPECT_TRUE(keys.sent().empty()) << "no Ctrl+C: it would replace the unsaved text";
        EXPECT_EQ(clipboard.writes(), 0);
        EXPECT_EQ(clipboard.clipboard(), "user text");
        clock.advance(3s);
    }
}

TEST_F(SnapshotRig, AClipboardThatNeverChangesIsATimeOutAndStaysUntouched) {
    ignores_copy = true;
    const auto start = clock.monotonic();
    auto [text, report] = copier.copy_selection(gestures);
    EXPECT_EQ(text, std::nullopt);
    EXPECT_FALSE(report.changed);
    EXPECT_EQ(report.seq, report.seq0);
    EXPECT_GE(clock.monotonic() - start, COPY_WAIT_S);
    EXPECT_LT(clock.monotonic() - start, COPY_WAIT_S + 50ms);
    EXPECT_EQ(clipboard.writes(), 0);
    EXPECT_EQ(clipboard.clipboard(), "user text");
    EXPECT_EQ(gestures.own_seq(), std::nullopt) << "own_seq is set only on a change";
}

TEST_F(SnapshotRig, CtrlIsSampledJustBeforeTheFirstKey) {
    struct Case {
        const char* name;
        bool down_at_start, released_while_saved_is_read;
        std::vector<KeyStroke> sent;
        int synthetic;
    };
    const Case cases[] = {
        {"Ctrl held throughout: C only", true, false, C_ONLY, SYNTHETIC_KEYS_HELD},
        {"Ctrl let go while saved was read: the full Ctrl+C", true, true, CTRL_C, SYNTHETIC_KEYS},
        {"Ctrl up: the full Ctrl+C", false, false, CTRL_C, SYNTHETIC_KEYS},
    };
    for (const auto& c : cases) {
        keys.set_down(VK_LCONTROL, c.down_at_start);
        keys.set_down(VK_RCONTROL, false);
        clipboard.on_read([&](Selection) {
            if (c.released_while_saved_is_read) keys.set_down(VK_LCONTROL, false);
        });
        const auto before = keys.sent().size();
        auto [text, report] = copier.copy_selection(gestures);
        auto sent = keys.sent();
        EXPECT_EQ(std::vector<KeyStroke>(sent.begin() + static_cast<long>(before), sent.end()), c.sent) << c.name;
        EXPECT_EQ(gestures.synthetic_left(), c.synthetic) << c.name;
        EXPECT_EQ(report.held, c.sent == C_ONLY) << c.name;
        clipboard.on_read({});
        clock.advance(3s);
    }
}

TEST_F(SnapshotRig, IdentityChecksComeBeforeAnyKeyInOrder) {
    struct Case {
        const char* name;
        bool newest, current, same_window;
        std::string_view detail;
    };
    const Case cases[] = {
        {"superseded first", false, false, false, reject_detail::SUPERSEDED},
        {"then the account", true, false, false, reject_detail::ACCOUNT_CHANGED},
        {"then the window", true, true, false, reject_detail::WINDOW_CHANGED},
    };
    for (const auto& c : cases) {
        CaptureEvent event = tap_event();
        if (!c.newest) shared.ids.make_newest();
        current = c.current;
        foreground.set_active(platform::WindowRef{7, c.same_window ? "Doc" : "Doc - renamed"});
        EXPECT_EQ(worker.handle(event), c.detail) << c.name;
        EXPECT_TRUE(keys.sent().empty()) << c.name << ": no key reached any window";
    }
    EXPECT_EQ(shared.rejections.snapshot().counts[1], 3u) << "COPY_IDENTITY_OR_DEADLINE";
    EXPECT_TRUE(gui.empty()) << "no notice for these";
}

TEST_F(SnapshotRig, AWindowLeftWhileTheCopyWaitedForTheClipboardGetsNoKey) {
    // The user's text is read under the clipboard lock (which an AI talk's read may hold for a
    // second); the user switches windows meanwhile.
    clipboard.on_read([this](Selection) { foreground.set_active(platform::WindowRef{8, "Terminal"}); });
    EXPECT_EQ(worker.handle(tap_event()), reject_detail::WINDOW_CHANGED);
    EXPECT_TRUE(keys.sent().empty()) << "no Ctrl+C reaches the window now in front";
    EXPECT_EQ(clipboard.writes(), 0);
    EXPECT_EQ(gestures.synthetic_left(), 0) << "no synthetic window opened";
    EXPECT_EQ(gestures.own_seq(), std::nullopt);
}

TEST_F(SnapshotRig, TheFrozenChecksAfterTheCopy) {
    struct Case {
        const char* name;
        std::function<void(SnapshotRig&)> during_copy;
        std::string_view detail;
    };
    const Case cases[] = {
        {"a newer tap and another window: superseded first",
         [](SnapshotRig& r) {
             r.shared.ids.make_newest();
             r.foreground.set_active(platform::WindowRef{8, "Other"});
         },
         reject_detail::SUPERSEDED},
        {"signed out meanwhile", [](SnapshotRig& r) { r.current = false; }, reject_detail::ACCOUNT_CHANGED},
        {"the window moved on", [](SnapshotRig& r) { r.foreground.set_active(platform::WindowRef{7, "Doc 2"}); },
         reject_detail::WINDOW_CHANGED},
    };
    for (const auto& c : cases) {
        foreground.set_active(platform::WindowRef{7, "Doc"});
        current = true;
        during_copy = [&] { c.during_copy(*this); };
        EXPECT_EQ(worker.handle(tap_event()), c.detail) << c.name;
        EXPECT_EQ(clipboard.clipboard(), "user text") << c.name << ": restored all the same";
        clock.advance(3s);
    }
    EXPECT_EQ(lookup_queue.waiting(), 0u);
}

TEST_F(SnapshotRig, TimeoutAndEmptyShowTheirNoticesOnlyWhileCapturing) {
    ignores_copy = true;
    EXPECT_EQ(worker.handle(tap_event()), reject_detail::TIMEOUT);
    ASSERT_EQ(gui.size(), 2u);
    EXPECT_EQ(std::get<FillCard>(gui[1]).sections.at(0).body, "선택한 글을 가져오지 못했음 — 글을 드래그한 뒤 다시 톡");
    EXPECT_EQ(clipboard.clipboard(), "user text");

    ignores_copy = false;
    selected = "  \n ";
    clock.advance(3s);
    EXPECT_EQ(worker.handle(tap_event()), reject_detail::EMPTY);
    ASSERT_EQ(gui.size(), 4u);
    EXPECT_EQ(std::get<FillCard>(gui[3]).sections.at(0).body, "복사된 글자가 없음 — 글을 드래그한 뒤 다시 톡");
    EXPECT_EQ(clipboard.clipboard(), "user text") << "the user's text is back";

    shared.state.watching = false;
    clock.advance(3s);
    EXPECT_EQ(worker.handle(tap_event()), reject_detail::EMPTY);
    EXPECT_EQ(gui.size(), 4u);
    EXPECT_EQ(shared.rejections.snapshot().counts[1], 3u);
}

TEST_F(SnapshotRig, ASnapshotGoesToTheLookupQueue) {
    selected = "  Serendipity\n";
    auto event = tap_event();
    clock.advance(20ms);
    EXPECT_EQ(worker.handle(event), std::nullopt);
    auto snapshot = lookup_queue.get(0ms);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->capture_id, event.capture_id);
    EXPECT_EQ(snapshot->text, "Serendipity");
    EXPECT_EQ(snapshot->classification.kind, decision_kind::WORD);
    EXPECT_EQ(snapshot->hwnd, 7u);
    EXPECT_EQ(snapshot->raw_title, "Doc");
    EXPECT_EQ(snapshot->captured_at, event.t0);
    EXPECT_EQ(snapshot->ready_at, clock.monotonic());
    EXPECT_NE(snapshot->sequence, 0u);
    lookup_queue.task_done();
}

TEST_F(SnapshotRig, ATerminalGetsNoKeyAndItsPrimaryTextIsUsed) {
    terminals.insert(7);
    foreground.set_primary_owner(7);
    clipboard.set_primary("grep -r needle");
    EXPECT_EQ(worker.handle(tap_event()), std::nullopt);
    auto snapshot = lookup_queue.get(0ms);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, "grep -r needle");
    lookup_queue.task_done();
    EXPECT_TRUE(keys.sent().empty()) << "Ctrl+C would interrupt the terminal's program";
    EXPECT_EQ(clipboard.reads(Selection::clipboard), 0);
    EXPECT_EQ(clipboard.writes(), 0);
    EXPECT_EQ(clipboard.clipboard(), "user text");

    clipboard.set_primary(std::nullopt);
    EXPECT_EQ(worker.handle(tap_event()), reject_detail::EMPTY);

    // No terminal check at all: no key either.
    SnapshotWorker unchecked{SnapshotWorkerDeps{shared, gestures, capture_queue, lookup_queue, copier, foreground,
                                                clock, {}, [](const backend::ContextPtr&) { return true; }, {}}};
    EXPECT_EQ(unchecked.handle(tap_event()), reject_detail::EMPTY);
    EXPECT_TRUE(keys.sent().empty());
}

// Each tap in a terminal reads PRIMARY afresh, and no clipboard number changes there: the snapshots
// carry identities of their own, so the lookup worker's duplicate check never drops the second.
TEST_F(SnapshotRig, EveryTerminalReadHasItsOwnIdentity) {
    terminals.insert(7);
    foreground.set_primary_owner(7);
    std::vector<std::uint64_t> identities;
    for (const char* word : {"accident", "arrive", "arrive"}) {
        clipboard.set_primary(word);
        ASSERT_EQ(worker.handle(tap_event()), std::nullopt) << word;
        auto snapshot = lookup_queue.get(0ms);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->text, word);
        identities.push_back(snapshot->sequence);
        lookup_queue.task_done();
    }
    for (std::size_t i = 0; i < identities.size(); ++i) {
        EXPECT_GT(identities[i], 0xFFFFFFFFu) << "never a clipboard number";
        if (i > 0) {
            EXPECT_NE(identities[i], identities[i - 1]) << "tap " << i;
        }
    }
    // A copy in another window afterwards still carries the clipboard's number.
    foreground.set_active(platform::WindowRef{8, "Notes"});
    auto event = tap_event();
    event.hwnd = 8;
    event.title = "Notes";
    ASSERT_EQ(worker.handle(event), std::nullopt);
    auto copied = lookup_queue.get(0ms);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->sequence, clipboard.sequence() - 1) << "the number read right after the copy";
    lookup_queue.task_done();
}

// PRIMARY holds what was selected last anywhere: it is the tapped terminal's selection only when its
// owner is a window of the terminal's own program: its X client, or another connection of its
// process (by the pids the X server has, never what a window claims).
TEST_F(SnapshotRig, PrimaryIsTakenOnlyFromTheTappedWindowsOwnProgram) {
    terminals.insert(7);
    foreground.set_client(7, 0x400000);
    foreground.set_client_pid(7, 4242);
    foreground.set_client(0x400011, 0x400000);  // another window of the terminal's client
    foreground.set_client(0x800001, 0x800000);  // the terminal's second connection
    foreground.set_client_pid(0x800001, 4242);
    foreground.set_client(0x600001, 0x600000);  // a browser's window
    foreground.set_client_pid(0x600001, 5151);
    foreground.set_pid(0x600001, 4242);         // ... claiming the terminal's pid for itself
    foreground.set_client(0x900001, 0x900000);  // a client whose process the server cannot tell
    clipboard.set_primary("selected elsewhere");
    struct Case {
        const char* name;
        std::optional<std::uint64_t> owner;
        std::optional<std::uint64_t> owner_after_read;  // the owner changes during the read
        bool read, taken;
    };
    const Case cases[] = {
        {"the terminal's own window", 0x400011, std::nullopt, true, true},
        {"another connection of the terminal's process", 0x800001, std::nullopt, true, true},
        {"another program's window", 0x600001, std::nullopt, false, false},
        {"a window of an unknown process", 0x900001, std::nullopt, false, false},
        {"nobody owns PRIMARY", std::nullopt, std::nullopt, false, false},
        {"the owner changed during the read", 0x400011, 0x600001, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        foreground.set_primary_owner(c.owner);
        clipboard.on_read([&](Selection) {
            if (c.owner_after_read) foreground.set_primary_owner(c.owner_after_read);
        });
        const int reads = clipboard.reads(Selection::primary);
        const auto detail = worker.handle(tap_event());
        if (c.taken) {
            EXPECT_EQ(detail, std::nullopt);
            auto snapshot = lookup_queue.get(0ms);
            ASSERT_TRUE(snapshot);
            lookup_queue.task_done();
        } else {
            EXPECT_EQ(detail, reject_detail::EMPTY) << "the notice asks for a selection";
            EXPECT_EQ(lookup_queue.waiting(), 0u);
        }
        EXPECT_EQ(clipboard.reads(Selection::primary), reads + (c.read ? 1 : 0));
    }
    EXPECT_TRUE(keys.sent().empty());
    EXPECT_EQ(clipboard.writes(), 0);
}

TEST_F(SnapshotRig, TheWorkerMarksEveryEventDoneAndSurvivesAFailure) {
    ASSERT_TRUE(capture_queue.put(tap_event()));
    auto broken = tap_event();
    broken.hwnd = 666;
    foreground.set_active(platform::WindowRef{666, "Doc"});
    ASSERT_TRUE(capture_queue.put(broken));
    EXPECT_TRUE(worker.step(0ms));
    EXPECT_TRUE(worker.step(0ms));
    EXPECT_FALSE(worker.step(0ms));
    EXPECT_EQ(capture_queue.unfinished(), 0u);
    EXPECT_EQ(shared.state.fatal(), FatalCode::snapshot_worker_died);

    // A full lookup queue refuses the snapshot with its own reason.
    PendingQueue<CaptureSnapshot> tiny(0);
    SnapshotWorker full{SnapshotWorkerDeps{shared, gestures, capture_queue, tiny, copier, foreground, clock,
                                           [](std::uint64_t) { return false; },
                                           [](const backend::ContextPtr&) { return true; }, {}}};
    foreground.set_active(platform::WindowRef{7, "Doc"});
    clock.advance(3s);
    EXPECT_EQ(full.handle(tap_event()), std::nullopt);
    EXPECT_EQ(shared.rejections.snapshot().counts[2], 1u) << "LOOKUP_CAPACITY";
}

TEST_F(SnapshotRig, TheAiTalkReadTakesOnlyTheUsersCopies) {
    auto [none, no_baseline] = copier.read_user_copy(std::nullopt, &gestures);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_FALSE(no_baseline.changed);

    // Nothing changes: none after the whole wait.
    const auto start = clock.monotonic();
    auto [same, same_report] = copier.read_user_copy(clipboard.sequence(), &gestures);
    EXPECT_EQ(same, std::nullopt);
    EXPECT_FALSE(same_report.changed);
    EXPECT_GE(clock.monotonic() - start, COPY_WAIT_S);

    // The program's own copy is not the user's.
    const std::uint64_t baseline = clipboard.sequence();
    copier.copy_selection(gestures);
    auto [own, own_report] = copier.read_user_copy(baseline, &gestures);
    EXPECT_EQ(own, std::nullopt);
    EXPECT_FALSE(own_report.changed);

    // An image copy.
    clipboard.set_clipboard(std::nullopt, true);
    auto [image, image_report] = copier.read_user_copy(baseline, &gestures);
    EXPECT_EQ(image, std::nullopt);
    EXPECT_TRUE(image_report.image);

    clipboard.set_clipboard("the user's passage");
    auto [text, report] = copier.read_user_copy(baseline, &gestures);
    EXPECT_EQ(text, "the user's passage");
    EXPECT_TRUE(report.changed);
    EXPECT_EQ(report.chars, 18u);
    EXPECT_FALSE(report.image);
}

}  // namespace
}  // namespace tarnwick::capture
