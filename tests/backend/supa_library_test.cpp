// test-labels: backend process
// Library data over HTTPS against the local backend: full reads in pages, malformed reads, profiles,
// sources (adoption of a taken title, renaming, moving), words and their details, review states,
// search with the table service's special characters, title vectors.
#include "backend/supa_library.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "backend/supa_folders.h"
#include "backend/supa_trash.h"
#include "support/backend_account.h"

namespace tarnwick::backend::supa {
namespace {

using testing::BackendAccount;
using testing::DevBackend;

// Requests of one table or procedure path since `since`.
std::vector<Json> requests_to(DevBackend& server, long long since, const std::string& path) {
    std::vector<Json> out;
    // Paths are compared whole. The query string is kept under its own key in the log and does not
    // disturb the match.
    for (const auto& r : server.requests(since))
        if (r["path"] == path) out.push_back(r);
    return out;
}

// Writes straight to the table, past the library functions under test, and returns the rows as the
// backend stored them, including ids it assigned. It takes one object or an array, and the answer
// is a list in both cases, which is why the helpers below pick element 0.
Json insert_rows(BackendAccount& me, std::string_view table_name, const Json& rows) {
    postgrest::Query q{std::string(table_name)};
    return me.client().execute(q.insert(rows), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data;
}

// The caller chooses the id, so tests can name sources by fixed texts. Without an address or a
// folder the source is an url-less one at the root.
Json new_source(BackendAccount& me, const std::string& id, const std::string& title, Json url = nullptr,
                Json folder = nullptr) {
    return insert_rows(me, table::SOURCES,
                       Json{{"source_id", id}, {"user_id", me.user_id()}, {"title", title}, {"url", url}, {"folder_id", folder}})[0];
}

// The word id is not given here but assigned by the backend, so callers must take it from the
// returned row. The creation time is given because lists are checked for newest first.
Json new_word(BackendAccount& me, const std::string& source_id, const std::string& lemma, const std::string& korean,
              const std::string& created_at) {
    return insert_rows(me, table::WORDS,
                       Json{{"user_id", me.user_id()},
                            {"source_id", source_id},
                            {"lemma", lemma},
                            {"korean", korean},
                            {"created_at", created_at}})[0];
}

// Reads must throw without an admitted context, so that a missing login is not mistaken for an
// empty library. Touching a source only reports false, because it never raises.
TEST(SupaLibrary, NothingIsAskedWithoutAnAdmittedContext) {
    auth_runtime().invalidate();
    EXPECT_THROW(load_tree(), AuthError);
    EXPECT_THROW(search("apple"), AuthError);
    EXPECT_FALSE(touch_source("abc"));
}

// The times repeat every 60 sources, so many rows tie on last_seen_at. Only the id as second sort
// key makes the order complete; without it a tied row could appear on two pages or on none.
TEST(SupaLibrary, TwoAndAHalfThousandSourcesAreReadInThreePagesWithACompleteOrder) {
    DevBackend server;
    BackendAccount me(server, "pages@example.com");
    Json rows = Json::array();
    for (int i = 0; i < 2500; ++i) {
        char id[32];
        // Padding to five digits makes the text order of the ids equal to their number order.
        std::snprintf(id, sizeof id, "src-%05d", i);
        // Every fifth source was never seen: it must come last, not first as the server orders nulls.
        Json seen = i % 5 == 0 ? Json(nullptr) : Json(fmt::format("2026-01-01T00:00:{:02d}.000000+00:00", i % 60));
        rows.push_back({{"source_id", id}, {"user_id", me.user_id()}, {"title", id}, {"url", "https://x/" + std::string(id)},
                        {"last_seen_at", seen}});
    }
    insert_rows(me, table::SOURCES, rows);

    // Taken after the insert, which uses the same path and would otherwise be counted as a read.
    long long since = server.last_request_seq();
    Json tree = load_tree();
    auto reads = requests_to(server, since, "/rest/v1/sources");
    // The offsets are 0, 1000 and 2000. The third page holds only 500 rows, and that short page
    // must end the reading without a fourth request.
    ASSERT_EQ(reads.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        std::string query = reads[i]["query"];
        EXPECT_NE(query.find(fmt::format("offset={}&limit=1000", i * 1000)), std::string::npos) << query;
    }
    EXPECT_NE(reads[0]["query"].get<std::string>().find("order=last_seen_at.desc%2Csource_id.asc"), std::string::npos)
        << reads[0]["query"];
    // The account has no folders, so a single empty page settles that table.
    EXPECT_EQ(requests_to(server, since, "/rest/v1/folders").size(), 1u);

    const Json& sources = tree["sources"];
    ASSERT_EQ(sources.size(), 2500u);
    std::set<std::string> ids;
    for (const auto& s : sources) ids.insert(s["source_id"].get<std::string>());
    EXPECT_EQ(ids.size(), 2500u);  // no page overlapped another
    // A fifth of 2500, that is 500 sources, has no time. The 2000 dated ones must fill indexes 0
    // to 1999 and the undated ones 2000 to 2499, so both sides of that border are checked.
    EXPECT_FALSE(sources[0]["last_seen_at"].is_null());
    EXPECT_TRUE(sources[2499]["last_seen_at"].is_null());
    EXPECT_TRUE(sources[2000]["last_seen_at"].is_null());
    EXPECT_FALSE(sources[1999]["last_seen_at"].is_null());
}

// An answer of the wrong shape must raise an error, because showing it as an empty library would
// look like lost data.
TEST(SupaLibrary, AReadThatIsNotAListOfObjectsIsMalformedNeverAnEmptyLibrary) {
    DevBackend server;
    BackendAccount me(server, "malformed@example.com");
    struct Case {
        const char* name;
        Json body;
    } cases[] = {{"object", Json{{"source_id", "s"}}}, {"list of texts", Json::array({"s"})}, {"null", nullptr}};
    for (const auto& c : cases) {
        // Status 200 leaves the shape of the body as the only thing wrong with the reply.
        server.inject({{"method", "GET"}, {"path", "/rest/v1/sources"}, {"replies", {{{"status", 200}, {"body", c.body}}}}});
        try {
            load_tree();
            ADD_FAILURE() << c.name;
        } catch (const MalformedRead& e) {
            EXPECT_EQ(e.code(), "MALFORMED_READ") << c.name;
        }
        // Each case needs its own injected reply, so the previous one is removed first.
        server.clear_faults();
    }
}

// Among sources without an address a title is unique, and saving a taken one returns the existing
// source instead of failing. The caller must go on with the id in the reply, not with the one it
// sent.
TEST(SupaLibrary, SaveSourceAdoptsATakenTitleAndStoresABlankOneAsNoTitle) {
    DevBackend server;
    BackendAccount me(server, "adopt@example.com");
    Json first = save_source(Json{{"source_id", "11111111-1111-4111-8111-111111111111"}, {"title", "Notepad"}, {"url", nullptr}});
    EXPECT_EQ(first, (Json{{"source_id", "11111111-1111-4111-8111-111111111111"}, {"title", "Notepad"}, {"url", nullptr}}));
    // The other process created the same url-less title meanwhile: the caller adopts that id.
    Json again = save_source(Json{{"source_id", "22222222-2222-4222-8222-222222222222"}, {"title", "Notepad"}, {"url", nullptr}});
    // The second id was never stored. Words saved under it would have no source, which is why the
    // reply carries the first id.
    EXPECT_EQ(again["source_id"], "11111111-1111-4111-8111-111111111111");
    // Titles of sources with an address may repeat.
    Json page = save_source(Json{{"source_id", "33333333-3333-4333-8333-333333333333"}, {"title", "Notepad"}, {"url", "https://a/"}});
    // The same title with an address keeps its own id, so adoption does not reach sources that
    // have one.
    EXPECT_EQ(page["source_id"], "33333333-3333-4333-8333-333333333333");
    Json untitled = save_source(Json{{"source_id", "44444444-4444-4444-8444-444444444444"}, {"title", ""}, {"url", nullptr}});
    // The empty title comes back as the placeholder text shown for a source without a title.
    EXPECT_EQ(untitled["title"], "(제목 없음)");

    // With an address the title is not consulted, as the text passed here matches no source.
    // Without one the title decides, and it must find the url-less Notepad rather than the page of
    // the same name saved after it.
    EXPECT_EQ(find_source(std::string("https://a/"), "ignored").value()["source_id"], "33333333-3333-4333-8333-333333333333");
    EXPECT_EQ(find_source(std::nullopt, "Notepad").value()["source_id"], "11111111-1111-4111-8111-111111111111");
    EXPECT_FALSE(find_source(std::nullopt, "Nothing").has_value());
}

// The table service reads a top-level eq value verbatim, quotes included: the owner, a title with
// quotes and reserved characters, and an address are sent percent-encoded and never quoted, and
// each finds its row.
TEST(SupaLibrary, EqValuesAreSentPlainAndFindTitlesWithQuotesAndReservedCharacters) {
    DevBackend server;
    BackendAccount me(server, "plain@example.com");
    // As data this title holds plain double quotes, a comma, parentheses, a full stop and one
    // backslash. The address below adds the ampersand and equals sign, which would split a query
    // string if sent unencoded.
    const std::string title = "He said \"hi\", (twice). a\\b";
    const std::string url = "https://example.com/a?x=1&y=\"2\"";
    save_source(Json{{"source_id", "11111111-1111-4111-8111-111111111111"}, {"title", title}, {"url", nullptr}});
    save_source(Json{{"source_id", "22222222-2222-4222-8222-222222222222"}, {"title", "T"}, {"url", url}});

    long long since = server.last_request_seq();
    EXPECT_EQ(find_source(std::nullopt, title).value()["source_id"], "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(find_source(url, "ignored").value()["source_id"], "22222222-2222-4222-8222-222222222222");
    std::vector<Json> reads = requests_to(server, since, "/rest/v1/sources");
    ASSERT_EQ(reads.size(), 2u);
    // The logged query is still percent-encoded, so a quoted value would show up as eq.%22.
    // Neither the title nor the address begins with a quote, so such a match could only come from
    // quotes added around the value.
    for (const auto& r : reads) {
        std::string query = r["query"].get<std::string>();
        EXPECT_NE(query.find("user_id=eq." + me.user_id()), std::string::npos) << query;
        EXPECT_EQ(query.find("eq.%22"), std::string::npos) << query;
    }
}

// A successful rename raises the source revision by one and signals the other process. A taken
// name is an ordinary answer with a status, not an exception, and changes neither.
TEST(SupaLibrary, RenameTrimsBlanksToNoTitleAnswersNameTakenAndInvalidates) {
    DevBackend server;
    BackendAccount me(server, "rename@example.com");
    platform::FakeNamedObjects objects;
    // The two signals stand for two processes on the same named objects: the first one is
    // registered as the sender, the second one listens.
    reload_signal::ReloadSignal window(objects), capture(objects);
    set_reload_signal(&window);
    new_source(me, "s-a", "Alpha");
    new_source(me, "s-b", "Beta");

    // The order matters. The first two cases rename the same source in turn, so it is called Gamma
    // when the last one asks for Beta, which the other source holds.
    struct Case {
        const char* title;
        Json expected;
    } cases[] = {
        {"   ", Json{{"status", "ok"}, {"title", "(제목 없음)"}}},
        {"  Gamma\t", Json{{"status", "ok"}, {"title", "Gamma"}}},
        {"Beta", Json{{"status", "name_taken"}, {"title", "Beta"}}},
    };
    for (const auto& c : cases) {
        long long revision = source_revision();
        Json r = rename_source("s-a", c.title);
        EXPECT_EQ(r["status"], c.expected["status"]) << c.title;
        // The two answers differ in shape: success carries the stored row under source, while a
        // taken name repeats the wanted title at the top level.
        if (r["status"] == "ok") {
            EXPECT_EQ(r["source"]["title"], c.expected["title"]) << c.title;
            EXPECT_EQ(source_revision(), revision + 1);
            EXPECT_TRUE(capture.wait(std::chrono::milliseconds(0))) << c.title;
        } else {
            EXPECT_EQ(r["title"], c.expected["title"]);
            EXPECT_EQ(source_revision(), revision);
            // This can only be false because the wait after each success above used up that
            // signal.
            EXPECT_FALSE(capture.wait(std::chrono::milliseconds(0)));
        }
    }
    // The refused rename left the title of the previous case in place.
    EXPECT_EQ(find_source(std::nullopt, "Gamma").value()["source_id"], "s-a");
    // Unlike a taken name, an unknown source is a wrong argument and throws.
    EXPECT_THROW(rename_source("s-missing", "x"), InvalidArgument);
    // The registered signal is local to this test, so the pointer must not outlive it.
    set_reload_signal(nullptr);
}

// Moving a source leaves the source revision as it was, in contrast to moving a folder or renaming
// a source.
TEST(SupaLibrary, MoveSourceNeedsLiveTargetsAndDoesNotInvalidate) {
    DevBackend server;
    BackendAccount me(server, "move@example.com");
    new_source(me, "s-1", "One");
    Json folder = create_folder("Reading", std::nullopt);
    std::string fid = folder["folder_id"];
    long long revision = source_revision();
    EXPECT_EQ(move_source("s-1", fid)["folder_id"], fid);
    // No folder means the root, stored as a null folder id.
    EXPECT_TRUE(move_source("s-1", std::nullopt)["folder_id"].is_null());
    EXPECT_EQ(source_revision(), revision);
    // Each case has one bad target. The first has an unknown source and the root as a valid goal,
    // the second a live source and an unknown folder, so the code tells the caller which of the
    // two is gone.
    struct Case {
        const char* source;
        std::optional<std::string> folder;
        const char* code;
    } cases[] = {{"s-none", std::nullopt, "SOURCE_NOT_LIVE"}, {"s-1", std::string("f-none"), "FOLDER_NOT_LIVE"}};
    for (const auto& c : cases) {
        try {
            move_source(c.source, c.folder);
            ADD_FAILURE() << c.code;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

// The first three checks must run before the profile exists. Reading then gives nothing or null
// without an error, but storing settings is refused, since there is no profile to hold them.
TEST(SupaLibrary, ProfileAndViewSettings) {
    DevBackend server;
    BackendAccount me(server, "profile@example.com");
    EXPECT_FALSE(get_profile().has_value());
    EXPECT_TRUE(get_view_settings().is_null());
    EXPECT_THROW(set_view_settings(Json{{"sort", "a"}}), InvalidArgument);
    // The profile is keyed by the user id, and a later call with another name returns the existing
    // profile unchanged.
    Json p = ensure_profile("learner");
    EXPECT_EQ(p["id"], me.user_id());
    EXPECT_EQ(ensure_profile("other")["username"], "learner");  // read, not inserted again
    Json settings{{"columns", {1, 2}}, {"sort", "recent"}};
    EXPECT_EQ(set_view_settings(settings), settings);
    EXPECT_EQ(set_view_settings(Json{{"sort", "alpha"}}), (Json{{"sort", "alpha"}}));  // replaced whole
    EXPECT_EQ(get_view_settings(), (Json{{"sort", "alpha"}}));
}

// The folder Child lies under Root and each holds one source with 300 words, while a third source
// at the top level holds one. Every scope thus has a known size: 600 under Root, 300 under Child
// and 601 in all.
TEST(SupaLibrary, WordsDetailsAndScopesWithTheirCaps) {
    DevBackend server;
    BackendAccount me(server, "words@example.com");
    Json root = create_folder("Root", std::nullopt);
    Json child = create_folder("Child", std::string(root["folder_id"]));
    new_source(me, "s-root", "R", nullptr, root["folder_id"]);
    new_source(me, "s-child", "C", nullptr, child["folder_id"]);
    new_source(me, "s-loose", "L");
    Json rows = Json::array();
    for (int i = 0; i < 300; ++i)
        for (const char* s : {"s-root", "s-child"})
            rows.push_back({{"user_id", me.user_id()}, {"source_id", s}, {"lemma", fmt::format("w{}{}", s, i)},
                            {"created_at", fmt::format("2026-01-01T00:{:02d}:{:02d}.000000+00:00", i / 60, i % 60)}});
    insert_rows(me, table::WORDS, rows);
    // This word is a month newer than the others, so it must come first in any list that includes
    // its source.
    Json loose = new_word(me, "s-loose", "apple", "사과", "2026-02-01T00:00:00.000000+00:00");
    // The senses are stored with rank 2 before rank 1, so the right order below can only come from
    // sorting by rank.
    insert_rows(me, table::WORD_SENSES,
                Json::array({{{"user_id", me.user_id()}, {"word_id", loose["word_id"]}, {"rank", 2}, {"korean", "둘"}},
                             {{"user_id", me.user_id()}, {"word_id", loose["word_id"]}, {"rank", 1}, {"korean", "하나"}}}));

    // Root covers its own source and the one in its child, 600 words. With a limit of 500 the list
    // is cut and the flag says so.
    Json under = words_under_folder(std::string(root["folder_id"]), 500);
    EXPECT_EQ(under["words"].size(), 500u);
    EXPECT_TRUE(under["capped"].get<bool>());
    // The times share one format, so comparing them as text compares them as times.
    EXPECT_GE(under["words"][0]["created_at"].get<std::string>(), under["words"][499]["created_at"].get<std::string>());
    // The 300 words stay below the limit, so nothing is cut and the flag is false.
    Json child_only = words_under_folder(std::string(child["folder_id"]), 500);
    EXPECT_EQ(child_only["words"].size(), 300u);
    EXPECT_FALSE(child_only["capped"].get<bool>());

    // Without a folder the scope is the whole library, including sources that lie in no folder,
    // and 601 words fit within 1000.
    Json everything = words_in_scope(std::nullopt, 1000);
    EXPECT_EQ(everything["words"].size(), 601u);
    EXPECT_EQ(everything["words"][0]["lemma"], "apple");  // newest first, root sources included
    EXPECT_FALSE(everything["capped"].get<bool>());

    Json listed = list_words("s-loose");
    ASSERT_EQ(listed.size(), 1u);
    // The plain list leaves the senses out. They are asked for separately by word id below.
    EXPECT_FALSE(listed[0].contains("word_senses"));
    // The result is an object keyed by word id. An id that finds no word is left out, so callers
    // must check for the key and not expect one entry per id asked.
    Json details = get_word_details({loose["word_id"].get<std::string>(), "not-a-word"});
    ASSERT_EQ(details.size(), 1u);
    const Json& d = details[loose["word_id"].get<std::string>()];
    EXPECT_EQ(d["korean"], "사과");
    ASSERT_EQ(d["senses"].size(), 2u);
    EXPECT_EQ(d["senses"][0]["korean"], "하나");
    // The rank only decides the order of the senses and is removed from the answer.
    EXPECT_FALSE(d["senses"][0].contains("rank"));
}

// The 2302 ids are asked in calls of 1000, 1000 and 302, and the answers are merged into one
// object with an entry for every id.
TEST(SupaLibrary, ReviewStatesCoverEveryAskedIdInCallsOfAThousand) {
    DevBackend server;
    BackendAccount me(server, "reviews@example.com");
    new_source(me, "s", "S");
    Json w1 = new_word(me, "s", "known", "", "2026-01-01T00:00:00.000000+00:00");
    Json w2 = new_word(me, "s", "unknown", "", "2026-01-01T00:00:01.000000+00:00");
    // The first word was answered wrong and a day later right, so its latest review makes it known
    // while the wrong count stays 1. The second word has a single wrong review, which makes it
    // unknown with the same count.
    insert_rows(me, table::REVIEWS,
                Json::array({{{"user_id", me.user_id()}, {"word_id", w1["word_id"]}, {"is_known", false}, {"created_at", "2026-01-02T00:00:00+00:00"}},
                             {{"user_id", me.user_id()}, {"word_id", w1["word_id"]}, {"is_known", true}, {"created_at", "2026-01-03T00:00:00+00:00"}},
                             {{"user_id", me.user_id()}, {"word_id", w2["word_id"]}, {"is_known", false}, {"created_at", "2026-01-02T00:00:00+00:00"}}}));
    std::vector<std::string> ids;
    for (int i = 0; i < 2300; ++i) ids.push_back(fmt::format("missing-{}", i));
    // The two real words come last, so they travel in the third call, and their states are right
    // only if that call's answer is merged as well.
    ids.push_back(w1["word_id"]);
    ids.push_back(w2["word_id"]);
    long long since = server.last_request_seq();
    Json states = get_review_states(ids);
    EXPECT_EQ(requests_to(server, since, "/rest/v1/rpc/word_review_states").size(), 3u);
    EXPECT_EQ(states.size(), ids.size());
    // An id without reviews is not left out but reported as new with no wrong answers.
    EXPECT_EQ(states["missing-7"], (Json{{"status", "new"}, {"wrong_count", 0}}));
    EXPECT_EQ(states[w1["word_id"].get<std::string>()], (Json{{"status", "known"}, {"wrong_count", 1}}));
    EXPECT_EQ(states[w2["word_id"].get<std::string>()], (Json{{"status", "unknown"}, {"wrong_count", 1}}));
    // An empty list is a valid question with an empty answer. Giving neither argument or both is
    // an error, because the call then does not say which words are meant.
    EXPECT_TRUE(get_review_states(std::vector<std::string>{}).empty());
    EXPECT_THROW(get_review_states(std::nullopt, std::nullopt), InvalidArgument);
    EXPECT_THROW(get_review_states(ids, ids), InvalidArgument);
}

// Characters special to the table service become blanks, the text is trimmed, and a star is put on
// each side. For example x,y(z) turns into x y z with a trailing blank that is cut. Backslashes
// are kept but doubled. When nothing but blanks remains there is no pattern at all, which is
// better than one that matches everything.
TEST(SupaSearch, PatternsKeepTheQueryAsData) {
    struct Case {
        const char* query;
        std::optional<std::string> pattern;
    } cases[] = {
        {"  apple ", "*apple*"},     {"a_b", "*a b*"},          {"%", std::nullopt},         {" (*) ", std::nullopt},
        {"x,y(z)", "*x y z*"},       {"C:\\", "*C:\\\\*"},      {"\\", "*\\\\*"},            {"100%_", "*100*"},
    };
    for (const auto& c : cases) EXPECT_EQ(search_pattern(c.query), c.pattern) << c.query;
}

// The query is trimmed and matched without regard to case anywhere in a name, title, lemma or
// Korean text. Hits come in groups: folders, then sources, then words.
TEST(SupaSearch, FoldersSourcesAndWordsMatchAndSpecialCharactersStayData) {
    DevBackend server;
    BackendAccount me(server, "search@example.com");
    Json f = create_folder("Reading list", std::nullopt);
    // A folder with an empty name must not turn up as a hit.
    create_folder("", std::nullopt);
    new_source(me, "s-1", "Reading notes", nullptr, f["folder_id"]);
    new_source(me, "s-2", "C:\\docs\\reading.txt");
    new_word(me, "s-1", "read", "읽다", "2026-01-01T00:00:00.000000+00:00");
    new_word(me, "s-2", "bread", "빵 reading", "2026-01-02T00:00:00.000000+00:00");

    Json hits = search("  READ ");
    std::vector<std::string> kinds;
    for (const auto& h : hits) kinds.push_back(h["kind"]);
    // The word bread counts because read may stand anywhere inside the lemma, not only at its
    // start.
    EXPECT_EQ(kinds, (std::vector<std::string>{"folder", "source", "source", "word", "word"}));
    EXPECT_EQ(hits[0], (Json{{"kind", "folder"}, {"folder_id", f["folder_id"]}, {"name", "Reading list"}}));
    EXPECT_EQ(hits[3]["lemma"], "bread");  // newest first
    // Each word hit carries the title of its own source, and the two words come from different
    // sources to show that the titles are not mixed up.
    EXPECT_EQ(hits[3]["source_title"], "C:\\docs\\reading.txt");
    EXPECT_EQ(hits[4]["source_title"], "Reading notes");

    // The last query matches only the Korean text of bread, so that column is searched too. The
    // one with a comma would add a second condition if the comma reached the filter, but it
    // becomes a blank and the whole text is looked for.
    struct Case {
        const char* query;
        std::size_t hits;
    } cases[] = {
        {"docs\\", 1},            // a trailing backslash is data, not a server error
        {"\\", 1},                // the path's backslashes
        {"%", 0},                 // nothing left to look for
        {"re_d", 0},              // "_" is a space: "re d" matches nothing
        {"\"reading\"", 0},       // quotes are data too
        {"read,korean.eq.x", 0},  // cannot add a filter
        {"빵", 1},
    };
    for (const auto& c : cases) {
        long long since = server.last_request_seq();
        Json r;
        ASSERT_NO_THROW(r = search(c.query)) << c.query;
        EXPECT_EQ(r.size(), c.hits) << c.query << " " << r.dump();
        // A query that leaves no pattern must be answered without asking the server at all.
        if (std::string_view(c.query) == "%") {
            EXPECT_TRUE(server.requests(since).empty());
        }
    }
}

TEST(SupaLibrary, IdsFromThePageCannotChangeAFiltersShape) {
    DevBackend server;
    BackendAccount me(server, "shape@example.com");
    new_source(me, "s", "S");
    Json w = new_word(me, "s", "keep", "", "2026-01-01T00:00:00.000000+00:00");
    // Each of these would widen the filter if it were pasted into the query unquoted.
    for (const char* id : {"*", "x,word_id.neq.x", "x)&word_id=neq.x", "\"x\"", "x\\", "x&deleted_at=is.null"}) {
        // Each text is taken as one literal id, and no word has it, so deletion reports not found
        // and the details are empty. A widened filter would instead have matched the stored word.
        EXPECT_THROW(delete_word(id), NotFound) << id;
        EXPECT_TRUE(get_word_details({id}).empty()) << id;
    }
    // The only word has survived all the attempts above.
    EXPECT_EQ(list_words("s").size(), 1u);
    // Deleting by the real id still works, so the failures above came from the ids and not from a
    // deletion that never succeeds.
    EXPECT_FALSE(delete_word(w["word_id"].get<std::string>()).empty());
}

// A title key has one stored vector together with the model that made it. Storing one for another
// model replaces it, so a change of model makes the old vector count as missing.
TEST(SupaLibrary, TitleVectorsAreUpsertedOncePerTitleAndModel) {
    DevBackend server;
    BackendAccount me(server, "vectors@example.com");
    new_source(me, "s", "S");
    std::vector<double> v(768, 0.5);
    // An empty key or an empty vector is turned down with false instead of an exception, and
    // looking up an empty key is false as well.
    EXPECT_FALSE(upsert_title_vector("", "s", v, "m1"));
    EXPECT_FALSE(upsert_title_vector("key", "s", {}, "m1"));
    EXPECT_FALSE(has_title_vector("", "m1"));
    EXPECT_TRUE(upsert_title_vector("key", "s", v, "m1"));
    EXPECT_TRUE(has_title_vector("key", "m1"));
    EXPECT_FALSE(has_title_vector("key", "m2"));  // another model counts as missing
    EXPECT_TRUE(upsert_title_vector("key", "s", v, "m2"));
    EXPECT_TRUE(has_title_vector("key", "m2"));
    // The second upsert has overwritten the model m1, which shows that the row was replaced and
    // not added beside the first.
    EXPECT_FALSE(has_title_vector("key", "m1"));
}

// The time comes from the clock passed in, so the stored text can be checked exactly. Every
// failure, whether an empty id or a lost connection, ends in false.
TEST(SupaLibrary, TouchSourceStampsNowAndNeverRaises) {
    DevBackend server;
    BackendAccount me(server, "touch@example.com");
    new_source(me, "s", "S");
    platform::FakeClock clock;
    // This many seconds after the start of 1970 is 08:00 on 15 January 2027 in UTC. The extra five
    // microseconds must appear as .000005, which shows that the fraction is written with six
    // digits and not cut.
    clock.set_utc(platform::UtcTime{} + std::chrono::seconds(1'800'000'000) + std::chrono::microseconds(5));
    EXPECT_TRUE(touch_source("s", clock));
    EXPECT_EQ(find_source(std::nullopt, "S").value()["last_seen_at"], "2027-01-15T08:00:00.000005+00:00");
    EXPECT_FALSE(touch_source("", clock));
    // Two replies are dropped, so a second attempt at the same request would fail like the first.
    server.inject({{"path", "/rest/v1/sources"}, {"replies", {{{"action", "drop"}}, {{"action", "drop"}}}}});
    EXPECT_FALSE(touch_source("s", clock));
}

}  // namespace
}  // namespace tarnwick::backend::supa
