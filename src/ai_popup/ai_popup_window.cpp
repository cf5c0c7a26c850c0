#include "ai_popup/ai_popup_window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "ai_popup/ai_dock.h"
#include "capture/popup_manager.h"
#include "capture/ui_theme.h"
#include "foundation/log.h"
#include "platform/type_name.h"

namespace tarnwick::ai_popup {

namespace {

namespace theme = capture::ui_theme;

void follow_theme(platform::PopupToolkit& gui, const std::shared_ptr<platform::ThemedWindow>& window,
                  const ReadMode& read_mode) {
    if (!window) return;
    auto every = [&gui](std::chrono::milliseconds period, std::function<bool()> tick) { gui.every(period, std::move(tick)); };
    if (read_mode) theme::watch_tk(window, every, read_mode);
    else theme::watch_tk(window, every);
}

constexpr int MIN_HEIGHT = 120;
constexpr int MIN_ROOM = 200;

}  // namespace

int AiPopupWindow::left_edge(platform::PopupToolkit& gui, const PopupWidths& widths) {
    try {
        const DockPoint dock = popup_dock(gui, widths);
        return dock_x(capture::popup_workarea(gui), WIDTH_PX, dock.to_json(), MARGIN).x;
    } catch (const std::exception& e) {
        foundation::log::caught("drive_ai.dock", e);
    } catch (...) {
        foundation::log::caught("drive_ai.dock", std::current_exception());
    }
    return gui.screen_width() - WIDTH_PX - MARGIN;
}

int AiPopupWindow::fit_height(int natural, int screen_height, int y) {
    return std::min(std::max(natural, MIN_HEIGHT), std::max(MIN_ROOM, screen_height - y - MARGIN));
}

AiPopupWindow::AiPopupWindow(Private, platform::PopupToolkit& gui, AnswerHost& host, WindowId id, const Json& popup,
                             const std::string& selection, platform::Clock& clock, int y)
    : gui_(gui), host_(host), id_(id), controller_(popup, selection, clock), y_(y) {}

std::shared_ptr<AiPopupWindow> AiPopupWindow::open(platform::PopupToolkit& gui, platform::AiWindowKit& kit,
                                                   AnswerHost& host, WindowId id, const Json& popup,
                                                   const std::string& selection, platform::Clock& clock, int y,
                                                   ReadMode read_mode) {
    auto window = std::make_shared<AiPopupWindow>(Private{}, gui, host, id, popup, selection, clock, y);
    std::weak_ptr<AiPopupWindow> weak = window;
    auto on = [weak](void (AiPopupWindow::*what)()) {
        return [weak, what] {
            if (auto w = weak.lock()) ((*w).*what)();
        };
    };
    platform::AnswerEvents events;
    events.close = on(&AiPopupWindow::close);
    events.input_click = on(&AiPopupWindow::input_clicked);
    events.send = on(&AiPopupWindow::send);
    events.action = [weak](int action) {
        if (auto w = weak.lock()) w->act(action);
    };
    window->view_ = kit.make_answer(std::move(events));
    if (!window->view_) return nullptr;
    window->x_ = left_edge(gui, host.popup_widths());
    window->render();
    follow_theme(gui, window->view_->themed(), read_mode);
    window->view_->set_activatable(false);
    window->view_->show();
    gui.every(std::chrono::milliseconds(TICK_MS), [weak] {
        auto w = weak.lock();
        if (!w || w->gone_) return false;
        w->tick();
        return !w->gone_;
    });
    return window;
}

void AiPopupWindow::render() {
    using State = AiPopupController::State;
    const auto& c = controller_;
    platform::AnswerContent content;
    content.title = c.title();
    content.sub = c.header_sub();
    content.selection = quoted_selection(c.selection());
    content.timer = c.timer_label();
    if (c.state() == State::loading) content.conversation.push_back({std::string(text::loading), std::string(look::MUTED)});
    for (const auto& line : c.messages()) {
        if (line.role == "user") content.conversation.push_back({"나: " + line.text, std::string(look::ACCENT)});
        else content.conversation.push_back({line.text, std::string(look::FG)});
    }
    if (c.pending() == "followup") content.conversation.push_back({std::string(text::loading), std::string(look::MUTED)});
    content.notice = c.notice().value_or("");
    if (c.state() == State::not_found) {
        content.actions.push_back({std::string(text::btn_selection_only), ACTION_SELECTION_ONLY, true, std::string(look::FG)});
        content.actions.push_back({std::string(text::btn_add), 0, false, std::string(look::DIM)});
    } else if (c.state() == State::error) {
        content.actions.push_back({std::string(text::btn_retry), ACTION_RETRY, true, std::string(look::FG)});
    }
    actions_shown_ = !content.actions.empty();
    content.input_enabled = c.can_followup();
    view_->render(content);
    height_ = fit_height(view_->natural_height(WIDTH_PX), gui_.screen_height(), y_);
    view_->place(x_, y_, WIDTH_PX, height_);
}

void AiPopupWindow::on_result(const std::string& kind, const Json& result, RequestId request) {
    if (gone_) return;
    if (controller_.on_result(kind, result, request)) render();
}

void AiPopupWindow::input_clicked() {
    if (gone_) return;
    controller_.enter_conversation();
    if (!activatable_) {
        activatable_ = true;
        view_->set_activatable(true);
        view_->focus_input();
    }
    render();
}

void AiPopupWindow::hand(const std::optional<AiRequest>& request) {
    if (request) host_.request(id_, *request);
    render();
}

void AiPopupWindow::send() {
    if (gone_) return;
    auto request = controller_.submit(view_->input_text());
    if (request) view_->clear_input();
    hand(request);
}

void AiPopupWindow::act(int action) {
    if (gone_) return;
    if (action == ACTION_SELECTION_ONLY) hand(controller_.selection_only());
    else if (action == ACTION_RETRY) hand(controller_.retry());
}

void AiPopupWindow::tick() {
    if (gone_) return;
    try {
        bool inside = false;
        try {
            inside = view_->pointer_inside();
        } catch (...) {
            inside = false;
        }
        controller_.set_hover(inside);
        if (controller_.tick()) {
            close();
            return;
        }
        view_->set_timer(controller_.timer_label());
        if (controller_.state() == AiPopupController::State::error && controller_.notice() == text::loading_timeout &&
            !actions_shown_)
            render();
    } catch (...) {
        const auto error = std::current_exception();
        foundation::log::caught("capture.ai_popup_tick", error);
        std::fprintf(stderr, "[capture] ai popup tick failed: %s\n", platform::exception_type_name(error).c_str());
    }
}

void AiPopupWindow::close() {
    if (gone_) return;
    gone_ = true;
    controller_.close();
    // The window may be closing from inside one of its own handlers: it is let go once the loop is idle.
    auto self = shared_from_this();
    host_.forget(id_);
    gui_.when_idle([self] { self->view_.reset(); });
}

bool show_notice_window(platform::PopupToolkit& gui, platform::AiWindowKit& kit, const std::string& text,
                        double seconds, int y, ReadMode read_mode) {
    std::shared_ptr<platform::NoticeView> view = kit.make_notice(text);
    if (!view) return false;
    view->place(gui.screen_width() - MARGIN - view->width(), y);
    follow_theme(gui, view->themed(), read_mode);
    view->show();
    gui.every(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), [view]() mutable {
        view.reset();
        return false;
    });
    return true;
}

namespace {

class ToolkitWindows final : public AiWindowMaker {
public:
    ToolkitWindows(platform::PopupToolkit& gui, platform::Clock& clock, platform::AiWindowKit* kit, ReadMode read_mode)
        : gui_(gui), clock_(clock), kit_(kit), read_mode_(std::move(read_mode)) {}
    void show_notice(const std::string& text, int y) override {
        if (kit_ != nullptr) show_notice_window(gui_, *kit_, text, 3.0, y, read_mode_);
    }
    std::shared_ptr<AnswerWindow> open_answer(AnswerHost& host, WindowId id, const Json& popup,
                                              const std::string& selection, int y) override {
        if (kit_ == nullptr) return nullptr;
        return AiPopupWindow::open(gui_, *kit_, host, id, popup, selection, clock_, y, read_mode_);
    }

private:
    platform::PopupToolkit& gui_;
    platform::Clock& clock_;
    platform::AiWindowKit* kit_;
    ReadMode read_mode_;
};

}  // namespace

std::unique_ptr<AiWindowMaker> make_toolkit_windows(platform::PopupToolkit& gui, platform::Clock& clock,
                                                    platform::AiWindowKit* kit, ReadMode read_mode) {
    return std::make_unique<ToolkitWindows>(gui, clock, kit, std::move(read_mode));
}

}  // namespace tarnwick::ai_popup
