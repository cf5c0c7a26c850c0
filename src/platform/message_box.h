#pragma once
#include <string>
#include <vector>

namespace tarnwick::platform {

// A modal message box (a GTK message dialog once the toolkit is in the program).
enum class BoxIcon { information, warning, error };

struct BoxRequest {
    std::string caption;  // the window title
    std::string text;     // lines joined with "\n"
    BoxIcon icon = BoxIcon::information;
    bool topmost = false;  // keep above and take the foreground
};

class MessageBox {
public:
    virtual ~MessageBox() = default;
    // Shows the box and waits until it is closed; false when it could not be shown.
    virtual bool show(const BoxRequest& request) = 0;
};

// The program's box. Until the GUI toolkit is part of the program no box can be shown: it answers
// false, and callers fall back to their console line and log record.
MessageBox& process_message_box();

// Records every request; answers `shows` (true unless a test says otherwise).
class FakeMessageBox : public MessageBox {
public:
    bool show(const BoxRequest& request) override {
        requests.push_back(request);
        return shows;
    }
    std::vector<BoxRequest> requests;
    bool shows = true;
};

}  // namespace tarnwick::platform
