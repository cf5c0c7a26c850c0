#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/popup_toolkit.h"

// The capture process's small AI windows on the GUI thread: the answer window (shown without
// taking the focus; it becomes focusable only when the user clicks into its input field) and the
// notice window. Every text is shown as plain text, never as markup.
namespace tarnwick::platform {

// One wrapped line of the answer window's conversation area.
struct AiLine {
    std::string text;
    std::string colour;  // "#rrggbb"
    bool operator==(const AiLine&) const = default;
};
// A button of the action row; `action` is handed back when it is clicked.
struct AiButton {
    std::string label;
    int action = 0;
    bool enabled = true;
    std::string colour;  // text colour
    bool operator==(const AiButton&) const = default;
};
// Everything the answer window shows.
struct AnswerContent {
    std::string title, sub, selection, timer;
    std::vector<AiLine> conversation;
    std::string notice;
    std::vector<AiButton> actions;
    bool input_enabled = false;
    bool operator==(const AnswerContent&) const = default;
};

struct AnswerEvents {
    std::function<void()> close;        // the "×" button
    std::function<void()> input_click;  // a press into the input field, before the field takes the focus
    std::function<void()> send;         // Enter in the field or the send button
    std::function<void(int action)> action;
};

class AnswerView {
public:
    virtual ~AnswerView() = default;
    virtual void render(const AnswerContent& content) = 0;
    virtual void set_timer(const std::string& line) = 0;
    // The height the content asks for at `width`.
    virtual int natural_height(int width) = 0;
    virtual void place(int x, int y, int width, int height) = 0;
    // Off: the window manager never gives it the focus; on: it may take it.
    virtual void set_activatable(bool on) = 0;
    // Shows and raises it without activating it.
    virtual void show() = 0;
    // Gives the window and its input field the keyboard focus (after the user clicked into it).
    virtual void focus_input() = 0;
    // The input field's text, and emptying it.
    virtual std::string input_text() = 0;
    virtual void clear_input() = 0;
    virtual bool pointer_inside() = 0;
    virtual std::shared_ptr<ThemedWindow> themed() = 0;
    virtual std::uint64_t native_id() = 0;
};

class NoticeView {
public:
    virtual ~NoticeView() = default;
    virtual int width() = 0;  // natural size with its padding
    virtual int height() = 0;
    virtual void place(int x, int y) = 0;
    virtual void show() = 0;  // without activating it
    virtual std::shared_ptr<ThemedWindow> themed() = 0;
    virtual std::uint64_t native_id() = 0;
};

class AiWindowKit {
public:
    virtual ~AiWindowKit() = default;
    // Hidden windows; none when they cannot be made.
    virtual std::unique_ptr<AnswerView> make_answer(AnswerEvents events) = 0;
    virtual std::unique_ptr<NoticeView> make_notice(const std::string& text) = 0;
};

// The GTK windows; none without the GTK toolkit (gtk_popup_toolkit made first). One per process.
AiWindowKit* gtk_ai_window_kit();

// Windows in memory; tests press their buttons and read what they show.
class FakeAiWindowKit : public AiWindowKit {
public:
    struct Answer {
        AnswerEvents events;
        AnswerContent content;
        std::string timer, input;
        int x = 0, y = 0, width = 0, height = 0;
        int renders = 0;
        bool activatable = false, shown = false, focused = false, alive = true, pointer_inside = false;
        int natural = 150;  // what natural_height answers
        std::shared_ptr<ThemedWindow> themed;
    };
    struct Notice {
        std::string text;
        int x = 0, y = 0;
        bool shown = false, alive = true;
    };
    std::unique_ptr<AnswerView> make_answer(AnswerEvents events) override;
    std::unique_ptr<NoticeView> make_notice(const std::string& text) override;

    bool refuse = false;  // make_* answer none
    std::vector<std::shared_ptr<Answer>> answers;
    std::vector<std::shared_ptr<Notice>> notices;
};

}  // namespace tarnwick::platform
