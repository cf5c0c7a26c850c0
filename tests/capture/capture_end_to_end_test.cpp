// test-labels: process display backend keyring
// The whole capture process on a display of its own: `tarnwick --capture` signed in on the local
// backend and watching, a browser tab with a text selected, a word tap typed through XTest. A card
// of the capture process shows the lookup, and the local backend then holds the saved word or
// sentence under a source titled with the tab's stored title. A real Chromium with accessibility on,
// on a page served from loopback, gives the source its cleaned address through the address bar.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/auth_context.h"
#include "backend/postgrest.h"
#include "backend/supa_assistants.h"
#include "backend/supa_library.h"
#include "capture/capture_main.h"
#include "capture/health_file.h"
#include "capture/key_gestures.h"
#include "foundation/digest.h"
#include "foundation/threads.h"
#include "lookup/get_source.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"
#include "platform/process_identity.h"
#include "support/capture_account.h"
#include "support/clipboard_managers.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

const std::vector<platform::KeyStroke> WORD_TAP = {
    {VK_LCONTROL, true}, {VK_LMENU, true}, {VK_LMENU, false}, {VK_LCONTROL, false}};

std::optional<HealthRecord> health_of(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        return HealthRecord::from_json(base::json::OrderedJson::parse(text.str()));
    } catch (const std::exception&) {
        return std::nullopt;  // caught between its write and its rename
    }
}

// Every word the signed-in account saved, with the title of its source.
struct SavedWord {
    Json row;
    std::string source_title;
};
std::vector<SavedWord> saved_words() {
    std::vector<SavedWord> out;
    testing::account_read([&] {
        out.clear();
        const Json tree = backend::supa::load_tree();
        for (const auto& source : tree.value("sources", Json::array())) {
            const Json words = backend::supa::list_words(source.value("source_id", std::string()));
            for (const auto& w : words) out.push_back({w, source.value("title", std::string())});
        }
        return 0;
    });
    return out;
}

// Every sentence the signed-in account saved.
Json saved_sentences() {
    return testing::account_read([] {
        backend::supa::Me m = backend::supa::me();
        backend::postgrest::Query q(std::string(backend::supa::table::SENTENCES));
        q.select("original,korean,source_id");
        backend::supa::live(backend::supa::mine(q, m));
        return backend::supa::row_check(m.client->execute(q.get(), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data);
    });
}

// The account's sources, for a failure's message.
std::string tree_dump() {
    std::string tree;
    testing::account_read([&] {
        tree = backend::supa::load_tree().dump();
        return 0;
    });
    return tree;
}

// The capture process on a private display with a window manager, signed in on the local backend,
// and a browser's tab (the selection window under a browser's program name).
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::linux_named_objects().probe_mutex(CAPTURE_INSTANCE_MUTEX).state != platform::ProbeState::absent)
            GTEST_SKIP() << "another capture process of this user runs";
        ASSERT_FALSE(server.display().empty());
        ASSERT_TRUE(server.start_window_manager());
        account = std::make_unique<testing::CaptureAccount>(backend);
    }
    void TearDown() override {
        if (capture) {
            ::kill(static_cast<pid_t>(capture->pid()), SIGINT);
            EXPECT_EQ(capture->wait(), 0);
        }
        if (tab) tab->ask("quit");
        if (browser) {
            ::kill(static_cast<pid_t>(browser->pid()), SIGTERM);
            browser->wait();
        }
    }

    void open_tab(const std::string& selected) {
        const fs::path browser = bin.path() / "firefox";
        fs::copy_file(testing::helper_path("selection_window"), browser, fs::copy_options::overwrite_existing);
        tab = std::make_unique<testing::ChildProcess>(browser.string(), std::vector<std::string>{server.display(), title});
        auto ready = tab->read_line();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
        tab_window = std::stoull(ready->substr(6));
        tab->ask("select " + selected);
    }

    void start_capture(const std::vector<std::string>& extra_env = {}) {
        const auto& paths = account->paths();
        const std::string instance = foundation::random_hex(16);
        auto args = account->capture_command(instance);
        args.insert(args.begin(), "DISPLAY=" + server.display());
        args.insert(args.begin(), extra_env.begin(), extra_env.end());
        capture = std::make_unique<testing::ChildProcess>("/usr/bin/env", args);
        health = paths.runtime / health_file_name(instance);
        ASSERT_TRUE(testing::eventually(
            [&] {
                return !testing::logged_events(paths.logs, "capture_ready").empty() ||
                       !testing::logged_events(paths.logs, "capture_boot_failed").empty();
            },
            30s));
        ASSERT_TRUE(testing::logged_events(paths.logs, "capture_boot_failed").empty());
    }

    // The tab in front, the word tap typed, a card of the capture process on the screen.
    void tap_and_see_card() {
        testing::XProbe probe(server.display());
        ASSERT_TRUE(testing::eventually(
            [&] {
                if (tab) tab->ask("activate");
                return probe.active_window() == tab_window;
            },
            5s));
        auto keys = platform::make_xtest_key_output(server.display());
        ASSERT_TRUE(keys->send(WORD_TAP));
        see_card(1500ms);  // the card's fill and its headword
    }

    // A card of the capture process on the screen, looked at once `settle` has passed.
    void see_card(std::chrono::milliseconds settle) {
        testing::XProbe probe(server.display());
        std::optional<HealthRecord> record;
        ASSERT_TRUE(testing::eventually(
            [&] {
                record = health_of(health);
                return record && record->queues.popup_visible >= 1;
            },
            20s))
            << "caught: " << testing::logged_events(account->paths().logs, "caught").size();
        EXPECT_EQ(record->pid, static_cast<std::int64_t>(capture->pid()));
        std::this_thread::sleep_for(settle);
        const fs::path shot = bin.path() / "card.png";
        ASSERT_TRUE(probe.screenshot(shot.string()));
        // TARNWICK_KEEP_SCREENSHOT=<png>: keeps the card next to the tab for a person to look at.
        if (const char* keep = std::getenv("TARNWICK_KEEP_SCREENSHOT"))
            fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    }

    // Debian's Chromium on `page`, its accessibility tree exposed on the session's accessibility
    // bus. Every host name but the page's resolves to nothing, so it reaches no network.
    void open_chromium(const testing::LoopbackServer& page, const std::string& address) {
        const fs::path log = bin.path() / "chromium.log";
        const std::string command =
            "exec env DISPLAY=" + server.display() +
            " ACCESSIBILITY_ENABLED=1 chromium --no-sandbox --force-renderer-accessibility --no-first-run"
            " --no-default-browser-check --disable-background-networking --disable-component-update"
            " --disable-sync --disable-default-apps --no-pings --disable-gpu --password-store=basic"
            " --window-position=0,0 --window-size=900,600 --user-data-dir=" +
            (bin.path() / "chromium-profile").string() + " '--host-resolver-rules=MAP " + PAGE_HOST + " 127.0.0.1:" +
            std::to_string(page.port()) + ", MAP * ~NOTFOUND' '" + address + "' >" + log.string() + " 2>&1";
        browser = std::make_unique<testing::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
    }

    // Waits until the address-bar reader, asked from this process as the save worker asks it,
    // reads `cleaned` and the page's title from the window in front three times in a row
    // (Chromium builds its tree after the page loads, and its frame takes the new title after the
    // window does).
    void await_address(const std::string& cleaned) {
        auto foreground = platform::make_x11_foreground(server.display());
        auto accessibility = platform::make_atspi_accessibility();
        ASSERT_TRUE(accessibility) << "no accessibility bus";
        lookup::SourceReader reader(*foreground, platform::linux_process_facade(), accessibility.get());
        lookup::SourceDescription seen;
        int in_a_row = 0;
        ASSERT_TRUE(testing::eventually(
            [&] {
                seen = reader.get_source(std::nullopt);
                in_a_row = seen.url == cleaned && seen.title == CHROMIUM_TITLE ? in_a_row + 1 : 0;
                return in_a_row == 3;
            },
            60s))
            << "process " << seen.process << ", title " << seen.title << ", address " << seen.url.value_or("(none)");
        testing::XProbe probe(server.display());
        tab_window = probe.active_window();
    }

    // Waits until the tab answers a copy at once, as a reader taps once the page has settled: on
    // a long page Chromium's renderer stays busy for seconds after the load (2.9 s seen), and a
    // copy asked then is answered after the capture's one-second wait, which is the tap notice's
    // case, not this test's.
    void await_prompt_copies() {
        auto clipboard = platform::make_x11_clipboard(foundation::start_thread, server.display());
        auto keys = platform::make_xtest_key_output(server.display());
        const std::vector<platform::KeyStroke> copy = {
            {VK_LCONTROL, true}, {VK_C, true}, {VK_C, false}, {VK_LCONTROL, false}};
        ASSERT_TRUE(testing::eventually(
            [&] {
                const std::uint32_t before = clipboard->sequence();
                const auto asked = std::chrono::steady_clock::now();
                if (!keys->send(copy)) return false;
                return testing::eventually([&] { return clipboard->sequence() != before; }, 5s) &&
                       std::chrono::steady_clock::now() - asked < 300ms;
            },
            40s))
            << "the tab does not answer a copy promptly";
    }

    // The one word the tap saved, once the local backend holds it: "run", the lemma of "running".
    void await_the_saved_run(SavedWord& word) {
        std::vector<SavedWord> words;
        ASSERT_TRUE(testing::eventually(
            [&] {
                words = saved_words();
                return !words.empty();
            },
            20s))
            << tree_dump();
        ASSERT_EQ(words.size(), 1u) << tree_dump();
        word = words[0];
        EXPECT_EQ(word.row.value("lemma", ""), "run");
    }

    // The user's clipboard survives the capture process: the tap's copy gives the user's text back,
    // so the capture process then owns CLIPBOARD; it exits on a signal (as at sign-out) while a
    // clipboard manager runs for the session, which must then serve the text.
    void clipboard_outlives_the_capture() {
        testing::XProbe probe(server.display());
        ASSERT_TRUE(testing::eventually([&] { return probe.selection_owner("CLIPBOARD_MANAGER") != 0; }, 20s))
            << "the clipboard manager did not start";

        // The user copied a text in another application (which runs on).
        testing::ChildProcess notes(testing::helper_path("selection_window"), {server.display(), "Notes"});
        ASSERT_TRUE(notes.read_line());
        notes.ask(std::string("clipboard ") + USERS_TEXT);
        auto reader = platform::make_x11_clipboard(foundation::start_thread, server.display());
        ASSERT_EQ(reader->read_text(platform::Selection::clipboard, 2s), USERS_TEXT);

        open_tab("running");
        start_capture();
        tap_and_see_card();
        // Given back by the capture process, which now serves it.
        ASSERT_TRUE(testing::eventually(
            [&] { return reader->read_text(platform::Selection::clipboard, 2s) == USERS_TEXT; }, 10s));
        const std::uint64_t served_by = probe.selection_owner("CLIPBOARD");
        EXPECT_NE(served_by, 0u);

        ::kill(static_cast<pid_t>(capture->pid()), SIGINT);
        EXPECT_EQ(capture->wait(), 0);
        capture.reset();
        EXPECT_NE(probe.selection_owner("CLIPBOARD"), served_by) << "the capture process is gone";
        std::optional<std::string> after;
        EXPECT_TRUE(testing::eventually(
            [&] { return (after = reader->read_text(platform::Selection::clipboard, 2s)) == USERS_TEXT; },
            5s))
            << "after the exit: " << after.value_or("(nothing)");
        notes.ask("quit");
    }

    // The same under a clipboard manager of Debian's desktops, as a user's session runs it.
    void clipboard_outlives_the_capture(testing::ManagerKind kind) {
        for (const auto& info : testing::desktop_clipboard_managers())
            if (info.kind == kind && !fs::exists(info.program)) GTEST_SKIP() << info.program << " is not installed";
        testing::DesktopClipboardManager manager(kind, server.display());
        ASSERT_TRUE(manager.started());
        clipboard_outlives_the_capture();
        if (HasFailure()) ADD_FAILURE() << manager.log();
    }

    void word_tapped_in_chromium(int paragraphs);

    static constexpr const char* PAGE_HOST = "reading.tarnwick.test";
    static constexpr const char* USERS_TEXT = "the user's own words, 내가 복사한 글";
    static constexpr const char* CHROMIUM_TITLE = "Running notes - Chromium";

    testing::ExclusiveTurn turn{"capture-mutex"};
    testing::PrivateXServer server{"1024x640x24"};
    // A memory budget of 1 GiB: the local backend counts the reading of the profile row one test
    // stores (7.5 MiB of empty objects) at about 830 MiB.
    static testing::DevBackendOptions roomy() {
        testing::DevBackendOptions o;
        o.extra_args = {"--budget-mib", "1024"};
        return o;
    }
    testing::DevBackend backend{roomy()};
    std::unique_ptr<testing::CaptureAccount> account;
    testing::TempDir bin;
    const std::string title = "Running - Wikipedia — Mozilla Firefox";
    std::unique_ptr<testing::ChildProcess> tab;
    std::uint64_t tab_window = 0;
    std::unique_ptr<testing::ChildProcess> capture;
    std::unique_ptr<testing::ChildProcess> browser;
    fs::path health;
};

TEST_F(EndToEnd, AWordTapShowsTheRunCardAndSavesTheWordUnderTheTabsTitle) {
    open_tab("running");
    testing::XProbe probe(server.display());
    const auto before = probe.top_windows();
    start_capture();
    // The status pill shows once the capture's GUI loop turns, which is after it made a card ahead.
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (auto w : probe.viewable_windows())
                if (std::find(before.begin(), before.end(), w) == before.end()) return true;
            return false;
        },
        20s));
    const auto made = probe.top_windows();
    testing::MapWatch mapped(server.display());
    tap_and_see_card();
    // The first tap's card is the window made ahead (a new window's first show is what made the first
    // tap slow): every window the capture showed for it was there before the tap.
    std::vector<std::uint64_t> shown;
    while (auto m = mapped.next(0ms)) shown.push_back(m->window);
    ASSERT_FALSE(shown.empty());
    for (auto w : shown)
        EXPECT_TRUE(std::find(made.begin(), made.end(), w) != made.end()) << "window " << w << " was made for the tap";

    SavedWord word;
    ASSERT_NO_FATAL_FAILURE(await_the_saved_run(word));
    EXPECT_EQ(word.row.value("korean", ""), "달리다, 운영하다");
    EXPECT_EQ(word.source_title, title);
}

// A manager that keeps only what it is handed at exit (SAVE_TARGETS): the capture's close path
// itself hands the text over, although the process ends without destructors.
TEST_F(EndToEnd, TheUsersClipboardIsHandedToTheClipboardManagerAtExit) {
    testing::ChildProcess manager(testing::helper_path("selection_window"), {server.display(), "Manager", "--manager"});
    ASSERT_TRUE(manager.read_line());
    clipboard_outlives_the_capture();
    ::kill(static_cast<pid_t>(manager.pid()), SIGTERM);
    manager.wait();
}

// XFCE's settings daemon and MATE's take the text over at exit (SAVE_TARGETS, then MULTIPLE);
// xfce4-clipman copies every new clipboard and takes it back when its owner leaves.
TEST_F(EndToEnd, TheUsersClipboardOutlivesTheCaptureWithXfsettingsd) {
    clipboard_outlives_the_capture(testing::ManagerKind::xfsettingsd);
}

TEST_F(EndToEnd, TheUsersClipboardOutlivesTheCaptureWithMatesSettingsDaemon) {
    clipboard_outlives_the_capture(testing::ManagerKind::mate_settings);
}

TEST_F(EndToEnd, TheUsersClipboardOutlivesTheCaptureWithXfceClipman) {
    clipboard_outlives_the_capture(testing::ManagerKind::xfce4_clipman);
}

// The most memory the process ever held (VmHWM), in MB; -1 when unknown.
long peak_mb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

// A user's clipboard larger than one request, given back by a tap and so served by the capture
// process from then on: another client asks for it as Latin-1 again and again (MULTIPLE requests of
// 64 STRING pairs, none ever taken). The text is made Latin-1 once, transfers in flight are few, and
// the process stays far from the gigabytes that a copy per pair and per request cost.
TEST_F(EndToEnd, AHostileRequestorOfTheUsersLargeClipboardCostsTheCaptureLittle) {
    std::string users_text;
    for (int i = 0; users_text.size() < 17'800'000; ++i) users_text += "line " + std::to_string(i) + " of the user's long notes\n";
    auto notes = platform::make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(notes->write_text(users_text));
    open_tab("running");
    start_capture();
    tap_and_see_card();
    auto reader = platform::make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(testing::eventually([&] { return reader->read_text(platform::Selection::clipboard, 5s) == users_text; },
                                    20s))
        << "the user's text was not given back";
    const long before = peak_mb(capture->pid());

    testing::ChildProcess flood(testing::helper_path("selection_flood"), {server.display()});
    ASSERT_TRUE(flood.read_line());
    ASSERT_EQ(flood.ask("multiple 3 64 STRING"), "sent 3");
    // Answered after the flood's requests, which came first.
    EXPECT_EQ(reader->read_text(platform::Selection::clipboard, 20s), users_text);
    const long after = peak_mb(capture->pid());
    EXPECT_LT(after, 200) << "the capture process peaked at " << after << " MB (" << before << " MB before the requests)";
    ::testing::Test::RecordProperty("peak_mb_before", static_cast<int>(before));
    ::testing::Test::RecordProperty("peak_mb_after", static_cast<int>(after));
    flood.ask("quit", 1s);
}

// The capture's table reads each take the bound of what their own rows can hold. A profile row that
// holds far more than the page ever stores (7.5 MiB of empty objects in its view settings, which
// cost hundreds of MB to build) leaves the capture process's boot small: it reads only whether the
// row exists, within the bound of one id.
TEST_F(EndToEnd, AProfileRowFarLargerThanThePageStoresCostsTheBootNothing) {
    std::string body = R"({"view_settings":[)";
    while (body.size() < 7'500'000) body += "{},";
    body += "{}]}";
    testing::account_read([&] {
        backend::supa::Me m = backend::supa::me();
        backend::postgrest::Query q(std::string(backend::supa::table::PROFILES));
        backend::supa::mine(q, m, "id");
        backend::postgrest::Request update = q.update(Json::object(), false);
        update.body = body;
        return m.client->execute(update, backend::postgrest::SMALL_REPLY).status;
    });
    start_capture();
    const long peak = peak_mb(capture->pid());
    ::testing::Test::RecordProperty("peak_mb", static_cast<int>(peak));
    EXPECT_LT(peak, 200) << "the capture process peaked at " << peak << " MB";
}

// A flood of selection requests from another client against the clipboard the capture process
// serves: the next taps still copy, and the user's text is given back after each.
TEST_F(EndToEnd, AFloodOfSelectionRequestsNeitherFailsTheTapsNorLosesTheUsersText) {
    auto notes = platform::make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(notes->write_text(USERS_TEXT));
    open_tab("running");
    start_capture();
    tap_and_see_card();
    auto reader = platform::make_x11_clipboard(foundation::start_thread, server.display());
    ASSERT_TRUE(testing::eventually(
        [&] { return reader->read_text(platform::Selection::clipboard, 2s) == USERS_TEXT; }, 10s));

    testing::ChildProcess flood(testing::helper_path("selection_flood"), {server.display()});
    ASSERT_TRUE(flood.read_line());
    ASSERT_EQ(flood.ask("convert 1000000 TARGETS", 120s), "sent 1000000");
    const auto& logs = account->paths().logs;
    auto keys = platform::make_xtest_key_output(server.display());
    for (std::size_t tap = 2; tap <= 3; ++tap) {
        SCOPED_TRACE(tap);
        // As a hand taps again: past the moment after a copy in which the program's own keys are
        // told from the user's.
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(keys->send(WORD_TAP));
        // The copy has ended (and given the text back, or not) once it is logged; its text reached
        // the lookup unless the tap was refused.
        ASSERT_TRUE(testing::eventually([&] { return testing::logged_events(logs, "drive_copy").size() >= tap; }, 20s));
        EXPECT_TRUE(testing::eventually([&] { return testing::logged_events(logs, "capture").size() >= tap; }, 20s));
        for (const auto& e : testing::logged_events(logs, "capture_rejected")) ADD_FAILURE() << e.dump();
        const auto now = reader->read_text(platform::Selection::clipboard, 2s);
        EXPECT_EQ(now, USERS_TEXT) << "the clipboard holds " << now.value_or("(nothing)");
    }
    flood.ask("quit", 1s);
}

// GNOME's default Wayland session: the hook and the clipboard see only XWayland programs, so the
// capture says at start-up, on a card, that word taps need an X11 session, and logs it once.
TEST_F(EndToEnd, AWaylandSessionIsToldThatWordTapsNeedAnX11Session) {
    start_capture({"XDG_SESSION_TYPE=wayland"});
    see_card(500ms);  // no tap: the notice card
    EXPECT_EQ(testing::logged_events(account->paths().logs, "capture_wayland_session").size(), 1u);
}

// A word outside the local backend's dictionary and generation pool: the card says the meaning
// cannot be made now (never that the computer is offline), and nothing is saved.
TEST_F(EndToEnd, AWordTheBackendCannotExplainShowsAnHonestCardAndSavesNothing) {
    open_tab("sediment");
    start_capture();
    tap_and_see_card();
    ASSERT_TRUE(testing::eventually([&] {
        return !testing::logged_events(account->paths().logs, "dictionary_route_result").empty();
    }));
    EXPECT_TRUE(saved_words().empty()) << tree_dump();
}

TEST_F(EndToEnd, ASentenceGivesATranslationCardAndASavedSentence) {
    // The sentence popup saves (the default one does not).
    backend::run_in_context(backend::auth_context(), [] {
        backend::supa::seed_default_assistants();
        for (const auto& row : backend::supa::list_assistants())
            if (row.value("name", "") == "문장")
                backend::supa::update_assistant(row.value("id", ""), std::nullopt, true, std::nullopt);
        return 0;
    });
    open_tab("Thank you very much.");
    start_capture();
    tap_and_see_card();

    Json rows;
    ASSERT_TRUE(testing::eventually(
        [&] {
            rows = saved_sentences();
            return rows.is_array() && !rows.empty();
        },
        20s))
        << tree_dump();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("original", ""), "Thank you very much.");
    EXPECT_EQ(rows[0].value("korean", ""), "정말 감사합니다.");
    EXPECT_TRUE(saved_words().empty()) << "a sentence saves no word";
    EXPECT_NE(tree_dump().find(title), std::string::npos);
}

// A word tapped in Debian's Chromium on a page of `paragraphs` more paragraphs below it (each with a
// link, an emphasis and a text field): saved under the tab's title and the page's cleaned address,
// and the save is not held while the address is read, however large the page's tree.
void EndToEnd::word_tapped_in_chromium(int paragraphs) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
    std::string rest;
    for (int i = 0; i < paragraphs; ++i)
        rest += "<p>Paragraph " + std::to_string(i) + " with <a href=\"#p" + std::to_string(i) + "\">a link</a>, <em>an emphasis</em> and <input value=\"field\"></p>";
    // The word is selected once the page is parsed, and only then is the title set: the address
    // bar shows the address as soon as the page starts loading, and a copy before the selection
    // exists copies nothing. Chromium shows the page's address without "http://", the tracking
    // pair and the fragment still in it.
    testing::LoopbackServer page(false, [rest](const testing::LoopbackRequest& request) {
        if (request.target.rfind("/notes", 0) != 0) return testing::LoopbackReply{404, {}, ""};
        return testing::LoopbackReply{
            200,
            {{"Content-Type", "text/html; charset=utf-8"}},
            "<!doctype html><html><head></head><body>"
            "<p id=\"word\" style=\"font-size:48px\">running</p>" + rest +
            "<script>getSelection().selectAllChildren(document.getElementById('word'));"
            "document.title = 'Running notes';</script>"
            "</body></html>"};
    });
    open_chromium(page, std::string("http://") + PAGE_HOST + "/notes?id=7&utm_source=mail#top");
    const std::string cleaned = std::string("https://") + PAGE_HOST + "/notes?id=7";
    await_address(cleaned);
    if (HasFatalFailure()) return;
    await_prompt_copies();
    if (HasFatalFailure()) return;
    start_capture();
    // Even a settled tab can answer a copy after the capture's one-second wait on a loaded machine:
    // the tap then gives its notice, and the reader taps again as it asks (three taps at most).
    auto card_seen = std::chrono::steady_clock::now();
    for (int taps = 1;; ++taps) {
        const std::size_t refused = testing::logged_events(account->paths().logs, "capture_rejected").size();
        tap_and_see_card();
        if (HasFatalFailure()) return;
        card_seen = std::chrono::steady_clock::now();
        bool refused_again = false;
        testing::eventually(
            [&] {
                refused_again = testing::logged_events(account->paths().logs, "capture_rejected").size() > refused;
                return refused_again || !saved_words().empty();
            },
            20s);
        if (!refused_again || taps == 3) break;
    }
    SavedWord word;
    ASSERT_NO_FATAL_FAILURE(await_the_saved_run(word));
    // Unbounded address reads held saves for 7-42 s on such a page; the read's own budget is 1.5 s.
    // Only "not held for many seconds" is asserted: the machine may be loaded.
    EXPECT_LT(std::chrono::steady_clock::now() - card_seen, 10s) << "the save waited on the address read";
    EXPECT_EQ(word.source_title, CHROMIUM_TITLE);
    Json source;
    testing::account_read([&] {
        for (const auto& s : backend::supa::load_tree().value("sources", Json::array()))
            if (s.value("title", "") == CHROMIUM_TITLE) source = s;
        return 0;
    });
    // On the long page a loaded machine may spend the read's budget first: the save then has no
    // address, as the budget rules, but never a wrong one.
    if (paragraphs == 0 || !source.value("url", Json()).is_null()) {
        EXPECT_EQ(source.value("url", Json()), Json(cleaned)) << tree_dump();
    }
}

TEST_F(EndToEnd, AWordTappedInChromiumIsSavedUnderThePagesCleanedAddress) { word_tapped_in_chromium(0); }

TEST_F(EndToEnd, AWordTappedInChromiumOnALongPageIsSavedWithItsAddressWithoutWaiting) {
    word_tapped_in_chromium(4000);
}

// A terminal emulator from Debian, and how it runs a program: the program's words are looked up
// without a Ctrl+C ever reaching it.
struct TerminalKind {
    const char* name;     // for the test's name
    const char* program;  // the installed executable
    std::vector<std::string> args;  // before the command it runs
};

class TerminalCapture : public EndToEnd, public ::testing::WithParamInterface<TerminalKind> {
protected:
    void TearDown() override {
        EndToEnd::TearDown();
        if (terminal && !terminal->ended()) {
            ::kill(static_cast<pid_t>(terminal->pid()), SIGTERM);
            terminal->wait();
        }
    }

    // The terminal runs a program that fills its upper half with "accident", its lower half with
    // "arrive", writes down every SIGINT it gets and runs on.
    void open_terminal(const TerminalKind& kind) {
        const fs::path script = bin.path() / "reader.sh";
        {
            std::ofstream out(script);
            out << "rows=$(stty size | cut -d' ' -f1)\n"
                   "printf '\\033[2J\\033[H'\n"
                   "i=1; while [ $i -lt $((rows / 2)) ]; do echo accident; i=$((i + 1)); done\n"
                   "while [ $i -lt $rows ]; do echo arrive; i=$((i + 1)); done\n"
                   "trap 'echo INT >> "
                << (bin.path() / "sigint").string() << "' INT\n"
                << "echo up > " << (bin.path() / "ready").string() << "\n"
                << "while :; do sleep 0.2; done\n";
        }
        std::vector<std::string> args{"DISPLAY=" + server.display(), "HOME=" + bin.path().string(), kind.program};
        args.insert(args.end(), kind.args.begin(), kind.args.end());
        args.insert(args.end(), {"sh", script.string()});
        testing::XProbe probe(server.display());
        // A terminal that ends before its program runs is started again, as a user would: Terminator's
        // start-up walks every process of the machine and dies when one ends under it (psutil's
        // NoSuchProcess), which a busy machine that starts and ends many processes sometimes gives.
        bool up = false;
        for (int start = 0; start < 3 && !up; ++start) {
            terminal = std::make_unique<testing::ChildProcess>("/usr/bin/env", args);
            up = testing::eventually(
                [&] {
                    terminal_window = probe.active_window();
                    return terminal->ended() ||
                           (fs::exists(bin.path() / "ready") && terminal_window != 0 && terminal_window != tab_window);
                },
                30s) &&
                 !terminal->ended();
            if (!up) std::cerr << kind.program << " did not come up (start " << start + 1 << ")\n";
        }
        ASSERT_TRUE(up) << kind.program << " did not come up with its program";
        std::this_thread::sleep_for(500ms);  // the program's lines drawn
    }

    // Double-clicks the word on the terminal's line at `height` (a fraction of the window), as a
    // reader selects a word, until the terminal offers it as PRIMARY: on a loaded machine two clicks
    // can arrive too far apart to be a double-click (a terminal that draws a frame between them times
    // them apart), which a reader would see and repeat, for as long as the terminal keeps taking them.
    void select_word_at(double height, const std::string& word) {
        testing::XProbe probe(server.display());
        const auto g = probe.geometry(terminal_window);
        const int x = g.x + 16, y = g.y + static_cast<int>(g.height * height);
        auto reader = platform::make_x11_clipboard(foundation::start_thread, server.display());
        bool selected = false;
        int attempts = 0;
        std::string last = "(nothing)";
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (!selected && std::chrono::steady_clock::now() < until) {
            ++attempts;
            probe.click(1, x, y);
            probe.click(1, x, y);
            probe.sync();
            selected = testing::eventually(
                [&] {
                    const auto text = reader->read_text(platform::Selection::primary, 2s);
                    if (text) last = *text;
                    return text && text->find(word) != std::string::npos;
                },
                3s);
        }
        reader->close();
        ASSERT_TRUE(selected) << word << " was never selected in " << attempts << " double-clicks; PRIMARY held \""
                              << last.substr(0, 80) << "\"";
    }

    // The word tap typed while the terminal is in front; the title the capture sees.
    std::string tap() {
        testing::XProbe probe(server.display());
        EXPECT_TRUE(testing::eventually([&] { return probe.active_window() == terminal_window; }, 5s));
        const std::string title = probe.title(terminal_window);
        auto keys = platform::make_xtest_key_output(server.display());
        EXPECT_TRUE(keys->send(WORD_TAP));
        return title;
    }

    std::unique_ptr<testing::ChildProcess> terminal;
    std::uint64_t terminal_window = 0;
};

TEST_P(TerminalCapture, WordsTappedInATerminalAreSavedAndItsProgramIsNeverInterrupted) {
    const TerminalKind& kind = GetParam();
    if (!fs::exists(kind.program)) GTEST_SKIP() << kind.program << " is not installed";
    const auto& logs = account->paths().logs;
    open_tab("running");  // selected in another program before: PRIMARY is the tab's
    ASSERT_NO_FATAL_FAILURE(open_terminal(kind));
    start_capture();

    // Nothing selected in the terminal: the tab's selection is not the terminal's.
    tap();
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const auto& e : testing::logged_events(logs, "capture_rejected"))
                if (e.value("detail", "") == "empty") return true;
            return false;
        },
        15s));

    // Two words, one tap each: both saved under the terminal's title.
    std::vector<std::string> titles;
    for (const auto& [height, word] : {std::pair{0.3, "accident"}, std::pair{0.72, "arrive"}}) {
        SCOPED_TRACE(word);
        ASSERT_NO_FATAL_FAILURE(select_word_at(height, word));
        titles.push_back(tap());
        std::vector<SavedWord> words;
        ASSERT_TRUE(testing::eventually(
            [&] {
                words = saved_words();
                return words.size() == titles.size();
            },
            20s))
            << tree_dump();
        bool found = false;
        for (const auto& w : words)
            if (w.row.value("lemma", "") == word) {
                found = true;
                EXPECT_EQ(w.source_title, titles.back());
            }
        EXPECT_TRUE(found) << tree_dump();
        std::this_thread::sleep_for(500ms);
    }
    testing::XProbe probe(server.display());
    const fs::path shot = bin.path() / "terminal.png";
    ASSERT_TRUE(probe.screenshot(shot.string()));
    // TARNWICK_KEEP_TERMINAL_SHOTS=<folder>: keeps the cards over the terminal for a person to look at.
    if (const char* keep = std::getenv("TARNWICK_KEEP_TERMINAL_SHOTS"); keep && fs::is_directory(keep))
        fs::copy_file(shot, fs::path(keep) / (std::string("capture-terminal-") + kind.name + ".png"),
                      fs::copy_options::overwrite_existing);

    EXPECT_FALSE(fs::exists(bin.path() / "sigint")) << "the terminal's program got a Ctrl+C";
    EXPECT_EQ(::kill(static_cast<pid_t>(terminal->pid()), 0), 0) << "the terminal still runs";
    EXPECT_TRUE(saved_words().size() == 2u) << "nothing from the tab's selection";
}

INSTANTIATE_TEST_SUITE_P(
    Debian, TerminalCapture,
    ::testing::Values(TerminalKind{"xterm", "/usr/bin/xterm", {"-e"}},
                      // VTE
                      TerminalKind{"sakura", "/usr/bin/sakura", {"-e"}},
                      // Python (python3 runs it)
                      TerminalKind{"terminator", "/usr/bin/terminator", {"-u", "-x"}},
                      // Rust and OpenGL (Mesa's software renderer under Xvfb); owns PRIMARY from a
                      // second X connection of its own
                      TerminalKind{"alacritty", "/usr/bin/alacritty", {"-e"}}),
    [](const ::testing::TestParamInfo<TerminalKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::capture
