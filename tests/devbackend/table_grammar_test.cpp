// test-labels: backend process
// Conformance of the local backend's table service with the hosted one, each expectation taken from
// the hosted service's published grammar, error table and database behaviour: how filter values are
// read, LIKE wildcards and case folding, integer range, unfiltered writes, token refusals, the
// single-object media type, upserts, ?columns= inserts, quoted names in ?columns= and select, time
// stamp output and procedure-not-found wording.
#include <gtest/gtest.h>

#include <algorithm>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

std::vector<std::string> sorted_ids(const Json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[key].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

class DevBackendGrammar : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend_ = new DevBackend();
        user_ = new Api(Api::user(*backend_, "grammar@example.com"));
        Json rows = Json::array();
        for (auto [id, title] : std::vector<std::pair<const char*, const char*>>{
                 {"q1", "say \"hi\""},
                 {"q2", "\"quoted\""},
                 {"q3", "a,b(c)"},
                 {"q4", "back\\slash"},
                 {"q5", "quoted"},
                 {"w1", "100% sure"},
                 {"w2", "100x sure"},
                 {"w3", "a_b"},
                 {"w4", "axb"},
                 {"e1", "\xC3\x89" "clair"},  // Éclair
                 {"e2", "\xC3\xA9" "clair"},  // éclair
             })
            rows.push_back({{"source_id", id}, {"title", title}, {"url", nullptr}});
        user_->insert("sources", rows);
    }
    static void TearDownTestSuite() {
        delete user_;
        delete backend_;
    }
    // The source ids a query selects (sorted); "<status code>" when it is refused.
    static std::vector<std::string> select(const std::string& query) {
        HttpResult r = user_->get("/rest/v1/sources?select=source_id&" + query);
        if (r.status != 200) return {std::to_string(r.status) + " " + r.json().value("code", "")};
        return sorted_ids(r.json(), "source_id");
    }
    static DevBackend* backend_;
    static Api* user_;
};
DevBackend* DevBackendGrammar::backend_ = nullptr;
Api* DevBackendGrammar::user_ = nullptr;

// PostgREST reads a top-level filter value verbatim (everything after the operator, quotes
// included). Only `in.(...)` list items and values inside and/or trees may be double-quoted, with
// "\" taking the next character as it is, so reserved characters (, . : ( )) and quotes stay data.
TEST_F(DevBackendGrammar, TopLevelValuesAreVerbatimAndListAndTreeItemsParseQuotesWithEscapes) {
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V expected;
    } cases[] = {
        {"title=eq." + url_encode("\"quoted\""), {"q2"}},  // the quotes are part of the value
        {"title=eq.quoted", {"q5"}},
        {"title=eq." + url_encode("say \"hi\""), {"q1"}},
        {"title=eq." + url_encode("a,b(c)"), {"q3"}},
        {"title=eq." + url_encode("back\\slash"), {"q4"}},
        {"title=neq." + url_encode("\"quoted\"") + "&title=like.*quoted*", {"q5"}},
        {"title=in." + url_encode("(\"say \\\"hi\\\"\",\"a,b(c)\",\"back\\\\slash\")"), {"q1", "q3", "q4"}},
        {"title=in." + url_encode("(quoted,\"\\\"quoted\\\"\")"), {"q2", "q5"}},
        {"title=not.in." + url_encode("(\"a,b(c)\")") + "&source_id=in.(q1,q3)", {"q1"}},
        {"or=" + url_encode("(title.eq.\"say \\\"hi\\\"\",title.eq.\"back\\\\slash\")"), {"q1", "q4"}},
        {"or=" + url_encode("(title.ilike.\"*\\\"hi\\\"*\",and(title.eq.\"a,b(c)\",source_id.eq.q3))"), {"q1", "q3"}},
        {"or=" + url_encode("(title.in.(\"\\\"quoted\\\"\",x),source_id.eq.w1)"), {"q2", "w1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.query), c.expected) << c.query;

    // The owner is a uuid column: a quoted id is not a uuid (22P02, invalid_text_representation).
    EXPECT_EQ(select("user_id=eq." + url_encode("\"" + user_->user_id + "\"")), V{"400 22P02"});
    EXPECT_EQ(select("user_id=eq." + user_->user_id + "&source_id=eq.q1"), V{"q1"});
    // An unclosed quote is no quoted item: the item runs to ")" as it is. A list left open is refused.
    EXPECT_EQ(select("or=" + url_encode("(title.like.\"quoted*)")), V{"q2"});
    EXPECT_EQ(select("or=" + url_encode("(title.eq.x")), V{"400 PGRST100"});
}

// Postgres LIKE: "_" matches any single character and "%" any run; "\" escapes them. PostgREST
// also takes "*" for "%". LIKE is case-sensitive; ILIKE folds case by the database's locale, so
// "É" and "é" match each other.
TEST_F(DevBackendGrammar, LikeHasItsWildcardsAndIlikeFoldsCaseBeyondAscii) {
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V expected;
    } cases[] = {
        {"title=like." + url_encode("a_b"), {"w3", "w4"}},
        {"title=like." + url_encode("a\\_b"), {"w3"}},
        {"title=like." + url_encode("100%"), {"w1", "w2"}},
        {"title=like." + url_encode("100\\%*"), {"w1"}},
        {"title=like." + url_encode("*sure"), {"w1", "w2"}},
        {"title=like." + url_encode("%SURE"), {}},
        {"title=like." + url_encode("\xC3\xA9" "clair"), {"e2"}},
        {"title=ilike." + url_encode("\xC3\xA9" "clair"), {"e1", "e2"}},
        {"title=ilike." + url_encode("\xC3\x89" "CLAIR"), {"e1", "e2"}},
        {"title=ilike." + url_encode("_clair"), {"e1", "e2"}},  // "_" is one character, not one byte
        {"or=" + url_encode("(title.ilike.*SURE,title.like.a_b)"), {"w1", "w2", "w3", "w4"}},
        {"title=like." + url_encode("trailing\\"), {"400 22025"}},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.query), c.expected) << c.query;
}

// Postgres integer is -2147483648 to 2147483647; a value outside answers 22003
// (numeric_value_out_of_range), which PostgREST passes on as 400.
TEST(DevBackendIntegers, ValuesOutOfRangeAreRefusedNotStored) {
    DevBackend backend;
    Api a = Api::user(backend, "ints@example.com");
    struct Case {
        const char* body;
        long status;
        const char* code;
    } cases[] = {
        {R"({"name":"max","position":2147483647})", 201, ""},
        {R"({"name":"min","position":-2147483648})", 201, ""},
        {R"({"name":"wide","position":2147483648})", 400, "22003"},
        {R"({"name":"2^63","position":9223372036854775808})", 400, "22003"},
        {R"({"name":"huge","position":1e300})", 400, "22003"},
        {R"({"name":"deep","position":-9223372036854775809})", 400, "22003"},
        {R"({"name":"half","position":1.5})", 400, "22P02"},
    };
    for (const auto& c : cases) {
        HttpResult r = a.client->request("POST", "/rest/v1/folders", c.body, a.headers());
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (*c.code) {
            EXPECT_EQ(r.json()["code"], c.code) << c.body;
        }
    }
    HttpResult rows = a.get("/rest/v1/folders?select=name,position&order=position");
    ASSERT_EQ(rows.status, 200);
    EXPECT_EQ(rows.json(), Json::parse(R"([{"name":"min","position":-2147483648},{"name":"max","position":2147483647}])"));
    HttpResult filter = a.get("/rest/v1/folders?position=eq.99999999999");
    EXPECT_EQ(filter.status, 400);
    EXPECT_EQ(filter.json()["code"], "22003");
}

// The hosted project runs with the safe-update setting: an UPDATE or DELETE without a WHERE clause
// fails with 21000, which PostgREST answers with 400 when the message ends in "requires a WHERE
// clause".
TEST(DevBackendWrites, UnfilteredUpdatesAndDeletesAreRefused) {
    DevBackend backend;
    Api a = Api::user(backend, "safe@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "Keep"}, {"url", nullptr}});
    HttpResult patch = a.patch("/rest/v1/sources", {{"title", "Gone"}}, {"Prefer: return=representation"});
    EXPECT_EQ(patch.status, 400);
    EXPECT_EQ(patch.json()["code"], "21000");
    EXPECT_EQ(patch.json()["message"], "UPDATE requires a WHERE clause");
    HttpResult del = a.del("/rest/v1/sources?select=source_id");
    EXPECT_EQ(del.status, 400);
    EXPECT_EQ(del.json()["code"], "21000");
    EXPECT_EQ(del.json()["message"], "DELETE requires a WHERE clause");
    EXPECT_EQ(a.get("/rest/v1/sources?select=title").json(), Json::parse(R"([{"title":"Keep"}])"));
    // Any filter makes it a filtered write.
    EXPECT_EQ(a.patch("/rest/v1/sources?source_id=eq.s1", {{"title", "New"}}).status, 204);
    EXPECT_EQ(a.del("/rest/v1/sources?title=eq.New").status, 204);
    EXPECT_TRUE(a.get("/rest/v1/sources").json().empty());
}

// PostgREST's JWT errors: an expired token is a claims error, 401 PGRST303 "JWT expired"; an empty
// token after "Bearer" a decode error, 401 PGRST301 "Empty JWT is sent in Authorization header";
// both with WWW-Authenticate: Bearer error="invalid_token", error_description="<message>".
TEST(DevBackendTokens, ExpiredAndEmptyBearersAreRefusedWithTheServiceCodes) {
    DevBackendOptions options;
    options.access_ttl_s = 60;
    DevBackend backend(options);
    Api user = Api::user(backend, "tokens@example.com");
    backend.advance_clock(61);
    for (const char* path : {"/rest/v1/sources", "/rest/v1/rpc/app_gate_v1"}) {
        HttpResult expired = std::string(path).find("rpc") != std::string::npos ? user.post(path, Json::object()) : user.get(path);
        EXPECT_EQ(expired.status, 401) << path;
        EXPECT_EQ(expired.json()["code"], "PGRST303") << path;
        EXPECT_EQ(expired.json()["message"], "JWT expired") << path;
        EXPECT_EQ(expired.header("www-authenticate"), "Bearer error=\"invalid_token\", error_description=\"JWT expired\"")
            << path;
    }
    auto client = backend.client();
    for (const char* authorization : {"Authorization: Bearer ", "Authorization: Bearer"}) {
        HttpResult empty = client->request("GET", "/rest/v1/sources", {}, {"apikey: " + backend.anon_key(), authorization});
        EXPECT_EQ(empty.status, 401) << authorization;
        EXPECT_EQ(empty.json()["code"], "PGRST301") << authorization;
        EXPECT_EQ(empty.json()["message"], "Empty JWT is sent in Authorization header") << authorization;
    }
    HttpResult forged = client->request("GET", "/rest/v1/sources", {}, {"apikey: " + backend.anon_key(), "Authorization: Bearer a.b.c"});
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(forged.json()["code"], "PGRST301");
}

// PostgREST answers Accept: application/vnd.pgrst.object+json with that media type
// ("application/vnd.pgrst.object+json; charset=utf-8"); an upsert (merge-duplicates) whose payload
// holds only the key still updates the row and returns it; with ?columns= only the named columns
// are written and a key missing from a row is null, or the column default with Prefer:
// missing=default; a timestamptz prints as Postgres prints it (trailing zeros of the fraction
// dropped, no fraction when it is zero).
TEST(DevBackendWrites, MediaTypeUpsertOfTheKeyColumnsInsertAndStampForm) {
    DevBackend backend;
    Api a = Api::user(backend, "writes@example.com");
    a.insert("sources", {{"source_id", "s1"}, {"title", "One"}, {"url", nullptr}});
    HttpResult one = a.get("/rest/v1/sources?select=title&source_id=eq.s1", {"Accept: application/vnd.pgrst.object+json"});
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.header("content-type"), "application/vnd.pgrst.object+json; charset=utf-8");
    EXPECT_EQ(one.json(), (Json{{"title", "One"}}));
    EXPECT_EQ(a.get("/rest/v1/sources?select=title").header("content-type"), "application/json; charset=utf-8");

    const std::vector<std::string> upsert = {"Prefer: return=representation,resolution=merge-duplicates"};
    for (int round = 0; round < 2; ++round) {
        HttpResult r = a.post("/rest/v1/profiles?on_conflict=id", {{"id", a.user_id}}, upsert);
        EXPECT_EQ(r.status, 201) << round << " " << r.body;
        ASSERT_EQ(r.json().size(), 1u) << round << " " << r.body;
        EXPECT_EQ(r.json()[0]["id"], a.user_id);
    }

    HttpResult cols = a.post("/rest/v1/sources?columns=source_id,title,url&select=source_id,url",
                             Json::array({{{"source_id", "c1"}, {"title", "C1"}},
                                          {{"source_id", "c2"}, {"title", "C2"}, {"url", "https://x/"}, {"extra", 1}}}),
                             {"Prefer: return=representation"});
    ASSERT_EQ(cols.status, 201) << cols.body;
    EXPECT_EQ(cols.json(), Json::parse(R"([{"source_id":"c1","url":null},{"source_id":"c2","url":"https://x/"}])"));
    HttpResult nulls = a.post("/rest/v1/folders?columns=name,position", Json::array({{{"name", "F"}}}));
    EXPECT_EQ(nulls.status, 400);
    EXPECT_EQ(nulls.json()["code"], "23502");  // position is not null and the key was missing
    HttpResult defaults = a.post("/rest/v1/folders?columns=name,position&select=name,position", Json::array({{{"name", "F"}}}),
                                 {"Prefer: return=representation,missing=default"});
    ASSERT_EQ(defaults.status, 201) << defaults.body;
    EXPECT_EQ(defaults.json(), Json::parse(R"([{"name":"F","position":0}])"));
    HttpResult unknown = a.post("/rest/v1/sources?columns=source_id,nope", Json::array({{{"source_id", "c3"}}}));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["code"], "PGRST204");

    struct Stamp {
        const char* written;
        const char* shown;
    } stamps[] = {
        {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00+00:00"},
        {"2026-01-01T09:00:00.120+09:00", "2026-01-01T00:00:00.12+00:00"},
        {"2026-01-01T00:00:00.123456+00:00", "2026-01-01T00:00:00.123456+00:00"},
    };
    for (const auto& s : stamps) {
        HttpResult r = a.patch("/rest/v1/sources?source_id=eq.s1&select=last_seen_at", {{"last_seen_at", s.written}},
                               {"Prefer: return=representation"});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()[0]["last_seen_at"], s.shown) << s.written;
    }
}

// PostgREST's URL grammar lets a column name be surrounded in double quotes ("%22"), so that it may
// hold reserved characters; the quoted name is that column. The hosted JavaScript client quotes every
// name of ?columns= in a bulk insert (?columns="user_id","name","position"). A quoted name that is no
// column answers as an unquoted one does, naming the column without its quotes.
TEST(DevBackendWrites, QuotedNamesInColumnsAndSelectAreTheColumns) {
    DevBackend backend;
    Api a = Api::user(backend, "quoted@example.com");
    const std::vector<std::string> back = {"Prefer: return=representation"};
    HttpResult bulk = a.post("/rest/v1/folders?columns=" + url_encode(R"("user_id","name","position")") +
                                 "&select=" + url_encode(R"("name",place:"position")"),
                             Json::array({{{"user_id", a.user_id}, {"name", "A"}, {"position", 1}},
                                          {{"name", "B"}, {"position", 2}, {"extra", true}}}),
                             back);
    ASSERT_EQ(bulk.status, 201) << bulk.body;
    EXPECT_EQ(bulk.json(), Json::parse(R"([{"name":"A","place":1},{"name":"B","place":2}])"));

    HttpResult read = a.get("/rest/v1/folders?select=" + url_encode(R"("user_id",name)") + "&order=position");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json(), (Json{{{"user_id", a.user_id}, {"name", "A"}}, {{"user_id", a.user_id}, {"name", "B"}}}));

    HttpResult unknown = a.post("/rest/v1/folders?columns=" + url_encode(R"("name","nope")"), Json::array({{{"name", "C"}}}));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["code"], "PGRST204");
    EXPECT_EQ(unknown.json()["message"], "Could not find the 'nope' column of 'folders' in the schema cache");
    HttpResult unknown_select = a.get("/rest/v1/folders?select=" + url_encode(R"("nope")"));
    EXPECT_EQ(unknown_select.status, 400);
    EXPECT_EQ(unknown_select.json()["code"], "42703");
}

// PostgREST's PGRST202: "Could not find the function <schema>.<name> without parameters in the
// schema cache" for no argument, "...<name>(<a>, <b>) in the schema cache" otherwise (names sorted),
// and details "Searched for the function ... with parameter a" / "with parameters a, b" / "without
// parameters", "or with a single unnamed json/jsonb parameter" for a JSON body.
TEST(DevBackendProcedures, NotFoundIsWordedAsTheServiceWordsIt) {
    DevBackend backend;
    Api a = Api::user(backend, "rpc404@example.com");
    struct Case {
        Json args;
        const char* message;
        const char* details;
    } cases[] = {
        {Json::object(), "Could not find the function public.nope without parameters in the schema cache",
         "Searched for the function public.nope without parameters or with a single unnamed json/jsonb parameter, "
         "but no matches were found in the schema cache."},
        {{{"p_b", 1}}, "Could not find the function public.nope(p_b) in the schema cache",
         "Searched for the function public.nope with parameter p_b or with a single unnamed json/jsonb parameter, "
         "but no matches were found in the schema cache."},
        {{{"p_b", 1}, {"p_a", 2}}, "Could not find the function public.nope(p_a, p_b) in the schema cache",
         "Searched for the function public.nope with parameters p_a, p_b or with a single unnamed json/jsonb "
         "parameter, but no matches were found in the schema cache."},
    };
    for (const auto& c : cases) {
        HttpResult r = a.rpc("nope", c.args);
        EXPECT_EQ(r.status, 404) << c.args.dump();
        EXPECT_EQ(r.json()["code"], "PGRST202");
        EXPECT_EQ(r.json()["message"], c.message);
        EXPECT_EQ(r.json()["details"], c.details);
    }
}

}  // namespace
}  // namespace tarnwick::testing
