// test-labels: backend process
// The table service of the local backend: row ownership, paging with the row cap and exact counts,
// every filter the client uses, embedded relations, writes with their Prefer options, and the error
// bodies with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

// The keys come back in response order, so a comparison with an expected list also checks the
// sorting. Each value must be a JSON string, since get throws on null or a number.
std::vector<std::string> ids(const Json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[key].get<std::string>());
    return out;
}

// A read or a filtered write by someone else is not an error: it answers as if the rows did not
// exist. Writing a row that names a foreign owner is refused outright.
TEST(DevBackendTables, RowsBelongToTheirOwnerAndThePublicKeyAloneSeesNothing) {
    DevBackend backend;
    Api a = Api::user(backend, "a@example.com");
    Api b = Api::user(backend, "b@example.com");
    Api anon(backend);
    a.insert("sources", {{"source_id", "s-a"}, {"user_id", a.user_id}, {"title", "A's page"}, {"url", nullptr}});
    a.insert("folders", {{"user_id", a.user_id}, {"name", "Mine"}});

    // The owner's count of 1 comes first, so the empty answers for b and anon show hidden rows and
    // not a failed insert.
    for (const char* table : {"sources", "folders"}) {
        EXPECT_EQ(a.get(std::string("/rest/v1/") + table).json().size(), 1u) << table;
        EXPECT_TRUE(b.get(std::string("/rest/v1/") + table).json().empty()) << table;
        EXPECT_TRUE(anon.get(std::string("/rest/v1/") + table).json().empty()) << table;
    }
    // Another user's rows can be neither changed nor removed nor written in their name.
    HttpResult patch = b.patch("/rest/v1/sources?source_id=eq.s-a", {{"title", "stolen"}}, {"Prefer: return=representation"});
    // The filter names a real row, but b cannot see it, so the update matches nothing and still
    // succeeds. Asking for the representation makes this visible as an empty array.
    EXPECT_EQ(patch.status, 200);
    EXPECT_TRUE(patch.json().empty());
    EXPECT_EQ(b.del("/rest/v1/sources?source_id=eq.s-a", {"Prefer: return=representation"}).json().size(), 0u);
    // An empty answer to b does not prove the row is untouched, so the owner reads it back.
    EXPECT_EQ(a.get("/rest/v1/sources?select=title").json()[0]["title"], "A's page");
    // The token is b's while the body names a as the owner. This mismatch is what gets refused.
    HttpResult forged = b.post("/rest/v1/sources", {{"source_id", "s-x"}, {"user_id", a.user_id}, {"title", "x"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.json()["code"], "42501");
    HttpResult anon_insert = anon.post("/rest/v1/sources", {{"source_id", "s-y"}, {"title", "y"}});
    // The code is the same 42501 as for the forged row, but the status depends on the caller: 403
    // for a signed-in user, 401 for one with no user token.
    EXPECT_EQ(anon_insert.status, 401);
    EXPECT_EQ(anon_insert.json()["code"], "42501");
    // An upsert onto another user's key does not take their row.
    HttpResult upsert = b.post("/rest/v1/sources", {{"source_id", "s-a"}, {"user_id", b.user_id}, {"title", "mine now"}},
                               {"Prefer: resolution=merge-duplicates,return=representation"});
    // The body names b as its own owner, so the new row alone would be acceptable. The refusal
    // comes from the stored row s-a, which the merge would have to overwrite.
    EXPECT_EQ(upsert.status, 403);
    EXPECT_EQ(a.get("/rest/v1/sources?select=title").json()[0]["title"], "A's page");
}

// 2500 is no multiple of the page size, so the last page is a short one and its range end has to
// come from the rows returned, not from the limit.
TEST(DevBackendTables, PagesOfAThousandRowsCoverTwoAndAHalfThousand) {
    DevBackend backend;
    Api a = Api::user(backend, "pager@example.com");
    Json rows = Json::array();
    for (int i = 0; i < 2500; ++i) {
        // Zero padding makes text order equal number order: src-00999 sorts before src-01000. The
        // id takes 9 characters and a terminator, well within the 16 bytes.
        char id[16];
        std::snprintf(id, sizeof id, "src-%05d", i);
        rows.push_back({{"source_id", id}, {"user_id", a.user_id}, {"title", std::string("t") + id}, {"url", "u"}});
    }
    HttpResult bulk = a.post("/rest/v1/sources", rows);
    ASSERT_EQ(bulk.status, 201) << bulk.body;

    std::vector<std::string> all;
    // Pages by row range: offset and limit, as the client libraries send a range.
    struct Page {
        const char* range;
        std::size_t rows;
        // First and last row, counted from 0 and both included, then the total. Offset 2000 with
        // 500 rows left gives 2000-2499/2500.
        const char* content_range;
    } pages[] = {{"offset=0&limit=1000", 1000, "0-999/2500"}, {"offset=1000&limit=1000", 1000, "1000-1999/2500"},
                 {"offset=2000&limit=1000", 500, "2000-2499/2500"}};
    for (const auto& p : pages) {
        HttpResult r = a.get(std::string("/rest/v1/sources?select=source_id&order=source_id.asc&") + p.range,
                             {"Prefer: count=exact"});
        // With an exact count the service knows that the page is less than the whole and says 206.
        // The same kind of page without a count answers 200, as the capped request below shows.
        EXPECT_EQ(r.status, 206) << p.range;
        EXPECT_EQ(r.json().size(), p.rows) << p.range;
        EXPECT_EQ(r.header("content-range"), p.content_range);
        for (auto& id : ids(r.json(), "source_id")) all.push_back(id);
    }
    // Size, order and distinct ids belong together: 2500 sorted ids with no repeat mean that no
    // row was skipped or sent twice where two pages meet.
    ASSERT_EQ(all.size(), 2500u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 2500u);
    // The row cap holds whatever limit is asked; without a count the total is "*".
    HttpResult capped = a.get("/rest/v1/sources?select=source_id&order=source_id&limit=5000&offset=2000");
    EXPECT_EQ(capped.status, 200);
    // 2500 rows less the offset of 2000 leave 500, however large the limit.
    EXPECT_EQ(capped.json().size(), 500u);
    EXPECT_EQ(capped.header("content-range"), "2000-2499/*");
    // With no limit in the query the answer stops at 1000 of the 2500 rows.
    EXPECT_EQ(a.get("/rest/v1/sources?select=source_id").json().size(), 1000u);
    // The offset lies past the counted total of 2500, which is a range error and not an empty
    // page.
    HttpResult beyond = a.get("/rest/v1/sources?offset=3000", {"Prefer: count=exact"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.json()["code"], "PGRST103");
}

// One backend and one user serve the whole suite, set up once. The tests here only read, so they
// can run in any order; a test that writes would change what the others see.
class DevBackendFilters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend_ = new DevBackend();
        user_ = new Api(Api::user(*backend_, "filters@example.com"));
        // The second user's row has the same title as s1 and also a null url. If ownership were
        // not applied, "foreign" would turn up in several expected lists.
        Api other = Api::user(*backend_, "other@example.com");
        other.insert("sources", {{"source_id", "foreign"}, {"title", "Alpha Beta"}, {"url", nullptr}});
        const std::string u = user_->user_id;
        // The stamps use different offsets on purpose, so comparing them as text would mislead:
        // s3, written as 1 March 00:00+09:00, is 28 February 15:00 UTC. s4 has no stamp and s3
        // alone is deleted.
        user_->insert("sources", Json::array({
            {{"source_id", "s1"}, {"user_id", u}, {"title", "Alpha Beta"}, {"url", nullptr},
             {"last_seen_at", "2026-01-01T00:00:00+00:00"}, {"deleted_at", nullptr}},
            {{"source_id", "s2"}, {"user_id", u}, {"title", "alphabet soup"}, {"url", "https://a.example/x"},
             {"last_seen_at", "2026-02-01T09:00:00Z"}, {"deleted_at", nullptr}},
            {{"source_id", "s3"}, {"user_id", u}, {"title", "Gamma"}, {"url", "https://g.example/"},
             {"last_seen_at", "2026-03-01T00:00:00+09:00"}, {"deleted_at", "2026-03-02T00:00:00+00:00"}},
            {{"source_id", "s4"}, {"user_id", u}, {"title", "delta (draft)"}, {"url", nullptr},
             {"last_seen_at", nullptr}, {"deleted_at", nullptr}},
        }));
    }
    // The user was built from the backend, so it goes first.
    static void TearDownTestSuite() {
        delete user_;
        delete backend_;
    }
    // A refused query yields "<error>" besides the failed status check, so it cannot pass for an
    // empty selection, which the in.() case expects.
    static std::vector<std::string> select(const std::string& query) {
        HttpResult r = user_->get("/rest/v1/sources?select=source_id&" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        return r.status == 200 ? ids(r.json(), "source_id") : std::vector<std::string>{"<error>"};
    }
    static DevBackend* backend_;
    static Api* user_;
};
// The suite setup is static and runs before any fixture object exists, so the shared pointers are
// static members and need these definitions.
DevBackend* DevBackendFilters::backend_ = nullptr;
Api* DevBackendFilters::user_ = nullptr;

// Both time bounds name the same instant as s2's stamp: 18:00+09:00 is 09:00 UTC. So s2 appears
// under gte and lte alike, which shows that the bounds are inclusive and offsets are honoured. The
// null stamp of s4 meets neither.
TEST_F(DevBackendFilters, EachFilterSelectsTheRowsItNames) {
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        // Nulls sort as larger than any value: last in ascending order, first in descending,
        // unless nullsfirst or nullslast says otherwise. For url.desc,title.asc the null urls s1
        // and s4 lead, with the title breaking their tie, then the g address before the a address.
        V expected;
    } cases[] = {
        {"title=eq.Gamma&order=source_id", {"s3"}},
        {"title=neq.Gamma&order=source_id", {"s1", "s2", "s4"}},
        {"url=is.null&order=source_id", {"s1", "s4"}},
        {"url=not.is.null&order=source_id", {"s2", "s3"}},
        {"deleted_at=is.null&order=source_id", {"s1", "s2", "s4"}},
        {"source_id=in.(s1,s3,missing)&order=source_id", {"s1", "s3"}},
        {"source_id=in.()", {}},
        {"title=ilike." + url_encode("*ALPHA*") + "&order=source_id", {"s1", "s2"}},
        {"title=ilike." + url_encode("alpha*"), {"s1", "s2"}},
        {"title=ilike." + url_encode("*(draft)"), {"s4"}},
        {"last_seen_at=gte." + url_encode("2026-02-01T09:00:00+00:00") + "&order=source_id", {"s2", "s3"}},
        {"last_seen_at=lte." + url_encode("2026-02-01T18:00:00+09:00") + "&order=source_id", {"s1", "s2"}},
        {"or=" + url_encode("(title.ilike.*gamma*,url.is.null)") + "&order=source_id", {"s1", "s3", "s4"}},
        {"or=" + url_encode("(title.eq.Gamma,and(url.is.null,title.ilike.delta*))") + "&order=source_id",
         {"s3", "s4"}},
        {"order=last_seen_at.desc,source_id.asc", {"s4", "s3", "s2", "s1"}},
        {"order=last_seen_at.asc.nullsfirst", {"s4", "s1", "s2", "s3"}},
        {"order=url.desc,title.asc", {"s1", "s4", "s3", "s2"}},
        {"order=url.asc,source_id", {"s2", "s3", "s1", "s4"}},
        {"order=last_seen_at.desc.nullslast", {"s3", "s2", "s1", "s4"}},
        {"order=last_seen_at.asc.nullslast", {"s1", "s2", "s3", "s4"}},
        {"order=source_id&limit=2&offset=1", {"s2", "s3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.query), c.expected) << c.query;
}

// These cases call the service directly, because the select helper expects 200. PGRST codes come
// from the REST layer, the five-character ones are SQLSTATEs from the database.
TEST_F(DevBackendFilters, BadFiltersAnswerWithTheServiceCodes) {
    struct Case {
        std::string query;
        long status;
        const char* code;
    } cases[] = {
        {"no_such=eq.1", 400, "42703"},
        {"select=nope", 400, "42703"},
        {"select=source_id,nowhere(id)", 400, "PGRST200"},
        {"last_seen_at=gte.yesterday", 400, "22007"},
        {"title=between.a", 400, "PGRST100"},
        {"order=title.sideways", 400, "PGRST100"},
    };
    for (const auto& c : cases) {
        HttpResult r = user_->get("/rest/v1/sources?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.json()["code"], c.code) << c.query;
        // Only the presence of the members is checked; details or hint may be null.
        for (const char* member : {"message", "details", "hint"}) EXPECT_TRUE(r.json().contains(member)) << c.query;
    }
    HttpResult table = user_->get("/rest/v1/no_such_table");
    // An unknown table is a missing resource, 404, while an unknown column in a query is a bad
    // request, 400.
    EXPECT_EQ(table.status, 404);
    EXPECT_EQ(table.json()["code"], "PGRST205");
}

TEST(DevBackendTables, SelectsEmbedSensesAndTheOwningSource) {
    DevBackend backend;
    Api a = Api::user(backend, "embed@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "Reading"}, {"url", nullptr}});
    // One procedure call stores the word together with its senses, in the order of p_senses.
    HttpResult saved = a.rpc("save_word_snapshot_v1",
                             {{"p_source_id", "s1"}, {"p_lemma", "Bank"}, {"p_phonetic", "bæŋk"}, {"p_korean", "은행"},
                              {"p_senses", {{{"korean", "은행"}, {"definition", "a place for money"}, {"example", nullptr},
                                             {"pos", "noun"}},
                                            {{"korean", "둑"}, {"definition", "the side of a river"}, {"example", "by the bank"},
                                             {"pos", "noun"}}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    // word_senses(...) embeds the child rows as an array. source:sources(title) embeds the one
    // parent row as an object and renames it to "source".
    HttpResult r = a.get("/rest/v1/words?select=word_id,lemma,word_senses(rank,korean,definition,example,pos),"
                         "source:sources(title)&deleted_at=is.null");
    ASSERT_EQ(r.status, 200) << r.body;
    Json word = r.json().at(0);
    // It was sent as "Bank": the stored lemma is lower case.
    EXPECT_EQ(word["lemma"], "bank");
    ASSERT_EQ(word["word_senses"].size(), 2u);
    EXPECT_EQ(word["word_senses"][1]["korean"], "둑");
    // Ranks count from 0, so the second sense has rank 1.
    EXPECT_EQ(word["word_senses"][1]["rank"], 1);
    EXPECT_TRUE(word["word_senses"][0]["example"].is_null());
    EXPECT_EQ(word["source"]["title"], "Reading");
    // Exactly one row as an object, else 406 PGRST116.
    HttpResult one = a.get("/rest/v1/words?select=lemma", {"Accept: application/vnd.pgrst.object+json"});
    // The body is the object itself, so the member is read without an index.
    EXPECT_EQ(one.json()["lemma"], "bank");
    HttpResult none = a.get("/rest/v1/words?lemma=eq.none", {"Accept: application/vnd.pgrst.object+json"});
    EXPECT_EQ(none.status, 406);
    EXPECT_EQ(none.json()["code"], "PGRST116");
}

// The steps build on each other. s1 holds the title until it is trashed, s5 then takes it, and s6
// collides with s5.
TEST(DevBackendTables, UrlLessTitlesAreUniqueAmongLiveSourcesOnly) {
    DevBackend backend;
    Api a = Api::user(backend, "titles@example.com");
    Api b = Api::user(backend, "titles2@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "Notes"}, {"url", nullptr}});
    HttpResult clash = a.post("/rest/v1/sources", {{"source_id", "s2"}, {"title", "Notes"}, {"url", nullptr}});
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.json()["code"], "23505");
    // 23505 stands for any unique violation, so the details must name these columns to show that
    // the title rule was hit and not the primary key.
    EXPECT_NE(clash.json()["details"].get<std::string>().find("(user_id, title)"), std::string::npos);
    // Titles with an address may repeat, and so may another user's.
    a.insert("sources", {{"source_id", "s3"}, {"title", "Notes"}, {"url", "https://n.example/"}});
    b.insert("sources", {{"source_id", "s4"}, {"title", "Notes"}, {"url", nullptr}});
    // A trashed source's title is free again.
    EXPECT_EQ(a.rpc("delete_source_tx", {{"p_source_id", "s1"}}).status, 200);
    HttpResult reuse = a.post("/rest/v1/sources", {{"source_id", "s5"}, {"title", "Notes"}, {"url", nullptr}});
    EXPECT_EQ(reuse.status, 201) << reuse.body;
    // Renaming into a live title is the same violation.
    a.insert("sources", {{"source_id", "s6"}, {"title", "Other"}, {"url", nullptr}});
    // The clash is with s5: s1 is trashed and s3 has an address, so neither counts.
    EXPECT_EQ(a.patch("/rest/v1/sources?source_id=eq.s6", {{"title", "Notes"}}).json()["code"], "23505");
}

TEST(DevBackendTables, WritesFollowPreferAndUpsertOnTheConflictTarget) {
    DevBackend backend;
    Api a = Api::user(backend, "writes@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "T"}, {"url", nullptr}});
    HttpResult minimal = a.post("/rest/v1/sentences", {{"sentence_id", "op-1"}, {"user_id", a.user_id},
                                                       {"source_id", "s1"}, {"original", "Hi."}, {"korean", "안녕."}});
    // With no Prefer header an insert answers 201 and sends no row back.
    EXPECT_EQ(minimal.status, 201);
    EXPECT_TRUE(minimal.body.empty());
    // The key exists and no merge was asked for, so the repeat is a conflict.
    HttpResult dup = a.post("/rest/v1/sentences", {{"sentence_id", "op-1"}, {"source_id", "s1"}, {"original", "x"}});
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.json()["code"], "23505");

    std::vector<double> v(768, 0.5);
    Json row = {{"user_id", a.user_id}, {"title_key", "k"}, {"source_id", "s1"}, {"embedding", v}, {"model", "m1"}};
    std::vector<std::string> prefer = {"Prefer: resolution=merge-duplicates,return=minimal"};
    EXPECT_EQ(a.post("/rest/v1/title_vectors?on_conflict=user_id,title_key", row, prefer).status, 201);
    // Only the model changes while both key columns stay, so the second post must replace the
    // first row. It answers 201 too, although it creates nothing.
    row["model"] = "m2";
    EXPECT_EQ(a.post("/rest/v1/title_vectors?on_conflict=user_id,title_key", row, prefer).status, 201);
    HttpResult stored = a.get("/rest/v1/title_vectors?select=title_key,model,embedding", {"Prefer: count=exact"});
    // A total of 1 shows that the rows were merged; m2 below shows that the later one won.
    EXPECT_EQ(stored.header("content-range"), "0-0/1");
    EXPECT_EQ(stored.json()[0]["model"], "m2");
    // The vector comes back as a JSON array: size() of a JSON string would be 1.
    EXPECT_EQ(stored.json()[0]["embedding"].size(), 768u);

    // The filter is applied to the row as it was before the write. The updated row no longer has a
    // null deleted_at, yet it is returned.
    HttpResult upd = a.patch("/rest/v1/sentences?sentence_id=eq.op-1&deleted_at=is.null",
                             {{"deleted_at", "2026-05-01T10:00:00.123456+00:00"}}, {"Prefer: return=representation"});
    ASSERT_EQ(upd.status, 200);
    EXPECT_EQ(upd.json()[0]["deleted_at"], "2026-05-01T10:00:00.123456+00:00");
    // An explicit null clears the column, and without a representation the answer is 204.
    EXPECT_EQ(a.patch("/rest/v1/sentences?sentence_id=eq.op-1", {{"deleted_at", nullptr}}).status, 204);
    HttpResult gone = a.del("/rest/v1/title_vectors?title_key=eq.k", {"Prefer: return=representation"});
    EXPECT_EQ(gone.json().size(), 1u);

    HttpResult unknown = a.post("/rest/v1/sentences", {{"sentence_id", "op-2"}, {"colour", "red"}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["code"], "PGRST204");
    HttpResult missing_parent = a.post("/rest/v1/sentences", {{"sentence_id", "op-3"}, {"source_id", "nowhere"},
                                                              {"original", "x"}});
    EXPECT_EQ(missing_parent.status, 409);
    // A missing parent breaks the foreign key and answers 409, the same status as a duplicate key,
    // so the code tells them apart.
    EXPECT_EQ(missing_parent.json()["code"], "23503");
    HttpResult review = a.post("/rest/v1/reviews", {{"review_id", "r1"}, {"is_known", true}});
    EXPECT_EQ(review.status, 400);
    EXPECT_EQ(review.json()["code"], "23514");
    // This row names a sentence, unlike r1, so what is left to refuse is the number 7 in a boolean
    // column.
    HttpResult mistyped = a.post("/rest/v1/reviews", {{"review_id", "r2"}, {"is_known", 7}, {"sentence_id", "op-1"}});
    EXPECT_EQ(mistyped.json()["code"], "22P02");
}

// Deleting the account does not make its token invalid at once: the requests below still get past
// authentication, and the write fails on the foreign key to the users table instead of with 401.
TEST(DevBackendTables, ATokenOfADeletedAccountMeetsTheMissingUserOnWrite) {
    DevBackend backend;
    Api a = Api::user(backend, "gone@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "T"}, {"url", nullptr}});
    ASSERT_EQ(a.fn("delete-account", {{"password", "correct-horse-1"}}).json()["status"], "deleted");
    HttpResult r = a.post("/rest/v1/profiles", {{"id", a.user_id}, {"username", "ghost"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["code"], "23503");
    EXPECT_NE(r.json()["details"].get<std::string>().find("is not present in table \"users\""), std::string::npos);
    // The read is accepted as well but finds nothing, since the source went with the account.
    EXPECT_TRUE(a.get("/rest/v1/sources").json().empty());
}

}  // namespace
}  // namespace tarnwick::testing
