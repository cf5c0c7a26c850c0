// A second process for the reload and theme event tests, using the product's own modules over the
// named objects in a given folder. One command a line on standard input, one answer line:
//   signal                 sets the reload event: "OK" or "FAILED"
//   wait <ms>              waits on the reload event: "SIGNALLED" or "TIMEOUT"
//   theme                  the theme mode: "light", "dark" or the error code
//   theme <mode>           sets the theme: the mode or the error code
// Arguments: the folder of the named objects and the session id of the `Local\` names.
#include <iostream>
#include <sstream>
#include <string>

#include "backend/reload_signal.h"
#include "capture/ui_theme.h"

using namespace tarnwick;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto objects = platform::make_linux_named_objects(std::filesystem::path(argv[1]),
                                                      static_cast<std::uint32_t>(std::stoul(argv[2])));
    backend::reload_signal::ReloadSignal reload(*objects);
    capture::ui_theme::ThemeEvent theme(*objects);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        std::string answer;
        try {
            if (cmd == "signal") answer = reload.signal() ? "OK" : "FAILED";
            else if (cmd == "wait") answer = reload.wait(std::chrono::milliseconds(std::stol(arg))) ? "SIGNALLED" : "TIMEOUT";
            else if (cmd == "theme" && arg.empty()) answer = theme.get_mode();
            else if (cmd == "theme") answer = theme.set_mode(arg);
            else answer = "BAD_COMMAND";
        } catch (const foundation::CodedError& e) {
            answer = e.code();
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
