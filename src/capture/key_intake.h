#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "backend/auth_context.h"
#include "capture/capture_state.h"
#include "capture/gui_queue.h"
#include "capture/key_gestures.h"
#include "capture/pending_queue.h"
#include "foundation/threads.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"

namespace tarnwick::capture {

// Key intake: the hook's events, stamped and queued on the hook's thread, handled in arrival order
// by the one keys worker, which feeds the gesture detectors and turns a word tap into a capture
// event, an AI talk into a call of the AI runtime, and a too slow tap into a notice card.

// Events waiting in the key queue beyond which new events are dropped.
inline constexpr std::size_t KEY_QUEUE_MAX = 512;
// The largest hook-to-handling delay is logged at most once per this period.
inline constexpr Duration KEY_LAG_REPORT_S = std::chrono::seconds(60);
// A clipboard baseline read later than this after the Ctrl press is logged as late.
inline constexpr Duration KEY_LAG_LATE_S = std::chrono::milliseconds(50);
// The real key state is consulted only for an event handled at most this long after its stamp.
inline constexpr Duration KEY_STATE_FRESH_S = std::chrono::milliseconds(50);
// The clipboard number read at a Ctrl press is the baseline of a C press at most this long after.
inline constexpr Duration CTRL_SEQ_MAX_AGE_S = std::chrono::seconds(1);
// While a key is believed down, the keys worker waits this long for an event before its idle check.
inline constexpr Duration KEY_WORKER_WAIT = std::chrono::milliseconds(100);

// Titles of the program's own windows (development runs tell them by title).
inline constexpr std::array<std::string_view, 2> OWN_TITLES = {"TARNWICK", "TARNWICK AI"};

// Tap notices by reason; the word tap shows "too_slow", the snapshot worker the other two.
namespace notice_reason {
inline constexpr std::string_view TOO_SLOW = "too_slow";
inline constexpr std::string_view TIMEOUT = "timeout";
inline constexpr std::string_view EMPTY = "empty";
}  // namespace notice_reason
inline constexpr std::string_view NOTICE_TITLE = "단어 톡";
// The notice text of a reason, or none.
std::optional<std::string> tap_notice_text(std::string_view reason);

// What the word tap queues for the snapshot worker.
struct CaptureEvent {
    std::string capture_id;
    MonoTime t0{};
    std::optional<std::uint32_t> seq;  // no clipboard number: the copy reads its own
    std::uint64_t hwnd = 0;
    std::string title;
    backend::ContextPtr context;
};
using CaptureQueue = PendingQueue<CaptureEvent>;

// The GUI queue's put (GuiQueue::put in the process).
using GuiPut = std::function<bool(GuiMessage message, backend::ContextPtr context)>;
// Shows a notice card; true when it was queued. Nothing while capturing() is false.
bool tap_notice(CaptureShared& shared, const GuiPut& gui_put, std::string_view reason);

// A Wayland session (XDG_SESSION_TYPE "wayland", or a Wayland display named): the X11 key hook and
// clipboard see only the programs that run through XWayland, and a tap in a native Wayland window
// does nothing.
bool wayland_session(const platform::Env& env);
inline constexpr std::string_view WAYLAND_NOTICE_TEXT =
    "단어 톡은 X11 세션에서만 작동함 — 로그아웃한 뒤 로그인 화면에서 ‘GNOME on Xorg’를 골라 다시 로그인";
// Long enough to be read at start-up.
inline constexpr double WAYLAND_NOTICE_S = 12.0;
// At start-up in a Wayland session: logs "capture_wayland_session" and shows the notice card, with
// detection on or off. True when the session is a Wayland one.
bool wayland_notice(const platform::Env& env, CaptureShared& shared, const GuiPut& gui_put, const GestureLog& log = {});

// What tells the program's own windows from others'.
struct OwnWindowFacts {
    std::function<std::uint32_t(std::uint64_t window)> window_pid;    // 0 when unknown
    std::function<std::string(std::uint64_t window)> process_name;    // lower-case, empty when unknown
    std::uint32_t self_pid = 0;
    std::string self_exe;  // this executable's file name, lower-case
    bool packaged = false;
};
// True for a window of this process, or of another process of this program (same executable; in
// development runs only with one of OWN_TITLES). Any failure gives false.
bool is_own_window(const OwnWindowFacts& facts, std::uint64_t window, std::string_view title);

using CaughtLog = std::function<void(std::string_view where, std::exception_ptr error)>;

struct KeyIntakeDeps {
    CaptureShared& shared;
    KeyGestures& gestures;
    CaptureQueue& capture_queue;
    GuiPut gui_put;
    platform::Foreground& foreground;
    platform::KeyState& key_state;
    platform::Clipboard& clipboard;
    platform::Clock& clock;
    std::function<backend::ContextPtr()> current_context = backend::auth_context;
    std::function<bool(std::uint64_t window, std::string_view title)> own_window;
    // The AI runtime, present only while the drive is enabled: its gate and its start.
    std::function<bool()> ai_ready;
    std::function<void(std::optional<std::uint64_t> baseline)> ai_fire;
    GestureLog log;     // the diagnostics log by default
    CaughtLog caught;   // the diagnostics log's caught records by default
};

class KeyIntake {
public:
    explicit KeyIntake(KeyIntakeDeps deps);

    // The hook's callbacks, on the hook's thread: count, check the size, queue. Never block, log or
    // throw. `t` is the hook's stamp.
    void hook_event(const platform::HookEvent& event) noexcept;
    void hook_press(const Key& key, bool injected, MonoTime t) noexcept;
    void hook_release(const Key& key, bool injected, MonoTime t) noexcept;
    // The sink to give the keyboard hook.
    platform::HookSink hook_sink();

    // The keys worker's body: until `stop` is set (which ends a wait at once), each turn waiting
    // idle_wait().
    void run(const foundation::ThreadEvent& stop);
    // One turn of that loop: handles one event (true), or runs the idle check after `wait` (none:
    // until an event or the stop flag) (false).
    bool step(std::optional<Duration> wait = KEY_WORKER_WAIT);
    // How long the loop waits for an event before its idle check: KEY_WORKER_WAIT while a key is
    // believed down (a lost release to find), else until the lag report is due, else no limit.
    std::optional<Duration> idle_wait();

    // Handling of one event on the keys worker; without `t` the clock's now.
    void on_press(const Key& key, bool injected = false, std::optional<MonoTime> t = std::nullopt);
    void on_release(const Key& key, bool injected = false, std::optional<MonoTime> t = std::nullopt);
    void idle_check();
    void report();

    std::uint64_t hooked() const { return hooked_.load(); }
    std::size_t waiting() const { return tail_.load() - head_.load(); }
    bool ctrl_down() const { return ctrl_down_; }

private:
    struct CtrlRecord {
        std::optional<std::uint64_t> seq;
        MonoTime t{};
        Duration lag{0};
    };

    void put(const KeyEvent& event) noexcept;
    std::optional<KeyEvent> take(std::optional<Duration> wait);
    bool synthetic_key(bool injected, MonoTime now);
    std::optional<bool> key_is_down(std::uint32_t vk);
    std::optional<bool> key_state_for_event(std::uint32_t vk, std::uint64_t hooked_then);
    bool believed_down(std::uint32_t vk) const;
    std::optional<std::uint64_t> read_seq();
    Duration since(MonoTime t);
    void word_tap();
    void ai_double(std::optional<std::uint64_t> baseline, Duration late);
    void log(std::string_view kind, const base::json::Json& fields);
    void caught(std::string_view where, std::exception_ptr error);

    KeyIntakeDeps d_;

    // The key queue: one producer (the hook's thread), one consumer (the keys worker), no lock.
    std::array<KeyEvent, KEY_QUEUE_MAX> ring_{};
    std::atomic<std::size_t> head_{0}, tail_{0};
    std::counting_semaphore<> ready_{0};
    std::atomic<std::uint64_t> hooked_{0}, dropped_{0};

    // The keys worker's own.
    bool ctrl_down_ = false;
    CtrlRecord ctrl_;
    Duration read_lag_{0};
    std::uint64_t skipped_ = 0;
    std::uint64_t n_ = 0;
    Duration max_lag_{0};
    std::optional<MonoTime> reported_;
    std::optional<std::uint64_t> idle_;
};

}  // namespace tarnwick::capture
