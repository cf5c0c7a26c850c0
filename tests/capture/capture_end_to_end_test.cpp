// test-labels: process display backend keyring
// The whole capture process on a display of its own: `tarnwick --capture` signed in on the local
// backend and watching, a browser tab with a text selected, a word tap typed through XTest. A card
// of the capture process shows the lookup, and the local backend then holds the saved word or
// sentence under a source titled with the tab's stored title.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "platform/keyboard.h"
#include "support/capture_account.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using foundation::json::Json;
using namespace std::chrono_literals;

const std::vector<platform::KeyStroke> WORD_TAP = {
    {VK_LCONTROL, true}, {VK_LMENU, true}, {VK_LMENU, false}, {VK_LCONTROL, false}};

std::optional<HealthRecord> health_of(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        return HealthRecord::from_json(foundation::json::OrderedJson::parse(text.str()));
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
    backend::run_in_context(backend::auth_context(), [&] {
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
    return backend::run_in_context(backend::auth_context(), [] {
        backend::supa::Me m = backend::supa::me();
        backend::postgrest::Query q(std::string(backend::supa::table::SENTENCES));
        q.select("original,korean,source_id");
        backend::supa::live(backend::supa::mine(q, m));
        return backend::supa::row_check(m.client->execute(q.get()).data);
    });
}

// The account's sources, for a failure's message.
std::string tree_dump() {
    std::string tree;
    backend::run_in_context(backend::auth_context(), [&] {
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

    void start_capture() {
        const auto& paths = account->paths();
        const std::string instance = foundation::random_hex(16);
        auto args = account->capture_command(instance);
        args.insert(args.begin(), "DISPLAY=" + server.display());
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
                tab->ask("activate");
                return probe.active_window() == tab_window;
            },
            5s));
        auto keys = platform::make_xtest_key_output(server.display());
        ASSERT_TRUE(keys->send(WORD_TAP));
        std::optional<HealthRecord> record;
        ASSERT_TRUE(testing::eventually(
            [&] {
                record = health_of(health);
                return record && record->queues.popup_visible >= 1;
            },
            20s))
            << "caught: " << testing::logged_events(account->paths().logs, "caught").size();
        EXPECT_EQ(record->pid, static_cast<std::int64_t>(capture->pid()));
        std::this_thread::sleep_for(1500ms);  // the card's fill and its headword
        const fs::path shot = bin.path() / "card.png";
        ASSERT_TRUE(probe.screenshot(shot.string()));
        // TARNWICK_KEEP_SCREENSHOT=<png>: keeps the card next to the tab for a person to look at.
        if (const char* keep = std::getenv("TARNWICK_KEEP_SCREENSHOT"))
            fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    }

    testing::ExclusiveTurn turn{"capture-mutex"};
    testing::PrivateXServer server{"1024x640x24"};
    testing::DevBackend backend;
    std::unique_ptr<testing::CaptureAccount> account;
    testing::TempDir bin;
    const std::string title = "Running - Wikipedia — Mozilla Firefox";
    std::unique_ptr<testing::ChildProcess> tab;
    std::uint64_t tab_window = 0;
    std::unique_ptr<testing::ChildProcess> capture;
    fs::path health;
};

TEST_F(EndToEnd, AWordTapShowsTheRunCardAndSavesTheWordUnderTheTabsTitle) {
    open_tab("running");
    start_capture();
    tap_and_see_card();

    std::vector<SavedWord> words;
    ASSERT_TRUE(testing::eventually(
        [&] {
            words = saved_words();
            return !words.empty();
        },
        20s))
        << tree_dump();
    ASSERT_EQ(words.size(), 1u) << tree_dump();
    EXPECT_EQ(words[0].row.value("lemma", ""), "run");
    EXPECT_EQ(words[0].row.value("korean", ""), "달리다, 운영하다");
    EXPECT_EQ(words[0].source_title, title);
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

}  // namespace
}  // namespace tarnwick::capture
