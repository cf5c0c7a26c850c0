#pragma once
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
    std::optional<std::size_t> max_response_bytes = std::nullopt;  // a tighter reply bound than the client's
};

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
