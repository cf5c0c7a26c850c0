/*
 * Turns raw keyboard events into captures, AI starts and notice cards, on two threads. The hook's
 * thread only stamps events into a fixed ring and releases a semaphore; one worker takes them in
 * order through step, which sends each to on_press or on_release, or runs the idle check when none
 * came. Those feed the gesture detectors, whose results lead to word_tap, ai_double or a notice.
 * Only the ring, its counters and the semaphore are shared between the threads, so the believed
 * key state needs no lock as long as a single thread runs the worker's methods.
 */
#include "capture/key_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "capture/popup_manager.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;

bool is_ctrl(std::optional<std::uint32_t> vk) { return vk == VK_LCONTROL || vk == VK_RCONTROL; }

// Ctrl+C can arrive as the control character 3 instead of a letter, so the character and the key
// code are both tried.
bool is_c(const Key& key) {
    return key.ch == U'c' || key.ch == U'C' || key.ch == char32_t{3} || key_vk(key) == VK_C;
}

// Rounds down, so 50.7 ms is logged as 50.
double whole_ms(Duration d) { return std::floor(std::chrono::duration<double, std::milli>(d).count()); }

}  // namespace

std::optional<std::string> tap_notice_text(std::string_view reason) {
    if (reason == notice_reason::TOO_SLOW)
        return fmt::format("Ctrl 을 누른 채 왼쪽 Alt 를 짧게 톡 ({}초 안에 떼기)",
                           std::chrono::duration<double>(TAP_WINDOW).count());
    if (reason == notice_reason::TIMEOUT) return std::string("선택한 글을 가져오지 못했음 — 글을 드래그한 뒤 다시 톡");
    if (reason == notice_reason::EMPTY) return std::string("복사된 글자가 없음 — 글을 드래그한 뒤 다시 톡");
    return std::nullopt;
}

// The card is filled only once its spawn was accepted, under the same key. The fill's own result
// is ignored, so true means that the spawn was queued.
bool tap_notice(CaptureShared& shared, const GuiPut& gui_put, std::string_view reason) {
    auto text = tap_notice_text(reason);
    if (!text || !shared.capturing() || !gui_put) return false;
    CardKey key{shared.cards.next(), std::string(NOTICE_NAME)};
    if (!gui_put(SpawnCard{key, std::string(NOTICE_TITLE), std::string(NOTICE_NAME), std::nullopt}, nullptr))
        return false;
    gui_put(FillCard{key, {lookup::Section{"", *text}}}, nullptr);
    return true;
}

bool wayland_session(const platform::Env& env) {
    const auto type = env.get("XDG_SESSION_TYPE");
    const auto display = env.get("WAYLAND_DISPLAY");
    return (type && foundation::text::to_lower(*type) == "wayland") || (display && !display->empty());
}

// Unlike tap_notice, this does not ask capturing(). The result tells of the session alone: it is
// true even when there is no GUI queue or the card was refused.
bool wayland_notice(const platform::Env& env, CaptureShared& shared, const GuiPut& gui_put, const GestureLog& log) {
    if (!wayland_session(env)) return false;
    const auto type = env.get("XDG_SESSION_TYPE");
    const base::json::Json fields{{"session_type_wayland", type && foundation::text::to_lower(*type) == "wayland"},
                                        {"wayland_display", !env.get("WAYLAND_DISPLAY").value_or("").empty()}};
    if (log)
        log("capture_wayland_session", fields);
    else
        foundation::log::event("capture_wayland_session", fields);
    if (gui_put) {
        CardKey key{shared.cards.next(), std::string(NOTICE_NAME)};
        // A card of the default look, standing long enough to be read.
        lookup::PopupOptions options = default_popup_options();
        options.duration = WAYLAND_NOTICE_S;
        if (gui_put(SpawnCard{key, std::string(NOTICE_TITLE), std::string(NOTICE_NAME), options}, nullptr))
            gui_put(FillCard{key, {lookup::Section{"", std::string(WAYLAND_NOTICE_TEXT)}}}, nullptr);
    }
    return true;
}

bool is_own_window(const OwnWindowFacts& facts, std::uint64_t window, std::string_view title) {
    try {
        // A pid of 0 means unknown and must not count as a match, so the check goes on to the
        // executable name.
        const std::uint32_t pid = facts.window_pid ? facts.window_pid(window) : 0;
        if (pid != 0 && pid == facts.self_pid) return true;
        const std::string exe = facts.process_name ? foundation::text::to_lower(facts.process_name(window)) : std::string();
        const bool same_program = !exe.empty() && exe == foundation::text::to_lower(facts.self_exe);
        if (facts.packaged) return same_program;
        // A development executable may be one that other programs share, so the title must match
        // too, exactly and with its case.
        return same_program && std::find(OWN_TITLES.begin(), OWN_TITLES.end(), title) != OWN_TITLES.end();
    } catch (...) {
        return false;
    }
}

KeyIntake::KeyIntake(KeyIntakeDeps deps) : d_(std::move(deps)) {}

// ---- the hook's thread ----

void KeyIntake::hook_event(const platform::HookEvent& event) noexcept {
    put(KeyEvent{Key{event.vk, event.ch}, event.press, event.injected, event.t});
}

void KeyIntake::hook_press(const Key& key, bool injected, MonoTime t) noexcept {
    put(KeyEvent{key, true, injected, t});
}

void KeyIntake::hook_release(const Key& key, bool injected, MonoTime t) noexcept {
    put(KeyEvent{key, false, injected, t});
}

platform::HookSink KeyIntake::hook_sink() {
    // The sink holds a bare pointer to this object, so the intake must outlive the hook's use of
    // it.
    return [this](const platform::HookEvent& event) { hook_event(event); };
}

// head_ and tail_ only grow, and their difference is the number of waiting events; the slot is the
// counter modulo the ring size, so event 513 lands in slot 1. hooked_ is raised even for an event
// that is then dropped, so the checks that compare hooked() notice that one as well.
void KeyIntake::put(const KeyEvent& event) noexcept {
    hooked_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // The acquire pairs with the release store in take: a slot counted as free has already been
    // copied out. With tail 600 and head 88 the ring holds 512 events and the new one is dropped.
    if (tail - head_.load(std::memory_order_acquire) >= KEY_QUEUE_MAX) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring_[tail % KEY_QUEUE_MAX] = event;
    // Published only after the slot is written; the other way round the worker could read a
    // half-written event. The token comes last, so a woken worker finds the event.
    tail_.store(tail + 1, std::memory_order_release);
    ready_.release();
}

// ---- the keys worker ----

std::optional<KeyEvent> KeyIntake::take(std::optional<Duration> wait) {
    if (wait) {
        if (!ready_.try_acquire_for(*wait)) return std::nullopt;
    } else {
        ready_.acquire();
    }
    // A token without an event behind it is the stop flag's wake-up (or one whose event an earlier
    // take already read, since the hook releases after it queued).
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    KeyEvent event = ring_[head % KEY_QUEUE_MAX];
    // Moved on only after the copy above, because from here the hook's thread may overwrite the
    // slot.
    head_.store(head + 1, std::memory_order_release);
    return event;
}

void KeyIntake::run(const foundation::ThreadEvent& stop) {
    // idle_wait may set no limit, and then only a token can end the wait. The listener is in place
    // before the first is_set check, so a stop set between that check and the wait leaves a token
    // behind and is not slept through.
    auto listener = stop.listen([this] { ready_.release(); });
    while (!stop.is_set()) step(idle_wait());
}

std::optional<Duration> KeyIntake::idle_wait() {
    // The idle check finds a lost release only of a key believed down: while one is, it runs every
    // KEY_WORKER_WAIT without events; otherwise the only thing due is the lag report.
    if (ctrl_down_ || d_.gestures.double_copy.c_down() || !d_.gestures.keys_down().empty()) return KEY_WORKER_WAIT;
    // With the last report at 10 s and the clock at 55 s this waits 15 s; a report already overdue
    // gives zero, not a negative wait.
    if (n_ != 0 && reported_) return std::max(Duration(0), Duration(*reported_ + KEY_LAG_REPORT_S - d_.clock.monotonic()));
    return std::nullopt;
}

// No failure in here ends the loop. One in handling an event marks the worker as fatal and is
// logged unless that code is already set; one in the idle check or the report is only logged.
bool KeyIntake::step(std::optional<Duration> wait) {
    auto event = take(wait);
    if (!event) {
        try {
            idle_check();
        } catch (...) {
            caught("capture.key_idle", std::current_exception());
        }
        return false;
    }
    ++n_;
    // Measured before handling, so it covers the time in the queue and not the handler's own work.
    max_lag_ = std::max(max_lag_, since(event->t));
    try {
        if (event->is_press)
            on_press(event->key, event->injected, event->t);
        else
            on_release(event->key, event->injected, event->t);
    } catch (...) {
        if (d_.shared.state.fatal() != FatalCode::key_worker_died) caught("capture.key_worker", std::current_exception());
        d_.shared.worker_fatal(FatalCode::key_worker_died);
    }
    try {
        report();
    } catch (...) {
        caught("capture.key_report", std::current_exception());
    }
    return true;
}

// The first call only starts the period. After a long quiet spell the period has already run out,
// so the next event is reported at once.
void KeyIntake::report() {
    // Reads and clears in one step, so a drop counted by the hook's thread at this moment goes
    // into the next report and is not lost.
    if (auto dropped = dropped_.exchange(0); dropped != 0) log("key_queue_dropped", Json{{"count", dropped}});
    const MonoTime now = d_.clock.monotonic();
    if (!reported_) reported_ = now;
    if (n_ != 0 && now - *reported_ >= KEY_LAG_REPORT_S) {
        const double ms = std::chrono::duration<double, std::milli>(max_lag_).count();
        log("key_lag", Json{{"ms", std::round(ms * 10.0) / 10.0}});
        max_lag_ = Duration(0);
        n_ = 0;
        reported_ = now;
    }
}

// A stamp ahead of the clock counts as no delay.
Duration KeyIntake::since(MonoTime t) { return std::max(Duration(0), Duration(d_.clock.monotonic() - t)); }

// A failed read gives none, which callers must keep apart from false: only a definite false may
// count as a key that is up.
std::optional<bool> KeyIntake::key_is_down(std::uint32_t vk) {
    try {
        return d_.key_state.is_down(vk);
    } catch (...) {
        return std::nullopt;
    }
}

// The real state is read after this event's handling began; the hook may have handed further
// events since (a quick or synthetic tap brings all four keys at once, and the hook's own state read
// hands what came before its answer). A key believed down that reads up then had its release
// handed meanwhile, not missed: the answer is undecided and the events tell.
std::optional<bool> KeyIntake::key_state_for_event(std::uint32_t vk, std::uint64_t hooked_then) {
    const auto real = key_is_down(vk);
    if (real == false && believed_down(vk) && hooked() != hooked_then) return std::nullopt;
    return real;
}

// One flag stands for both Ctrl keys, so while it is set either Ctrl code counts as believed down.
bool KeyIntake::believed_down(std::uint32_t vk) const {
    if (is_ctrl(vk) && ctrl_down_) return true;
    const auto down = d_.gestures.keys_down();
    return std::find(down.begin(), down.end(), vk) != down.end();
}

std::optional<std::uint64_t> KeyIntake::read_seq() {
    try {
        return d_.clipboard.sequence();
    } catch (...) {
        return std::nullopt;
    }
}

// Only injected events are put to the detector, and if it fails the key is handled as a real one.
// A run of skipped events is logged as one count when the next real key arrives.
bool KeyIntake::synthetic_key(bool injected, MonoTime now) {
    bool synthetic = false;
    if (injected) {
        try {
            synthetic = d_.gestures.synthetic(true, now);
        } catch (...) {
            caught("capture.synthetic_key", std::current_exception());
        }
    }
    if (synthetic) {
        ++skipped_;
        return true;
    }
    if (skipped_ != 0) {
        log("capture_skip_synthetic", Json{{"count", skipped_}});
        skipped_ = 0;
    }
    return false;
}

void KeyIntake::on_press(const Key& key, bool injected, std::optional<MonoTime> t) {
    const MonoTime now = t.value_or(d_.clock.monotonic());
    if (synthetic_key(injected, now)) return;

    // The real key state only tells the truth for an event handled as it happens.
    KeyProbe probe;
    // An event that is old or has others behind it gets an empty probe, since the keyboard may
    // have moved on. hooked() is captured now, so that key_state_for_event can tell whether more
    // events came before the probe is called.
    if (t && waiting() == 0 && since(now) <= KEY_STATE_FRESH_S)
        probe = [this, then = hooked()](std::uint32_t vk) { return key_state_for_event(vk, then); };

    const auto vk = key_vk(key);
    try {
        // A failure in the tap detector is contained here, so the Ctrl and C tracking below still
        // sees the key.
        d_.gestures.tap(vk, true, now, probe);
    } catch (...) {
        caught("capture.tap_key", std::current_exception());
    }

    if (is_ctrl(vk)) {
        // Auto-repeat of a held Ctrl must not replace the record: the number has to date from
        // before the copy. Braces evaluate left to right, so the lag includes the time the
        // clipboard read took.
        if (!ctrl_down_) ctrl_ = CtrlRecord{read_seq(), now, since(now)};
        ctrl_down_ = true;
        d_.gestures.double_copy.ctrl_press();
        return;
    }
    const bool c_key = is_c(key);
    // Both Ctrl keys must read as definitely up; an undecided answer keeps the belief. Once it is
    // cleared, the C falls into the branch below as an ordinary key.
    if (c_key && ctrl_down_ && probe && probe(VK_LCONTROL) == false && probe(VK_RCONTROL) == false) {
        ctrl_down_ = false;
        log("key_release_missed", Json{{"count", 1}});
    }
    if (!(c_key && ctrl_down_)) {
        // Another key may itself change the clipboard, as Ctrl+X does, so the stored number can no
        // longer serve as a baseline.
        ctrl_.seq.reset();
        d_.gestures.double_copy.other_press();
        return;
    }
    if (d_.gestures.suppressed(now)) {
        log("capture_skip_drive_ai_copy", Json::object());
        return;
    }
    std::optional<std::uint64_t> baseline;
    // The stored number serves one C press. With Ctrl at 0 ms and C at 200 ms it is the baseline;
    // a second C at 350 ms finds it gone and reads a new one, as does a first C at 1200 ms, past
    // the age limit.
    auto seq = std::exchange(ctrl_.seq, std::nullopt);
    const Duration age = now - ctrl_.t;
    if (seq && age >= Duration(0) && age <= CTRL_SEQ_MAX_AGE_S) {
        baseline = seq;
        read_lag_ = ctrl_.lag;
    } else {
        baseline = read_seq();
        read_lag_ = since(now);
    }
    if (d_.gestures.double_copy.copy_press(now, CopyMark{baseline, read_lag_})) {
        // The baseline passed on is the one the detector holds in its mark; without a mark it is
        // none, with no lag.
        CopyMark mark = d_.gestures.double_copy.mark.value_or(CopyMark{});
        ai_double(mark.baseline, mark.read_lag);
    }
}

void KeyIntake::on_release(const Key& key, bool injected, std::optional<MonoTime> t) {
    const MonoTime now = t.value_or(d_.clock.monotonic());
    if (synthetic_key(injected, now)) return;
    const auto vk = key_vk(key);
    bool fired = false;
    try {
        fired = d_.gestures.tap(vk, false, now);
    } catch (...) {
        caught("capture.tap_key", std::current_exception());
    }
    if (is_ctrl(vk)) ctrl_down_ = false;
    if (is_c(key)) d_.gestures.double_copy.release_c();
    if (fired) {
        word_tap();
    } else if (d_.gestures.detector.last_reason() == tap_reason::TOO_SLOW) {
        tap_notice(d_.shared, d_.gui_put, notice_reason::TOO_SLOW);
    }
}

// Looks for keys believed down that really read up, which means that their release never arrived.
// Until it is repaired such a key keeps idle_wait at its short wait, so the second look follows
// soon.
void KeyIntake::idle_check() {
    report();
    auto up = [this](std::uint32_t vk) { return key_is_down(vk) == false; };  // undecided never counts
    const bool ctrl_stuck = ctrl_down_ && up(VK_LCONTROL) && up(VK_RCONTROL);
    bool tap_stuck = false;
    for (auto vk : d_.gestures.keys_down()) tap_stuck = tap_stuck || up(vk);
    const bool c_stuck = d_.gestures.double_copy.c_down() && up(VK_C);
    if (!ctrl_stuck && !tap_stuck && !c_stuck) {
        idle_.reset();
        return;
    }
    // A release may still be on its way: repair only what two looks in a row found, with no hook
    // event in between.
    if (idle_ != hooked() || waiting() != 0) {
        // The first look only notes the count, say 120. If the next look still finds 120 and an
        // empty queue, the repair goes ahead; at 121 it notes that and starts over.
        idle_ = hooked();
        return;
    }
    idle_.reset();
    int repairs = 0;
    if (ctrl_stuck) {
        ctrl_down_ = false;
        ctrl_.seq.reset();
        ++repairs;
    }
    if (tap_stuck) {
        try {
            // Counts as one repair however many tap keys it clears, so the logged count is of
            // kinds of repair, three at most.
            if (d_.gestures.reconcile_keys([this](std::uint32_t vk) { return key_is_down(vk); })) ++repairs;
        } catch (...) {
            caught("capture.key_idle", std::current_exception());
        }
    }
    if (c_stuck) {
        d_.gestures.double_copy.release_c();
        ++repairs;
    }
    if (repairs != 0) log("key_release_missed", Json{{"count", repairs}});
}

// Takes the window and the account context at the moment of the tap, so the consumer does not
// depend on what is active later. Without an active window an empty reference is queued.
void KeyIntake::word_tap() {
    try {
        if (!d_.shared.capturing()) {
            log("word_key", Json{{"reason", "detect_off"}});
            return;
        }
        // Written before the own-window and capacity checks, so this record alone does not prove
        // that a capture was queued.
        log("word_key", Json{{"status", "ok"}});
        const MonoTime t0 = d_.clock.monotonic();
        auto window = d_.foreground.active_window().value_or(platform::WindowRef{});
        if (d_.own_window && d_.own_window(window.id, window.title)) {
            log("capture_skip_own_window", Json::object());
            return;
        }
        backend::ContextPtr context = d_.current_context ? d_.current_context() : nullptr;
        d_.shared.ids.make_newest([&](const std::string& id) {
            // The put never blocks, so a slow consumer cannot hold up the keys; a full queue
            // rejects the tap.
            if (!d_.capture_queue.put(CaptureEvent{id, t0, std::nullopt, window.id, window.title, context}))
                d_.shared.reject_input("CAPTURE_CAPACITY");
        });
    } catch (...) {
        caught("capture.key_snapshot", std::current_exception());
    }
}

void KeyIntake::ai_double(std::optional<std::uint64_t> baseline, Duration late) {
    if (!d_.ai_fire) return;
    try {
        if (!d_.ai_ready || !d_.ai_ready()) {
            log("drive_key", Json{{"outcome", "gated"}});
            return;
        }
        auto window = d_.foreground.active_window().value_or(platform::WindowRef{});
        if (d_.own_window && d_.own_window(window.id, window.title)) {
            log("drive_key", Json{{"outcome", "own_window"}});
            return;
        }
        // Done only after both checks pass, so a gated double copy or one in an own window leaves
        // the newest word capture in place.
        d_.shared.ids.clear_newest();
        if (late > KEY_LAG_LATE_S) log("capture_baseline_late", Json{{"ms", whole_ms(late)}});
        d_.ai_fire(baseline);
    } catch (...) {
        caught("capture.ai_double", std::current_exception());
    }
}

void KeyIntake::log(std::string_view kind, const Json& fields) {
    if (d_.log)
        d_.log(kind, fields);
    else
        foundation::log::event(kind, fields);
}

// Called from catch handlers, so a failing log must not throw again: the exception would leave
// step and end the worker's thread.
void KeyIntake::caught(std::string_view where, std::exception_ptr error) {
    try {
        if (d_.caught)
            d_.caught(where, error);
        else
            foundation::log::caught(where, error);
    } catch (...) {
    }
}

}  // namespace tarnwick::capture
