#include <map>

#include "platform/ai_window.h"

namespace tarnwick::platform {
namespace {

// One background option: enough for the theme's passes to find and follow the window.
struct FakeSurface : ThemedWidget, ThemedWindow {
    std::map<std::string, std::string, std::less<>> values{{"background", "#181818"}};
    bool alive = true;
    bool has_options() const override { return true; }
    std::optional<std::string> option(std::string_view name) const override {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void configure(const std::vector<std::pair<std::string, std::string>>& changes) override {
        for (const auto& [k, v] : changes) values[k] = v;
    }
    std::vector<ThemedWidget*> children() override { return {}; }
    bool exists() const override { return alive; }
    ThemedWidget& tree() override { return *this; }
};

class FakeAnswer : public AnswerView {
public:
    explicit FakeAnswer(std::shared_ptr<FakeAiWindowKit::Answer> a) : a_(std::move(a)) {
        a_->themed = std::make_shared<FakeSurface>();
    }
    ~FakeAnswer() override {
        a_->alive = a_->shown = false;
        static_cast<FakeSurface&>(*a_->themed).alive = false;
    }
    void render(const AnswerContent& content) override {
        a_->content = content;
        a_->timer = content.timer;
        ++a_->renders;
    }
    void set_timer(const std::string& line) override { a_->timer = line; }
    int natural_height(int) override { return a_->natural; }
    void place(int x, int y, int width, int height) override {
        a_->x = x;
        a_->y = y;
        a_->width = width;
        a_->height = height;
    }
    void set_activatable(bool on) override { a_->activatable = on; }
    void show() override { a_->shown = true; }
    void focus_input() override { a_->focused = a_->activatable; }
    std::string input_text() override { return a_->input; }
    void clear_input() override { a_->input.clear(); }
    bool pointer_inside() override { return a_->pointer_inside; }
    std::shared_ptr<ThemedWindow> themed() override { return a_->themed; }
    std::uint64_t native_id() override { return 0; }

private:
    std::shared_ptr<FakeAiWindowKit::Answer> a_;
};

class FakeNotice : public NoticeView {
public:
    explicit FakeNotice(std::shared_ptr<FakeAiWindowKit::Notice> n) : n_(std::move(n)) {}
    ~FakeNotice() override { n_->alive = n_->shown = false; }
    int width() override { return 200; }
    int height() override { return 40; }
    void place(int x, int y) override {
        n_->x = x;
        n_->y = y;
    }
    void show() override { n_->shown = true; }
    std::shared_ptr<ThemedWindow> themed() override { return nullptr; }
    std::uint64_t native_id() override { return 0; }

private:
    std::shared_ptr<FakeAiWindowKit::Notice> n_;
};

}  // namespace

std::unique_ptr<AnswerView> FakeAiWindowKit::make_answer(AnswerEvents events) {
    if (refuse) return nullptr;
    auto a = std::make_shared<Answer>();
    a->events = std::move(events);
    answers.push_back(a);
    return std::make_unique<FakeAnswer>(a);
}

std::unique_ptr<NoticeView> FakeAiWindowKit::make_notice(const std::string& text) {
    if (refuse) return nullptr;
    auto n = std::make_shared<Notice>();
    n->text = text;
    notices.push_back(n);
    return std::make_unique<FakeNotice>(n);
}

}  // namespace tarnwick::platform
