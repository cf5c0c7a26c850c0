/*
 * Turns the keyboard event stream into two yes-or-no answers, word tap and double copy, and tells
 * the program's own injected keys from other input. A word-tap event goes through `tap` into
 * `TapDetector::feed`, which updates its table of held keys and leaves a reason that
 * `log_rejection` may report. `reconcile_keys` corrects that table when a release never arrived.
 * The copy opens the synthetic window through atomics, and `synthetic` consumes its counter event
 * by event, while the rest of the state is plain and belongs to one thread.
 */
#include "capture/key_gestures.h"

#include <algorithm>

#include "foundation/log.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;

constexpr std::array<std::uint32_t, 2> TRACKED = {VK_LCONTROL, VK_LMENU};

// The probe's answer; a failing probe is undecided.
std::optional<bool> ask(const KeyProbe& key_down, std::uint32_t vk) {
    try {
        return key_down(vk);
    } catch (...) {
        return std::nullopt;
    }
}

// Times are kept as whole nanoseconds so that an atomic integer can hold them.
std::int64_t to_ns(MonoTime t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}
MonoTime from_ns(std::int64_t ns) { return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Duration(ns))); }

}  // namespace

std::optional<std::uint32_t> key_vk(const Key& key) { return key.vk; }

// ---- word tap ----

void TapDetector::reset() {
    down_ = {};
    seen_ = {};
    t_pair_.reset();
    t_first_up_.reset();
    other_ = false;
    last_press_ = {};
}

// The reason is set after `reset`, which leaves `last_reason_` alone.
void TapDetector::stale_reset() {
    reset();
    last_reason_ = tap_reason::STALE_RESET;
}

std::vector<std::uint32_t> TapDetector::keys_down() const {
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < TRACKED.size(); ++k)
        if (down_[k]) out.push_back(TRACKED[k]);
    return out;
}

// A press at most 1.5 s old settles it without a probe. After that an undecided probe counts as
// up, while a throwing one leaves the press record to decide.
bool TapDetector::held(std::size_t key, MonoTime t, const KeyProbe& key_down) const {
    if (last_press_[key] && t - *last_press_[key] <= REPEAT_GAP_S) return true;
    if (key_down) {
        try {
            return key_down(TRACKED[key]).value_or(false);
        } catch (...) {
            // Fall back to the press record.
        }
    }
    // A key marked down by reconciliation has no press of its own and is held by definition.
    return !last_press_[key];
}

bool TapDetector::feed(std::uint32_t vk, bool is_press, MonoTime t, const KeyProbe& key_down) {
    last_reason_ = {};
    const bool is_ctrl = vk == VK_LCONTROL;
    if (!is_ctrl && vk != VK_LMENU) {
        // Counts only while a tracked key is down; pairing clears the flag again, so only keys
        // pressed after the second tap key spoil the tap.
        if (is_press && any_down()) other_ = true;
        return false;
    }
    const std::size_t me = is_ctrl ? CTRL : ALT;
    const std::size_t peer = is_ctrl ? ALT : CTRL;

    if (is_press) {
        if (down_[me]) {
            // A key marked down by reconciliation has no press time, so its first press event
            // gives 0 and is taken as auto-repeat.
            Duration since = last_press_[me] ? t - *last_press_[me] : Duration(0);
            if (!other_ && since <= REPEAT_GAP_S) {
                last_press_[me] = t;  // auto-repeat
                return false;
            }
            stale_reset();  // its release was missed; this is a new press
        }
        // Without this check, a peer whose release was missed would form a pair with a single new
        // press.
        if (down_[peer] && !held(peer, t, key_down)) stale_reset();
        if (key_down) {
            auto reason = last_reason_;
            // Passing `vk` leaves the key being pressed to its own event and also lets the other
            // key be marked down if the probe says so.
            reconcile(key_down, vk);
            if (last_reason_.empty()) last_reason_ = reason;
        }
        down_[me] = true;
        seen_[me] = true;
        last_press_[me] = t;
        if (!t_pair_ && down_[peer]) {
            t_pair_ = t;
            other_ = false;
            t_first_up_.reset();
        }
        return false;
    }

    // A release with no recorded press, such as one arriving after a stale reset, is ignored.
    if (!down_[me]) return false;
    down_[me] = false;
    if (!t_pair_) {
        if (!any_down()) {
            // A key left over from a judged pair, or known only from reconciliation, is not seen,
            // so its release gives no reason.
            bool was_seen = seen_[CTRL] || seen_[ALT];
            seen_ = {};
            other_ = false;
            if (was_seen) last_reason_ = tap_reason::ONE_KEY_ONLY;
        }
        return false;
    }
    if (is_ctrl) {
        // Judged at the left Alt release; the time that counts ends here.
        if (!t_first_up_) t_first_up_ = t;
        return false;
    }
    // With Ctrl down at 0 ms, Alt down at 100, Ctrl up at 400 and Alt up at 1500, the elapsed time
    // is 300 ms and the tap fires. If Alt is released first, its own release ends the time.
    Duration elapsed = (t_first_up_ ? *t_first_up_ : t) - *t_pair_;
    bool was_other = other_;
    // A key still down stays believed down but leaves the judgement: its release is not judged.
    seen_ = {};
    t_pair_.reset();
    t_first_up_.reset();
    other_ = false;
    if (was_other) {
        last_reason_ = tap_reason::OTHER_KEY_BETWEEN;
        return false;
    }
    if (elapsed > window) {
        last_reason_ = tap_reason::TOO_SLOW;
        return false;
    }
    last_reason_ = tap_reason::FIRE;
    return true;
}

bool TapDetector::reconcile(const KeyProbe& key_down, std::optional<std::uint32_t> skip) {
    if (!key_down) return false;
    bool repaired = false;
    for (std::size_t k = 0; k < TRACKED.size(); ++k) {
        if (skip && *skip == TRACKED[k]) continue;
        auto real = ask(key_down, TRACKED[k]);
        if (!real || *real == down_[k]) continue;
        if (*real) {
            // Only during a press, and never as a tap key: it has no press time and is not seen.
            if (skip) down_[k] = true;
        } else {
            down_[k] = false;
            repaired = true;
        }
    }
    // The reset, and with it a reason, comes only when a gesture was in progress and no key
    // remains down; otherwise just the flag is corrected.
    bool judging = seen_[CTRL] || seen_[ALT] || t_pair_;
    if (repaired && judging && !any_down()) stale_reset();
    return repaired;
}

// ---- AI talk ----

void DoubleCopyDetector::reset() {
    first_.reset();
    quiet_until_.reset();
    c_down_ = false;
    c_last_.reset();
    c_repeat_ = false;
    ctrl_since_ = false;
}

bool DoubleCopyDetector::copy_press(MonoTime t, std::optional<CopyMark> press_mark) {
    bool is_new = true;
    if (c_down_ && c_last_) {
        Duration gap = t - *c_last_;
        // Matters when no release of C was seen: a Ctrl press in between, a gap under 200 ms
        // before any repeat, or a gap over 1.5 s marks a new press. Gaps run from the latest
        // press, repeats included, so a long hold stays one press.
        is_new = ctrl_since_ || (!c_repeat_ && gap < REPEAT_MIN_S) || gap > REPEAT_GAP_S;
    }
    c_last_ = t;
    ctrl_since_ = false;
    if (!is_new) {
        c_repeat_ = true;
        return false;
    }
    c_down_ = true;
    c_repeat_ = false;

    if (quiet_until_) {
        if (t < *quiet_until_) return false;  // dropped: it does not become a first press either
        quiet_until_.reset();
    }
    if (first_) {
        Duration since = t - first_->t;
        // A press that comes too late, or is stamped before the first, becomes the new first
        // press. With presses at 0, 600 and 1000 ms, the second replaces the first and the third
        // fires after 400 ms.
        if (since >= Duration(0) && since <= window) {
            mark = std::move(first_->mark);
            first_.reset();
            quiet_until_ = t + window;
            return true;
        }
    }
    first_ = FirstPress{t, std::move(press_mark)};
    return false;
}

// ---- both gestures and the synthetic marks ----

KeyGestures::KeyGestures(platform::Clock& clock, GestureLog log) : clock_(clock), log_(std::move(log)) {
    if (!log_) log_ = [](std::string_view kind, const Json& fields) { foundation::log::event(kind, fields); };
}

bool KeyGestures::synthetic(bool injected) { return synthetic(injected, clock_.monotonic()); }

// Inside the suppression window every injected event is accepted, even once the count is 0.
// Afterwards both a remaining count and the grace time are needed: if three of four expected
// events arrive within 300 ms, one more is accepted until 2 s, and a fifth is not.
bool KeyGestures::synthetic(bool injected, MonoTime now) {
    if (!injected) return false;
    // Only this thread counts down; the copy may raise the count meanwhile, so never go below 0
    // and never lose its write.
    auto count_down = [this] {
        int left = synthetic_left_.load();
        while (left > 0 && !synthetic_left_.compare_exchange_weak(left, left - 1)) {
        }
    };
    const std::int64_t t = to_ns(now);
    if (t < suppress_until_.load()) {
        count_down();
        return true;
    }
    if (synthetic_left_.load() > 0 && t < synthetic_until_.load()) {
        count_down();
        return true;
    }
    return false;
}

bool KeyGestures::suppressed() { return suppressed(clock_.monotonic()); }

bool KeyGestures::suppressed(MonoTime now) const { return to_ns(now) < suppress_until_.load(); }

bool KeyGestures::tap(std::optional<std::uint32_t> vk, bool is_press) {
    return tap(vk, is_press, clock_.monotonic());
}

bool KeyGestures::tap(std::optional<std::uint32_t> vk, bool is_press, MonoTime now, const KeyProbe& key_down) {
    if (!vk) return false;
    if (detector.feed(*vk, is_press, now, key_down)) return true;
    log_rejection(detector.last_reason(), now);
    return false;
}

void KeyGestures::log_rejection(std::string_view reason, MonoTime now) {
    if (reason.empty() || reason == tap_reason::FIRE) return;
    if (reason == tap_reason::ONE_KEY_ONLY) {
        // Every ordinary shortcut ends this way: one counted line a minute at most.
        ++one_key_only_;
        // The first rejection starts the period without a line, as does a clock reading earlier
        // than the start; the count is kept. Rejections at 0, 20 and 65 s give one line at 65 s
        // with count 3.
        if (!one_key_logged_ || *one_key_logged_ > now) {
            one_key_logged_ = now;
        } else if (now - *one_key_logged_ >= REJECT_LOG_S) {
            log_("word_key", Json{{"reason", reason}, {"count", one_key_only_}});
            one_key_only_ = 0;
            one_key_logged_ = now;
        }
        return;
    }
    log_("word_key", Json{{"reason", reason}});
}

bool KeyGestures::reconcile_keys(const KeyProbe& key_down) {
    bool repaired = detector.reconcile(key_down);
    if (repaired && detector.last_reason() == tap_reason::STALE_RESET) {
        log_("word_key", Json{{"reason", tap_reason::STALE_RESET}});
        // `reconcile` does not clear an old reason itself, so leaving it would log the same reset
        // again at a later repair that caused none.
        detector.clear_reason();
    }
    return repaired;
}

void KeyGestures::open_synthetic_window(MonoTime now, bool held) {
    // A new copy replaces the remaining count and both deadlines instead of adding to them.
    synthetic_left_.store(held ? SYNTHETIC_KEYS_HELD : SYNTHETIC_KEYS);
    synthetic_until_.store(to_ns(now + SYNTHETIC_GRACE_S));
    suppress_until_.store(to_ns(now + SUPPRESS_S));
}

void KeyGestures::set_own_seq(std::uint64_t seq) {
    // The number is stored before the flag, so a reader that sees the flag also finds a number.
    own_seq_.store(seq);
    has_own_seq_.store(true);
}

std::optional<std::uint64_t> KeyGestures::own_seq() const {
    if (!has_own_seq_.load()) return std::nullopt;
    return own_seq_.load();
}

MonoTime KeyGestures::suppress_until() const { return from_ns(suppress_until_.load()); }
MonoTime KeyGestures::synthetic_until() const { return from_ns(synthetic_until_.load()); }

}  // namespace tarnwick::capture
