// test-labels: display
// GTK's file chooser on a private Xvfb display with openbox, parented to a real web window: asked
// from a page thread, it opens modal with the PDF filter; a typed path is the picked file and
// Escape is a cancel. The screenshot of the open dialog is kept in docs/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/page_host.h"
#include "foundation/digest.h"
#include "foundation/threads.h"
#include "platform/file_dialog.h"
#include "platform/web_window.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// The keysyms that type `text` (lower-case hex digits, '-', '.' and '/').
void type(testing::XProbe& probe, const std::string& text) {
    for (char c : text) {
        std::string keysym = c == '/' ? "slash" : c == '-' ? "minus" : c == '.' ? "period" : std::string(1, c);
        probe.key(keysym);
        std::this_thread::sleep_for(10ms);
    }
}

// Waits until the active window is a new one (the dialog) of a useful size.
std::uint64_t wait_for_new_active(testing::XProbe& probe, std::uint64_t previous) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto active = probe.active_window();
        if (active != 0 && active != previous && probe.geometry(active).viewable && probe.geometry(active).width > 200)
            return active;
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

TEST(FileDialogOnScreen, APathTypedIntoTheChooserIsPickedAndEscapeCancels) {
    testing::PrivateXServer xs{"1100x760x24"};
    ASSERT_FALSE(xs.display().empty());
    ASSERT_TRUE(xs.start_window_manager());
    ::setenv("DISPLAY", xs.display().c_str(), 1);  // before GTK starts, with no other thread running
    // The chooser opens in the home folder (the test's own): the file's name is typed there.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string name = "book-" + foundation::random_hex(4) + ".pdf";
    const fsys::path pdf = fsys::canonical(home) / name;
    std::ofstream(pdf) << "%PDF-1.4\n";

    WebToolkit& toolkit = gtk_web_toolkit(foundation::start_thread);
    ASSERT_EQ(toolkit.init(), "");
    WebWindowSpec spec;
    spec.title = "TARNWICK";
    spec.html = "<html><body><h1>drive</h1></body></html>";
    spec.host = std::make_shared<app::PageHost>();
    auto window = toolkit.create(std::move(spec));
    testing::XProbe probe(xs.display());

    const OpenFilesRequest request{"올릴 PDF 선택", true, {{"PDF (*.pdf)", "*.pdf"}}};
    PickResult picked, cancelled;
    std::atomic<bool> shot{false};
    std::thread page([&] {
        // The window is up first: the chooser needs its parent.
        std::uint64_t main_window = wait_for_new_active(probe, 0);
        picked = gtk_file_dialogs().open_files(request);
        cancelled = gtk_file_dialogs().open_files(request);
        (void)main_window;
        toolkit.post([&] { toolkit.quit(); });
    });
    std::thread user([&] {
        std::uint64_t main_window = wait_for_new_active(probe, 0);
        std::uint64_t dialog = wait_for_new_active(probe, main_window);
        if (dialog != 0) {
            std::this_thread::sleep_for(500ms);
            type(probe, name);
            std::this_thread::sleep_for(500ms);
            probe.key("Down");  // from the search field to the one file found
            std::this_thread::sleep_for(300ms);
            if (const char* keep = std::getenv("TARNWICK_FILE_DIALOG_SHOT")) shot = probe.screenshot(keep);
            probe.key("Return");
            if (wait_for_new_active(probe, main_window) != 0) std::this_thread::sleep_for(300ms);
        }
        // Whatever happened above, no dialog stays open: the page thread must come back.
        for (int i = 0; i < 4; ++i) {
            probe.key("Escape");
            std::this_thread::sleep_for(300ms);
        }
    });
    toolkit.run();
    page.join();
    user.join();

    EXPECT_EQ(picked.outcome, PickOutcome::picked);
    EXPECT_EQ(picked.paths, (std::vector<std::string>{pdf.string()}));
    EXPECT_EQ(cancelled.outcome, PickOutcome::cancelled);
    EXPECT_TRUE(cancelled.paths.empty());
    window.reset();
    fsys::remove(pdf);
}

}  // namespace
}  // namespace tarnwick::platform
