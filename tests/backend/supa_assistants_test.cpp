// test-labels: backend process
// Custom popups over HTTPS against the local backend: seeding exactly once, records, creation with
// positions and taken names, edits, switching and deletion, and rows larger than a popup can hold.
#include "backend/supa_assistants.h"

#include <gtest/gtest.h>

#include "capture/capture_workers.h"
#include "platform/http.h"
#include "support/backend_account.h"

namespace tarnwick::backend::supa {
namespace {

using testing::BackendAccount;
using testing::DevBackend;

// The capture boot's rule: seed only an account without any row.
void seed_if_none() {
    if (count_assistants() == 0) seed_default_assistants();
}

TEST(SupaAssistants, ANewAccountIsSeededExactlyOnceEvenWhenAllAreSwitchedOff) {
    DevBackend server;
    BackendAccount me(server, "seed@example.com");
    EXPECT_EQ(count_assistants(), 0);
    seed_if_none();
    seed_if_none();
    Json all = list_assistants();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"], "단어");
    EXPECT_EQ(all[0]["save"], true);
    EXPECT_EQ(all[0]["contents"], Json::array({"korean"}));
    EXPECT_EQ(all[0]["position"], 0);
    EXPECT_EQ(all[1]["name"], "문장");
    EXPECT_EQ(all[1]["save"], false);
    EXPECT_EQ(all[1]["contents"], Json::array({"translation"}));
    EXPECT_EQ(all[1]["options"], Json::object());

    EXPECT_EQ(get_assistants(),
              (Json::array({{{"name", "단어"}, {"contents", {"korean"}}, {"save", true}, {"options", Json::object()}},
                            {{"name", "문장"}, {"contents", {"translation"}}, {"save", false}, {"options", Json::object()}}})));
    for (const auto& a : all) toggle_assistant(a["id"].get<std::string>(), false);
    EXPECT_TRUE(get_assistants().empty());
    seed_if_none();  // the next capture start
    EXPECT_EQ(count_assistants(), 2);

    // A new popup goes after both, switched off or not.
    Json created = save_assistant("Mine", {"korean", "example"}, Json{{"width", 2}}, false);
    EXPECT_EQ(created["status"], "ok");
    EXPECT_EQ(created["assistant"]["position"], 2);
    EXPECT_EQ(created["assistant"]["enabled"], true);
    EXPECT_EQ(created["assistant"]["options"], (Json{{"width", 2}}));
}

TEST(SupaAssistants, TakenNamesEditsAndDeletion) {
    DevBackend server;
    BackendAccount me(server, "edit@example.com");
    Json first = save_assistant("One", {"korean"}, Json{{"duration", 5}});
    EXPECT_EQ(first["assistant"]["position"], 0);
    std::string id = first["assistant"]["id"];
    EXPECT_EQ(save_assistant("One", {"translation"}), (Json{{"status", "name_taken"}, {"name", "One"}}));
    EXPECT_EQ(count_assistants(), 1);
    save_assistant("Two", {"translation"});

    Json renamed = update_assistant(id, std::string("Uno"), std::nullopt, std::nullopt);
    EXPECT_EQ(renamed["assistant"]["name"], "Uno");
    EXPECT_EQ(renamed["assistant"]["contents"], Json::array({"korean"}));  // spec untouched
    EXPECT_EQ(renamed["assistant"]["options"], (Json{{"duration", 5}}));
    // Options without contents are ignored, which leaves nothing to change.
    EXPECT_THROW(update_assistant(id, std::nullopt, std::nullopt, std::nullopt, Json{{"width", 3}}), InvalidArgument);
    EXPECT_EQ(list_assistants()[0]["options"], (Json{{"duration", 5}}));
    Json contents = update_assistant(id, std::nullopt, false, std::vector<std::string>{"example"});
    EXPECT_EQ(contents["assistant"]["contents"], Json::array({"example"}));
    EXPECT_EQ(contents["assistant"]["options"], Json::object());  // contents without options empty them
    EXPECT_EQ(contents["assistant"]["save"], false);
    EXPECT_EQ(update_assistant(id, std::string("Two"), std::nullopt, std::nullopt),
              (Json{{"status", "name_taken"}, {"name", "Two"}}));

    BackendAccount other(server, "other@example.com");
    Json theirs = save_assistant("Theirs", {"korean"});
    std::string their_id = theirs["assistant"]["id"];
    me.activate();
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string_view code;
    } cases[] = {
        {"empty patch", [&] { update_assistant(id, std::nullopt, std::nullopt, std::nullopt); }, code::ASSISTANT_PATCH_EMPTY},
        {"foreign edit", [&] { update_assistant(their_id, std::string("x"), std::nullopt, std::nullopt); }, code::ASSISTANT_NOT_FOUND},
        {"foreign toggle", [&] { toggle_assistant(their_id, false); }, code::ASSISTANT_NOT_FOUND},
        {"foreign delete", [&] { delete_assistant(their_id); }, code::ASSISTANT_NOT_FOUND},
        {"unknown delete", [&] { delete_assistant("no-such-id"); }, code::ASSISTANT_NOT_FOUND},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
    }
    EXPECT_EQ(delete_assistant(id), (Json{{"deleted", id}}));
    EXPECT_EQ(count_assistants(), 1);
    other.activate();
    EXPECT_EQ(list_assistants().size(), 1u);  // theirs untouched
}

// Rows that another client stored, larger than any popup the page or the builder makes: a read that
// would carry a huge name or hundreds of thousands of content ids fails as too large before anything
// is built from it, and what the capture takes of a row within the bound is what a card can show.
TEST(SupaAssistants, HugeRowsAreRefusedAndCardsTakeWhatAPopupHolds) {
    DevBackend server;
    BackendAccount me(server, "huge@example.com");
    auto too_large = [](const char* what, const std::function<void()>& read) {
        try {
            read();
            ADD_FAILURE() << what << " was read whole";
        } catch (const platform::HttpError& e) {
            EXPECT_EQ(e.kind(), platform::HttpErrorKind::too_large) << what;
        }
    };
    Json named = save_assistant(std::string(3 * 1024 * 1024, 'n'), {"korean"}, Json::object());
    ASSERT_EQ(named["status"], "ok");
    too_large("a 3 MiB name", [] { get_assistants(); });
    too_large("a 3 MiB name", [] { list_assistants(); });
    delete_assistant(named["assistant"]["id"].get<std::string>());

    Json many = save_assistant("Many", std::vector<std::string>(300'000, "korean"), Json::object());
    ASSERT_EQ(many["status"], "ok");
    too_large("300,000 content ids", [] { get_assistants(); });
    delete_assistant(many["assistant"]["id"].get<std::string>());

    std::vector<std::string> contents(200, "nonsense");
    for (int i = 0; i < 50; ++i) contents.insert(contents.end(), {"korean", "example"});
    ASSERT_EQ(save_assistant(std::string(100, 'a'), contents, Json::object())["status"], "ok");
    auto popups = capture::normalise_popup_rows(get_assistants());
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].name, std::string(40, 'a'));
    EXPECT_EQ(popups[0].contents, (std::vector<std::string>{"korean", "example", "korean", "example", "korean"}));
}

}  // namespace
}  // namespace tarnwick::backend::supa
