// The local backend's transactions within the work on a request: work whose share of the memory
// budget was refused (a read that found no room) keeps nothing it changed, even where it went on
// with less; work that found room keeps its change.
#include <gtest/gtest.h>

#include <string>

#include "devbackend/memory.h"
#include "devbackend/sqlite_db.h"

namespace tarnwick::testing {
namespace {

using devbackend::Db;

TEST(DevBackendWorkShare, WorkRefusedRoomKeepsNothingItChanged) {
    constexpr std::size_t BUDGET = 1 << 20;
    struct Case {
        const char* name;
        std::size_t read_bytes;  // the value read after the change (counted four times over)
        bool kept;
    };
    const Case cases[] = {
        {"a small read", 1024, true},
        {"a read past the budget", BUDGET / 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db db(":memory:");
        db.exec_script("CREATE TABLE notes(body TEXT)");
        db.run("INSERT INTO notes VALUES (?)", {std::string(c.read_bytes, 'x')});
        devbackend::MemoryBudget budget(BUDGET);
        {
            devbackend::WorkShare share(budget, 0);
            devbackend::ShareScope scope(share);
            Db::Tx tx(db);
            db.run("INSERT INTO notes VALUES ('changed')");
            bool read = true;
            try {
                (void)db.query("SELECT body FROM notes WHERE body != 'changed'");
            } catch (const devbackend::SqlError&) {
                read = false;  // the work goes on without what it read, as a stored value read as null
            }
            EXPECT_EQ(read, c.kept);
            bool committed = true;
            try {
                tx.commit();
            } catch (const devbackend::SqlError&) {
                committed = false;
            }
            EXPECT_EQ(committed, c.kept);
        }
        EXPECT_EQ(budget.held(), 0u);
        EXPECT_EQ(db.one("SELECT count(*) FROM notes WHERE body = 'changed'")->at(0), devbackend::SqlValue(std::int64_t{c.kept}));
    }
}

}  // namespace
}  // namespace tarnwick::testing
