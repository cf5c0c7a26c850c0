// test-labels: backend process
// Remote procedures of the local backend: reply shapes and refusals of the word save, review states,
// folder moves, subtree trash and restore, the dictionary and the app gate.
#include <gtest/gtest.h>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

Json sense(const char* korean, const char* definition) {
    return {{"korean", korean}, {"definition", definition}, {"example", nullptr}, {"pos", "noun"}};
}

Json save(Api& a, const std::string& source, const std::string& lemma, Json senses) {
    HttpResult r = a.rpc("save_word_snapshot_v1", {{"p_source_id", source},
                                                   {"p_lemma", lemma},
                                                   {"p_phonetic", nullptr},
                                                   {"p_korean", "뜻"},
                                                   {"p_senses", std::move(senses)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
}

TEST(DevBackendProcedures, WordSnapshotsInsertPreserveAndResurrect) {
    DevBackend backend;
    Api a = Api::user(backend, "words@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "T"}, {"url", nullptr}});

    Json first = save(a, "s1", "Bank", {sense("은행", "money"), sense("둑", "river side"), sense("x", "third")});
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(first["created"], true);
    EXPECT_EQ(first["resurrected"], false);
    EXPECT_EQ(first["snapshot_state"], "inserted");
    EXPECT_EQ(first["sense_count"], 2);  // at most two senses, each with a definition
    EXPECT_EQ(first["word_id"].get<std::string>().size(), 36u);

    Json again = save(a, "s1", "bank", {sense("은행", "other")});
    EXPECT_EQ(again["word_id"], first["word_id"]);
    EXPECT_EQ(again["created"], false);
    EXPECT_EQ(again["snapshot_state"], "preserved");
    EXPECT_EQ(again["sense_count"], 2);

    a.patch("/rest/v1/words?word_id=eq." + first["word_id"].get<std::string>(),
            {{"deleted_at", "2026-06-01T00:00:00+00:00"}});
    Json back = save(a, "s1", "bank", Json::array());
    EXPECT_EQ(back["resurrected"], true);
    EXPECT_EQ(back["word_id"], first["word_id"]);

    Json empty = save(a, "s1", "river", {sense("강", "  ")});
    EXPECT_EQ(empty["snapshot_state"], "empty");
    EXPECT_EQ(empty["sense_count"], 0);

    HttpResult foreign = Api::user(backend, "other@example.com")
                             .rpc("save_word_snapshot_v1", {{"p_source_id", "s1"}, {"p_lemma", "x"}, {"p_senses", Json::array()}});
    EXPECT_EQ(foreign.status, 400);
    EXPECT_EQ(foreign.json()["code"], "P0001");
    HttpResult anon = Api(backend).rpc("save_word_snapshot_v1", {{"p_source_id", "s1"}, {"p_lemma", "x"}});
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.json()["code"], "42501");
}

TEST(DevBackendProcedures, ReviewStatesGiveTheLatestStateAndTheWrongCount) {
    DevBackend backend;
    Api a = Api::user(backend, "reviews@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "T"}, {"url", nullptr}});
    std::string w1 = save(a, "s1", "one", Json::array())["word_id"];
    std::string w2 = save(a, "s1", "two", Json::array())["word_id"];
    a.insert("sentences", {{"sentence_id", "st1"}, {"source_id", "s1"}, {"original", "Hi."}, {"korean", "안녕."}});
    int n = 0;
    for (bool known : {false, false, true})
        a.insert("reviews", {{"review_id", "r" + std::to_string(n++)}, {"is_known", known}, {"word_id", w1}});
    a.insert("reviews", {{"review_id", "r9"}, {"is_known", false}, {"sentence_id", "st1"}});

    HttpResult words = a.rpc("word_review_states", {{"p_ids", {w1, w2, "unknown-id"}}});
    ASSERT_EQ(words.status, 200) << words.body;
    ASSERT_EQ(words.json().size(), 1u);  // only ids that have reviews
    EXPECT_EQ(words.json()[0], (Json{{"id", w1}, {"status", "known"}, {"wrong_count", 2}}));
    HttpResult sentences = a.rpc("sentence_review_states", {{"p_ids", {"st1"}}});
    EXPECT_EQ(sentences.json()[0], (Json{{"id", "st1"}, {"status", "unknown"}, {"wrong_count", 1}}));
    EXPECT_TRUE(Api::user(backend, "b@example.com").rpc("word_review_states", {{"p_ids", {w1}}}).json().empty());
}

class DevBackendFolders : public ::testing::Test {
protected:
    DevBackend backend;
    Api a = Api::user(backend, "folders@example.com");
    std::string folder(const std::string& name, const Json& parent = nullptr) {
        return a.insert("folders", {{"name", name}, {"parent_id", parent}})[0]["folder_id"];
    }
    HttpResult move(const std::string& id, const Json& parent) {
        return a.rpc("move_folder_safe_v1", {{"p_folder_id", id}, {"p_new_parent_id", parent}});
    }
};

TEST_F(DevBackendFolders, MovesRefuseCyclesAndForeignOrTrashedTargets) {
    std::string top = folder("top"), child = folder("child", top), grandchild = folder("grandchild", child);
    std::string other = folder("other"), trashed = folder("trashed");
    ASSERT_EQ(a.rpc("delete_folder_tx", {{"p_folder_id", trashed}}).status, 200);
    Api b = Api::user(backend, "b@example.com");
    std::string foreign = b.insert("folders", {{"name", "theirs"}})[0]["folder_id"];

    HttpResult moved = move(child, other);
    ASSERT_EQ(moved.status, 200) << moved.body;
    Json row = moved.json();
    EXPECT_EQ(row["folder_id"], child);
    EXPECT_EQ(row["parent_id"], other);
    EXPECT_EQ(row["user_id"], a.user_id);
    EXPECT_TRUE(row["deleted_at"].is_null());
    for (const char* m : {"name", "position", "created_at"}) EXPECT_TRUE(row.contains(m)) << m;

    for (const auto& target : {child, grandchild, trashed, foreign, std::string("missing")}) {
        HttpResult refused = move(child, target);
        EXPECT_EQ(refused.status, 400) << target;
        EXPECT_EQ(refused.json()["code"], "P0001") << target;
    }
    EXPECT_EQ(b.rpc("move_folder_safe_v1", {{"p_folder_id", child}, {"p_new_parent_id", nullptr}}).status, 400);
    HttpResult root = move(child, nullptr);
    ASSERT_EQ(root.status, 200);
    EXPECT_TRUE(root.json()["parent_id"].is_null());
}

TEST_F(DevBackendFolders, SubtreesGoToTheTrashWithOneStampAndComeBackTogether) {
    std::string top = folder("top"), sub = folder("sub", top);
    a.insert("sources", Json::array({{{"source_id", "s-top"}, {"title", "Top notes"}, {"url", nullptr}, {"folder_id", top}},
                                     {{"source_id", "s-sub"}, {"title", "Sub page"}, {"url", "https://x/"}, {"folder_id", sub}}}));
    save(a, "s-sub", "alpha", Json::array());
    save(a, "s-top", "beta", Json::array());
    a.insert("sentences", {{"sentence_id", "st"}, {"source_id", "s-sub"}, {"original", "A."}, {"korean", "가."}});
    std::string lone = save(a, "s-top", "gamma", Json::array())["word_id"];
    a.patch("/rest/v1/words?word_id=eq." + lone, {{"deleted_at", "2026-01-01T00:00:00+00:00"}});

    HttpResult del = a.rpc("delete_folder_tx", {{"p_folder_id", top}});
    ASSERT_EQ(del.status, 200) << del.body;
    Json d = del.json();
    EXPECT_EQ(d["folders"], 2);
    EXPECT_EQ(d["sources"], 2);
    EXPECT_EQ(d["words"], 2);  // the word trashed earlier by itself keeps its own stamp
    EXPECT_EQ(d["sentences"], 1);
    std::string stamp = d["deleted_at"];
    // Printed as the database prints it: date, "T", time, a fraction of up to six digits without
    // trailing zeros (none when it is zero), "+00:00".
    ASSERT_GE(stamp.size(), 25u);
    ASSERT_LE(stamp.size(), 32u);
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
    if (stamp.size() > 25) {
        EXPECT_EQ(stamp[19], '.');
        EXPECT_NE(stamp[stamp.size() - 7], '0');
    }
    EXPECT_EQ(a.get("/rest/v1/folders?deleted_at=eq." + url_encode(stamp)).json().size(), 2u);

    // A live url-less source took one title meanwhile: that source stays in the trash.
    a.insert("sources", {{"source_id", "s-new"}, {"title", "Top notes"}, {"url", nullptr}});
    HttpResult res = a.rpc("restore_folder_tx", {{"p_folder_id", top}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["restored"], (Json{{"folders", 2}, {"sources", 1}, {"words", 1}, {"sentences", 1}}));
    EXPECT_EQ(res.json()["skipped_sources"], Json::array({"s-top"}));
    EXPECT_EQ(a.get("/rest/v1/words?lemma=eq.gamma&select=deleted_at").json()[0]["deleted_at"],
              "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(a.rpc("restore_folder_tx", {{"p_folder_id", top}}).status, 400);  // not in the trash any more
}

TEST_F(DevBackendFolders, ASourceRestoredOutOfATrashedFolderReturnsToTheRoot) {
    std::string f = folder("f");
    a.insert("sources", {{"source_id", "s1"}, {"title", "Doc"}, {"url", nullptr}, {"folder_id", f}});
    save(a, "s1", "word", Json::array());
    HttpResult del = a.rpc("delete_source_tx", {{"p_source_id", "s1"}});
    ASSERT_EQ(del.status, 200);
    EXPECT_EQ(del.json()["sources"], 1);
    EXPECT_EQ(del.json()["words"], 1);
    EXPECT_EQ(del.json()["sentences"], 0);
    EXPECT_TRUE(del.json()["deleted_at"].is_string());
    a.rpc("delete_folder_tx", {{"p_folder_id", f}});

    HttpResult res = a.rpc("restore_source_tx", {{"p_source_id", "s1"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["restored"], (Json{{"sources", 1}, {"words", 1}, {"sentences", 0}}));
    EXPECT_EQ(res.json()["moved_to_root"], true);
    EXPECT_TRUE(a.get("/rest/v1/sources?select=folder_id").json()[0]["folder_id"].is_null());

    a.rpc("delete_source_tx", {{"p_source_id", "s1"}});
    a.insert("sources", {{"source_id", "s2"}, {"title", "Doc"}, {"url", nullptr}});
    HttpResult clash = a.rpc("restore_source_tx", {{"p_source_id", "s1"}});
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.json()["code"], "23505");
}

TEST(DevBackendProcedures, DictionaryLooksUpBaseFormsAndOrdersSensesByTheTitleVector) {
    DevBackend backend;
    Api a = Api::user(backend, "dict@example.com");
    EXPECT_EQ(Api(backend).rpc("dict_lookup", {{"p_word", "bank"}, {"p_lower", "bank"}}).json(),
              (Json{{"status", "no_db"}}));

    Json args = {{"p_word", "Studies"}, {"p_lower", "studies"}, {"p_suffix", {"study", "studi", "studie"}}, {"p_title", nullptr}};
    HttpResult r = a.rpc("dict_lookup", args);
    ASSERT_EQ(r.status, 200) << r.body;
    Json e = r.json();
    EXPECT_EQ(e["status"], "ok");
    EXPECT_EQ(e["lemma"], "study");
    ASSERT_GE(e["senses"].size(), 2u);
    EXPECT_EQ(e["senses"][0]["korean"], "공부하다");
    for (const auto& s : e["senses"]) EXPECT_TRUE(s["korean"].is_string());

    EXPECT_EQ(a.rpc("dict_lookup", {{"p_word", "zzxq"}, {"p_lower", "zzxq"}, {"p_suffix", Json::array()}, {"p_title", nullptr}}).json(),
              (Json{{"status", "not_found"}, {"gen_status", "absent"}}));

    // A title whose stored vector is close to the river sense puts that sense first.
    Json bank = {{"p_word", "bank"}, {"p_lower", "bank"}, {"p_suffix", Json::array()}, {"p_title", "river trip"}};
    EXPECT_EQ(a.rpc("dict_lookup", bank).json()["senses"][0]["korean"], "은행");
    Json vec = a.fn("embed-title", {{"text", "the land along the side of a river We sat on the river bank and watched the boats. 둑"}})
                   .json()["embedding"];
    a.insert("sources", {{"source_id", "s1"}, {"title", "river trip"}, {"url", nullptr}});
    a.post("/rest/v1/title_vectors", {{"title_key", "river trip"}, {"source_id", "s1"}, {"embedding", vec},
                                      {"model", "gemini-embedding-001"}});
    EXPECT_EQ(a.rpc("dict_lookup", bank).json()["senses"][0]["korean"], "둑");
}

TEST(DevBackendProcedures, AppGateAndUnknownProceduresAnswerInTheServiceShape) {
    DevBackend backend;
    Api anon(backend);
    HttpResult gate = anon.rpc("app_gate_v1", Json::object());
    ASSERT_EQ(gate.status, 200);
    EXPECT_TRUE(gate.json()["min_supported"]["win"].is_string());
    EXPECT_TRUE(gate.json()["flags"].is_object());
    Json reply = {{"min_supported", {{"win", "0.3.0"}}}, {"notice", "maintenance"}, {"flags", {{"translate", false}}},
                  {"retry_after", 120}};
    backend.control("PUT", "/_dev/app_gate", {{"reply", reply}});
    EXPECT_EQ(anon.rpc("app_gate_v1", Json::object()).json(), reply);
    backend.control("PUT", "/_dev/app_gate", {{"reply", nullptr}});

    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"app_gate_v1", Json::object()}, {"no_such_procedure", Json::object()},
             {"delete_folder_tx", {{"p_wrong_name", "x"}}}}) {
        HttpResult r = anon.rpc(name, args);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.json()["code"], "PGRST202") << name;
        EXPECT_TRUE(r.json()["details"].is_string()) << name;
    }
}

}  // namespace
}  // namespace tarnwick::testing
