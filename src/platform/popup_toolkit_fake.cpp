#include <algorithm>

#include "platform/popup_toolkit.h"

namespace tarnwick::platform {
namespace {

// A widget with colour options; `children` are its subtree.
struct FakeWidget : ThemedWidget {
    std::map<std::string, std::string, std::less<>> values;
    std::vector<FakeWidget*> kids;
    bool has_options() const override { return true; }
    std::optional<std::string> option(std::string_view name) const override {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void configure(const std::vector<std::pair<std::string, std::string>>& changes) override {
        for (const auto& [k, v] : changes) values[k] = v;
    }
    std::vector<ThemedWidget*> children() override { return {kids.begin(), kids.end()}; }
};

constexpr const char* TEXT_ROLES[] = {"headword", "body", "muted", "countdown"};

// The card's tree: the surface holding the close button and one label per text role.
struct FakeTree : ThemedWindow {
    explicit FakeTree(const CardColours& c) {
        auto get = [&](const char* role) {
            auto it = c.find(role);
            return it == c.end() ? std::string("white") : it->second;
        };
        surface.values = {{"background", get("surface")}};
        close.values = {{"background", get("raised")}, {"foreground", get("headword")}, {"activebackground", get("hover")}};
        surface.kids.push_back(&close);
        for (std::size_t i = 0; i < std::size(TEXT_ROLES); ++i) {
            labels[i].values = {{"background", get("surface")}, {"foreground", get(TEXT_ROLES[i])}};
            surface.kids.push_back(&labels[i]);
        }
    }
    bool exists() const override { return alive; }
    ThemedWidget& tree() override { return surface; }
    bool alive = true;
    FakeWidget surface, close;
    FakeWidget labels[std::size(TEXT_ROLES)];
};

class FakeCard : public CardWindow {
public:
    explicit FakeCard(std::shared_ptr<FakePopupToolkit::Card> c) : c_(std::move(c)) {}
    ~FakeCard() override {
        c_->alive = c_->shown = false;
        static_cast<FakeTree&>(*c_->themed).alive = false;
    }
    void set_texts(const CardTexts& texts) override {
        c_->texts = texts;
        c_->countdown = texts.countdown;
    }
    void set_countdown(const std::string& line) override { c_->countdown = line; }
    // A 40 px header, then one line per ten bytes of body per 100 px of width.
    int natural_height(int content_width) override {
        const std::size_t per_line = std::max(1, content_width / 10);
        int h = 40;
        for (const auto& [label, body] : c_->texts.sections)
            h += c_->line_height * static_cast<int>((body.size() + per_line - 1) / per_line + (label.empty() ? 0 : 1));
        return h;
    }
    int footer_height() override { return 20; }
    int scroll_bar_width() override { return 10; }
    void apply(int x, int y, int width, int height, bool scroll_bar, int close_x, int scroll_top) override {
        c_->scroll_top = scroll_top;
        c_->x = x;
        c_->y = y;
        c_->width = width;
        c_->height = height;
        c_->scroll_bar = scroll_bar;
        c_->close_x = close_x;
    }
    void show() override { c_->shown = true; }
    bool viewable() override { return c_->shown; }
    bool pointer_inside() override { return c_->pointer_inside; }
    void scroll(int) override {}
    std::shared_ptr<ThemedWindow> themed() override { return c_->themed; }
    std::uint64_t native_id() override { return 0; }

private:
    std::shared_ptr<FakePopupToolkit::Card> c_;
};

class FakePill : public PillWindow {
public:
    explicit FakePill(std::shared_ptr<FakePopupToolkit::Pill> p) : p_(std::move(p)) {}
    void set_look(const std::string& text, const std::string& background) override {
        p_->text = text;
        p_->background = background;
    }
    void move(int x, int y) override {
        p_->x = x;
        p_->y = y;
        ++p_->moves;
    }
    void show() override { p_->shown = true; }
    void hide() override { p_->shown = false; }
    bool shown() override { return p_->shown; }
    void popup_menu(const std::vector<MenuEntry>& entries, std::function<void(std::size_t)> chosen) override {
        p_->menu = entries;
        p_->chosen = std::move(chosen);
    }
    std::uint64_t native_id() override { return 0; }

private:
    std::shared_ptr<FakePopupToolkit::Pill> p_;
};

}  // namespace

CardColours FakePopupToolkit::Card::colours() const {
    auto& t = static_cast<FakeTree&>(*themed);
    CardColours c{{"surface", t.surface.values.at("background")},
                  {"raised", t.close.values.at("background")},
                  {"hover", t.close.values.at("activebackground")}};
    for (std::size_t i = 0; i < std::size(TEXT_ROLES); ++i) c[TEXT_ROLES[i]] = t.labels[i].values.at("foreground");
    return c;
}

std::unique_ptr<CardWindow> FakePopupToolkit::make_card(WindowEvents events, double alpha, const CardColours& colours) {
    if (refuse_cards) return nullptr;
    auto c = std::make_shared<Card>();
    c->events = std::move(events);
    c->alpha = alpha;
    c->themed = std::make_shared<FakeTree>(colours);
    cards.push_back(c);
    return std::make_unique<FakeCard>(c);
}

std::unique_ptr<PillWindow> FakePopupToolkit::make_pill(WindowEvents events, int width, int height) {
    auto p = std::make_shared<Pill>();
    p->events = std::move(events);
    p->width = width;
    p->height = height;
    pills.push_back(p);
    return std::make_unique<FakePill>(p);
}

PillMetrics FakePopupToolkit::pill_metrics(const std::vector<std::string>& texts) {
    PillMetrics m{0, 17};
    for (const auto& t : texts) m.widest_text = std::max(m.widest_text, static_cast<int>(t.size()) * 7);
    return m;
}

void FakePopupToolkit::every(std::chrono::milliseconds period, std::function<bool()> tick) {
    timers_.push_back(Timer{period, now_ + period, std::move(tick)});
}

void FakePopupToolkit::when_idle(std::function<void()> work) {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(work));
}

void FakePopupToolkit::post(std::function<void()> work) {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(work));
}

void FakePopupToolkit::pump(std::chrono::milliseconds how_long) {
    const auto end = now_ + how_long;
    auto run_idle = [this] {
        for (;;) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(idle_mutex_);
                batch = std::move(idle_);
                idle_.clear();
            }
            if (batch.empty()) return;
            for (auto& w : batch) w();
        }
    };
    run_idle();
    while (true) {
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (next == timers_.end() || next->due > end) break;
        if (clock != nullptr) clock->advance(next->due - now_);
        now_ = next->due;
        auto tick = next->tick;
        const auto period = next->period;
        timers_.erase(next);
        if (tick()) timers_.push_back(Timer{period, now_ + period, std::move(tick)});
        run_idle();
    }
    if (clock != nullptr) clock->advance(end - now_);
    now_ = end;
}

}  // namespace tarnwick::platform
