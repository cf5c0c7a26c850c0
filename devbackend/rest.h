#pragma once
// The table service's query engine, shared by the table endpoint and the procedures.
#include <optional>
#include <string>
#include <vector>

#include "devbackend/catalogue.h"
#include "devbackend/core.h"

namespace tarnwick::devbackend {

// A refusal in the table service's own terms; turned into its error body.
struct PgFailure {
    int status;
    std::string code;
    std::string message;
    OJson details = nullptr;
    OJson hint = nullptr;
};
// A procedure's RAISE EXCEPTION: status 400, SQLSTATE P0001, the message as the server words it.
inline PgFailure raise(const std::string& message) { return {400, "P0001", message}; }

HttpReply to_reply(const PgFailure& f);

// A stored value as the table service shows it (booleans, numbers, JSON values, texts, null).
OJson cell_json(const Column& col, const SqlValue& v);
// A stored time stamp as the database prints one ("2026-12-16T05:39:36.12+00:00", no fraction when
// it is zero).
std::string pg_stamp(const std::string& stored);
// LIKE matching as the database does it: "%" any run, "_" any one character, "\\" takes the next
// character as it is; with fold, case is folded beyond ASCII (ILIKE). The pattern has been checked.
bool like_match(const std::string& value, const std::string& pattern, bool fold);
// The SQL functions the table service's filters use (pg_like, pg_ilike), on one connection.
void define_table_functions(Db& db);
// A JSON value as stored in a column; throws PgFailure for a value of the wrong type.
SqlValue store_value(const Table& t, const Column& col, const OJson& v);
// A row of `t` read with all catalogue columns in catalogue order.
OJson row_json(const Table& t, const SqlRow& row);
std::string column_list(const Table& t, const std::string& prefix = "");
// Turns a constraint failure of SQLite into the table service's error (23505, 23503, 23514 ...).
PgFailure constraint_failure(const Table& t, const SqlError& e, const OJson& row);

}  // namespace tarnwick::devbackend

namespace tarnwick::devbackend {
// The 401 reply for a bearer that is present but empty, malformed, not ours (PGRST301) or expired
// (PGRST303); none otherwise.
std::optional<HttpReply> refuse_bad_bearer(const HttpRequest& req, const Caller& caller);
}  // namespace tarnwick::devbackend
