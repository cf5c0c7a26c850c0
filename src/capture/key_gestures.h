#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"

namespace tarnwick::capture {

// The two gestures of the global key stream: the word tap (left Ctrl + left Alt pressed together and
// released quickly) and the AI talk (Ctrl+C twice within 0.5 s), with the marks by which the
// program recognises the keys of its own synthetic copy. Pure state machines over (virtual key,
// press or release, time), fed by the keys worker only; times are the hook's stamps.

using Duration = std::chrono::nanoseconds;
using platform::MonoTime;

// Longest time both keys of a word tap may be down together (second press to first release).
inline constexpr Duration TAP_WINDOW = std::chrono::milliseconds(1000);
// A press of a key believed down more than this after its previous press is a new press (its
// release was missed), not auto-repeat; a press less than this ago means the key is held.
inline constexpr Duration REPEAT_GAP_S = std::chrono::milliseconds(1500);
// "one_key_only" rejections are logged as one counted line per this period.
inline constexpr Duration REJECT_LOG_S = std::chrono::seconds(60);
// Longest time between the two C presses of an AI talk, and the quiet time after one fires.
inline constexpr Duration DOUBLE_COPY_S = std::chrono::milliseconds(500);
// A C press this soon after the previous one, before any auto-repeat, is a new press.
inline constexpr Duration REPEAT_MIN_S = std::chrono::milliseconds(200);
// Suppression window opened when the word tap's synthetic copy starts.
inline constexpr Duration SUPPRESS_S = std::chrono::milliseconds(300);
// Synthetic events of one copy: Ctrl down, C down, C up, Ctrl up; only C down and up when the
// user still holds Ctrl.
inline constexpr int SYNTHETIC_KEYS = 4;
inline constexpr int SYNTHETIC_KEYS_HELD = 2;
// After the copy starts, the remaining expected synthetic events are recognised this long.
inline constexpr Duration SYNTHETIC_GRACE_S = std::chrono::seconds(2);

inline constexpr std::uint32_t VK_C = 67;
inline constexpr std::uint32_t VK_LCONTROL = 162;
inline constexpr std::uint32_t VK_RCONTROL = 163;
inline constexpr std::uint32_t VK_LMENU = 164;

// Outcomes of one word-tap feed.
namespace tap_reason {
inline constexpr std::string_view ONE_KEY_ONLY = "one_key_only";
inline constexpr std::string_view OTHER_KEY_BETWEEN = "other_key_between";
inline constexpr std::string_view TOO_SLOW = "too_slow";
inline constexpr std::string_view STALE_RESET = "stale_reset";
inline constexpr std::string_view FIRE = "fire";
}  // namespace tap_reason
inline constexpr std::array<std::string_view, 4> TAP_REJECT_REASONS = {
    tap_reason::ONE_KEY_ONLY, tap_reason::OTHER_KEY_BETWEEN, tap_reason::TOO_SLOW, tap_reason::STALE_RESET};

// Probe of the real state of a key: true (down), false (up) or none (undecided). May throw; a
// failure counts as undecided. An empty function means no probe.
using KeyProbe = std::function<std::optional<bool>(std::uint32_t vk)>;

// A key as the keyboard hook delivers it.
struct Key {
    std::optional<std::uint32_t> vk;  // virtual-key number, none when the key has none
    std::optional<char32_t> ch;       // its character, when it has one
};

// One hook event: the key, press or release, the hook's injected flag, the hook's stamp.
struct KeyEvent {
    Key key;
    bool is_press = true;
    bool injected = false;
    MonoTime t{};
};

// The virtual-key number of a hooked key, or none.
std::optional<std::uint32_t> key_vk(const Key& key);

// Word tap.
class TapDetector {
public:
    Duration window = TAP_WINDOW;

    // True when the tap fires; sets last_reason.
    bool feed(std::uint32_t vk, bool is_press, MonoTime t, const KeyProbe& key_down = {});
    // True when at least one missed release was repaired.
    bool reconcile(const KeyProbe& key_down, std::optional<std::uint32_t> skip = std::nullopt);
    void reset();

    // Outcome of the latest feed: empty, one of TAP_REJECT_REASONS, or "fire".
    std::string_view last_reason() const { return last_reason_; }
    void clear_reason() { last_reason_ = {}; }
    // Tracked keys believed down (162 before 164).
    std::vector<std::uint32_t> keys_down() const;

private:
    static constexpr std::size_t CTRL = 0, ALT = 1;
    bool held(std::size_t key, MonoTime t, const KeyProbe& key_down) const;
    bool any_down() const { return down_[CTRL] || down_[ALT]; }
    void stale_reset();

    std::array<bool, 2> down_{};
    std::array<bool, 2> seen_{};
    std::optional<MonoTime> t_pair_, t_first_up_;
    bool other_ = false;
    std::array<std::optional<MonoTime>, 2> last_press_{};
    std::string_view last_reason_;
};

// The value attached to a C press of the AI talk: the clipboard number taken as its baseline
// and how late it was read.
struct CopyMark {
    std::optional<std::uint64_t> baseline;
    Duration read_lag{0};
    bool operator==(const CopyMark&) const = default;
};

// AI talk: Ctrl+C twice within DOUBLE_COPY_S.
class DoubleCopyDetector {
public:
    Duration window = DOUBLE_COPY_S;
    // After a fire: the mark of the pair's first press.
    std::optional<CopyMark> mark;

    // True when this C press completes a pair.
    bool copy_press(MonoTime t, std::optional<CopyMark> press_mark = std::nullopt);
    void ctrl_press() { ctrl_since_ = true; }
    void release_c() { c_down_ = false; }
    void other_press() { first_.reset(); }
    void reset();

    bool c_down() const { return c_down_; }

private:
    struct FirstPress {
        MonoTime t;
        std::optional<CopyMark> mark;
    };
    std::optional<FirstPress> first_;
    std::optional<MonoTime> quiet_until_;
    bool c_down_ = false;
    std::optional<MonoTime> c_last_;
    bool c_repeat_ = false;
    bool ctrl_since_ = false;
};

// Where a rejected word tap is told: an event kind and its fields (the diagnostics log by default).
using GestureLog = std::function<void(std::string_view kind, const base::json::Json& fields)>;

// Both detectors and the marks of the program's own synthetic copy. Made once per capture process.
// Every method runs on the keys worker, except the copy's writes of the synthetic window and the
// own-copy mark (atomic) and the clipboard lock, which only the two clipboard reads take.
class KeyGestures {
public:
    explicit KeyGestures(platform::Clock& clock = platform::system_clock(), GestureLog log = {});

    TapDetector detector;
    DoubleCopyDetector double_copy;
    // Held by the word tap's copy and the AI talk's clipboard read, never by the keys worker.
    std::mutex clip_lock;

    // True when an injected event belongs to the program's own copy. Call exactly once per event:
    // it counts the expected events down.
    bool synthetic(bool injected);
    bool synthetic(bool injected, MonoTime now);
    // True inside the suppression window.
    bool suppressed();
    bool suppressed(MonoTime now) const;
    // Feeds the word tap; true when it fires. A key without a virtual-key number does nothing.
    bool tap(std::optional<std::uint32_t> vk, bool is_press);
    bool tap(std::optional<std::uint32_t> vk, bool is_press, MonoTime now, const KeyProbe& key_down = {});
    // Reconciles the word-tap table with the real key state; true when a missed release was repaired.
    bool reconcile_keys(const KeyProbe& key_down);
    std::vector<std::uint32_t> keys_down() const { return detector.keys_down(); }

    // Written by the word tap's copy when it starts sending keys (`held`: the user holds Ctrl, so
    // only C down and up are sent).
    void open_synthetic_window(MonoTime now, bool held);
    // The clipboard number after the program's own copy and restore; none before the first copy.
    void set_own_seq(std::uint64_t seq);
    std::optional<std::uint64_t> own_seq() const;

    MonoTime suppress_until() const;
    int synthetic_left() const { return synthetic_left_.load(); }
    MonoTime synthetic_until() const;

private:
    void log_rejection(std::string_view reason, MonoTime now);

    platform::Clock& clock_;
    GestureLog log_;
    // Nanoseconds on the monotonic clock; 0 is the clock's epoch (nothing opened yet).
    std::atomic<std::int64_t> suppress_until_{0};
    std::atomic<int> synthetic_left_{0};
    std::atomic<std::int64_t> synthetic_until_{0};
    std::atomic<bool> has_own_seq_{false};
    std::atomic<std::uint64_t> own_seq_{0};
    std::uint64_t one_key_only_ = 0;
    std::optional<MonoTime> one_key_logged_;
};

}  // namespace tarnwick::capture
