/*
 * Feeds hand-timed key events to the detectors of two gestures, the Ctrl and Alt tap and the
 * double Ctrl+C, and compares what they judge. Tables of event sequences go through one of two run
 * helpers, which turn a detector's answers into a short string; every row starts with a fresh
 * detector. The KeyGestures tests sit one level up and check which rejections reach the log, how
 * lost releases are repaired, and how the program's own injected keys are told from real ones.
 * Times are passed in or come from a fake clock, so no test waits.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "capture/key_gestures.h"
#include "platform/clock.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

// Hook stamps are far from the clock's epoch, as on a running machine.
MonoTime at(int ms) { return MonoTime{} + 1000s + std::chrono::milliseconds(ms); }

constexpr std::uint32_t CTRL = VK_LCONTROL, ALT = VK_LMENU, RCTRL = VK_RCONTROL, X = 88;

// What the real key state answers for left Ctrl during one event (left Alt always undecided).
enum class Probe { none, ctrl_down, ctrl_up, ctrl_unknown, raises };

// An empty probe and one that answers nothing are separate cases: the first gives the detector no
// way to ask, the second is asked and leaves it undecided. In both the detector has to fall back
// on its own record of presses.
KeyProbe probe_for(Probe p) {
    switch (p) {
    case Probe::none:
        return {};
    case Probe::raises:
        return [](std::uint32_t) -> std::optional<bool> { throw std::runtime_error("probe"); };
    case Probe::ctrl_unknown:
        return [](std::uint32_t) -> std::optional<bool> { return std::nullopt; };
    case Probe::ctrl_down:
    case Probe::ctrl_up:
        return [p](std::uint32_t vk) -> std::optional<bool> {
            if (vk != CTRL) return std::nullopt;
            return p == Probe::ctrl_down;
        };
    }
    return {};
}

struct Ev {
    std::uint32_t vk;
    bool press;
    int ms;
    Probe probe = Probe::none;
};
Ev down(std::uint32_t vk, int ms, Probe p = Probe::none) { return {vk, true, ms, p}; }
Ev up(std::uint32_t vk, int ms) { return {vk, false, ms}; }

// Every non-empty outcome of the feeds in order, "+" marking the feeds that fired.
std::string run(TapDetector& d, const std::vector<Ev>& events) {
    std::string out;
    for (const auto& e : events) {
        // last_reason speaks for the latest feed alone, so it is read after each one. For Ctrl
        // down, Alt down, Alt up, Ctrl up the reasons are empty, empty, fire, empty, and the
        // result is "fire". If a reason outlived its feed, the Ctrl release would add a second
        // one.
        bool fired = d.feed(e.vk, e.press, at(e.ms), probe_for(e.probe));
        std::string reason(d.last_reason());
        EXPECT_EQ(fired, reason == "fire");
        if (reason.empty()) continue;
        if (!out.empty()) out += ",";
        out += reason;
    }
    return out;
}

// Repeats come every 33 ms. For 10000 the last press is at 303 * 33 = 9999 ms, so an Alt press at
// 10000 finds a Ctrl press 1 ms old and not one from 10 s ago.
std::vector<Ev> ctrl_held_with_repeats(int until_ms) {
    std::vector<Ev> evs;
    for (int t = 0; t < until_ms; t += 33) evs.push_back(down(CTRL, t));
    return evs;
}

std::vector<Ev> concat(std::vector<Ev> a, const std::vector<Ev>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TapCase {
    const char* name;
    std::vector<Ev> events;
    const char* outcomes;
};

// The time of a tap runs from the later of the two presses to the first release, and exactly 1.0 s
// still passes: 1100 - 100 = 1000 ms fires, 1110 - 100 = 1010 is too slow. A key whose latest
// press is more than 1.5 s old counts as released unless the probe says it is down, so a gap of
// 1400 ms still pairs and one of 1600 resets. Another key pressed in between ends auto-repeat,
// hence the reset after only 800 ms in the row with X at 300.
const TapCase kTapCases[] = {
    {"Ctrl held, Alt tapped: fires; the later Ctrl release gives no reason",
     {down(CTRL, 0), down(ALT, 100), up(ALT, 500), up(CTRL, 900)}, "fire"},
    {"Ctrl let go first: elapsed runs to the Ctrl release, exactly 1.0 s fires",
     {down(CTRL, 0), down(ALT, 100), up(CTRL, 1100), up(ALT, 1900)}, "fire"},
    {"Ctrl let go first 1.01 s after the pair: too slow",
     {down(CTRL, 0), down(ALT, 100), up(CTRL, 1110), up(ALT, 1200)}, "too_slow"},
    {"Ctrl held, Alt released after more than 1.0 s: too slow",
     {down(CTRL, 0), down(ALT, 100), up(ALT, 1101), up(CTRL, 1200)}, "too_slow"},
    {"the time Ctrl was held alone does not count", {down(CTRL, 0), down(CTRL, 1400), down(ALT, 2800),
                                                      up(ALT, 3000), up(CTRL, 3100)}, "fire"},
    {"Alt pressed first: the pair starts at the Ctrl press and fires on the Alt release",
     {down(ALT, 0), down(CTRL, 300), up(ALT, 1200), up(CTRL, 1300)}, "fire"},
    {"Ctrl held for 10 s with auto-repeat, then Alt tapped",
     concat(ctrl_held_with_repeats(10000), {down(ALT, 10000), up(ALT, 10100), up(CTRL, 10200)}), "fire"},
    {"Ctrl+X, X released, then Alt tapped with Ctrl still held",
     {down(CTRL, 0), down(X, 100), up(X, 200), down(ALT, 600), up(ALT, 700), up(CTRL, 800)}, "fire"},
    {"a third key while both are down", {down(CTRL, 0), down(ALT, 100), down(X, 200), up(ALT, 300)},
     "other_key_between"},
    {"right Ctrl is not tracked: Alt alone", {down(RCTRL, 0), down(ALT, 100), up(ALT, 200), up(RCTRL, 300)},
     "one_key_only"},
    {"right Ctrl pressed while Alt is down is another key",
     {down(ALT, 0), down(RCTRL, 100), up(RCTRL, 150), up(ALT, 200)}, "one_key_only"},
    {"Ctrl alone", {down(CTRL, 0), up(CTRL, 100)}, "one_key_only"},
    {"a release of a key never pressed", {up(ALT, 0), up(CTRL, 10)}, ""},
    {"Ctrl release lost, other keys typed, Ctrl pressed again: stale reset, then a fresh judgement",
     {down(CTRL, 0), down(X, 500), up(X, 600), down(CTRL, 3000), down(ALT, 3100), up(ALT, 3300), up(CTRL, 3400)},
     "stale_reset,fire"},
    {"Ctrl release lost, a key typed, Ctrl pressed again soon: not auto-repeat but a stale reset",
     {down(CTRL, 0), down(X, 300), up(X, 400), down(CTRL, 800), down(ALT, 900), up(ALT, 1000)}, "stale_reset,fire"},
    {"Ctrl pressed and released again after the pair: the first release ends the time",
     {down(CTRL, 0), down(ALT, 100), up(CTRL, 300), down(CTRL, 400), up(CTRL, 1500), up(ALT, 1600)}, "fire"},
    {"Ctrl release lost, Ctrl pressed again 1.6 s later: stale reset",
     {down(CTRL, 0), down(CTRL, 1600), up(CTRL, 1700)}, "stale_reset,one_key_only"},
    {"Alt release lost long ago: a Ctrl press does not pair with it",
     {down(ALT, 0), down(CTRL, 5000), up(CTRL, 5100)}, "stale_reset,one_key_only"},
    {"tapping Alt twice while Ctrl is held fires twice",
     {down(CTRL, 0), down(ALT, 100), up(ALT, 200), down(ALT, 400), up(ALT, 500), up(CTRL, 600)}, "fire,fire"},
    {"Alt auto-repeat inside the pair still fires",
     {down(CTRL, 0), down(ALT, 100), down(ALT, 600), down(ALT, 633), up(ALT, 900)}, "fire"},
    // With the real key state.
    {"Ctrl held past 1.5 s without repeats, probe says down: fires",
     {down(CTRL, 0), down(X, 100), up(X, 200), down(ALT, 2500, Probe::ctrl_down), up(ALT, 2600)}, "fire"},
    {"the same without a probe: Ctrl counts as released",
     {down(CTRL, 0), down(X, 100), up(X, 200), down(ALT, 2500), up(ALT, 2600)}, "stale_reset,one_key_only"},
    {"a probe that raises falls back to the press record",
     {down(CTRL, 0), down(ALT, 2500, Probe::raises), up(ALT, 2600)}, "stale_reset,one_key_only"},
    {"Ctrl press lost, probe finds it down at the Alt press: fires, its release is not judged",
     {down(ALT, 0, Probe::ctrl_down), up(ALT, 300), up(CTRL, 400)}, "fire"},
    {"Ctrl release lost, probe finds it up at the Alt press: stale reset",
     {down(CTRL, 0), down(ALT, 500, Probe::ctrl_up), up(ALT, 600)}, "stale_reset,one_key_only"},
    {"probe undecided for Ctrl held past 1.5 s: not held, a stale reset",
     {down(CTRL, 0), down(X, 100), up(X, 200), down(ALT, 2500, Probe::ctrl_unknown), up(ALT, 2600)},
     "stale_reset,one_key_only"},
    {"probe undecided for Ctrl pressed 0.5 s before: the press record holds it, fires",
     {down(CTRL, 0), down(ALT, 500, Probe::ctrl_unknown), up(ALT, 600), up(CTRL, 700)}, "fire"},
    {"probe undecided for a Ctrl press never seen: it is not marked down, Alt alone",
     {down(ALT, 0, Probe::ctrl_unknown), up(ALT, 300)}, "one_key_only"},
};

TEST(TapDetector, Sequences) {
    for (const auto& c : kTapCases) {
        TapDetector d;
        EXPECT_EQ(run(d, c.events), c.outcomes) << c.name;
    }
}

TEST(TapDetector, ReconcileRepairsMissedReleases) {
    TapDetector d;
    // No probe is passed here, so both keys are in the table on the word of the events alone.
    d.feed(CTRL, true, at(0));
    d.feed(ALT, true, at(100));
    // Both believed down; the probe says Alt is really up, Ctrl undecided.
    KeyProbe alt_up = [](std::uint32_t vk) -> std::optional<bool> {
        if (vk == ALT) return false;
        return std::nullopt;
    };
    // reconcile returns whether it changed the table. Alt is removed on a definite up; Ctrl stays,
    // because an undecided answer is no evidence of a release.
    EXPECT_TRUE(d.reconcile(alt_up));
    EXPECT_EQ(d.keys_down(), std::vector<std::uint32_t>{CTRL});
    EXPECT_EQ(d.last_reason(), "");  // Ctrl still down: the judgement is not reset

    KeyProbe all_up = [](std::uint32_t) -> std::optional<bool> { return false; };
    EXPECT_TRUE(d.reconcile(all_up));
    EXPECT_TRUE(d.keys_down().empty());
    EXPECT_EQ(d.last_reason(), "stale_reset");
    EXPECT_FALSE(d.reconcile(all_up));  // nothing left to repair

    // An undecided answer repairs nothing and keeps what the table believes.
    d.feed(CTRL, true, at(200));
    KeyProbe undecided = [](std::uint32_t) -> std::optional<bool> { return std::nullopt; };
    EXPECT_FALSE(d.reconcile(undecided));
    EXPECT_EQ(d.keys_down(), std::vector<std::uint32_t>{CTRL});
    EXPECT_EQ(d.last_reason(), "");
    EXPECT_TRUE(d.reconcile(all_up));

    // Without `skip` a key really down is not marked down.
    KeyProbe all_down = [](std::uint32_t) -> std::optional<bool> { return true; };
    EXPECT_FALSE(d.reconcile(all_down));
    EXPECT_TRUE(d.keys_down().empty());
}

struct LogLine {
    std::string kind;
    Json fields;
};

struct GesturesFixture : ::testing::Test {
    platform::FakeClock clock;
    std::vector<LogLine> lines;
    // clock and lines are declared before keys because keys is built from them. The kind is copied
    // into a string, since the view need not outlive the call.
    KeyGestures keys{clock, [this](std::string_view kind, const Json& f) { lines.push_back({std::string(kind), f}); }};

    // Gives one one_key_only verdict, at the release 50 ms after t, so the periods in the
    // once-per-minute test run from release to release.
    void ctrl_alone(MonoTime t) {
        keys.tap(CTRL, true, t);
        keys.tap(CTRL, false, t + 50ms);
    }
};

// Alt is down from 100 to 1200 ms, 1100 in all, and so over the limit. The rejected tap gets a
// line; the later one that fires returns true and leaves the number of lines at one.
TEST_F(GesturesFixture, LogsRejectionsButNeverFires) {
    EXPECT_FALSE(keys.tap(CTRL, true, at(0)));
    EXPECT_FALSE(keys.tap(ALT, true, at(100)));
    EXPECT_FALSE(keys.tap(ALT, false, at(1200)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "word_key");
    EXPECT_EQ(lines[0].fields, (Json{{"reason", "too_slow"}}));

    // Ctrl is still held: a new Alt tap pairs with it. A key without a virtual-key number does
    // nothing at all, so it does not spoil the tap as another key would.
    EXPECT_FALSE(keys.tap(ALT, true, at(1300)));
    EXPECT_FALSE(keys.tap(std::nullopt, true, at(1350)));
    EXPECT_TRUE(keys.tap(ALT, false, at(1400)));
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(GesturesFixture, OneKeyOnlyIsCountedAndLoggedOncePerMinute) {
    ctrl_alone(at(0));  // starts the clock only
    ctrl_alone(at(30'000));
    EXPECT_TRUE(lines.empty());
    ctrl_alone(at(60'000));
    ASSERT_EQ(lines.size(), 1u);
    // The verdicts fall at 50, 30'050 and 60'050 ms. The third comes exactly 60 s after the first,
    // so it writes the line and is itself counted.
    EXPECT_EQ(lines[0].fields, (Json{{"reason", "one_key_only"}, {"count", 3}}));
    ctrl_alone(at(61'000));
    ctrl_alone(at(120'000));  // its release comes exactly 60 s after the previous line
    ASSERT_EQ(lines.size(), 2u);
    // Counting began anew after the first line: the verdicts at 61'050 and 120'050 make two, and
    // the second closes the period.
    EXPECT_EQ(lines[1].fields["count"], 2);
    // A clock stamp earlier than the latest line restarts the period instead of logging.
    ctrl_alone(at(10'000));
    ctrl_alone(at(69'000));
    EXPECT_EQ(lines.size(), 2u);
    ctrl_alone(at(70'000));
    ASSERT_EQ(lines.size(), 3u);
    // The period now runs from 10'050. At 69'050 only 59 s have passed; at 70'050 it is 60 s, and
    // the three verdicts since the restart are reported.
    EXPECT_EQ(lines[2].fields["count"], 3);
}

TEST_F(GesturesFixture, ReconcileKeysLogsTheStaleReset) {
    keys.tap(CTRL, true, at(0));
    KeyProbe all_up = [](std::uint32_t) -> std::optional<bool> { return false; };
    EXPECT_TRUE(keys.reconcile_keys(all_up));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields, (Json{{"reason", "stale_reset"}}));
    // On the detector alone the reason stays readable after a reconcile, as the test above shows;
    // through reconcile_keys it is empty again once the line is written.
    EXPECT_EQ(keys.detector.last_reason(), "");
    EXPECT_TRUE(keys.keys_down().empty());

    // Ctrl still held after a fire is outside the judgement: repairing it resets and logs nothing.
    keys.tap(CTRL, true, at(1000));
    keys.tap(ALT, true, at(1100));
    EXPECT_TRUE(keys.tap(ALT, false, at(1200)));
    EXPECT_TRUE(keys.reconcile_keys(all_up));
    EXPECT_EQ(keys.detector.last_reason(), "fire");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(GesturesFixture, OwnCopySyntheticKeys) {
    const MonoTime start = clock.monotonic();
    EXPECT_FALSE(keys.synthetic(true));  // nothing opened yet: an injected key is real
    // With held false four injected events are expected, as for a whole Ctrl+C: two presses and
    // two releases. With held true it is two, as the single one left at the end of this test
    // shows.
    keys.open_synthetic_window(start, /*held=*/false);
    EXPECT_TRUE(keys.suppressed());
    EXPECT_FALSE(keys.synthetic(false));  // a real event never counts down

    // The four events arrive after the suppression window, inside the grace time.
    clock.advance(350ms);
    EXPECT_FALSE(keys.suppressed());
    // Past the suppression window the count decides, and each recognised event uses up one of the
    // four.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(keys.synthetic(true)) << i;
    EXPECT_FALSE(keys.synthetic(true));  // a fifth injected event is real

    // Inside the first 0.3 s every injected event is ours, whatever the count.
    keys.open_synthetic_window(clock.monotonic(), /*held=*/true);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(keys.synthetic(true, clock.monotonic() + 100ms)) << i;
    // Six events against an expected two: the count stops at zero and does not go below.
    EXPECT_EQ(keys.synthetic_left(), 0);

    // Expected events left over are no longer recognised after the grace time.
    keys.open_synthetic_window(clock.monotonic(), /*held=*/true);
    EXPECT_TRUE(keys.synthetic(true, clock.monotonic() + 1900ms));
    EXPECT_FALSE(keys.synthetic(true, clock.monotonic() + 2000ms));
    // The late event is taken for a real one and does not use up the count.
    EXPECT_EQ(keys.synthetic_left(), 1);
}

TEST_F(GesturesFixture, OwnClipboardNumber) {
    EXPECT_FALSE(keys.own_seq().has_value());
    keys.set_own_seq(0);
    EXPECT_EQ(keys.own_seq(), 0u);
    keys.set_own_seq(41);
    EXPECT_EQ(keys.own_seq(), 41u);
}

TEST(KeyVk, NumberOfTheHookedKey) {
    EXPECT_EQ(key_vk(Key{VK_C, U'c'}), VK_C);
    EXPECT_EQ(key_vk(Key{std::nullopt, U'é'}), std::nullopt);
}

// ---- AI talk ----

enum class C { ctrl, press, release, other };
// ms is read for a C press alone; the other events reach the detector without a time.
struct CopyEv {
    C what;
    int ms = 0;
};

// "F" for a C press that fired, "." for one that did not.
std::string run(DoubleCopyDetector& d, const std::vector<CopyEv>& events) {
    std::string out;
    for (const auto& e : events) {
        switch (e.what) {
        case C::ctrl: d.ctrl_press(); break;
        case C::release: d.release_c(); break;
        case C::other: d.other_press(); break;
        case C::press:
            out += d.copy_press(at(e.ms), CopyMark{static_cast<std::uint64_t>(e.ms), {}}) ? "F" : ".";
            break;
        }
    }
    return out;
}

// Ctrl pressed, C pressed and released, Ctrl released (not fed).
std::vector<CopyEv> ctrl_c(int ms) { return {{C::ctrl}, {C::press, ms}, {C::release}}; }
std::vector<CopyEv> join(std::initializer_list<std::vector<CopyEv>> parts) {
    std::vector<CopyEv> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct CopyCase {
    const char* name;
    std::vector<CopyEv> events;
    const char* outcomes;
};

// Two presses at most 500 ms apart make a pair. After a fire come 500 ms of quiet: with the fire
// at 300, a press at 799 is dropped and the one at 1000 has no partner, while a press at 800 is a
// new first press and 1000 completes it. A press with no release before it is auto-repeat, unless
// it comes sooner than a repeat would (150 ms), a Ctrl press lies between, or more than 1.5 s have
// passed.
const CopyCase kCopyCases[] = {
    {"Ctrl+C twice 0.5 s apart fires", join({ctrl_c(0), ctrl_c(500)}), ".F"},
    {"0.51 s apart: the second becomes the new first press", join({ctrl_c(0), ctrl_c(510), ctrl_c(900)}), "..F"},
    {"Ctrl held, C pressed twice", {{C::ctrl}, {C::press, 0}, {C::release}, {C::press, 300}, {C::release}}, ".F"},
    {"a third Ctrl+C inside the quiet time does nothing; a later one starts a new pair",
     join({ctrl_c(0), ctrl_c(300), ctrl_c(700), ctrl_c(900), ctrl_c(1200)}), ".F..F"},
    {"a press exactly at the end of the quiet time is a new first press",
     join({ctrl_c(0), ctrl_c(300), ctrl_c(800), ctrl_c(1000)}), ".F.F"},
    {"a press just before the end of the quiet time is dropped, not a first press",
     join({ctrl_c(0), ctrl_c(300), ctrl_c(799), ctrl_c(1000)}), ".F.."},
    {"C held down: auto-repeat never fires",
     {{C::ctrl}, {C::press, 0}, {C::press, 500}, {C::press, 530}, {C::press, 560}, {C::press, 590}}, "....."},
    {"Ctrl+C, Ctrl+V, Ctrl+C", join({ctrl_c(0), {{C::ctrl}, {C::other}}, ctrl_c(400)}), ".."},
    {"a C without Ctrl between drops the first press", join({ctrl_c(0), {{C::other}}, ctrl_c(300)}), ".."},
    {"C release lost, pressed again quickly before any repeat: a new press",
     {{C::ctrl}, {C::press, 0}, {C::press, 150}}, ".F"},
    {"C release lost, a Ctrl press in between: a new press",
     {{C::ctrl}, {C::press, 0}, {C::ctrl}, {C::press, 400}}, ".F"},
    {"C release lost, pressed again after more than 1.5 s: a new press but too late for a pair",
     {{C::ctrl}, {C::press, 0}, {C::press, 1600}, {C::release}, {C::press, 1900}}, "..F"},
    {"a press stamped before the pending one starts over", join({ctrl_c(500), ctrl_c(100), ctrl_c(400)}), "..F"},
};

TEST(DoubleCopyDetector, Sequences) {
    for (const auto& c : kCopyCases) {
        DoubleCopyDetector d;
        EXPECT_EQ(run(d, c.events), c.outcomes) << c.name;
    }
}

TEST(DoubleCopyDetector, FireCarriesTheFirstPressMark) {
    DoubleCopyDetector d;
    d.ctrl_press();
    EXPECT_FALSE(d.copy_press(at(0), CopyMark{7, 3ms}));
    d.release_c();
    EXPECT_TRUE(d.copy_press(at(200), CopyMark{9, 0ms}));
    // The pair is completed by the press marked 9, but the mark kept is 7, from the press that
    // opened the pair.
    EXPECT_EQ(d.mark, (CopyMark{7, 3ms}));
    d.reset();  // keeps the mark of the latest fire
    EXPECT_EQ(d.mark, (CopyMark{7, 3ms}));
    // C was not released after the second press, so it is reset that clears it.
    EXPECT_FALSE(d.c_down());
}

}  // namespace
}  // namespace tarnwick::capture
