// The page-facing frame of the library reads (caps, paging records, malformed replies, word detail
// texts) and the operations that need no account: the page-script error counter and the theme.
#include "app/page_library.h"

#include <gtest/gtest.h>

#include "app/page_account.h"
#include "app/page_detect.h"
#include "backend/supa_library.h"
#include "fake_capture_supervisor.h"
#include "platform/named_objects.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::app {
namespace {

// Feeds hand-made backend replies to word_page, search_page and word_detail_texts and checks the
// records they build, then calls installed operations by name as the page would. For those calls a
// PageApi takes its PageDeps, and the install functions register its operations as members of a
// PageHost. No test signs in, so the theme, font and error operations answer while reads that need
// an account are closed. The error counter and the auth runtime live outside the fixture, so tests
// that depend on them put them in a known state first.
Json rows(std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back({{"word_id", "w" + std::to_string(i)}, {"lemma", "x"}});
    return out;
}

TEST(WordPage, CapsAtAThousandRows) {
    // A full page of 1000 cannot tell whether more rows exist, so has_more is null rather than
    // true. One row fewer proves the end was reached, and has_more is false.
    Json full = word_page(rows(1000));
    EXPECT_EQ(full["capped"], true);
    EXPECT_EQ(full["has_more"], nullptr);
    EXPECT_EQ(full["total"], nullptr);
    Json short_page = word_page(rows(999));
    EXPECT_EQ(short_page["capped"], false);
    EXPECT_EQ(short_page["has_more"], false);
    EXPECT_EQ(short_page["words"].size(), 999u);
}

TEST(WordPage, MalformedRepliesAreRefused) {
    // In order: not an array, a row that is no object, a row without word_id, and null. One bad
    // row refuses the whole reply.
    for (const Json& bad : {Json::object(), Json::array({1}), Json::array({{{"lemma", "x"}}}), Json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(word_page(bad), backend::supa::MalformedRead);
    }
}

TEST(SearchPage, CappedWhenAnyKindReachesItsLimit) {
    // Builds rows that carry a kind and nothing else, which is all search_page needs to count them
    // against the limits.
    auto hits = [](int folders, int sources, int words) {
        Json out = Json::array();
        for (int i = 0; i < folders; ++i) out.push_back({{"kind", "folder"}});
        for (int i = 0; i < sources; ++i) out.push_back({{"kind", "source"}});
        for (int i = 0; i < words; ++i) out.push_back({{"kind", "word"}});
        return out;
    };
    EXPECT_EQ(search_page(hits(25, 3, 10))["capped"], true);
    // Limits are held per kind, not over the sum: 24 + 24 + 49 is 97 rows, yet each kind is one
    // short of its own limit. Above, 25 folders alone are enough to cap the page.
    EXPECT_EQ(search_page(hits(24, 24, 49))["capped"], false);
    EXPECT_EQ(search_page(hits(0, 0, 50))["capped"], true);
    Json page = search_page(hits(1, 1, 1));
    EXPECT_EQ(page["limits"], (Json{{"folder", 25}, {"source", 25}, {"word", 50}}));
    EXPECT_EQ(page["total"], nullptr);
    // An unknown kind, a row that is no object, a row without a kind, and a reply that is no
    // array.
    for (const Json& bad : {Json::array({{{"kind", "sentence"}}}), Json::array({"word"}), Json::array({Json::object()}),
                            Json::object()}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(search_page(bad), backend::supa::MalformedRead);
    }
}

TEST(WordDetailTexts, OnlyTheWordContentsThatYieldAText) {
    // w1 has no senses and an empty phonetic, w2 has a full sense, and w3 has nothing at all.
    Json details{{"w1", {{"senses", Json::array()}, {"korean", "사과"}, {"phonetic", ""}}},
                 {"w2",
                  {{"senses", {{{"korean", "용"}, {"definition", "a large reptile"}, {"example", "A dragon flew."}, {"pos", "n"}}}},
                   {"korean", "용"},
                   {"phonetic", "ˈdræɡən"}}},
                 {"w3", Json::object()}};
    Json texts = word_detail_texts(details);
    std::set<std::string> w1;
    for (const auto& [id, text] : texts["w1"].items()) w1.insert(id);
    // The empty phonetic yields no entry, rather than an entry with an empty text.
    EXPECT_EQ(w1, std::set<std::string>{"korean"}) << "only the Korean gloss fills";
    for (const char* id : {"definition", "example", "phonetic", "korean"}) EXPECT_TRUE(texts["w2"].contains(id)) << id;
    EXPECT_FALSE(texts["w2"].contains("translation"));
    // A word without texts keeps its key with an empty object, so the page can look up any id it
    // asked for here.
    EXPECT_EQ(texts["w3"], Json::object());
}

// The deps hold bare pointers to supervisor and theme, and theme is built on *objects. The
// declaration order therefore matters: objects comes before theme, and host and api come last so
// that they are destroyed first.
struct NoAccountOps : ::testing::Test {
    std::unique_ptr<platform::NamedObjects> objects = std::make_unique<platform::FakeNamedObjects>();
    capture::ui_theme::ThemeEvent theme{*objects};
    fakes::FakeCaptureSupervisor supervisor;
    PageHost host;
    std::shared_ptr<PageApi> api;
    void SetUp() override {
        // The count outlives a fixture; without the reset, errors reported by an earlier test
        // would shift the first count away from 1.
        reset_ui_error_count_for_tests();
        PageDeps deps;
        deps.supervisor = &supervisor;
        deps.theme = &theme;
        // Stands for a font reader that fails, so ui_fonts has to turn an exception into a reply.
        deps.read_fonts = [] () -> Json { throw std::runtime_error("font folder gone"); };
        api = std::make_shared<PageApi>(std::move(deps));
        install_account_operations(host, api);
        install_library_operations(host, api);
    }
    // Looks the member up as the bridge does and passes positional arguments as one array. The
    // name must be installed, because the result of the lookup is dereferenced unchecked.
    Json call(const std::string& name, Json params = Json::array()) { return (*host.member(name))(params); }
};

TEST_F(NoAccountOps, TheFiftyFirstPageErrorIsDropped) {
    EXPECT_EQ(call("ui_error", Json::array({"rejection"})), (Json{{"ok", true}, {"data", {{"count", 1}}}}));
    // A text that is no short error kind still counts, and the reply does not repeat it.
    EXPECT_EQ(call("ui_error", Json::array({"stack trace with text"})), (Json{{"ok", true}, {"data", {{"count", 2}}}}));
    // Takes the count from 3 to 50, the last one accepted. The next two calls are both dropped, so
    // the limit stays in force once reached.
    for (int i = 3; i <= 50; ++i) call("ui_error", Json::array({"error"}));
    EXPECT_EQ(call("ui_error", Json::array({"error"})), (Json{{"ok", true}, {"data", {{"dropped", true}}}}));
    EXPECT_EQ(call("ui_error", Json::array({"error"})), (Json{{"ok", true}, {"data", {{"dropped", true}}}}));
}

TEST_F(NoAccountOps, ThemeAndFontsAnswerTheirOwnSmallEnvelopes) {
    EXPECT_EQ(call("set_ui_theme", Json::array({"light"})), (Json{{"ok", true}, {"data", "light"}}));
    EXPECT_EQ(call("get_ui_theme"), (Json{{"ok", true}, {"data", "light"}}));
    // An unknown theme is refused without an error_class, unlike the refusals of account
    // operations.
    EXPECT_EQ(call("set_ui_theme", Json::array({"blue"})), (Json{{"ok", false}, {"msg", "UI_THEME_UNAVAILABLE"}}));
    EXPECT_EQ(call("get_ui_theme"), (Json{{"ok", true}, {"data", "light"}})) << "left as it was";
    EXPECT_EQ(call("set_ui_theme", Json::array({"dark"})), (Json{{"ok", true}, {"data", "dark"}}));
    // The exception thrown by read_fonts ends here as a fixed code; its own text does not reach
    // the page.
    EXPECT_EQ(call("ui_fonts"), (Json{{"ok", false}, {"msg", "UI_FONTS_UNAVAILABLE"}}));
}

TEST(UiFonts, LogsTheLengthOfTheFontTextsTheRecordsCarry) {
    testing::TempDir logs;
    // The log has to be open before ui_fonts runs, since its event is read back below.
    testing::TestLog log(logs.path(), "ui");
    ASSERT_TRUE(log.ready());
    fakes::FakeCaptureSupervisor supervisor;
    PageHost host;
    PageDeps deps;
    deps.supervisor = &supervisor;
    // Two records as the page assembly reads them, and one that is no record.
    Json fonts = Json::array({Json{{"family", "Nanum"}, {"format", "truetype"}, {"data", "QUJD"}},
                              Json{{"family", "Nanum"}, {"weight", 700}, {"data", "QUJDREVG"}}, Json("stray")});
    deps.read_fonts = [fonts] { return fonts; };
    auto api = std::make_shared<PageApi>(std::move(deps));
    install_account_operations(host, api);
    // The reply passes the list on unchanged, the stray string included.
    EXPECT_EQ((*host.member("ui_fonts"))(Json::array()), (Json{{"ok", true}, {"data", fonts}}));
    auto events = log.events("ui_fonts");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["count"], 3);
    // The data texts are 4 and 8 characters long, which makes 12. The stray string adds to the
    // count of 3 but not to the characters.
    EXPECT_EQ(events[0]["chars"], 12) << events[0].dump();
}

TEST_F(NoAccountOps, SignedOutReadsAreClosedAndTheRegistryListsNeedAnAccountToo) {
    // The runtime is shared by the process, so a session left by another test is ended first.
    backend::auth_runtime().invalidate();
    for (const char* name : {"load_tree", "list_content_types", "detect_status", "search_words"}) {
        // SetUp does not install the detect operations, so a name the host lacks is passed over.
        if (!host.has(name)) continue;
        SCOPED_TRACE(name);
        // The same argument goes to every name, whether or not it takes one: the closed session
        // decides the reply.
        EXPECT_EQ(call(name, Json::array({"q"})), (Json{{"ok", false}, {"msg", "AUTH_ADMISSION_CLOSED"}, {"error_class", "auth"}}));
    }
}

TEST_F(NoAccountOps, EveryOperationOfThePageIsInstalledOnce) {
    // Adds the third group to the two from SetUp, which completes the host.
    install_detect_operations(host, api);
    const char* names[] = {
        "get_ui_theme", "set_ui_theme", "ui_fonts", "ui_error", "send_feedback", "login", "sign_in", "reset_local_state",
        "sign_up", "resend_confirmation", "sign_out", "delete_account", "forget_deleted_account", "set_username",
        "save_status", "credential_status", "set_optional_credentials", "remove_optional_credentials", "save_review",
        "save_assistant", "create_folder", "delete_folder", "delete_word", "delete_source", "restore_source",
        "restore_folder", "restore_word", "restore_sentence", "list_words", "review_states", "get_view_settings",
        "set_view_settings", "list_assistants", "toggle_assistant", "delete_assistant", "update_assistant",
        "list_content_types", "list_options", "propose_custom", "word_details", "load_tree", "detect_status",
        "detect_start", "detect_stop", "reorder_folders", "words_in_scope", "words_under_folder", "search_words",
        "rename_folder", "rename_source", "local_pdf_status", "open_url", "list_folders", "move_folder", "move_source",
        "list_trash"};
    EXPECT_EQ(std::size(names), 56u);
    for (const char* name : names) EXPECT_TRUE(host.has(name)) << name;
    // Every listed name is present and the totals agree, so an operation missing from the list
    // shows up here. Adding one means adding its name and raising both counts.
    EXPECT_EQ(host.members().size(), 56u);
    // Installing a group again throws instead of replacing the members already there.
    EXPECT_THROW(install_detect_operations(host, api), PageHostError);
}

}  // namespace
}  // namespace tarnwick::app
