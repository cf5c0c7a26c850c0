/*
 * Builds request records for the table service and sends nothing itself. Chained calls put encoded
 * filters and paging into params_ in call order, while order terms, the row range and the count
 * flag wait in fields of their own. The closing calls get, head, insert, update and remove turn
 * that state into a Request through base (path and range headers) and prefer (reply options);
 * being const, they can be called repeatedly on one Query. rpc stands apart and uses none of that
 * state.
 */
#include "backend/postgrest.h"

#include <stdexcept>

namespace tarnwick::backend::postgrest {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// An is value goes into an or tree unquoted, so this exact, case-sensitive list is what keeps
// other text out; "NULL" is refused.
void check_is_value(std::string_view value) {
    if (value != "null" && value != "true" && value != "false" && value != "unknown")
        throw std::invalid_argument("postgrest_is_value_invalid");
}

// Operators are written into an or tree without quotes, so or_ takes none but these; "in" and
// "not.is" are refused there.
bool known_op(std::string_view op) {
    for (auto k : {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "is"})
        if (op == k) return true;
    return false;
}

}  // namespace

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The byte must be unsigned: a negative char would make c >> 4 index before kHex. A space,
    // 0x20, gives kHex[2] and kHex[0], so %20.
    for (unsigned char c : value) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string quote_item(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        // Escaping the backslash too matters at the end of a value, where a lone one would
        // otherwise escape the closing quote.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

Query::Query(std::string table) : table_(std::move(table)) {}

Query& Query::filter(std::string_view column, std::string_view op, std::string_view value) {
    // Operator, dot and value are encoded as one text, so column name with eq and a&b becomes
    // name=eq.a%26b. A second filter on the same column is added beside the first, not in its
    // place.
    params_.emplace_back(percent_encode(column), percent_encode(std::string(op) + "." + std::string(value)));
    return *this;
}

Query& Query::select(std::string columns) {
    params_.emplace_back("select", percent_encode(columns));
    return *this;
}
Query& Query::eq(std::string_view c, std::string_view v) { return filter(c, "eq", v); }
Query& Query::neq(std::string_view c, std::string_view v) { return filter(c, "neq", v); }
Query& Query::gt(std::string_view c, std::string_view v) { return filter(c, "gt", v); }
Query& Query::gte(std::string_view c, std::string_view v) { return filter(c, "gte", v); }
Query& Query::lt(std::string_view c, std::string_view v) { return filter(c, "lt", v); }
Query& Query::lte(std::string_view c, std::string_view v) { return filter(c, "lte", v); }
Query& Query::like(std::string_view c, std::string_view p) { return filter(c, "like", p); }
Query& Query::ilike(std::string_view c, std::string_view p) { return filter(c, "ilike", p); }

Query& Query::is(std::string_view c, std::string_view v) {
    check_is_value(v);
    return filter(c, "is", v);
}

Query& Query::not_is(std::string_view c, std::string_view v) {
    // Checked before filter runs, so a refused value leaves the query unchanged; column deleted
    // with null becomes deleted=not.is.null.
    check_is_value(v);
    return filter(c, "not.is", v);
}

Query& Query::in(std::string_view column, const std::vector<std::string>& values) {
    // Items are quoted one by one and filter then encodes the whole list; the values a and b,c
    // give in.("a","b,c") before encoding.
    std::string list = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) list += ",";
        list += quote_item(values[i]);
    }
    list += ")";
    return filter(column, "in", list);
}

Query& Query::or_(const std::vector<Condition>& conditions) {
    // The tree is built locally and stored last, so a throw on a later condition leaves params_
    // untouched. The conditions status eq a,b and gone is null give
    // (status.eq."a,b",gone.is.null).
    std::string tree = "(";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        const auto& c = conditions[i];
        if (!known_op(c.op)) throw std::invalid_argument("postgrest_operator_invalid");
        if (c.op == "is") check_is_value(c.value);
        if (i) tree += ",";
        // Column names are ours; the value is quoted so that "," "." ":" "(" ")" stay data.
        tree += c.column + "." + c.op + "." + (c.op == "is" ? c.value : quote_item(c.value));
    }
    tree += ")";
    params_.emplace_back("or", percent_encode(tree));
    return *this;
}

Query& Query::order(std::string_view column, bool descending, std::optional<bool> nulls_first) {
    std::string term = std::string(column) + (descending ? ".desc" : ".asc");
    if (nulls_first) term += *nulls_first ? ".nullsfirst" : ".nullslast";
    // Kept unencoded until query_string, because all terms must share a single order parameter.
    order_.push_back(term);
    return *this;
}

Query& Query::limit(std::size_t n) {
    params_.emplace_back("limit", std::to_string(n));
    return *this;
}

Query& Query::offset(std::size_t n) {
    params_.emplace_back("offset", std::to_string(n));
    return *this;
}

Query& Query::range(std::size_t from, std::size_t to) {
    range_ = std::pair{from, to};
    return *this;
}

Query& Query::count_exact() {
    count_ = true;
    return *this;
}

std::string Query::query_string() const {
    std::string q;
    for (const auto& [name, value] : params_) {
        if (!q.empty()) q += "&";
        // Both halves were encoded when stored; encoding again would turn each % into %25.
        q += name + "=" + value;
    }
    if (!order_.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < order_.size(); ++i) joined += (i ? "," : "") + order_[i];
        if (!q.empty()) q += "&";
        q += "order=" + percent_encode(joined);
    }
    return q;
}

std::string Query::prefer(std::initializer_list<std::string_view> parts) const {
    std::string out;
    for (auto p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ",";
        out += p;
    }
    if (count_) out += out.empty() ? "count=exact" : ",count=exact";
    return out;
}

Request Query::base(std::string method, std::string extra_query) const {
    Request r;
    r.method = std::move(method);
    std::string q = query_string();
    // extra_query must arrive encoded, since it is appended as it stands.
    if (!extra_query.empty()) q += (q.empty() ? "" : "&") + extra_query;
    r.path = "/" + percent_encode(table_) + (q.empty() ? "" : "?" + q);
    if (range_) {
        r.headers.emplace_back("Range-Unit", "items");
        r.headers.emplace_back("Range", std::to_string(range_->first) + "-" + std::to_string(range_->second));
    }
    return r;
}

Request Query::get() const {
    Request r = base("GET");
    if (auto p = prefer({}); !p.empty()) r.headers.emplace_back("Prefer", p);
    return r;
}

Request Query::head() const {
    Request r = base("HEAD");
    if (auto p = prefer({}); !p.empty()) r.headers.emplace_back("Prefer", p);
    return r;
}

Request Query::insert(const Json& rows, bool return_representation, const std::optional<std::string>& on_conflict) const {
    Request r = base("POST", on_conflict ? "on_conflict=" + percent_encode(*on_conflict) : std::string());
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Prefer", prefer({return_representation ? "return=representation" : "return=minimal",
                                             on_conflict ? "resolution=merge-duplicates" : ""}));
    r.body = base::json::canonical_utf8(rows);
    return r;
}

// The filters gathered so far choose the rows to patch; with none, the request addresses the whole
// table.
Request Query::update(const Json& patch, bool return_representation) const {
    Request r = base("PATCH");
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Prefer", prefer({return_representation ? "return=representation" : "return=minimal"}));
    r.body = base::json::canonical_utf8(patch);
    return r;
}

Request Query::remove(bool return_representation) const {
    Request r = base("DELETE");
    r.headers.emplace_back("Prefer", prefer({return_representation ? "return=representation" : "return=minimal"}));
    return r;
}

Request rpc(std::string_view name, const Json& params) {
    Request r;
    r.method = "POST";
    r.path = "/rpc/" + percent_encode(name);
    r.headers.emplace_back("Content-Type", "application/json");
    // A null params is sent as {}, so the body is an object even for a procedure without
    // parameters.
    r.body = base::json::canonical_utf8(params.is_null() ? Json::object() : params);
    return r;
}

}  // namespace tarnwick::backend::postgrest
