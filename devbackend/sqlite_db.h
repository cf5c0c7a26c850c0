#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarnwick::devbackend {

// One SQL value: null, integer, real or text (blobs are not used).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A failed statement: the SQLite extended result code and its message (server-side only; callers
// turn it into a table-service error body).
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    bool unique_violation() const {
        return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
    }
    bool foreign_key_violation() const { return code_ == SQLITE_CONSTRAINT_FOREIGNKEY; }

private:
    int code_;
};

using SqlRow = std::vector<SqlValue>;

struct SqlResult {
    std::vector<std::string> columns;
    std::vector<SqlRow> rows;
};

// A SQLite connection. Every value reaches SQL as a bound parameter; the statement text is built only
// from the server's own catalogue of names.
class Db {
public:
    explicit Db(const std::string& path);  // ":memory:" for a private in-memory database
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec_script(const std::string& sql);
    SqlResult query(const std::string& sql, const std::vector<SqlValue>& params = {});
    // Runs a statement and returns the number of changed rows.
    std::int64_t run(const std::string& sql, const std::vector<SqlValue>& params = {});
    std::optional<SqlRow> one(const std::string& sql, const std::vector<SqlValue>& params = {});
    // Adds a deterministic SQL function of `n_args` arguments to this connection.
    void define_function(const char* name, int n_args, void (*fn)(sqlite3_context*, int, sqlite3_value**));

    // While one lives, the queries of this connection read no more than `max_bytes` of values in
    // all (their text counted before any is copied); past it SqlError with SQLITE_TOOBIG.
    class ReadBound {
    public:
        ReadBound(Db& db, std::size_t max_bytes);
        ~ReadBound();
        ReadBound(const ReadBound&) = delete;
        ReadBound& operator=(const ReadBound&) = delete;

    private:
        Db& db_;
        std::size_t before_;
    };

    // A transaction that rolls back unless committed. Within the work on a request whose share of the
    // memory budget was refused, commit() throws SqlError (SQLITE_NOMEM) and the transaction rolls back.
    class Tx {
    public:
        explicit Tx(Db& db);
        ~Tx();
        void commit();

    private:
        Db& db_;
        bool done_ = false;
    };

private:
    // Prepared statements by text, kept for the connection's life (the text comes from the server's
    // own catalogue, so the set is small). Each use binds afresh and resets afterwards.
    sqlite3_stmt* prepared(const std::string& sql);

    sqlite3* db_ = nullptr;
    std::size_t read_left_ = std::numeric_limits<std::size_t>::max();
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

inline bool is_null(const SqlValue& v) { return std::holds_alternative<std::nullptr_t>(v); }
std::string as_text(const SqlValue& v);  // "" for null
std::int64_t as_int(const SqlValue& v);  // 0 for null

}  // namespace tarnwick::devbackend
