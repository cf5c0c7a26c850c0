#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

// The windows of the capture process's GUI thread: word cards that never take the focus, the two
// pills, timers and the work area. Everything but work_area() and post() runs on the GUI thread.
namespace tarnwick::platform {

struct ScreenRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Pointer events of a card or a pill, in root coordinates.
struct WindowEvents {
    std::function<void()> close;                      // the card's "×"
    std::function<void(int button, int x, int y)> press;
    std::function<void(int x, int y)> motion;
    std::function<void(int button, int x, int y)> release;
    std::function<void(int delta)> scroll;            // +1 up, -1 down
};

// One widget of a toolkit window tree as the theme's restyling sees it: colour options by name
// ("background", "foreground", "activebackground", ...), values "#rrggbb" or a colour name.
class ThemedWidget {
public:
    virtual ~ThemedWidget() = default;
    // False for a widget without the option interface: the restyling skips it with its subtree.
    virtual bool has_options() const = 0;
    // The option's value, or none when the widget has no such option.
    virtual std::optional<std::string> option(std::string_view name) const = 0;
    // Applies the changes of one widget in one call.
    virtual void configure(const std::vector<std::pair<std::string, std::string>>& changes) = 0;
    virtual std::vector<ThemedWidget*> children() = 0;
};

// A window as the theme follows it. The owner's handle: exists() turns false for good when the
// window is destroyed (or taken back for reuse); `watched` marks it so that it is followed once.
class ThemedWindow {
public:
    virtual ~ThemedWindow() = default;
    virtual bool exists() const = 0;
    // The window's widget tree; only while it exists.
    virtual ThemedWidget& tree() = 0;
    bool watched = false;
};

// The design colours of a card by their role in it ("surface", "raised", "hover", "headword",
// "body", "muted", "countdown"); "#rrggbb" or "white".
using CardColours = std::map<std::string, std::string>;

// A card's texts.
struct CardTexts {
    std::string headword, captured_line, name_line, countdown;
    std::vector<std::pair<std::string, std::string>> sections;  // label (may be empty), body
};

class CardWindow {
public:
    virtual ~CardWindow() = default;
    virtual void set_texts(const CardTexts& texts) = 0;
    virtual void set_countdown(const std::string& line) = 0;
    // The content's natural height with its lines wrapped for `content_width`.
    virtual int natural_height(int content_width) = 0;
    virtual int footer_height() = 0;
    virtual int scroll_bar_width() = 0;
    // Size, place, the scroll bar (shown at the right from `scroll_top` down to the footer) and the
    // close button's x; the window is moved by hand.
    virtual void apply(int x, int y, int width, int height, bool scroll_bar, int close_x, int scroll_top) = 0;
    // Shows and raises it, never giving it the focus.
    virtual void show() = 0;
    virtual bool viewable() = 0;
    virtual bool pointer_inside() = 0;
    virtual void scroll(int delta) = 0;
    // The card's widgets for the theme, valid until this window object is destroyed.
    virtual std::shared_ptr<ThemedWindow> themed() = 0;
    virtual std::uint64_t native_id() = 0;
};

class PillWindow {
public:
    virtual ~PillWindow() = default;
    // Text and line colour; the window is transparent around the rounded line.
    virtual void set_look(const std::string& text, const std::string& background) = 0;
    virtual void move(int x, int y) = 0;
    virtual void show() = 0;  // shows and raises it
    virtual void hide() = 0;
    virtual bool shown() = 0;
    // A menu at the pointer; `chosen` gets the index of the item picked.
    struct MenuEntry {
        std::string label;  // empty: a separator
        bool enabled = true;
    };
    virtual void popup_menu(const std::vector<MenuEntry>& entries, std::function<void(std::size_t)> chosen) = 0;
    virtual std::uint64_t native_id() = 0;
};

class AiWindowKit;  // platform/ai_window.h

struct PillMetrics {
    int widest_text = 0, line_height = 0;
};

class PopupToolkit {
public:
    virtual ~PopupToolkit() = default;
    // A hidden card in its design colours; none when it cannot be made never-activating. A card
    // window given up is hidden and kept for the next card (a new window's first show is slow).
    virtual std::unique_ptr<CardWindow> make_card(WindowEvents events, double alpha, const CardColours& colours) = 0;
    // Makes a card window ahead of the first card, lays `sample` out and paints it off screen (the
    // fonts and glyphs a card uses are loaded then), and keeps the hidden window for the next card,
    // so that the first card shows as fast as later ones. Nothing where windows are cheap.
    virtual void prepare_card(double alpha, const CardColours& colours, const CardTexts& sample) = 0;
    virtual std::unique_ptr<PillWindow> make_pill(WindowEvents events, int width, int height) = 0;
    // The width of the widest of `texts` and the line height, in the pill font.
    virtual PillMetrics pill_metrics(const std::vector<std::string>& texts) = 0;
    // Calls `tick` every `period` while it returns true.
    virtual void every(std::chrono::milliseconds period, std::function<bool()> tick) = 0;
    virtual void when_idle(std::function<void()> work) = 0;
    // From any thread: runs `work` on the GUI thread; never waits.
    virtual void post(std::function<void()> work) = 0;
    // From any thread: the screen's size.
    virtual int screen_width() = 0;
    virtual int screen_height() = 0;
    // From any thread: the primary monitor's work area, or none when no window manager gives one.
    virtual std::optional<ScreenRect> work_area() = 0;
    // Runs the GUI loop for `how_long` (tests and benchmarks drive the loop by hand).
    virtual void pump(std::chrono::milliseconds how_long) = 0;
    // The AI talk's answer and notice windows on this toolkit; none where it has none.
    virtual AiWindowKit* ai_windows() = 0;
};

// GTK 3 on `display` (empty: $DISPLAY); none when no display can be opened. One per process.
PopupToolkit* gtk_popup_toolkit(const std::string& display = {});
// For a process whose only GTK is this toolkit (the capture process), before any thread starts: GTK
// without GL. Cards and pills draw with cairo alone, and GTK would otherwise open GLX at its start,
// which maps the GL driver (Mesa's software renderer with LLVM, tens of MB resident). The setting
// (GDK_GL=disable) stays out of children's environments; one the user made stands.
void gtk_popup_toolkit_without_gl();

// Windows in memory; tests drive the events and the clock of the loop.
class FakePopupToolkit : public PopupToolkit {
public:
    struct Card {
        WindowEvents events;
        CardTexts texts;
        std::string countdown;
        int x = 0, y = 0, width = 0, height = 0, close_x = 0, scroll_top = 0;
        bool scroll_bar = false, shown = false, alive = true, pointer_inside = false;
        int line_height = 20;  // every wrapped line of 40 characters per 100 px is this high
        double alpha = 1.0;
        // The widget tree: the surface, the close button (raised, headword, hover) and one label
        // per text role.
        std::shared_ptr<ThemedWindow> themed;
        CardColours colours() const;  // each role's current colour, read from the tree
    };
    // Pills in memory: their look, place, menu and events.
    struct Pill {
        WindowEvents events;
        std::string text, background;
        int x = 0, y = 0, width = 0, height = 0;
        int moves = 0;  // move() calls: each one a request to the X server on the real toolkit
        bool shown = false;
        std::vector<PillWindow::MenuEntry> menu;  // the last menu opened
        std::function<void(std::size_t)> chosen;
    };
    std::unique_ptr<CardWindow> make_card(WindowEvents events, double alpha, const CardColours& colours) override;
    // Windows in memory cost nothing to make: counted only.
    void prepare_card(double, const CardColours&, const CardTexts&) override { ++prepared_cards; }
    std::unique_ptr<PillWindow> make_pill(WindowEvents events, int width, int height) override;
    PillMetrics pill_metrics(const std::vector<std::string>& texts) override;
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override;
    void when_idle(std::function<void()> work) override;
    void post(std::function<void()> work) override;
    int screen_width() override { return ++screen_queries, screen_w; }
    int screen_height() override { return ++screen_queries, screen_h; }
    std::optional<ScreenRect> work_area() override { return area; }
    // Runs due timers and idle work for `how_long` of loop time.
    void pump(std::chrono::milliseconds how_long) override;
    AiWindowKit* ai_windows() override { return ai_kit; }

    int screen_w = 800, screen_h = 600;
    std::atomic<int> screen_queries{0};  // each a round trip to the X server on the real toolkit
    std::optional<ScreenRect> area;
    FakeClock* clock = nullptr;  // moved along with the loop's time
    bool refuse_cards = false;  // make_card answers none (never-activating treatment unavailable)
    int prepared_cards = 0;     // prepare_card calls
    AiWindowKit* ai_kit = nullptr;  // what ai_windows() answers
    std::vector<std::shared_ptr<Card>> cards;  // every card handed out, in order (reused windows again)
    std::vector<std::shared_ptr<Pill>> pills;

private:
    struct Timer {
        std::chrono::milliseconds period, due;
        std::function<bool()> tick;
    };
    std::chrono::milliseconds now_{0};
    std::vector<Timer> timers_;
    std::mutex idle_mutex_;  // post() comes from any thread
    std::vector<std::function<void()>> idle_;
};

}  // namespace tarnwick::platform
