#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {

// The clipboard managers Debian's desktops run, as real programs on a test's display.
enum class ManagerKind {
    xfsettingsd,     // XFCE's settings daemon (xfce4-settings): asks for the text at exit only
    mate_settings,   // MATE's settings daemon with only its clipboard plugin on (mate-settings-daemon)
    xfce4_clipman,   // XFCE's clipboard history (xfce4-clipman): copies every new clipboard
};

struct ManagerInfo {
    ManagerKind kind;
    const char* name;     // for a test's name
    const char* program;  // the installed executable
};
const std::vector<ManagerInfo>& desktop_clipboard_managers();

// One of them on `display`, with a private HOME and a D-Bus session of its own (the settings
// daemons start their managers once they own their bus name, and two of them must never meet on a
// shared bus). Every process it started is ended at scope end.
class DesktopClipboardManager {
public:
    DesktopClipboardManager(ManagerKind kind, const std::string& display);
    ~DesktopClipboardManager();
    DesktopClipboardManager(const DesktopClipboardManager&) = delete;
    DesktopClipboardManager& operator=(const DesktopClipboardManager&) = delete;

    // False when its D-Bus session could not be started.
    bool started() const { return manager_ != nullptr; }
    // The manager's own process.
    ChildProcess& process() { return *manager_; }
    // What it wrote, for a failure's message.
    std::string log() const;

private:
    TempDir home_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> manager_;
};

}  // namespace tarnwick::testing
