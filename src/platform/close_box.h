#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The capture's close box: a warning box without owner and above every window, with three buttons
// in this order: Cancel, Try Again, Continue. Shown on the GUI thread; it runs a nested main loop
// until the user answers, so other timers of that loop keep running while it is open.
namespace tarnwick::platform {

// Which button closed the box. Closing the box any other way counts as Cancel; `none` when no box
// could be shown.
enum class CloseBoxButton { cancel, try_again, proceed, none };

struct CloseBoxLabels {
    std::string cancel = "취소", try_again = "다시 시도", proceed = "계속";
};

class CloseBox {
public:
    virtual ~CloseBox() = default;
    virtual CloseBoxButton ask(const std::string& title, const std::string& text, const CloseBoxLabels& labels) = 0;
};

// A GTK message dialog (warning, no parent, keep-above). Call only after the GTK toolkit has been
// opened on the GUI thread (gtk_popup_toolkit); none when GTK is not initialised.
std::unique_ptr<CloseBox> make_gtk_close_box();

// Answers scripted buttons in order (none once they run out) and records each question; `during`
// runs inside every ask, as the nested loop would run other work.
class FakeCloseBox : public CloseBox {
public:
    CloseBoxButton ask(const std::string& title, const std::string& text, const CloseBoxLabels& labels) override {
        asked.push_back({title, text, labels.cancel + "|" + labels.try_again + "|" + labels.proceed});
        if (during) during();
        if (answers.empty()) return CloseBoxButton::none;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    struct Question {
        std::string title, text, labels;
    };
    std::deque<CloseBoxButton> answers;
    std::vector<Question> asked;
    std::function<void()> during;
};

}  // namespace tarnwick::platform
