/*
 * Prepares a test for starting the program's window role: it waits for the single-instance mutex,
 * finds the program and writes its leak suppressions.
 */
#include "support/ui_instance.h"

#include <thread>

#include "app/single_instance.h"
#include "platform/named_objects.h"
#include "support/child_process.h"

namespace tarnwick::testing {

bool wait_until_ui_instance_free(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Only `absent` counts as free; every other state is probed again after 100 ms. The
        // deadline is checked after a probe, so a zero timeout still probes once.
        if (platform::linux_named_objects().probe_mutex(app::UI_INSTANCE_MUTEX).state == platform::ProbeState::absent)
            return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::filesystem::path tarnwick_program() {
    // A helper at build/tests/none leads to build/src/tarnwick.
    return helper_path("none").parent_path().parent_path() / "src" / "tarnwick";
}

std::string window_role_leak_options(const TempDir& dir) {
    // The returned option names this file, so `dir` must outlive the program.
    auto file = dir.path() / "gtk_webkit.lsan.supp";
    write_file(file,
               "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\n"
               "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
               "leak:libwebkit2gtk-4.1.so\nleak:libatk-bridge-2.0.so\nleak:libpango\nleak:libharfbuzz.so\n");
    return "suppressions=" + file.string();
}

}  // namespace tarnwick::testing
