/*
 * Runs the word cards from request to close, keeping three records in step: cards_ owns the open
 * cards, stack_ orders those not dragged away, and the ledger holds their states. Spawning creates
 * the window, puts it in the stack and starts its timer; filling replaces the loading text and
 * starts the countdown; the timer or the user then closes it. Geometry comes from popup_layout and
 * is applied through the toolkit's window. Callbacks look their card up by key, since it may be
 * gone when they run.
 */
#include "capture/popup_manager.h"

#include <algorithm>

#include "capture/alive_guard.h"
#include "capture/ui_theme.h"
#include "foundation/log.h"

namespace tarnwick::capture {
namespace {

using popup_layout::Point;
using popup_layout::Rect;
using popup_layout::Size;

// The dark design colours of a card, by their place in it.
platform::CardColours base_colours() {
    return {{"surface", std::string(popup_layout::BG)}, {"raised", "#242424"}, {"hover", "#303030"}, {"headword", "white"},
            {"body", "#F5F5F5"},    {"muted", "#B8B8B8"},  {"countdown", "#A8A8A8"}};
}

constexpr std::chrono::milliseconds TICK{popup_layout::TICK_MS};

}  // namespace

lookup::PopupOptions default_popup_options() { return lookup::PopupOptions{popup_layout::TOTAL, "normal", 0.94}; }

PopupManager::PopupManager(platform::PopupToolkit& toolkit, PopupLedger& ledger, platform::Clock& clock,
                           ReadMode theme_mode, Failure on_failure)
    : toolkit_(toolkit),
      ledger_(ledger),
      clock_(clock),
      theme_mode_(std::move(theme_mode)),
      on_failure_(std::move(on_failure)),
      alive_(std::make_shared<bool>(true)) {}

// The sample mixes what real cards show: Latin and Hangul text, both line prefixes, a labelled and
// an unlabelled section, and the countdown signs. It uses the default alpha and the colours
// spawn_loading uses, and adds neither a card nor a ledger row.
void PopupManager::prepare() {
    platform::CardTexts sample;
    sample.headword = "word";
    sample.captured_line = "← 단어";
    sample.name_line = "· 단어";
    sample.sections = {{"한글 뜻", "단어의 뜻 풀이 [noun] — a sample, 예문"}, {"", std::string(CARD_LOADING_BODY)}};
    sample.countdown = "⏸ 3.0s ▶";
    const auto options = default_popup_options();
    toolkit_.prepare_card(options.alpha, base_colours(), sample);
}

// The flag drops before the cards close, so timers and idle work still queued in the toolkit
// return without touching the manager. The idle work that close queues holds only the window and
// needs no manager.
PopupManager::~PopupManager() {
    *alive_ = false;
    close_all();
}

Popup* PopupManager::find(const CardKey& key) {
    auto it = cards_.find(key);
    return it == cards_.end() ? nullptr : it->second.get();
}

const Popup* PopupManager::card(const CardKey& key) const {
    auto it = cards_.find(key);
    return it == cards_.end() ? nullptr : it->second.get();
}

Rect popup_workarea(platform::PopupToolkit& toolkit) {
    std::optional<Rect> queried;
    if (auto a = toolkit.work_area()) queried = Rect{a->left, a->top, a->right, a->bottom};
    return popup_layout::popup_workarea(queried, Size{toolkit.screen_width(), toolkit.screen_height()});
}

popup_layout::LayoutLimits popup_layout_limits(platform::PopupToolkit& toolkit) {
    return popup_layout::popup_layout_limits(popup_workarea(toolkit));
}

Rect PopupManager::work_area() { return popup_workarea(toolkit_); }

// Works with or without an earlier ledger request: a missing row is requested here, and an
// existing one must still be in requested, so the same key cannot open a second card. Once the row
// is accepted, the refusals below move it to failed, which frees its live slot in the ledger.
bool PopupManager::spawn_loading(const CardKey& key, const std::string& word, const std::string& popup_name,
                                 const std::optional<lookup::PopupOptions>& options) {
    auto row = ledger_.state(key);
    if (!row) {
        if (!ledger_.requested(key)) return false;
        row = PopupRowState::requested;
    }
    if (*row != PopupRowState::requested) return false;
    // Dragged cards count here too, because detaching removes a card from the stack but not from
    // cards_.
    if (cards_.size() >= static_cast<std::size_t>(popup_layout::MAX_POPUPS)) {
        ledger_.transition(key, PopupRowState::failed);
        return false;
    }
    std::optional<Rect> last;
    if (!stack_.empty()) {
        const Popup& p = *cards_.at(stack_.back());
        last = Rect{p.x, p.y, p.x + p.width, p.y + p.height};
    }
    const auto opts = options.value_or(default_popup_options());
    auto card = std::make_unique<Popup>(key, opts, clock_.monotonic());
    // A provisional place measured from the screen's edge. Once the card is in the stack, fit
    // clamps it into the work area and relayout_below gives it its column position.
    card->x = toolkit_.screen_width() - card->width - popup_layout::MARGIN;
    card->y = popup_layout::spawn_y(last);
    platform::WindowEvents events;
    // The timer and idle callbacks hold the flag weakly and test both that it exists and that it
    // is still true before they use the manager.
    std::weak_ptr<bool> alive = alive_;
    auto guard = [this](auto f) { return while_alive(alive_, f); };
    events.close = guard([this, key] { close(key); });
    events.press = guard([this, key](int b, int x, int y) { on_press(key, b, x, y); });
    events.motion = guard([this, key](int x, int y) { on_motion(key, x, y); });
    events.release = guard([this, key](int b, int x, int y) { on_release(key, b, x, y); });
    events.scroll = guard([this, key](int delta) {
        if (Popup* p = find(key)) p->window->scroll(delta);
    });
    card->window = toolkit_.make_card(std::move(events), opts.alpha, base_colours());
    if (!card->window) {
        // The card cannot be kept from taking the focus: it never appears.
        ledger_.transition(key, PopupRowState::failed);
        if (on_failure_) on_failure_(code::POPUP_PASSIVE_HANDLER_UNAVAILABLE);
        return false;
    }
    card->texts.headword = word;
    card->texts.name_line = "· " + popup_name;
    card->texts.sections = {{"", std::string(CARD_LOADING_BODY)}};
    card->texts.countdown = card->countdown.line(false);
    // The texts go in before the fit below, which asks the window for its content height.
    card->window->set_texts(card->texts);
    Popup& ref = *card;
    cards_.emplace(key, std::move(card));
    stack_.push_back(key);
    // Restyled now and every 250 ms while the window lives; a reused window is followed afresh.
    ui_theme::watch_tk(
        ref.window->themed(), [this](auto period, auto work) { toolkit_.every(period, std::move(work)); }, theme_mode());
    // The order matters: fit sets the width and height that relayout_below stacks by, and both
    // place the window before it is shown.
    fit(ref);
    relayout_below(key);
    ref.window->show();
    ledger_.transition(key, PopupRowState::created);
    // The row is already in created, the only state that may move to shown_ack. If the window is
    // not viewable when the loop goes idle, the row stays in created and the ledger fails it after
    // 3 s.
    toolkit_.when_idle([this, key, alive] {
        if (auto p = alive.lock(); !p || !*p) return;
        Popup* c = find(key);
        if (c && c->window->viewable()) ledger_.transition(key, PopupRowState::shown_ack);
    });
    toolkit_.every(TICK, [this, key, alive] {
        if (auto p = alive.lock(); !p || !*p) return false;
        return tick(key);
    });
    return true;
}

std::function<std::string()> PopupManager::theme_mode() const {
    if (theme_mode_) return theme_mode_;
    return [] { return std::string(ui_theme::DARK); };
}

void PopupManager::render(Popup& card) {
    card.window->set_texts(card.texts);
    // New section widgets come in the design colours: take them into the theme at once, not at the
    // next pass.
    try {
        if (auto themed = card.window->themed(); themed && themed->exists())
            ui_theme::style_tk(themed->tree(), theme_mode()());
    } catch (const std::exception&) {
        // The theme could not be read: the next pass comes 250 ms later.
    }
}

// An empty lemma leaves the card as it is. An empty captured word clears the captured line, while
// a given one appears there behind an arrow.
void PopupManager::set_headword(const CardKey& key, const std::string& lemma, const std::string& captured) {
    Popup* card = find(key);
    if (card == nullptr || lemma.empty()) return;
    card->texts.headword = lemma;
    card->texts.captured_line = captured.empty() ? std::string() : "← " + captured;
    render(*card);
    fit(*card);
}

void PopupManager::fill(const CardKey& key, const std::vector<lookup::Section>& sections) {
    Popup* card = find(key);
    if (card == nullptr) return;
    card->texts.sections.clear();
    for (const auto& s : sections) {
        // Only an unlabelled section with the registry's placeholder body gets the card's own
        // wording; the same body under a label is shown as it came.
        if (s.label.empty() && s.body == lookup::PLACEHOLDER_BODY)
            card->texts.sections.emplace_back("", std::string(CARD_PLACEHOLDER_BODY));
        else
            card->texts.sections.emplace_back(s.label, s.body);
    }
    // Loading must end before the line is built, or the card would still show the loading text.
    // The relayout at the end is needed because new content changes the height and so moves the
    // cards stacked after it.
    card->countdown.fill();
    card->texts.countdown = card->countdown.line(false);
    render(*card);
    fit(*card);
    relayout_below(key);
}

// Keeps card.width as the requested width and stores the possibly smaller result in card.fit, so a
// later fit in a wider work area can use the full width again. The height is replaced each time.
void PopupManager::fit(Popup& card) {
    const auto area = work_area();
    const auto limits = popup_layout::popup_layout_limits(area);
    card.fit = popup_layout::fit_card(limits, card.width, card.window->footer_height(), card.window->scroll_bar_width(),
                                      [&](int w) { return card.window->natural_height(w); });
    card.height = card.fit.height;
    const bool stacked = std::find(stack_.begin(), stack_.end(), card.key) != stack_.end();
    // A dragged card is in cards_ but not in the stack, so it keeps the place the user gave it and
    // only its size changes.
    if (stacked || !cards_.contains(card.key)) {
        const auto at = popup_layout::clamp_into(area, limits.margin, {card.x, card.y}, {card.fit.width, card.height});
        card.x = at.x;
        card.y = at.y;
    }
    place(card);
}

void PopupManager::place(Popup& card) {
    card.window->apply(card.x, card.y, card.fit.width, card.height, card.fit.scroll_bar, card.fit.close_x,
                       popup_layout::SCROLL_TOP);
}

// Recomputes the whole stack, not just the cards after the key, and places only those whose
// position changed. A key outside the stack does nothing, so filling a dragged card leaves the
// others alone.
void PopupManager::relayout_below(const CardKey& key) {
    if (std::find(stack_.begin(), stack_.end(), key) == stack_.end()) return;
    const auto area = work_area();
    const auto limits = popup_layout::popup_layout_limits(area);
    std::vector<Size> sizes;
    for (const auto& k : stack_) {
        const Popup& p = *cards_.at(k);
        sizes.push_back({p.fit.width, p.height});
    }
    const auto at = popup_layout::stack_positions(area, limits.margin, sizes);
    for (std::size_t i = 0; i < stack_.size(); ++i) {
        Popup& p = *cards_.at(stack_[i]);
        if (p.x == at[i].x && p.y == at[i].y) continue;
        p.x = at[i].x;
        p.y = at[i].y;
        place(p);
    }
}

// Returns false once the card is gone or has just closed, and true otherwise, even after an
// exception. Closing destroys the Popup, so the card pointer must not be used after it.
bool PopupManager::tick(const CardKey& key) {
    Popup* card = find(key);
    if (card == nullptr) return false;
    try {
        const bool paused = card->drag.dragging() || card->window->pointer_inside();
        if (card->countdown.tick(clock_.monotonic(), paused)) {
            close(key);
            return false;
        }
        card->window->set_countdown(card->countdown.line(paused));
    } catch (const std::exception&) {
        // One failed tick changes nothing; the next one still comes.
    }
    return true;
}

void PopupManager::on_press(const CardKey& key, int button, int x, int y) {
    Popup* card = find(key);
    if (card == nullptr || button != 1) return;
    card->drag.press({x, y}, {card->x, card->y});
}

// Motion without a held press yields no position and is ignored. With the card's slop of 0, the
// first motion of a press already counts as a drag.
void PopupManager::on_motion(const CardKey& key, int x, int y) {
    Popup* card = find(key);
    if (card == nullptr) return;
    auto to = card->drag.motion({x, y});
    if (!to) return;
    // Leaving the stack comes before the move; a card still in it would be pulled back to its
    // column by the next relayout.
    if (!card->detached) detach(key);
    card->x = to->x;
    card->y = to->y;
    place(*card);
}

void PopupManager::on_release(const CardKey& key, int button, int x, int y) {
    Popup* card = find(key);
    if (card == nullptr || button != 1) return;
    card->drag.release({x, y});
}

void PopupManager::detach(const CardKey& key) {
    Popup* card = find(key);
    if (card == nullptr) return;
    card->detached = true;
    std::erase(stack_, key);
}

// Erases the Popup along with any window it still owns. The key must not refer to an element of
// stack_, because it is read again after that element is erased. A row that has already failed
// stays failed, since the ledger refuses the move.
void PopupManager::release(const CardKey& key) {
    ledger_.transition(key, PopupRowState::dismissed);
    std::erase(stack_, key);
    cards_.erase(key);
}

void PopupManager::close(const CardKey& key) {
    auto it = cards_.find(key);
    if (it == cards_.end()) return;
    // The window may be closing from its own button's handler: destroy it once the loop is idle.
    std::shared_ptr<platform::CardWindow> window = std::move(it->second->window);
    // The window was moved out first because release destroys the Popup. The shared pointer
    // captured by the empty idle callback then keeps it alive until the loop has run that
    // callback.
    release(key);
    toolkit_.when_idle([window] {});
}

std::size_t PopupManager::close_all() {
    // The keys are copied first because each close erases from cards_, which would invalidate the
    // iterator of a direct loop.
    std::vector<CardKey> keys;
    for (const auto& [k, _] : cards_) keys.push_back(k);
    for (const auto& k : keys) close(k);
    return keys.size();
}

}  // namespace tarnwick::capture
