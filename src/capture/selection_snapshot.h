#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capture/capture_state.h"
#include "capture/key_gestures.h"
#include "capture/key_intake.h"
#include "capture/pending_queue.h"
#include "drive/drive_core.h"
#include "foundation/threads.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"

namespace tarnwick::capture {

// The selection snapshot: a word tap's capture event becomes a frozen CaptureSnapshot. The copy
// sends Ctrl+C to the window the user tapped in (never to another), waits for the clipboard to
// change, reads the text and gives the user's earlier clipboard text back. Also the AI talk's
// read of what the user copied, which sends nothing and restores nothing.

// Longest wait for the clipboard number to change (copy and AI talk read), and its polling step.
inline constexpr Duration COPY_WAIT_S = std::chrono::seconds(1);
inline constexpr Duration COPY_POLL_S = std::chrono::milliseconds(5);
// A clipboard read gives up when its owner has not answered, or sent the next piece of a large
// text, within this (a hung owner must not hold the copy); the service ends any read at 2 s.
inline constexpr Duration CLIP_READ_TIMEOUT = std::chrono::milliseconds(500);
// What a capture reads of a copied text: the longest input any capture path uses (the AI talk's
// selection of 2,000 characters) at 4 bytes a character; a longer copy is cut there, its whole
// length still counted. The user's own clipboard text, read to be given back, is kept whole up to
// the clipboard's READ_MAX_BYTES (larger: nothing to give back).
inline constexpr std::size_t CAPTURE_READ_MAX_BYTES = 4 * drive::SELECTION_MAX;
inline constexpr platform::ReadLimit CAPTURE_READ_LIMIT{CAPTURE_READ_MAX_BYTES, true};
// One turn of the snapshot worker (step) waits this long for a capture event; its loop (run) waits
// for an event or the stop flag, whichever comes first.
inline constexpr Duration SNAPSHOT_WAIT = std::chrono::milliseconds(100);

// Details of "COPY_IDENTITY_OR_DEADLINE".
namespace reject_detail {
inline constexpr std::string_view TIMEOUT = "timeout";
inline constexpr std::string_view READ_LATE = "read_late";
inline constexpr std::string_view EMPTY = "empty";
inline constexpr std::string_view WINDOW_CHANGED = "window_changed";
inline constexpr std::string_view SUPERSEDED = "superseded";
inline constexpr std::string_view ACCOUNT_CHANGED = "account_changed";
}  // namespace reject_detail
inline constexpr std::string_view COPY_REJECTION = "COPY_IDENTITY_OR_DEADLINE";

// The identity of a terminal's read for the lookup worker's duplicate check: above every clipboard
// number (those are 32-bit), and new for every read, since each tap in a terminal takes PRIMARY
// afresh (no clipboard number changes there).
inline constexpr std::uint64_t TERMINAL_READ_BASE = std::uint64_t{1} << 32;

// How the copy reaches the tapped window.
struct CopyTarget {
    // A terminal emulator: PRIMARY is read and no key is sent.
    bool terminal = false;
    // Asked right before the first key: false sends nothing (`window_left`).
    std::function<bool()> still_in_front;
    // The window that owns PRIMARY now, and whether a window belongs to the tapped window's program
    // (its own X client, or another X connection of the same process, as terminals that own PRIMARY
    // from a connection of their own have). PRIMARY is taken only when its owner does: what was
    // selected last in another program is not this window's selection. Unset: PRIMARY is never taken.
    std::function<std::optional<std::uint64_t>()> primary_owner;
    std::function<bool(std::uint64_t window)> same_program;
};

struct CopyReport {
    bool changed = false;   // the clipboard number changed within the wait (always for PRIMARY)
    std::size_t chars = 0;  // characters (code points) of the text copied, also past CAPTURE_READ_MAX_BYTES
    bool restored = false;  // the user's text was written back
    long long ms = 0;       // whole milliseconds the copy took
    bool held = false;      // the user held Ctrl when the keys were sent
    std::uint32_t seq0 = 0, seq = 0;
    bool primary = false;  // taken from PRIMARY without a key (a terminal window, or a failed save)
    bool foreign_primary = false;  // PRIMARY was another program's (or nobody's): nothing taken
    std::uint64_t terminal_read = 0;  // TERMINAL_READ_BASE + the copier's count of terminal reads
    bool window_left = false;  // the tapped window was no longer in front: no key was sent
    // The user's clipboard text could not be read to be saved (its owner too slow, the text too
    // large): no key was sent, so nothing can replace it.
    bool save_failed = false;
};

struct UserCopyReport {
    bool changed = false;
    std::size_t chars = 0;
    bool image = false;
    long long ms = 0;
};

// The clipboard primitives, the word tap's copy and the AI talk's read.
struct SelectionCopierDeps {
    platform::Clipboard& clipboard;
    platform::KeyOutput& keys;
    platform::KeyState& key_state;
    platform::Clock& clock;
    std::function<void(Duration)> sleep;  // a real sleep by default
    GestureLog log;                       // the diagnostics log by default
};

class SelectionCopier {
public:
    explicit SelectionCopier(SelectionCopierDeps deps);

    // Copies the foreground window's selection under the clipboard lock of `runtime`; in a terminal
    // window takes PRIMARY instead and sends nothing (see CopyTarget). The text is none unless it
    // has a non-blank character.
    std::pair<std::optional<std::string>, CopyReport> copy_selection(KeyGestures& runtime,
                                                                     const CopyTarget& target = {});
    // What the user copied after `baseline`, within COPY_WAIT_S; the program's own copies
    // (own_seq of `keys`) are not the user's.
    std::pair<std::optional<std::string>, UserCopyReport> read_user_copy(std::optional<std::uint64_t> baseline,
                                                                         KeyGestures* keys = nullptr);
    std::uint32_t clipboard_seq();
    bool clipboard_has_image();
    // Left or right Ctrl down now; false when that cannot be told.
    bool ctrl_physically_down();

private:
    void log(std::string_view kind, const base::json::Json& fields);
    void sleep(Duration d);
    // PRIMARY, only when a window of the tapped program owns it (before and after the read); the
    // report's foreign_primary says when it was another's, and nothing was taken.
    std::optional<std::string> read_own_primary(const CopyTarget& target, CopyReport& report,
                                                platform::WholeText& copied);

    SelectionCopierDeps d_;
    std::atomic<std::uint64_t> terminal_reads_{0};
};

// The snapshot or the first refusal detail.
using SnapshotResult = std::variant<CaptureSnapshot, std::string_view>;

struct SnapshotWorkerDeps {
    CaptureShared& shared;
    KeyGestures& gestures;
    CaptureQueue& capture_queue;
    PendingQueue<CaptureSnapshot>& lookup_queue;
    SelectionCopier& copier;
    platform::Foreground& foreground;
    platform::Clock& clock;
    // Whether a window is a terminal emulator's (terminal_window.h); unset: every window is one.
    std::function<bool(std::uint64_t window)> is_terminal;
    // Whether an account context is still the current one.
    std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current;
    GuiPut gui_put;
};

class SnapshotWorker {
public:
    explicit SnapshotWorker(SnapshotWorkerDeps deps);

    // The body of the snapshot worker: until `stop` is set, waiting on the queue and the flag together.
    void run(const foundation::ThreadEvent& stop);
    // One turn (tests): waits up to `wait` for a capture event and handles it; false when none came.
    bool step(Duration wait = SNAPSHOT_WAIT);
    // Makes the snapshot of one event, or says why not.
    SnapshotResult make_snapshot(const CaptureEvent& event);
    // make_snapshot, then the refusal report or the hand-over to the lookup queue. The refusal
    // detail, or none when the snapshot went on.
    std::optional<std::string_view> handle(const CaptureEvent& event);

private:
    std::optional<std::string_view> identity_check(const CaptureEvent& event);
    // handle() of an event taken from the queue, which is then marked done.
    void handle_taken(const CaptureEvent& event);

    SnapshotWorkerDeps d_;
};

}  // namespace tarnwick::capture
