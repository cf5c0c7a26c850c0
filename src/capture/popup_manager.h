#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_state.h"
#include "capture/popup_countdown.h"
#include "capture/popup_layout.h"
#include "capture/popup_ledger.h"
#include "lookup/content_registry.h"
#include "platform/clock.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::capture {

namespace code {
inline constexpr std::string_view POPUP_PASSIVE_HANDLER_UNAVAILABLE = "POPUP_PASSIVE_HANDLER_UNAVAILABLE";
}

// Popup options of a card shown without a custom popup.
lookup::PopupOptions default_popup_options();

// The primary monitor's work area (the screen when no window manager gives one) and the card layout
// limits in it. From any thread: the AI answer window docks beside the card column from a worker.
popup_layout::Rect popup_workarea(platform::PopupToolkit& toolkit);
popup_layout::LayoutLimits popup_layout_limits(platform::PopupToolkit& toolkit);

class PopupManager;

// One word card: loading with the captured word, then filled with its sections, counting down.
struct Popup {
    Popup(CardKey k, lookup::PopupOptions o, platform::MonoTime now)
        : key(std::move(k)), options(std::move(o)), width(popup_layout::card_width(options.width)),
          countdown(options.duration, now) {}
    CardKey key;
    lookup::PopupOptions options;
    int width = popup_layout::W;
    CardCountdown countdown;
    DragGesture drag{0};
    bool detached = false;
    int x = 0, y = 0, height = popup_layout::FIRST_HEIGHT;
    popup_layout::CardFit fit;
    platform::CardTexts texts;
    std::unique_ptr<platform::CardWindow> window;
};

// The cards of the capture, stacked in columns at the right of the primary work area. GUI thread only.
//
// How the capture process drives it (its GUI pump, every 15 ms on the GUI thread):
//   ledger.tick();                                   // heartbeat; expires rows stuck 3 s
//   SpawnCard   -> spawn_loading(key, headword, popup_name, options)   // headword "문장" for a sentence
//   FillCard    -> fill(key, sections)               // the countdown starts here
//   RetitleCard -> set_headword(key, lemma, captured)
//   at close    -> close_all()
// Workers only call PopupLedger::requested (through GuiQueue::put); the control thread reads
// PopupLedger::counts() for the health file. A card whose window cannot be made never-activating
// reports POPUP_PASSIVE_HANDLER_UNAVAILABLE to `on_failure` (the pump's failure path). The cards'
// own timers (80 ms countdown, 250 ms theme) run on the toolkit's loop by themselves.
class PopupManager {
public:
    using ReadMode = std::function<std::string()>;
    using Failure = std::function<void(std::string_view code)>;
    // `on_failure` receives POPUP_PASSIVE_HANDLER_UNAVAILABLE for the GUI pump.
    PopupManager(platform::PopupToolkit& toolkit, PopupLedger& ledger, platform::Clock& clock, ReadMode theme_mode,
                 Failure on_failure = {});
    ~PopupManager();

    // True when a card was shown; false when the key is not (and cannot be made) requested or its row
    // is no longer requested; false and the row failed when five cards are open.
    bool spawn_loading(const CardKey& key, const std::string& word, const std::string& popup_name,
                       const std::optional<lookup::PopupOptions>& options);
    void set_headword(const CardKey& key, const std::string& lemma, const std::string& captured);
    void fill(const CardKey& key, const std::vector<lookup::Section>& sections);
    void relayout_below(const CardKey& key);
    std::size_t close_all();
    // Has the toolkit make a card window ahead of the first card, with a card's texts and fonts.
    void prepare();
    void detach(const CardKey& key);
    void release(const CardKey& key);
    // The "×": release, then destroy the window.
    void close(const CardKey& key);

    std::size_t open_cards() const { return cards_.size(); }
    const Popup* card(const CardKey& key) const;
    const std::vector<CardKey>& stack() const { return stack_; }
    popup_layout::Rect work_area();

private:
    Popup* find(const CardKey& key);
    void fit(Popup& card);
    void place(Popup& card);
    bool tick(const CardKey& key);
    void render(Popup& card);
    std::function<std::string()> theme_mode() const;
    void on_press(const CardKey& key, int button, int x, int y);
    void on_motion(const CardKey& key, int x, int y);
    void on_release(const CardKey& key, int button, int x, int y);

    platform::PopupToolkit& toolkit_;
    PopupLedger& ledger_;
    platform::Clock& clock_;
    ReadMode theme_mode_;
    Failure on_failure_;
    std::map<CardKey, std::unique_ptr<Popup>> cards_;
    std::vector<CardKey> stack_;
    std::shared_ptr<bool> alive_;  // timers and idle work of a destroyed manager do nothing
};

}  // namespace tarnwick::capture
