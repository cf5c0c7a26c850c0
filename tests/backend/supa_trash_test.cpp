// test-labels: backend process
// The trash over HTTPS against the local backend: a subtree listed by its root and restored with its
// counts, words trashed by themselves and with their source, restore of an item whose source is
// gone, the reply checks and failure codes of the four procedures, and the reload event.
#include "backend/supa_trash.h"

#include <gtest/gtest.h>

#include "backend/save_lifecycle.h"
#include "backend/supa_folders.h"
#include "support/backend_account.h"

namespace tarnwick::backend::supa {
namespace {

using namespace std::chrono_literals;
using testing::BackendAccount;
using testing::DevBackend;

class Trash : public ::testing::Test {
protected:
    DevBackend server;
    BackendAccount me{server, "trash@example.com"};
    platform::FakeNamedObjects objects;
    reload_signal::ReloadSignal window{objects}, capture{objects};

    void SetUp() override { set_reload_signal(&window); }
    void TearDown() override { set_reload_signal(nullptr); }

    Json insert(std::string_view table_name, const Json& rows) {
        postgrest::Query q{std::string(table_name)};
        return me.client().execute(q.insert(rows), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data;
    }
    std::string source(const std::string& id, Json folder = nullptr) {
        insert(table::SOURCES, Json{{"source_id", id}, {"user_id", me.user_id()}, {"title", id}, {"folder_id", folder}});
        return id;
    }
    std::string word(const std::string& source_id, const std::string& lemma) {
        return insert(table::WORDS, Json{{"user_id", me.user_id()}, {"source_id", source_id}, {"lemma", lemma}})[0]["word_id"];
    }
    std::string sentence(const std::string& source_id, const std::string& text) {
        return insert(table::SENTENCES,
                      Json{{"user_id", me.user_id()}, {"source_id", source_id}, {"original", text}})[0]["sentence_id"];
    }
    static std::vector<std::string> ids(const Json& list, const char* key) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r[key]);
        return out;
    }
    bool reloaded() { return capture.wait(0ms); }
};

TEST_F(Trash, ASubtreeIsListedByItsRootOnlyAndComesBackWithItsCounts) {
    std::string top = create_folder("Top", std::nullopt)["folder_id"];
    std::string a = create_folder("A", top)["folder_id"];
    std::string b = create_folder("B", top)["folder_id"];
    std::string keep = create_folder("Keep", std::nullopt)["folder_id"];
    source("s-top", top);
    source("s-a", a);
    source("s-b", b);
    word("s-top", "one");
    word("s-a", "two");
    word("s-b", "three");
    sentence("s-a", "A sentence.");

    long long revision = source_revision();
    Json deleted = delete_folder(top);
    EXPECT_EQ(deleted["folders"], 3);
    EXPECT_EQ(deleted["sources"], 3);
    EXPECT_EQ(deleted["words"], 3);
    EXPECT_EQ(deleted["sentences"], 1);
    EXPECT_TRUE(deleted["deleted_at"].is_string());
    EXPECT_EQ(source_revision(), revision + 1);
    EXPECT_TRUE(reloaded());

    Json trash = list_trash();
    EXPECT_EQ(ids(trash["folders"], "folder_id"), std::vector<std::string>{top});
    EXPECT_TRUE(trash["sources"].empty());
    EXPECT_TRUE(trash["words"].empty());
    EXPECT_TRUE(trash["sentences"].empty());
    EXPECT_EQ(list_folders().size(), 1u);

    Json restored = restore_folder(top);
    EXPECT_EQ(restored["restored"], (Json{{"folders", 3}, {"sources", 3}, {"words", 3}, {"sentences", 1}}));
    EXPECT_TRUE(restored["skipped_sources"].empty());
    EXPECT_TRUE(reloaded());
    EXPECT_EQ(list_folders().size(), 4u);
    EXPECT_EQ(list_trash(), (Json{{"folders", Json::array()}, {"sources", Json::array()}, {"words", Json::array()},
                                  {"sentences", Json::array()}}));
    (void)keep;
}

TEST_F(Trash, AWordTrashedThenItsSourceTrashedReturnsWithTheSource) {
    std::string folder = create_folder("F", std::nullopt)["folder_id"];
    source("s-1", folder);
    source("s-2", folder);
    std::string w = word("s-1", "alone");
    std::string other = word("s-2", "stays");

    std::string stamp = delete_word(w);
    EXPECT_NE(stamp.find("+00:00"), std::string::npos);
    EXPECT_FALSE(reloaded());  // trashing a word does not signal
    Json trash = list_trash();
    EXPECT_EQ(ids(trash["words"], "word_id"), std::vector<std::string>{w});
    try {
        delete_word(w);
        ADD_FAILURE() << "trashed twice";
    } catch (const NotFound& e) {
        EXPECT_EQ(e.code(), WORD_NOT_TRASHABLE);
    }

    delete_source("s-1");
    EXPECT_TRUE(reloaded());
    trash = list_trash();
    EXPECT_EQ(ids(trash["sources"], "source_id"), std::vector<std::string>{"s-1"});  // its folder is live
    EXPECT_TRUE(trash["words"].empty());  // the word now goes with its source

    // Restoring the word alone works but leaves it invisible until its source returns.
    Json row = restore_word(w);
    EXPECT_EQ(row["word_id"], w);
    EXPECT_EQ(row["source_requires_restore"], true);
    EXPECT_TRUE(reloaded());
    Json back = restore_source("s-1");
    EXPECT_EQ(back["moved_to_root"], false);
    EXPECT_EQ(list_words("s-1").size(), 1u);
    (void)other;
}

TEST_F(Trash, ARestoredSentenceOfALiveSourceNeedsNoFurtherRestore) {
    source("s");
    std::string s = sentence("s", "Hello there.");
    postgrest::Query q{std::string(table::SENTENCES)};
    q.eq("sentence_id", s);
    me.client().execute(q.update(Json{{"deleted_at", "2026-01-01T00:00:00+00:00"}}), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    EXPECT_EQ(ids(list_trash()["sentences"], "sentence_id"), std::vector<std::string>{s});
    EXPECT_EQ(restore_sentence(s)["source_requires_restore"], false);

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string_view text;
    } cases[] = {
        {"sentence not in trash", [&] { restore_sentence(s); }, SENTENCE_NOT_IN_TRASH},
        {"unknown word", [&] { restore_word("no-such-word"); }, WORD_NOT_IN_TRASH},
        {"unknown word to trash", [&] { delete_word("no-such-word"); }, WORD_NOT_TRASHABLE},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const NotFound& e) {
            EXPECT_EQ(e.code(), c.text) << c.name;
        }
    }
}

TEST_F(Trash, AFolderRestoreSkipsASourceWhoseTitleIsTakenAgain) {
    std::string f = create_folder("F", std::nullopt)["folder_id"];
    insert(table::SOURCES, Json{{"source_id", "s-old"}, {"user_id", me.user_id()}, {"title", "Same"}, {"folder_id", f}});
    delete_folder(f);
    insert(table::SOURCES, Json{{"source_id", "s-new"}, {"user_id", me.user_id()}, {"title", "Same"}});
    Json restored = restore_folder(f);
    EXPECT_EQ(restored["skipped_sources"], Json::array({"s-old"}));
    EXPECT_EQ(restored["restored"]["sources"], 0);
}

TEST_F(Trash, TwoHundredFiftyWordsOfDifferentSourcesAreCheckedInTwoGroups) {
    Json sources = Json::array(), words = Json::array();
    for (int i = 0; i < 250; ++i) {
        std::string id = "src-" + std::to_string(i);
        sources.push_back({{"source_id", id}, {"user_id", me.user_id()}, {"title", id}});
        words.push_back({{"user_id", me.user_id()}, {"source_id", id}, {"lemma", "w"}, {"deleted_at", "2026-01-01T00:00:00+00:00"}});
    }
    insert(table::SOURCES, sources);
    insert(table::WORDS, words);
    long long since = server.last_request_seq();
    EXPECT_EQ(list_trash()["words"].size(), 250u);
    int groups = 0;
    for (const auto& r : server.requests(since))
        if (r["path"] == "/rest/v1/sources" && r["query"].get<std::string>().find("source_id=in.") != std::string::npos) ++groups;
    EXPECT_EQ(groups, 2);
}

TEST_F(Trash, ProcedureRepliesAndFailuresBecomeFixedCodes) {
    std::string f = create_folder("F", std::nullopt)["folder_id"];
    source("s");
    Json ok_counts{{"sources", 1}, {"words", 0}, {"sentences", 0}};
    struct Case {
        const char* name;
        std::string path;
        Json replies;  // the scripted replies of the procedure
        std::function<void()> call;
        std::string_view code;
        std::optional<std::string> error_code;
    } cases[] = {
        {"a count that is a boolean", "/rest/v1/rpc/delete_source_tx",
         {{"status", 200}, {"body", {{"deleted_at", "x"}, {"sources", 1}, {"words", true}, {"sentences", 0}}}},
         [] { delete_source("s"); }, code::MUTATION_OUTCOME_UNKNOWN, std::nullopt},
        {"a negative count", "/rest/v1/rpc/delete_folder_tx",
         {{"status", 200}, {"body", {{"deleted_at", "x"}, {"folders", -1}, {"sources", 0}, {"words", 0}, {"sentences", 0}}}},
         [&] { delete_folder(f); }, code::MUTATION_OUTCOME_UNKNOWN, std::nullopt},
        {"no stamp", "/rest/v1/rpc/delete_source_tx",
         {{"status", 200}, {"body", ok_counts}}, [] { delete_source("s"); }, code::MUTATION_OUTCOME_UNKNOWN, std::nullopt},
        {"no skipped list", "/rest/v1/rpc/restore_folder_tx",
         {{"status", 200}, {"body", {{"restored", {{"folders", 1}, {"sources", 0}, {"words", 0}, {"sentences", 0}}}}}},
         [&] { restore_folder(f); }, code::MUTATION_OUTCOME_UNKNOWN, std::nullopt},
        {"moved_to_root not a boolean", "/rest/v1/rpc/restore_source_tx",
         {{"status", 200}, {"body", {{"restored", ok_counts}, {"moved_to_root", "no"}}}},
         [] { restore_source("s"); }, code::MUTATION_OUTCOME_UNKNOWN, std::nullopt},
        {"a list instead of a map", "/rest/v1/rpc/delete_source_tx", {{"status", 200}, {"body", Json::array()}},
         [] { delete_source("s"); }, code::MUTATION_OUTCOME_UNKNOWN, std::nullopt},
        {"procedure missing", "/rest/v1/rpc/delete_folder_tx",
         {{"status", 404}, {"body", {{"code", "PGRST202"}, {"message", "Could not find the function"}}}},
         [&] { delete_folder(f); }, code::SERVER_CONTRACT_UNAVAILABLE, "server_contract_unavailable"},
        // Dropped twice: the HTTP layer may re-send once on a connection that died unused.
        {"connection dropped", "/rest/v1/rpc/delete_source_tx", Json::array({{{"action", "drop"}}, {{"action", "drop"}}}),
         [] { delete_source("s"); },
         code::MUTATION_UNCONFIRMED, "transport_or_response_unknown"},
    };
    for (const auto& c : cases) {
        server.inject({{"path", c.path}, {"replies", c.replies.is_array() ? c.replies : Json::array({c.replies})}});
        long long revision = source_revision();
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            if (c.error_code) {
                EXPECT_EQ(e.outcome()["error_code"], *c.error_code) << c.name;
            }
        }
        EXPECT_EQ(source_revision(), revision) << c.name << ": not invalidated";
        EXPECT_FALSE(reloaded()) << c.name;
        server.clear_faults();
    }

    // The server's own refusals: a source that is not mine or not live, a folder not in the trash.
    struct Refusal {
        const char* name;
        std::function<void()> call;
    } refusals[] = {{"unknown source", [] { delete_source("s-none"); }}, {"live folder", [&] { restore_folder(f); }}};
    for (const auto& r : refusals) {
        try {
            r.call();
            ADD_FAILURE() << r.name;
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), code::MUTATION_UNCONFIRMED) << r.name;
            EXPECT_EQ(e.outcome()["error_code"], "contract_or_permission_rejected") << r.name;
        }
    }
}

TEST_F(Trash, NothingIsAskedWithoutASignedInContext) {
    auth_runtime().invalidate();
    long long since = server.last_request_seq();
    for (auto call : std::vector<std::function<void()>>{[] { list_trash(); }, [] { delete_folder("f"); },
                                                        [] { restore_word("w"); }, [] { delete_word("w"); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const AuthError& e) {
            EXPECT_EQ(e.code(), "AUTH_ADMISSION_CLOSED");
        }
    }
    EXPECT_TRUE(server.requests(since).empty());
}

}  // namespace
}  // namespace tarnwick::backend::supa
