#pragma once
#include <functional>
#include <memory>
#include <string>

#include "ai_popup/ai_popup_controller.h"
#include "ai_popup/drive_ai_runtime.h"
#include "platform/ai_window.h"
#include "platform/clock.h"
#include "platform/popup_toolkit.h"

// The capture process's own AI windows (GUI thread): the answer window, used when the AI helper's
// web window cannot be started, and the small notice of a refused or empty AI talk. Neither takes
// the focus on its own; the answer window becomes focusable only when the user clicks into its
// input field.
namespace tarnwick::ai_popup {

// The theme mode the windows follow ("light" or "dark"); the shared theme event by default.
using ReadMode = std::function<std::string()>;

// Actions of the answer window's action row.
enum AnswerAction : int { ACTION_SELECTION_ONLY = 1, ACTION_RETRY = 2 };

class AiPopupWindow : public AnswerWindow, public std::enable_shared_from_this<AiPopupWindow> {
public:
    // Hidden until open() shows it; none when the toolkit cannot make the window.
    static std::shared_ptr<AiPopupWindow> open(platform::PopupToolkit& gui, platform::AiWindowKit& kit,
                                               AnswerHost& host, WindowId id, const Json& popup,
                                               const std::string& selection, platform::Clock& clock, int y = TOP_Y,
                                               ReadMode read_mode = {});
    void on_result(const std::string& kind, const Json& result, RequestId request) override;
    // Marks the controller closed, tells the runtime to forget the window and lets it go.
    void close() override;

    // One tick (every TICK_MS while the window exists): hover, the close timer, the time-out.
    void tick();
    const AiPopupController& controller() const { return controller_; }
    int x() const { return x_; }
    int height() const { return height_; }
    std::uint64_t native_id() const { return view_ ? view_->native_id() : 0; }

    // The window's placement rule: the left edge from the dock point at WIDTH_PX and MARGIN, or the
    // screen width less both when docking fails; the height asked for, at least 120 and at most the
    // larger of 200 and the room below y less MARGIN.
    static int left_edge(platform::PopupToolkit& gui, const PopupWidths& widths);
    static int fit_height(int natural, int screen_height, int y);

private:
    struct Private {};

public:
    AiPopupWindow(Private, platform::PopupToolkit& gui, AnswerHost& host, WindowId id, const Json& popup,
                  const std::string& selection, platform::Clock& clock, int y);

private:
    void render();
    void input_clicked();
    void send();
    void act(int action);
    void hand(const std::optional<AiRequest>& request);

    platform::PopupToolkit& gui_;
    AnswerHost& host_;
    WindowId id_;
    AiPopupController controller_;
    std::unique_ptr<platform::AnswerView> view_;
    int x_ = 0, y_ = 0, height_ = 0;
    bool activatable_ = false;
    bool actions_shown_ = false;
    bool gone_ = false;
};

// Shows `text` at y, its right edge MARGIN from the screen's right edge, for `seconds`.
// False when the toolkit cannot make the window.
bool show_notice_window(platform::PopupToolkit& gui, platform::AiWindowKit& kit, const std::string& text,
                        double seconds = 3.0, int y = TOP_Y, ReadMode read_mode = {});

// The runtime's windows on the toolkit's AI window kit (none: no windows are made).
std::unique_ptr<AiWindowMaker> make_toolkit_windows(platform::PopupToolkit& gui, platform::Clock& clock,
                                                    platform::AiWindowKit* kit, ReadMode read_mode = {});

}  // namespace tarnwick::ai_popup
