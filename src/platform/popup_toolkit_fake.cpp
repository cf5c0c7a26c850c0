#include <algorithm>

#include "platform/popup_toolkit.h"

namespace tarnwick::platform {
namespace {

class FakeCard : public CardWindow {
public:
    explicit FakeCard(std::shared_ptr<FakePopupToolkit::Card> c) : c_(std::move(c)) {}
    ~FakeCard() override { c_->alive = c_->shown = false; }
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
    void apply(int x, int y, int width, int height, bool scroll_bar, int close_x) override {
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
    std::map<std::string, std::string> colours() override { return c_->colours; }
    void set_colours(const std::map<std::string, std::string>& colours) override { c_->colours = colours; }
    std::uint64_t native_id() override { return 0; }

private:
    std::shared_ptr<FakePopupToolkit::Card> c_;
};

class FakePill : public PillWindow {
public:
    void set_look(const std::string&, const std::string&) override {}
    void move(int, int) override {}
    void show() override { shown_ = true; }
    void hide() override { shown_ = false; }
    bool shown() override { return shown_; }
    void popup_menu(const std::vector<MenuEntry>&, std::function<void(std::size_t)>) override {}
    std::uint64_t native_id() override { return 0; }

private:
    bool shown_ = false;
};

}  // namespace

std::unique_ptr<CardWindow> FakePopupToolkit::make_card(WindowEvents events, double) {
    if (refuse_cards) return nullptr;
    auto c = std::make_shared<Card>();
    c->events = std::move(events);
    cards.push_back(c);
    return std::make_unique<FakeCard>(c);
}

std::unique_ptr<PillWindow> FakePopupToolkit::make_pill(WindowEvents, int, int) { return std::make_unique<FakePill>(); }

PillMetrics FakePopupToolkit::pill_metrics(const std::vector<std::string>& texts) {
    PillMetrics m{0, 17};
    for (const auto& t : texts) m.widest_text = std::max(m.widest_text, static_cast<int>(t.size()) * 7);
    return m;
}

void FakePopupToolkit::every(std::chrono::milliseconds period, std::function<bool()> tick) {
    timers_.push_back(Timer{period, now_ + period, std::move(tick)});
}

void FakePopupToolkit::when_idle(std::function<void()> work) { idle_.push_back(std::move(work)); }

void FakePopupToolkit::post(std::function<void()> work) { idle_.push_back(std::move(work)); }

void FakePopupToolkit::pump(std::chrono::milliseconds how_long) {
    const auto end = now_ + how_long;
    auto run_idle = [this] {
        while (!idle_.empty()) {
            auto batch = std::move(idle_);
            idle_.clear();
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
