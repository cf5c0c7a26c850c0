// test-labels: display process
#include "capture/capture_input.h"
#include "capture/terminal_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/threads.h"
#include "lookup/get_source.h"
#include "platform/env.h"
#include "platform/process_identity.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
using platform::KeyStroke;
using platform::Selection;
using testing::ChildProcess;
using testing::eventually;
using testing::helper_path;
using namespace std::chrono_literals;

const std::vector<KeyStroke> WORD_TAP = {
    {VK_LCONTROL, true}, {VK_LMENU, true}, {VK_LMENU, false}, {VK_LCONTROL, false}};
// The same tap with Ctrl let go before Alt: it fires on its last key, so the copy starts only once
// every key of the tap was handled. (With Ctrl still down at the fire, the tap's Ctrl release races
// the copy: handled after the copy began, it falls within the copy's suppression window and is
// counted among the copy's own injected keys, as any injected key there is.)
const std::vector<KeyStroke> WORD_TAP_CTRL_FIRST = {
    {VK_LCONTROL, true}, {VK_LMENU, true}, {VK_LCONTROL, false}, {VK_LMENU, false}};
const std::vector<KeyStroke> USER_CTRL_C = {
    {VK_LCONTROL, true}, {VK_C, true}, {VK_C, false}, {VK_LCONTROL, false}};

// Another application's window: tests/helpers/selection_window.cpp.
struct App {
    std::unique_ptr<ChildProcess> process;
    std::uint64_t window = 0;
    int number(const std::string& question) { return std::stoi(process->ask(question)); }
};

// The capture's whole input side on a display of its own with a window manager: the real hook,
// keys worker, XTest copy, clipboard service and foreground. The test types through XTest as a user
// (or xdotool) would.
class RealInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.display().empty());
        ASSERT_TRUE(server.start_window_manager());
        x = std::make_unique<X11InputPlatform>(server.display());
        user_keys = platform::make_xtest_key_output(server.display());
        other_program = platform::make_x11_clipboard(foundation::start_thread, server.display());
        reader = std::make_unique<lookup::SourceReader>(*x->foreground, platform::linux_process_facade(), nullptr);
        terminal_probe = system_terminal_probe(*x->foreground, platform::linux_process_facade());
        input = std::make_unique<CaptureInput>(CaptureInputDeps{
            .shared = shared,
            .gestures = gestures,
            .platform = x->parts(),
            .lookup_queue = lookup_queue,
            .gui_put = [](GuiMessage, backend::ContextPtr) { return true; },
            .is_terminal = [this](std::uint64_t w) { return is_terminal_window(w, terminal_probe); },
            .own_window = [](std::uint64_t, std::string_view) { return false; },
            .current_context = [] { return backend::ContextPtr(); },
            .is_current = [](const backend::ContextPtr&) { return true; },
            .ai_ready = [] { return true; },
            .ai_fire = [this](std::optional<std::uint64_t>) { ++ai_fired; },
            .log = log,
        });
    }

    App open_app(const std::string& title, std::vector<std::string> options = {},
                 std::optional<std::filesystem::path> program = std::nullopt) {
        std::vector<std::string> args = {server.display(), title};
        args.insert(args.end(), options.begin(), options.end());
        App app;
        app.process = std::make_unique<ChildProcess>(program.value_or(helper_path("selection_window")), args);
        auto ready = app.process->read_line();
        EXPECT_TRUE(ready && ready->rfind("ready ", 0) == 0);
        if (ready && ready->size() > 6) app.window = std::stoull(ready->substr(6));
        // The window manager focuses a window it has just mapped, whenever it gets to it: seeing the
        // new window in front once means that is done, so it cannot take the focus back later.
        EXPECT_TRUE(bring_to_front(app));
        return app;
    }

    // Brings the window to the front (through the window manager) and waits until it is there.
    bool bring_to_front(App& app) {
        return eventually(
            [&] {
                app.process->ask("activate");
                auto w = x->foreground->active_window();
                return w && w->id == app.window;
            },
            5000ms);
    }

    // Lets the keys worker run on the real hook without the snapshot worker, which the test steps.
    void start_keys_only() { ASSERT_TRUE(input->start_keys_and_hook()); }

    int logged(std::string_view kind, std::optional<int> count = std::nullopt) {
        std::lock_guard lock(log_mutex);
        int n = 0;
        for (const auto& [k, fields] : log_lines)
            if (k == kind && (!count || fields.value("count", -1) == *count)) ++n;
        return n;
    }

    // Every line logged so far, for a failure's message.
    std::string log_text() {
        std::lock_guard lock(log_mutex);
        std::string out;
        for (const auto& [k, fields] : log_lines) out += "\n  " + k + " " + fields.dump();
        return out;
    }

    testing::PrivateXServer server;
    std::unique_ptr<X11InputPlatform> x;
    std::unique_ptr<platform::KeyOutput> user_keys;
    std::unique_ptr<platform::Clipboard> other_program;  // reads CLIPBOARD as any other program would
    std::unique_ptr<lookup::SourceReader> reader;
    TerminalProbe terminal_probe;
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared{env, [] { return true; }};
    std::mutex log_mutex;
    std::vector<std::pair<std::string, Json>> log_lines;
    GestureLog log = [this](std::string_view kind, const Json& fields) {
        std::lock_guard lock(log_mutex);
        log_lines.emplace_back(kind, fields);
    };
    KeyGestures gestures{platform::system_clock(), log};
    PendingQueue<CaptureSnapshot> lookup_queue{LOOKUP_QUEUE_LIMIT};
    std::atomic<int> ai_fired{0};
    std::unique_ptr<CaptureInput> input;
};

TEST_F(RealInput, AWordTapCopiesTheSelectionAndPutsTheUsersClipboardBack) {
    App notes = open_app("Reading - Notes");
    notes.process->ask("clipboard the user's earlier text");
    notes.process->ask("select serendipity");
    ASSERT_TRUE(bring_to_front(notes));
    ASSERT_TRUE(input->start());

    ASSERT_TRUE(user_keys->send(WORD_TAP_CTRL_FIRST));
    std::optional<CaptureSnapshot> snapshot;
    ASSERT_TRUE(eventually([&] { return (snapshot = lookup_queue.get(10ms)).has_value(); }, 5000ms));
    EXPECT_EQ(snapshot->text, "serendipity");
    EXPECT_EQ(snapshot->hwnd, notes.window);
    EXPECT_EQ(snapshot->raw_title, "Reading - Notes");
    EXPECT_EQ(snapshot->classification.kind, decision_kind::WORD);
    lookup_queue.task_done();
    EXPECT_EQ(notes.number("copies"), 1);
    EXPECT_EQ(other_program->read_text(Selection::clipboard, 500ms), "the user's earlier text");

    // The copy's own Ctrl+C came through the real hook too: skipped, so that the user's Ctrl+C
    // right after it (after the suppression window, within the AI talk's 0.5 s) is a first press.
    const auto resume = gestures.suppress_until() + 20ms;
    std::this_thread::sleep_until(resume);
    ASSERT_TRUE(user_keys->send(USER_CTRL_C));
    ASSERT_TRUE(eventually([&] { return logged("capture_skip_synthetic", 4) == 1; })) << log_text();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ai_fired.load(), 0) << "our synthetic Ctrl+C is no user gesture";
    EXPECT_EQ(logged("capture_skip_drive_ai_copy"), 0);
    EXPECT_EQ(shared.rejections.snapshot().counts[1], 0u);
}

TEST_F(RealInput, AWindowSwitchBeforeTheCopySendsNoKey) {
    App notes = open_app("Reading - Notes");
    notes.process->ask("select serendipity");
    App other = open_app("Elsewhere");
    ASSERT_TRUE(bring_to_front(notes));
    start_keys_only();

    ASSERT_TRUE(user_keys->send(WORD_TAP));
    ASSERT_TRUE(eventually([&] { return input->capture_queue().waiting() == 1; }));
    ASSERT_TRUE(bring_to_front(other));
    const int other_keys = other.number("keys");
    auto event = input->capture_queue().get(0ms);
    ASSERT_TRUE(event);
    EXPECT_EQ(input->snapshots().handle(*event), reject_detail::WINDOW_CHANGED);
    input->capture_queue().task_done();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(other.number("keys"), other_keys) << "no key reached the window in front now";
    EXPECT_EQ(notes.number("copies"), 0);
}

TEST_F(RealInput, AWindowThatIgnoresCtrlCTimesOutAndTheClipboardIsUntouched) {
    App stubborn = open_app("Stubborn", {"--ignore-copy"});
    stubborn.process->ask("clipboard the user's earlier text");
    stubborn.process->ask("select serendipity");
    ASSERT_TRUE(bring_to_front(stubborn));
    start_keys_only();

    ASSERT_TRUE(user_keys->send(WORD_TAP));
    ASSERT_TRUE(eventually([&] { return input->capture_queue().waiting() == 1; }));
    const std::uint32_t seq = x->clipboard->sequence();
    auto event = input->capture_queue().get(0ms);
    ASSERT_TRUE(event);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(input->snapshots().handle(*event), reject_detail::TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    input->capture_queue().task_done();
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(stubborn.number("copies"), 1) << "it got the Ctrl+C and ignored it";
    EXPECT_EQ(x->clipboard->sequence(), seq) << "nothing was written";
    EXPECT_EQ(other_program->read_text(Selection::clipboard, 500ms), "the user's earlier text");
}

// The user's clipboard is served by a real program (xsel's server) that stops answering, as a hung
// owner does, or holds a text larger than a read keeps: the tap's save of it fails, so no key is
// sent (a copy would replace the text for good). The tapped window owns PRIMARY: the word is read
// from there, and the user's clipboard is still that program's, whole, once it answers again.
TEST_F(RealInput, ATapWhoseSaveOfTheUsersClipboardFailsNeverReplacesIt) {
    if (!std::filesystem::exists("/usr/bin/xsel")) GTEST_SKIP() << "xsel is not installed";
    struct Case {
        const char* name;
        std::size_t bytes;  // of the user's text
        bool stopped;       // its owner stopped (SIGSTOP) during the tap
    };
    const Case cases[] = {
        {"an owner that stopped answering", 40, true},
        {"a text over what a read keeps", platform::READ_MAX_BYTES + 1024 * 1024, false},
    };
    App notes = open_app("Reading - Notes");
    notes.process->ask("select serendipity");
    testing::XProbe probe(server.display());
    start_keys_only();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        std::string users_text;
        while (users_text.size() < c.bytes) users_text += "the user's own words ";
        users_text.resize(c.bytes);
        testing::write_file(dir / "text", users_text);
        const std::uint64_t before = probe.selection_owner("CLIPBOARD");
        ChildProcess owner("/bin/sh", {"-c", "exec xsel --nodetach --display '" + server.display() +
                                                 "' --clipboard --input < '" + (dir / "text").string() + "'"});
        std::uint64_t served_by = 0;
        ASSERT_TRUE(eventually([&] { return (served_by = probe.selection_owner("CLIPBOARD")) != before && served_by != 0; }, 20s));
        if (c.stopped) ::kill(static_cast<pid_t>(owner.pid()), SIGSTOP);
        ASSERT_TRUE(bring_to_front(notes));
        ASSERT_TRUE(user_keys->send(WORD_TAP));
        ASSERT_TRUE(eventually([&] { return input->capture_queue().waiting() == 1; }));
        auto event = input->capture_queue().get(0ms);
        ASSERT_TRUE(event);
        EXPECT_EQ(input->snapshots().handle(*event), std::nullopt);
        input->capture_queue().task_done();
        auto snapshot = lookup_queue.get(0ms);
        ASSERT_TRUE(snapshot) << "the selection read without a copy";
        EXPECT_EQ(snapshot->text, "serendipity");
        lookup_queue.task_done();
        EXPECT_EQ(notes.number("copies"), 0) << "no Ctrl+C";
        if (c.stopped) ::kill(static_cast<pid_t>(owner.pid()), SIGCONT);
        EXPECT_EQ(probe.selection_owner("CLIPBOARD"), served_by) << "the user's clipboard is still its owner's";
        if (c.stopped) {
            EXPECT_EQ(other_program->read_text(Selection::clipboard, 2s), users_text);
        }
        ::kill(static_cast<pid_t>(owner.pid()), SIGTERM);
        owner.wait();
    }
}

TEST_F(RealInput, ATerminalGetsNoKeyAndItsPrimarySelectionIsUsedOnEveryTap) {
    testing::TempDir dir;
    const auto xterm = dir / "xterm";
    std::filesystem::copy_file(helper_path("selection_window"), xterm);
    App terminal = open_app("user@host: ~", {}, xterm);
    terminal.process->ask("clipboard the user's earlier text");
    terminal.process->ask("select ls -la /tmp");
    ASSERT_TRUE(bring_to_front(terminal));
    ASSERT_EQ(reader->get_process_name(terminal.window), "xterm");
    ASSERT_TRUE(input->start());

    const int keys_before = terminal.number("keys");
    std::vector<std::uint64_t> identities;
    for (const char* selected : {"ls -la /tmp", "accident", "arrive"}) {
        SCOPED_TRACE(selected);
        terminal.process->ask(std::string("select ") + selected);
        ASSERT_TRUE(user_keys->send(WORD_TAP));
        std::optional<CaptureSnapshot> snapshot;
        ASSERT_TRUE(eventually([&] { return (snapshot = lookup_queue.get(10ms)).has_value(); }, 5000ms));
        EXPECT_EQ(snapshot->text, selected);
        identities.push_back(snapshot->sequence);
        lookup_queue.task_done();
        std::this_thread::sleep_for(300ms);  // taps a moment apart, as a reader makes them
    }
    EXPECT_NE(identities[0], identities[1]);
    EXPECT_NE(identities[1], identities[2]) << "the lookup worker would drop the second tap";
    EXPECT_EQ(terminal.number("keys"), keys_before + 6) << "the taps' presses, and no Ctrl+C";
    EXPECT_EQ(terminal.number("copies"), 0);
    EXPECT_EQ(other_program->read_text(Selection::clipboard, 500ms), "the user's earlier text");
}

// A program that no table names but that holds a pseudo-terminal master is a terminal emulator.
TEST_F(RealInput, AProgramHoldingAPseudoTerminalMasterGetsNoKey) {
    testing::TempDir dir;
    const auto console = dir / "my-console";
    std::filesystem::copy_file(helper_path("selection_window"), console);
    App terminal = open_app("console", {"--pty"}, console);
    terminal.process->ask("select make -j4");
    ASSERT_TRUE(bring_to_front(terminal));
    ASSERT_TRUE(input->start());

    const int keys_before = terminal.number("keys");
    ASSERT_TRUE(user_keys->send(WORD_TAP));
    std::optional<CaptureSnapshot> snapshot;
    ASSERT_TRUE(eventually([&] { return (snapshot = lookup_queue.get(10ms)).has_value(); }, 5000ms));
    EXPECT_EQ(snapshot->text, "make -j4");
    lookup_queue.task_done();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(terminal.number("keys"), keys_before + 2);
    EXPECT_EQ(terminal.number("copies"), 0);
}

// Nothing selected in the terminal, a word selected in another program before: PRIMARY is that
// program's, not the terminal's, and nothing is captured.
TEST_F(RealInput, ATapInATerminalWithNothingSelectedTakesNoOtherProgramsSelection) {
    testing::TempDir dir;
    const auto xterm = dir / "xterm";
    std::filesystem::copy_file(helper_path("selection_window"), xterm);
    App terminal = open_app("user@host: ~", {}, xterm);
    App notes = open_app("Reading - Notes");
    notes.process->ask("select serendipity");
    ASSERT_TRUE(bring_to_front(terminal));
    start_keys_only();

    ASSERT_TRUE(user_keys->send(WORD_TAP));
    ASSERT_TRUE(eventually([&] { return input->capture_queue().waiting() == 1; }));
    auto event = input->capture_queue().get(0ms);
    ASSERT_TRUE(event);
    EXPECT_EQ(input->snapshots().handle(*event), reject_detail::EMPTY);
    input->capture_queue().task_done();
    EXPECT_EQ(terminal.number("copies"), 0);
    EXPECT_EQ(notes.number("copies"), 0);

    // Selected in the terminal now: taken.
    terminal.process->ask("select accident");
    ASSERT_TRUE(user_keys->send(WORD_TAP));
    ASSERT_TRUE(eventually([&] { return input->capture_queue().waiting() == 1; }));
    event = input->capture_queue().get(0ms);
    ASSERT_TRUE(event);
    EXPECT_EQ(input->snapshots().handle(*event), std::nullopt);
    input->capture_queue().task_done();
    auto snapshot = lookup_queue.get(0ms);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, "accident");
    lookup_queue.task_done();
}

}  // namespace
}  // namespace tarnwick::capture
