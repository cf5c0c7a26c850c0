#pragma once
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/service_contract.h"
#include "base/json.h"

// Requests of the table service (PostgREST). Every column name and value is percent-encoded, and the
// items of `in` lists and `or` trees are double-quoted with "\" and '"' escaped, so no value can
// change what a filter means. A top-level filter value (eq, neq, like, ...) is sent as it is: the
// service reads it verbatim up to the end of the parameter, quotes included, so quoting it there
// would make the quotes part of the value.
namespace tarnwick::backend::postgrest {

using base::json::Json;

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view value);
// "value" with backslash and double quote escaped.
std::string quote_item(std::string_view value);

// One request relative to the table service's address.
struct Request {
    std::string method;
    std::string path;  // "/<table>?<query>" or "/rpc/<name>"
    contract::Headers headers;
    std::string body;
};

// The largest reply of the table service the program reads: one range of page texts (100 pages of
// at most 20,000 characters, each character at most 6 bytes of JSON: a \u escape) with its row
// framing, 12,000,000 bytes and a little; the drive checks its own figures against it.
inline constexpr std::size_t REPLY_MAX = 12 * 1024 * 1024;
// The least any request allows: an error reply (its details may repeat a key that was sent) and a
// rejection reply the rejection contract reads (up to 64 KiB) always fit.
inline constexpr std::size_t REPLY_MIN = 64 * 1024;

// How large one request's reply may be: what its rows can hold, within REPLY_MIN and REPLY_MAX.
// Every table request and procedure call carries its own; a larger reply ends the exchange as too
// large (platform::HttpErrorKind::too_large) before anything is built of it.
class ReplyBound {
public:
    explicit constexpr ReplyBound(std::size_t bytes) : bytes_(std::clamp(bytes, REPLY_MIN, REPLY_MAX)) {}
    constexpr std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_;
};

// A member holding a text of at most `chars` characters, each at most 6 bytes of JSON, with its
// name and separators.
constexpr std::size_t text_bytes(std::size_t chars) { return 6 * chars + 32; }
// A member that holds no text (an id, a time stamp, a number, a flag), with its name.
inline constexpr std::size_t MEMBER_BYTES = 64;
// A list of at most `rows` rows of at most `row_bytes` each.
constexpr ReplyBound rows_bound(std::size_t rows, std::size_t row_bytes) { return ReplyBound(2 + rows * (row_bytes + 1)); }
// The reply of a write that returns the one row it wrote: what the row holds besides the values
// sent (`row_bytes`), and the values sent, which come back as they went. A writer is never refused
// the row it wrote, however large.
inline ReplyBound returned_row(const Request& write, std::size_t row_bytes) {
    return rows_bound(1, row_bytes + write.body.size());
}
// A reply of no rows (a write that returns none) or of one short record.
inline constexpr ReplyBound SMALL_REPLY{REPLY_MIN};

// One condition of an `or` tree: column, operator (eq, neq, gt, gte, lt, lte, like, ilike, is), value.
struct Condition {
    std::string column;
    std::string op;
    std::string value;
};

class Query {
public:
    explicit Query(std::string table);

    Query& select(std::string columns);
    Query& eq(std::string_view column, std::string_view value);
    Query& neq(std::string_view column, std::string_view value);
    Query& gt(std::string_view column, std::string_view value);
    Query& gte(std::string_view column, std::string_view value);
    Query& lt(std::string_view column, std::string_view value);
    Query& lte(std::string_view column, std::string_view value);
    Query& like(std::string_view column, std::string_view pattern);
    Query& ilike(std::string_view column, std::string_view pattern);
    // `value` is "null", "true", "false" or "unknown"; anything else throws std::invalid_argument.
    Query& is(std::string_view column, std::string_view value);
    Query& not_is(std::string_view column, std::string_view value);
    Query& in(std::string_view column, const std::vector<std::string>& values);
    Query& or_(const std::vector<Condition>& conditions);
    Query& order(std::string_view column, bool descending = false, std::optional<bool> nulls_first = std::nullopt);
    Query& limit(std::size_t n);
    Query& offset(std::size_t n);
    // Rows from..to (inclusive) through the Range header.
    Query& range(std::size_t from, std::size_t to);
    Query& count_exact();

    Request get() const;
    Request head() const;
    // rows: an object or a list of objects. With on_conflict, duplicates are merged (upsert).
    Request insert(const Json& rows, bool return_representation = true,
                   const std::optional<std::string>& on_conflict = std::nullopt) const;
    Request update(const Json& patch, bool return_representation = true) const;
    Request remove(bool return_representation = false) const;

    // The query string built so far (without "?").
    std::string query_string() const;

private:
    Query& filter(std::string_view column, std::string_view op, std::string_view value);
    Request base(std::string method, std::string extra_query = {}) const;
    std::string prefer(std::initializer_list<std::string_view> parts) const;

    std::string table_;
    std::vector<std::pair<std::string, std::string>> params_;  // encoded name, encoded value
    std::vector<std::string> order_;
    std::optional<std::pair<std::size_t, std::size_t>> range_;
    bool count_ = false;
};

// A procedure call: POST /rpc/<name> with the parameters as the JSON body.
Request rpc(std::string_view name, const Json& params);

}  // namespace tarnwick::backend::postgrest
