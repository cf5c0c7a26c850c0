#pragma once
// The desktops Korean users type on, made for one test on a display of its own: the locale and the
// input-method variables the session gives its programs, the input-method daemon it runs (ibus or
// fcitx5, each with a configuration folder of its own, started for the test and ended by pid with
// it), the keys that switch its Hangul engine to Hangul, and a look at what a text field shows on
// the screen.
//
//   KoreanDesktop desktop(korean_desktops()[1]);
//   ASSERT_EQ(desktop.start(x.display()), "");
//   ... start the program with desktop.program_env() added to its environment ...
//   probe.chord(desktop.kind().to_hangul); probe.type("tnfl");  // 수리, 2-beolsik
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/atspi_tree.h"
#include "support/exclusive_turn.h"
#include "support/temp_dir.h"
#include "support/x_input.h"

namespace tarnwick::testing {

enum class InputDaemon { none, ibus, fcitx5 };

struct KoreanDesktopKind {
    const char* name;    // a test name's part ("xim_ibus")
    const char* module;  // the input module GTK picks on it, as GTK names it
    const char* lang;
    // The session's input-method variables; the ones it leaves out are unset for its programs.
    std::map<std::string, std::string> variables;
    InputDaemon daemon;
    // GTK finds no input module installed (a module list of the desktop's own, with none in it).
    bool no_modules = false;
    // The keys that switch the engine from Latin to Hangul; none where no engine runs.
    std::vector<std::string> to_hangul;
};

inline void PrintTo(const KoreanDesktopKind& kind, std::ostream* os) { *os << kind.name; }

// XIM with no server, XIM with ibus's XIM front end, ibus's and fcitx5's GTK modules, the simple
// module of a desktop without input modules, and the simple module forced.
const std::vector<KoreanDesktopKind>& korean_desktops();

inline constexpr const char* SURI = "\xEC\x88\x98\xEB\xA6\xAC";  // 수리

// One key and what the field then holds after what it held before: its text, and the character
// from which on it is being composed (none: all committed).
struct KeyStep {
    std::string key;  // a keysym name
    std::string text;
    std::size_t composing = std::string::npos;
};
// 2-beolsik t n f l in Hangul mode: ㅅ, 수, 술, then 수 committed and 리 being composed.
const std::vector<KeyStep>& suri_steps();
// A word of letters, each shown as it is typed.
std::vector<KeyStep> letter_steps(const std::string& word);

class KoreanDesktop {
public:
    explicit KoreanDesktop(const KoreanDesktopKind& kind);
    ~KoreanDesktop();  // ends the daemon, then whatever it started that is left, each by its pid
    KoreanDesktop(const KoreanDesktop&) = delete;
    KoreanDesktop& operator=(const KoreanDesktop&) = delete;

    // Runs the desktop's daemon on `display` and waits until it serves there with its Hangul engine
    // chosen (Latin mode first, as a session starts): "" when it does, else why not.
    std::string start(const std::string& display);
    // What a program of this desktop gets added to its environment.
    std::map<std::string, std::string> program_env() const;
    const KoreanDesktopKind& kind() const { return kind_; }
    bool composes() const { return !kind_.to_hangul.empty(); }

private:
    std::map<std::string, std::string> daemon_env() const;
    std::string wait_ibus();
    std::string wait_fcitx5();
    void end_daemon();

    KoreanDesktopKind kind_;
    TempDir dir_;
    std::string display_;
    std::optional<ExclusiveTurn> turn_;  // fcitx5 owns its name on the session bus the tests share
    long pid_ = -1;
};

// What the screen shows of a text field, read from the X server's pixels of `window` at the places
// where the page laid out the field's characters (AT-SPI): "" when each character but a space has a
// glyph in its box, nothing stands past the last one (no older picture, no placeholder), and the
// characters from `composing` on are underlined as being composed; otherwise what is wrong.
std::string field_picture_fault(XProbe& probe, std::uint64_t window, const AccessibleNode& field,
                                std::size_t composing = std::string::npos);

// Types the steps' keys one by one into the focused field, which held `before`, and after each waits
// until the field holds and the screen shows `before` and the step's text (wait_field_shows): ""
// once every step did, else the step and what was wrong.
std::string type_watching(XProbe& probe, std::uint64_t window, const std::function<std::optional<AccessibleNode>()>& find,
                          const std::string& before, const std::vector<KeyStep>& steps);

// Waits until the field (`find` looks it up afresh each time) holds `text` and the screen shows it
// (field_picture_fault, `composing` as there): "" once it does, else what the last look saw.
std::string wait_field_shows(XProbe& probe, std::uint64_t window, const std::function<std::optional<AccessibleNode>()>& find,
                             const std::string& text, std::size_t composing = std::string::npos,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tarnwick::testing
