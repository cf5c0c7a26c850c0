#include "devbackend/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "devbackend/memory.h"

namespace tarnwick::devbackend {
namespace {

// A cached statement in use: bound on creation, reset and unbound when the use ends.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

void bind(sqlite3_stmt* raw, const std::vector<SqlValue>& params) {
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        const SqlValue& v = params[i];
        if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(raw, idx);
        else if (auto* n = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(raw, idx, *n);
        else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(raw, idx, *d);
        else {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text(raw, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw SqlError(rc, "bind failed");
    }
}

SqlValue column_value(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
        case SQLITE_FLOAT: return sqlite3_column_double(s, i);
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
    }
}

// What a value read costs the request that reads it, taken before it is copied out: its copy here,
// and what the services make of it for a reply (a JSON value with its own copy, its member in an
// object, its text in the written reply as that grows).
constexpr std::size_t READ_COPIES = 4;
constexpr std::size_t READ_VALUE = 384;

// The database holds password hashes: owner-only, like the other secrets of the data folder. SQLite
// gives its journal, WAL and shared-memory files the database file's mode, so the file is made
// owner-only before it is opened; such files left from an earlier run are narrowed too.
void make_owner_only(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw SqlError(SQLITE_CANTOPEN, "cannot create the database file");
    int rc = ::fchmod(fd, 0600);
    ::close(fd);
    if (rc != 0) throw SqlError(SQLITE_CANTOPEN, "cannot restrict the database file");
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
}

}  // namespace

Db::Db(const std::string& path) {
    if (path != ":memory:") make_owner_only(path);
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "open failed";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqlError(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    exec_script("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
}

Db::~Db() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

sqlite3_stmt* Db::prepared(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) throw SqlError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    statements_.emplace(sql, raw);
    return raw;
}

void Db::exec_script(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : "exec failed";
        sqlite3_free(err);
        throw SqlError(sqlite3_extended_errcode(db_), msg);
    }
}

SqlResult Db::query(const std::string& sql, const std::vector<SqlValue>& params) {
    Stmt stmt(prepared(sql));
    bind(stmt.get(), params);
    SqlResult out;
    int n = sqlite3_column_count(stmt.get());
    for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(stmt.get(), i));
    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw SqlError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
        for (int i = 0; i < n; ++i) {
            auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i));
            if (bytes > read_left_) throw SqlError(SQLITE_TOOBIG, "result too large");
            read_left_ -= bytes;
            if (!take_for_request(READ_COPIES * bytes + READ_VALUE)) throw SqlError(SQLITE_NOMEM, "no room to read");
        }
        SqlRow row;
        row.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(column_value(stmt.get(), i));
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::int64_t Db::run(const std::string& sql, const std::vector<SqlValue>& params) {
    Stmt stmt(prepared(sql));
    bind(stmt.get(), params);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw SqlError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    return sqlite3_changes64(db_);
}

std::optional<SqlRow> Db::one(const std::string& sql, const std::vector<SqlValue>& params) {
    SqlResult r = query(sql, params);
    if (r.rows.empty()) return std::nullopt;
    return std::move(r.rows.front());
}

Db::ReadBound::ReadBound(Db& db, std::size_t max_bytes) : db_(db), before_(db.read_left_) {
    db_.read_left_ = std::min(before_, max_bytes);
}
Db::ReadBound::~ReadBound() { db_.read_left_ = before_; }

Db::Tx::Tx(Db& db) : db_(db) { db_.exec_script("BEGIN IMMEDIATE"); }
Db::Tx::~Tx() {
    if (!done_) {
        try {
            db_.exec_script("ROLLBACK");
        } catch (...) {
        }
    }
}
void Db::Tx::commit() {
    // Work that found no room for something it needed is answered busy: nothing it changed is kept,
    // even where it went on with less (a stored value read as null).
    if (const WorkShare* share = current_share(); share && share->refused())
        throw SqlError(SQLITE_NOMEM, "no room for the work");
    db_.exec_script("COMMIT");
    done_ = true;
}

std::string as_text(const SqlValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return {};
}

std::int64_t as_int(const SqlValue& v) {
    if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

void Db::define_function(const char* name, int n_args, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    int rc = sqlite3_create_function_v2(db_, name, n_args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn, nullptr,
                                        nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqlError(rc, sqlite3_errmsg(db_));
}

}  // namespace tarnwick::devbackend
