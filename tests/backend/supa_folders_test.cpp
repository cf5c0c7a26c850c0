// test-labels: backend process
// Folders over HTTPS against the local backend: positions, listing past the row cap, moves proven
// by the procedure's reply, and reorders that write nothing unless the list is exactly the siblings.
#include "backend/supa_folders.h"

#include <gtest/gtest.h>

#include "backend/save_lifecycle.h"
#include "backend/supa_trash.h"
#include "support/backend_account.h"

namespace tarnwick::backend::supa {
namespace {

using namespace std::chrono_literals;
using testing::BackendAccount;
using testing::DevBackend;

// A new folder takes the highest position among its siblings plus one, counted separately under
// each parent, so the first folder of any parent gets 0. Names play no part in this, and two root
// folders called Same get 0 and 1.
TEST(SupaFolders, PositionsFollowTheHighestSiblingAndNamesMayRepeat) {
    DevBackend server;
    BackendAccount me(server, "folders@example.com");
    Json first = create_folder("Same", std::nullopt);
    EXPECT_EQ(first["position"], 0);
    std::string parent = first["folder_id"];
    EXPECT_EQ(create_folder("Child", parent)["position"], 0);  // first under its parent
    Json second = create_folder("Same", std::nullopt);
    EXPECT_EQ(second["position"], 1);
    // Writing position 5 straight into the table leaves a gap after 0. The next root folder must
    // get 6, which a rule that counts siblings would miss, since two folders would give 2.
    postgrest::Query bump{std::string(table::FOLDERS)};
    bump.eq("folder_id", second["folder_id"].get<std::string>());
    me.client().execute(bump.update(Json{{"position", 5}}), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    EXPECT_EQ(create_folder("Next", std::nullopt)["position"], 6);

    EXPECT_EQ(rename_folder(parent, "Renamed")["name"], "Renamed");
    struct Case {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"parent unknown", [] { create_folder("x", std::string("nope")); }},
        {"rename unknown", [] { rename_folder("nope", "x"); }},
    };
    // An unknown id is an invalid argument both as a parent and as the folder to rename.
    for (const auto& c : cases) EXPECT_THROW(c.call(), InvalidArgument) << c.name;
    // This runs last because the steps above need the parent live. Once it is in the trash, it
    // counts as unknown for new children and for renaming.
    delete_folder(parent);
    EXPECT_THROW(create_folder("x", parent), InvalidArgument) << "trashed parent";
    EXPECT_THROW(rename_folder(parent, "x"), InvalidArgument) << "trashed folder";
}

// The 1100 folders exceed one page of a thousand rows, so a listing that stopped after the first
// page would return too few.
TEST(SupaFolders, MoreThanAThousandFoldersAreListedInPagesAndOrdered) {
    DevBackend server;
    BackendAccount me(server, "many@example.com");
    Json rows = Json::array();
    // Starting the ids at 10000 keeps them all the same length, while positions run backwards:
    // f10000 gets 1099 and f11099 gets 0. A list left in id or insertion order therefore fails the
    // checks on its first and last entries.
    for (int i = 0; i < 1100; ++i)
        rows.push_back({{"folder_id", "f" + std::to_string(10000 + i)}, {"user_id", me.user_id()},
                        {"name", "n"}, {"position", 1099 - i}});
    postgrest::Query q{std::string(table::FOLDERS)};
    me.client().execute(q.insert(rows, false), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX));
    Json list = list_folders();
    ASSERT_EQ(list.size(), 1100u);
    EXPECT_EQ(list[0], (Json{{"folder_id", "f11099"}, {"name", "n"}, {"parent_id", nullptr}, {"position", 0}}));
    EXPECT_EQ(list[1099]["folder_id"], "f10000");
    // Root folders need an entry in the map too, since none of these has a parent. The function
    // needs its namespace here because the local account variable hides it.
    EXPECT_EQ(folder_parent_map(supa::me()).size(), 1100u);
}

// A move counts as done only when the reply describes exactly that move. Only then does the source
// revision rise and the other process get its signal.
TEST(SupaFolders, AMoveIsProvenByTheReplyAndInvalidatesTheSources) {
    DevBackend server;
    BackendAccount me(server, "mover@example.com");
    platform::FakeNamedObjects objects;
    // Both signals share one set of fake named objects, so what is raised through the first can be
    // seen by the second, as between two processes. Waiting zero milliseconds only looks and never
    // blocks.
    reload_signal::ReloadSignal window(objects), capture(objects);
    set_reload_signal(&window);
    std::string a = create_folder("A", std::nullopt)["folder_id"];
    std::string b = create_folder("B", std::nullopt)["folder_id"];

    // Read after both folders exist, so that the difference below comes from the move alone.
    long long revision = source_revision();
    Json moved = move_folder(a, b);
    EXPECT_EQ(moved["parent_id"], b);
    EXPECT_EQ(source_revision(), revision + 1);
    EXPECT_TRUE(capture.wait(0ms));
    Json back = move_folder(a, std::nullopt);  // the root: a none parent
    EXPECT_TRUE(back["parent_id"].is_null());
    EXPECT_TRUE(capture.wait(0ms));
    // Taken right before the call, so the first request logged after it is the one under test. Its
    // body must name the new parent as an explicit null, because a body without that key would not
    // compare equal.
    long long since = server.last_request_seq();
    move_folder(a, std::nullopt);
    auto sent = server.requests(since);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), (Json{{"p_folder_id", a}, {"p_new_parent_id", nullptr}}));

    // This is a complete reply that would prove the move of A under B. Each case below spoils one
    // thing in it, so a failure points at the one check that is missing.
    Json proof{{"folder_id", a}, {"user_id", me.user_id()}, {"parent_id", b}, {"name", "A"}, {"position", 0},
               {"created_at", "2026-01-01T00:00:00+00:00"}, {"deleted_at", nullptr}};
    auto without = [&](const char* key) {
        Json j = proof;
        j.erase(key);
        return j;
    };
    auto with = [&](const char* key, Json value) {
        Json j = proof;
        j[key] = std::move(value);
        return j;
    };
    struct Case {
        const char* name;
        Json reply;
        std::string_view code;
    } cases[] = {
        {"another parent", with("parent_id", nullptr), code::MOVE_OUTCOME_UNKNOWN},
        {"another folder", with("folder_id", "other"), code::MOVE_OUTCOME_UNKNOWN},
        {"another owner", with("user_id", "someone"), code::MOVE_OUTCOME_UNKNOWN},
        {"trashed", with("deleted_at", "2026-01-02T00:00:00+00:00"), code::MOVE_OUTCOME_UNKNOWN},
        {"no created_at", without("created_at"), code::MOVE_OUTCOME_UNKNOWN},
        {"no position", without("position"), code::MOVE_OUTCOME_UNKNOWN},
        {"not an object", Json::array(), code::MUTATION_OUTCOME_UNKNOWN},
    };
    // Every injected reply has status 200, so only its content can make the move unproven. A row
    // that contradicts the move or lacks a field gives the move's own code, while a reply that is
    // no object gives the general one.
    for (const auto& c : cases) {
        server.inject({{"path", "/rest/v1/rpc/move_folder_safe_v1"}, {"replies", {{{"status", 200}, {"body", c.reply}}}}});
        long long before = source_revision();
        try {
            move_folder(a, b);
            ADD_FAILURE() << c.name;
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
        // An unproven move must leave the revision alone, or sources would be reloaded for a
        // change nobody confirmed.
        EXPECT_EQ(source_revision(), before) << c.name;
        // Without this, a leftover reply could answer the next case, or the cycle check below,
        // which needs the real procedure.
        server.clear_faults();
    }
    // The server refuses a cycle; the client does not check it first.
    std::string child = create_folder("C", a)["folder_id"];
    // C lies under A, so putting A under C would close the loop A, C, A.
    try {
        move_folder(a, child);
        ADD_FAILURE() << "cycle";
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), code::MUTATION_UNCONFIRMED);
    }
    // The signal is a local object, so the registered pointer must be cleared before the object
    // goes out of scope.
    set_reload_signal(nullptr);
}

TEST(SupaFolders, AReorderMustNameExactlyTheSiblingsOnce) {
    DevBackend server;
    BackendAccount me(server, "order@example.com");
    BackendAccount other(server, "other@example.com");
    std::string foreign = create_folder("Theirs", std::nullopt)["folder_id"];
    // The account created last is the active one, so the first must be made active again before
    // its folders are created.
    me.activate();
    std::string a = create_folder("A", std::nullopt)["folder_id"];
    std::string b = create_folder("B", std::nullopt)["folder_id"];
    std::string c = create_folder("C", std::nullopt)["folder_id"];
    std::string nested = create_folder("N", a)["folder_id"];

    // The siblings at the root are A, B and C. The list c, a, a has the right length but lacks B,
    // so comparing lengths is not enough. The list c, a, a, b covers all three but repeats one, so
    // comparing sets is not enough either.
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    } refused[] = {
        {"one missing", {c, a}},
        {"one foreign", {c, a, foreign}},
        {"one twice", {c, a, a}},
        {"one twice in place of another", {c, a, a, b}},
        {"a child of another parent", {c, a, b, nested}},
    };
    for (const auto& r : refused) {
        long long since = server.last_request_seq();
        try {
            reorder_folders(std::nullopt, r.ids);
            ADD_FAILURE() << r.name;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.code(), code::REORDER_MISMATCH) << r.name;
        }
        // A refusal may read the siblings but must not send any write, not even for the ids that
        // were valid.
        for (const auto& req : server.requests(since)) EXPECT_EQ(req["method"], "GET") << r.name << ": wrote";
    }
    EXPECT_EQ(reorder_folders(std::nullopt, {c, a, b}), (Json{{"reordered", 3}}));
    std::vector<std::string> order;
    // The listing also holds the nested folder, which has its own position 0 under A, so only root
    // folders are compared.
    for (const auto& f : list_folders())
        if (f["parent_id"].is_null()) order.push_back(f["folder_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{c, a, b}));
    EXPECT_EQ(reorder_folders(a, {nested}), (Json{{"reordered", 1}}));
}

}  // namespace
}  // namespace tarnwick::backend::supa
