// The table service (/rest/v1/<table>): the subset of the PostgREST query language the client uses,
// over SQLite, with row ownership by the bearer token's user. Request text never becomes SQL text:
// names are looked up in the catalogue and every value is a bound parameter.
#include "devbackend/rest.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "foundation/digest.h"
#include "base/json.h"
#include "foundation/text.h"

namespace tarnwick::devbackend {

namespace fd = tarnwick::foundation;

HttpReply to_reply(const PgFailure& f) { return pg_error(f.status, f.code, f.message, f.details, f.hint); }

namespace {

constexpr std::int64_t MAX_ROWS = 1000;

std::string quote(const std::string& name) { return "\"" + name + "\""; }

PgFailure no_column(const Table& t, const std::string& c) {
    return {400, "42703", "column " + t.name + "." + c + " does not exist"};
}

}  // namespace

std::string column_list(const Table& t, const std::string& prefix) {
    std::string out;
    for (const auto& c : t.columns) {
        if (!out.empty()) out += ", ";
        out += prefix + quote(c.name);
    }
    return out;
}

OJson cell_json(const Column& col, const SqlValue& v) {
    if (is_null(v)) return nullptr;
    switch (col.type) {
        case ColType::boolean: return as_int(v) != 0;
        case ColType::integer: return as_int(v);
        case ColType::json: {
            // Stored text is outside input too (an older version, another tool): read bounded, and a
            // value that does not parse within the bounds (or finds no room) reads as null.
            auto parsed = read_stored_json(as_text(v));
            return parsed ? std::move(*parsed) : OJson(nullptr);
        }
        case ColType::timestamp: return pg_stamp(as_text(v));
        default: return as_text(v);
    }
}

std::string pg_stamp(const std::string& stored) {
    // Stored as iso_utc writes it (a fixed-width fraction of six digits, so that stamps sort as text);
    // shown as the database prints a timestamptz: trailing zeros of the fraction dropped, and no
    // fraction at all when it is zero.
    auto dot = stored.find('.');
    auto plus = stored.find('+', dot == std::string::npos ? 0 : dot);
    if (dot == std::string::npos || plus == std::string::npos) return stored;
    std::string fraction = stored.substr(dot + 1, plus - dot - 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return stored.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + stored.substr(plus);
}

OJson row_json(const Table& t, const SqlRow& row) {
    OJson out = OJson::object();
    for (std::size_t i = 0; i < t.columns.size() && i < row.size(); ++i)
        out[t.columns[i].name] = cell_json(t.columns[i], row[i]);
    return out;
}

bool like_match(const std::string& value, const std::string& pattern, bool fold) {
    // Tokens of the pattern: a code point to match as it is, or a wildcard.
    constexpr char32_t ANY_ONE = 0x110000, ANY_RUN = 0x110001;
    std::u32string p = fd::text::to_u32(fold ? fd::text::to_lower(pattern) : pattern);
    std::u32string v = fd::text::to_u32(fold ? fd::text::to_lower(value) : value);
    std::u32string tokens;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == U'\\' && i + 1 < p.size()) tokens += p[++i];
        else if (p[i] == U'%') tokens += ANY_RUN;
        else if (p[i] == U'_') tokens += ANY_ONE;
        else tokens += p[i];
    }
    // Greedy matching with one back-track point: the last "%" seen.
    std::size_t vi = 0, ti = 0, star = std::u32string::npos, resume = 0;
    while (vi < v.size()) {
        if (ti < tokens.size() && tokens[ti] == ANY_RUN) {
            star = ti++;
            resume = vi;
        } else if (ti < tokens.size() && (tokens[ti] == ANY_ONE || tokens[ti] == v[vi])) {
            ++ti;
            ++vi;
        } else if (star != std::u32string::npos) {
            ti = star + 1;
            vi = ++resume;
        } else {
            return false;
        }
    }
    while (ti < tokens.size() && tokens[ti] == ANY_RUN) ++ti;
    return ti == tokens.size();
}

namespace {

template <bool Fold>
void sql_like(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto text = [](sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    };
    sqlite3_result_int(ctx, like_match(text(argv[0]), text(argv[1]), Fold) ? 1 : 0);
}

}  // namespace

void define_table_functions(Db& db) {
    db.define_function("pg_like", 2, sql_like<false>);
    db.define_function("pg_ilike", 2, sql_like<true>);
}

namespace {

std::string type_name(ColType t) {
    switch (t) {
        case ColType::integer: return "integer";
        case ColType::uuid: return "uuid";
        case ColType::boolean: return "boolean";
        case ColType::json: return "jsonb";
        case ColType::timestamp: return "timestamp with time zone";
        default: return "text";
    }
}

PgFailure bad_input(ColType t, const std::string& text) {
    return {400, t == ColType::timestamp ? "22007" : "22P02",
            "invalid input syntax for type " + type_name(t) + ": \"" + text + "\""};
}

// The database's integer is four bytes: anything wider is refused as out of range (22003).
constexpr std::int64_t INT_MIN4 = -2147483648LL;
constexpr std::int64_t INT_MAX4 = 2147483647LL;

PgFailure out_of_range(const std::string& text) {
    return {400, "22003", "value \"" + text + "\" is out of range for type integer"};
}

std::int64_t in_int_range(std::int64_t n, const std::string& text) {
    if (n < INT_MIN4 || n > INT_MAX4) throw out_of_range(text);
    return n;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A uuid as the database reads one (32 hexadecimal digits, with or without the four hyphens of the
// 8-4-4-4-12 form, any case), in its lower-case hyphenated form; none if it is not one.
std::optional<std::string> uuid_form(const std::string& text) {
    std::string digits;
    std::string t = trim(text);
    bool hyphenated = t.size() == 36;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_place) {
            if (t[i] != '-') return std::nullopt;
        } else if (!is_hex(t[i])) {
            return std::nullopt;
        } else {
            digits += static_cast<char>(t[i] >= 'A' && t[i] <= 'F' ? t[i] - 'A' + 'a' : t[i]);
        }
    }
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

// A filter value (always text in the query) as a column value.
SqlValue filter_value(const Column& col, const std::string& text) {
    switch (col.type) {
        case ColType::integer: {
            std::string t = trim(text);
            std::size_t start = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
            bool digits = t.size() > start;
            for (std::size_t i = start; i < t.size(); ++i) digits = digits && t[i] >= '0' && t[i] <= '9';
            if (!digits) throw bad_input(col.type, text);
            try {
                return in_int_range(std::stoll(t), text);
            } catch (const std::out_of_range&) {
                throw out_of_range(text);
            }
        }
        case ColType::uuid: {
            auto u = uuid_form(text);
            if (!u) throw bad_input(col.type, text);
            return *u;
        }
        case ColType::boolean: {
            std::string l = lower_ascii(text);
            if (l == "true" || l == "t") return std::int64_t{1};
            if (l == "false" || l == "f") return std::int64_t{0};
            throw bad_input(col.type, text);
        }
        case ColType::timestamp: {
            auto s = parse_iso(text);
            if (!s) throw bad_input(col.type, text);
            return iso_utc(*s);
        }
        default: return text;
    }
}

}  // namespace

SqlValue store_value(const Table& t, const Column& col, const OJson& v) {
    if (v.is_null()) return nullptr;
    switch (col.type) {
        case ColType::json: return v.dump();
        case ColType::boolean:
            if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
            if (v.is_string()) return filter_value(col, v.get<std::string>());
            throw bad_input(col.type, v.dump());
        case ColType::integer:
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX4)) throw out_of_range(v.dump());
                return static_cast<std::int64_t>(v.get<std::uint64_t>());
            }
            if (v.is_number_integer()) return in_int_range(v.get<std::int64_t>(), v.dump());
            if (v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>()) {
                double d = v.get<double>();
                if (d < static_cast<double>(INT_MIN4) || d > static_cast<double>(INT_MAX4)) throw out_of_range(v.dump());
                return static_cast<std::int64_t>(d);
            }
            if (v.is_string()) return filter_value(col, v.get<std::string>());
            throw bad_input(col.type, v.dump());
        case ColType::uuid:
            if (v.is_string()) return filter_value(col, v.get<std::string>());
            throw bad_input(col.type, v.dump());
        case ColType::timestamp:
            if (v.is_string()) return filter_value(col, v.get<std::string>());
            throw bad_input(col.type, v.dump());
        default:
            if (v.is_string()) return v.get<std::string>();
            if (v.is_number() || v.is_boolean()) return v.dump();
            throw PgFailure{400, "22P02", "invalid input syntax for type text in column " + t.name + "." + col.name};
    }
}

// Rows past the read bound of a reply (Db::ReadBound): the database's "program limit exceeded", a
// failure of the server, not of the request.
PgFailure read_bound_failure() { return {500, "54000", "the rows exceed what one reply may carry"}; }

PgFailure constraint_failure(const Table& t, const SqlError& e, const OJson& row) {
    if (e.code() == SQLITE_TOOBIG) return read_bound_failure();
    std::string msg = e.what();
    if (e.unique_violation()) {
        std::vector<std::string> cols;
        auto colon = msg.find(": ");
        std::string list = colon == std::string::npos ? "" : msg.substr(colon + 2);
        std::size_t start = 0;
        while (start < list.size()) {
            auto comma = list.find(", ", start);
            std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            auto dot = item.find('.');
            cols.push_back(dot == std::string::npos ? item : item.substr(dot + 1));
            if (comma == std::string::npos) break;
            start = comma + 2;
        }
        bool is_pk = cols == t.primary_key;
        std::string name = t.name;
        for (const auto& c : cols) name += "_" + c;
        name = is_pk ? t.name + "_pkey" : name + "_key";
        std::string keys, values;
        for (const auto& c : cols) {
            if (!keys.empty()) {
                keys += ", ";
                values += ", ";
            }
            keys += c;
            auto it = row.find(c);
            values += it == row.end() ? "" : (it->is_string() ? it->get<std::string>() : it->dump());
        }
        return {409, "23505", "duplicate key value violates unique constraint \"" + name + "\"",
                "Key (" + keys + ")=(" + values + ") already exists."};
    }
    if (e.foreign_key_violation())
        return {409, "23503", "insert or update on table \"" + t.name + "\" violates foreign key constraint"};
    if (e.code() == SQLITE_CONSTRAINT_CHECK)
        return {400, "23514", "new row for relation \"" + t.name + "\" violates check constraint \"" + t.name + "_check\""};
    if (e.code() == SQLITE_CONSTRAINT_NOTNULL) {
        auto dot = msg.rfind('.');
        std::string col = dot == std::string::npos ? "" : msg.substr(dot + 1);
        return {400, "23502", "null value in column \"" + col + "\" of relation \"" + t.name +
                                  "\" violates not-null constraint"};
    }
    if (msg.find("ON CONFLICT") != std::string::npos)
        return {400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT target"};
    return {500, "XX000", "internal error"};
}

namespace {

// ---- select lists ----

struct SelectItem {
    std::string key;     // member name in the reply
    std::string column;  // a column, or empty for an embedded relation
    const Relation* relation = nullptr;
    std::vector<SelectItem> children;
};

std::vector<std::string> split_top(const std::string& s, char sep) {
    std::vector<std::string> out;
    int depth = 0;
    bool quoted = false;
    std::string cur;
    bool escaped = false;
    for (char c : s) {
        if (escaped) {
            escaped = false;
            cur += c;
            continue;
        }
        if (quoted && c == '\\') escaped = true;
        if (c == '"') quoted = !quoted;
        if (!quoted) {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (c == sep && depth == 0) {
                out.push_back(cur);
                cur.clear();
                continue;
            }
        }
        cur += c;
    }
    if (depth != 0 || quoted) throw PgFailure{400, "PGRST100", "\"failed to parse\" (unbalanced parentheses or quotes)"};
    out.push_back(cur);
    return out;
}

std::string field_name(const std::string& item);

// The first `ch` of s outside double quotes, or npos.
std::size_t find_unquoted(const std::string& s, char ch) {
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (quoted && s[i] == '\\') {
            ++i;
            continue;
        }
        if (s[i] == '"') quoted = !quoted;
        else if (!quoted && s[i] == ch) return i;
    }
    return std::string::npos;
}

std::vector<SelectItem> parse_select(const Table& t, const std::string& text) {
    std::vector<SelectItem> items;
    for (std::string part : split_top(text.empty() ? "*" : text, ',')) {
        part = trim(part);
        if (part.empty()) throw PgFailure{400, "PGRST100", "\"failed to parse select parameter\""};
        std::string alias;
        auto paren = find_unquoted(part, '(');
        auto colon = find_unquoted(part, ':');
        if (colon != std::string::npos && (paren == std::string::npos || colon < paren) &&
            part.compare(colon, 2, "::") != 0) {
            alias = field_name(part.substr(0, colon));
            part = part.substr(colon + 1);
            paren = find_unquoted(part, '(');
        }
        if (paren != std::string::npos) {
            if (part.back() != ')') throw PgFailure{400, "PGRST100", "\"failed to parse select parameter\""};
            std::string name = part.substr(0, paren);
            auto bang = find_unquoted(name, '!');
            if (bang != std::string::npos) name = name.substr(0, bang);  // join hints such as !inner
            name = field_name(name);
            const Relation* rel = t.relation(name);
            if (!rel)
                throw PgFailure{400, "PGRST200",
                                "Could not find a relationship between '" + t.name + "' and '" + name +
                                    "' in the schema cache"};
            SelectItem item;
            item.key = alias.empty() ? name : alias;
            item.relation = rel;
            item.children = parse_select(*find_table(rel->name), part.substr(paren + 1, part.size() - paren - 2));
            items.push_back(std::move(item));
        } else if (part == "*") {
            for (const auto& c : t.columns) items.push_back({c.name, c.name, nullptr, {}});
        } else {
            part = field_name(part);
            if (!t.column(part)) throw no_column(t, part);
            items.push_back({alias.empty() ? part : alias, part, nullptr, {}});
        }
    }
    return items;
}

// ---- filters ----

struct Where {
    std::string sql;
    std::vector<SqlValue> params;
    void add(const std::string& clause, std::vector<SqlValue> p = {}) {
        sql += (sql.empty() ? "" : " AND ") + clause;
        for (auto& v : p) params.push_back(std::move(v));
    }
};

// ---- filter grammar ----
//
// As the hosted service reads filters: a top-level value ("col=eq.<value>") is everything after the
// operator, verbatim, quotes included. Only the items of an `in.(...)` list and the values inside an
// and/or tree are delimited: such an item may be double-quoted, "\" inside the quotes taking the next
// character as it is, and a quoted item must end at "," or ")"; otherwise it runs to the next "," or
// ")".

PgFailure parse_failure(const std::string& what, const std::string& text) {
    return {400, "PGRST100", "\"failed to parse " + what + " (" + text + ")\""};
}

struct Cursor {
    const std::string& s;
    std::size_t i = 0;
    bool at_end() const { return i >= s.size(); }
    bool at(char c) const { return i < s.size() && s[i] == c; }
    bool starts(const std::string& p) const { return s.compare(i, p.size(), p) == 0; }
    void skip_blanks() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
};

// A double-quoted item ending at "," or ")" (or the end); none (and the cursor unmoved) otherwise.
std::optional<std::string> quoted_item(Cursor& c) {
    if (!c.at('"')) return std::nullopt;
    std::size_t j = c.i + 1;
    std::string out;
    while (j < c.s.size() && c.s[j] != '"') {
        if (c.s[j] == '\\' && j + 1 < c.s.size()) ++j;
        out += c.s[j++];
    }
    if (j >= c.s.size()) return std::nullopt;  // no closing quote
    if (j + 1 < c.s.size() && c.s[j + 1] != ',' && c.s[j + 1] != ')') return std::nullopt;
    c.i = j + 1;
    return out;
}

// A column or relation name of `select` or `columns`: as it is, or double-quoted (the way the
// service's grammar lets a name hold reserved characters), "\" inside the quotes taking the next
// character as it is.
std::string field_name(const std::string& item) {
    std::string name = trim(item);
    Cursor c{name};
    if (auto q = quoted_item(c); q && c.at_end()) return *q;
    return name;
}

std::string unquoted_item(Cursor& c) {
    std::size_t start = c.i;
    while (!c.at_end() && !c.at(',') && !c.at(')')) ++c.i;
    return c.s.substr(start, c.i - start);
}

// "(a,"b,c",d)": the items of an `in` list.
std::vector<std::string> list_items(Cursor& c, const std::string& whole) {
    c.skip_blanks();
    if (!c.at('(')) throw parse_failure("filter", whole);
    ++c.i;
    std::vector<std::string> items;
    for (;;) {
        auto q = quoted_item(c);
        items.push_back(q ? *q : unquoted_item(c));
        if (c.at(',')) {
            ++c.i;
            continue;
        }
        if (!c.at(')')) throw parse_failure("filter", whole);
        ++c.i;
        c.skip_blanks();
        return items;
    }
}

// A value inside an and/or tree: quoted, a {...} array literal, or up to the next "," or ")".
std::string tree_value(Cursor& c) {
    if (auto q = quoted_item(c)) return *q;
    if (c.at('{')) {
        auto close = c.s.find('}', c.i);
        if (close != std::string::npos && c.s.find('{', c.i + 1) > close) {
            std::string out = c.s.substr(c.i, close + 1 - c.i);
            c.i = close + 1;
            return out;
        }
    }
    return unquoted_item(c);
}

// One parsed condition: [not.]op.value on a column.
struct Condition {
    std::string column;
    bool negate = false;
    std::string op;
    std::string value;                // eq ... ilike, is
    std::vector<std::string> items;   // in
};

// "[not.]op.value" after the column; `in_tree` selects how the value ends.
Condition read_condition(Cursor& c, std::string column, bool in_tree, const std::string& whole) {
    Condition cond;
    cond.column = std::move(column);
    if (c.starts("not.")) {
        cond.negate = true;
        c.i += 4;
    }
    auto dot = c.s.find('.', c.i);
    if (dot == std::string::npos) throw parse_failure(in_tree ? "logic tree" : "filter", whole);
    cond.op = c.s.substr(c.i, dot - c.i);
    c.i = dot + 1;
    if (cond.op == "in") cond.items = list_items(c, whole);
    else if (in_tree) cond.value = tree_value(c);
    else {
        cond.value = c.s.substr(c.i);  // verbatim
        c.i = c.s.size();
    }
    return cond;
}

// A LIKE pattern the way the hosted service passes it on: "*" stands for "%"; "\" is the escape
// character, so a pattern that ends in a lone "\" is refused (22025).
std::string like_pattern(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char ch = v[i];
        if (ch == '\\') {
            if (i + 1 == v.size()) throw PgFailure{400, "22025", "LIKE pattern must not end with escape character"};
            out += ch;
            ch = v[++i];
        }
        out += ch == '*' ? '%' : ch;
    }
    return out;
}

// The SQL of one condition, its values bound as parameters.
std::string condition_sql(const Table& t, const Condition& cond, std::vector<SqlValue>& params) {
    const Column* col = t.column(cond.column);
    if (!col) throw no_column(t, cond.column);
    std::string c = quote(col->name);
    std::string sql;
    static const std::map<std::string, std::string> cmp = {{"eq", "="}, {"neq", "<>"}, {"gt", ">"},
                                                           {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
    if (auto it = cmp.find(cond.op); it != cmp.end()) {
        sql = c + " " + it->second + " ?";
        params.push_back(filter_value(*col, cond.value));
    } else if (cond.op == "like" || cond.op == "ilike") {
        sql = std::string(cond.op == "like" ? "pg_like(" : "pg_ilike(") + c + ", ?)";
        params.push_back(like_pattern(cond.value));
    } else if (cond.op == "is") {
        std::string v = lower_ascii(cond.value);
        if (v == "null" || v == "unknown") sql = c + " IS NULL";
        else if (v == "not_null") sql = c + " IS NOT NULL";
        else if (v == "true") sql = c + " = 1";
        else if (v == "false") sql = c + " = 0";
        else throw parse_failure("filter", "is." + cond.value);
    } else if (cond.op == "in") {
        bool empty = cond.items.size() == 1 && trim(cond.items[0]).empty();
        if (empty) {
            sql = "0 = 1";
        } else {
            sql = c + " IN (";
            for (std::size_t i = 0; i < cond.items.size(); ++i) {
                sql += i ? ", ?" : "?";
                params.push_back(filter_value(*col, cond.items[i]));
            }
            sql += ")";
        }
    } else {
        throw parse_failure("filter", cond.op + "." + cond.value);
    }
    return cond.negate ? "NOT (" + sql + ")" : "(" + sql + ")";
}

// An and/or tree's parenthesised list: "(a.eq.1,b.ilike.*x*,and(c.is.null,d.gte.2))".
std::string logic(const Table& t, const std::string& joiner, Cursor& c, std::vector<SqlValue>& params,
                  const std::string& whole, int depth) {
    if (depth > 32) throw parse_failure("logic tree", whole);
    c.skip_blanks();
    if (!c.at('(')) throw parse_failure("logic tree", whole);
    ++c.i;
    std::string sql;
    for (;;) {
        c.skip_blanks();
        std::string piece;
        bool negate = c.starts("not.or(") || c.starts("not.and(");
        if (negate) c.i += 4;
        if (c.starts("or(")) {
            c.i += 2;
            piece = logic(t, " OR ", c, params, whole, depth + 1);
        } else if (c.starts("and(")) {
            c.i += 3;
            piece = logic(t, " AND ", c, params, whole, depth + 1);
        } else {
            auto dot = c.s.find('.', c.i);
            auto stop = c.s.find_first_of(",()", c.i);
            if (dot == std::string::npos || (stop != std::string::npos && stop < dot))
                throw parse_failure("logic tree", whole);
            std::string column = trim(c.s.substr(c.i, dot - c.i));
            c.i = dot + 1;
            piece = condition_sql(t, read_condition(c, column, true, whole), params);
        }
        if (negate) piece = "NOT " + piece;
        sql += (sql.empty() ? "" : joiner) + piece;
        c.skip_blanks();
        if (c.at(',')) {
            ++c.i;
            continue;
        }
        if (!c.at(')')) throw parse_failure("logic tree", whole);
        ++c.i;
        return "(" + sql + ")";
    }
}

// A whole parameter value that is an and/or tree.
std::string logic_param(const Table& t, const std::string& joiner, const std::string& value,
                        std::vector<SqlValue>& params) {
    Cursor c{value};
    std::string sql = logic(t, joiner, c, params, value, 0);
    c.skip_blanks();
    if (!c.at_end()) throw parse_failure("logic tree", value);
    return sql;
}

// A top-level filter "col=[not.]op.value".
std::string filter_param(const Table& t, const std::string& column, const std::string& value,
                         std::vector<SqlValue>& params) {
    Cursor c{value};
    Condition cond = read_condition(c, column, false, value);
    if (!c.at_end()) throw parse_failure("filter", value);
    return condition_sql(t, cond, params);
}

const std::set<std::string>& reserved_params() {
    static const auto* s = new std::set<std::string>{"select", "order", "limit", "offset", "on_conflict", "columns",
                                                     "apikey"};
    return *s;
}

// Whether the request names any filter (the hosted project refuses a write without one).
bool has_filter(const HttpRequest& req) {
    for (const auto& [key, value] : req.query)
        if (!reserved_params().count(key)) return true;
    return false;
}

Where build_where(const Table& t, const HttpRequest& req, const Caller& caller) {
    Where w;
    w.add(quote(t.owner) + " = ?", {caller.sub});
    for (const auto& [key, value] : req.query) {
        if (reserved_params().count(key)) continue;
        std::vector<SqlValue> p;
        std::string clause;
        if (key == "or" || key == "and") clause = logic_param(t, key == "or" ? " OR " : " AND ", value, p);
        else if (key == "not.or" || key == "not.and")
            clause = "NOT " + logic_param(t, key == "not.or" ? " OR " : " AND ", value, p);
        else if (key.find('.') != std::string::npos)
            throw PgFailure{400, "PGRST100", "\"filters on embedded resources are not supported (" + key + ")\""};
        else clause = filter_param(t, key, value, p);
        w.add(clause, std::move(p));
    }
    return w;
}

std::string order_by(const Table& t, const std::optional<std::string>& order) {
    std::string out;
    if (order) {
        for (std::string part : split_top(*order, ',')) {
            part = trim(part);
            std::vector<std::string> bits = split(part, '.');
            const Column* col = t.column(bits[0]);
            if (!col) throw no_column(t, bits[0]);
            bool desc = false;
            std::optional<bool> nulls_first;
            for (std::size_t i = 1; i < bits.size(); ++i) {
                if (bits[i] == "desc") desc = true;
                else if (bits[i] == "asc") desc = false;
                else if (bits[i] == "nullsfirst") nulls_first = true;
                else if (bits[i] == "nullslast") nulls_first = false;
                else throw PgFailure{400, "PGRST100", "\"failed to parse order (" + part + ")\""};
            }
            // The table service's default: nulls last ascending, first descending.
            bool nf = nulls_first.value_or(desc);
            std::string dir = desc ? " DESC" : " ASC";
            if (!out.empty()) out += ", ";
            // SQLite puts nulls first ascending and last descending, and uses no index for the other
            // placement; so that placement is spelt as a leading "IS NULL" key, which an index can hold.
            if (!col->not_null && nf == desc) out += "(" + quote(bits[0]) + " IS NULL)" + (nf ? " DESC" : " ASC") + ", ";
            out += quote(bits[0]) + dir;
        }
    }
    if (!out.empty()) out += ", ";
    return out + "rowid ASC";
}

// ---- replies ----

OJson project(Db& db, const Table& t, const SqlRow& row, const std::vector<SelectItem>& items, const Caller& caller);

// A stored row's cell by column name (the row holds the table's columns in catalogue order), converted
// as the reply shows it.
OJson cell_named(const Table& t, const SqlRow& row, const std::string& name) {
    for (std::size_t i = 0; i < t.columns.size() && i < row.size(); ++i)
        if (t.columns[i].name == name) return cell_json(t.columns[i], row[i]);
    return nullptr;
}

OJson embed(Db& db, const Table& parent, const SqlRow& row, const SelectItem& item, const Caller& caller) {
    const Relation& rel = *item.relation;
    const Table& target = *find_table(rel.name);
    OJson key = cell_named(parent, row, rel.local);
    if (key.is_null()) return rel.to_many ? OJson::array() : OJson(nullptr);
    SqlResult r = db.query("SELECT " + column_list(target) + " FROM " + quote(target.name) + " WHERE " +
                               quote(rel.remote) + " = ? AND " + quote(target.owner) + " = ? ORDER BY rowid" +
                               (rel.to_many ? "" : " LIMIT 1"),
                           {key.get<std::string>(), caller.sub});
    if (!rel.to_many) return r.rows.empty() ? OJson(nullptr) : project(db, target, r.rows[0], item.children, caller);
    OJson list = OJson::array();
    for (const auto& child : r.rows) list.push_back(project(db, target, child, item.children, caller));
    return list;
}

// The reply's object for one stored row: only the selected columns and embeds, each converted once.
OJson project(Db& db, const Table& t, const SqlRow& row, const std::vector<SelectItem>& items, const Caller& caller) {
    OJson out = OJson::object();
    for (const auto& item : items)
        out[item.key] = item.relation ? embed(db, t, row, item, caller) : cell_named(t, row, item.column);
    return out;
}

struct Prefer {
    std::string ret = "minimal";
    bool count_exact = false;
    std::string resolution;
    bool missing_default = false;  // missing=default: a key missing from a row takes the column default
};

Prefer read_prefer(const HttpRequest& req) {
    Prefer p;
    std::string h = req.header("prefer");
    for (std::string part : split_top(h, ',')) {
        part = trim(part);
        if (part == "return=representation") p.ret = "representation";
        else if (part == "return=minimal") p.ret = "minimal";
        else if (part == "return=headers-only") p.ret = "headers-only";
        else if (part == "count=exact" || part == "count=planned" || part == "count=estimated") p.count_exact = true;
        else if (part.rfind("resolution=", 0) == 0) p.resolution = part.substr(11);
        else if (part == "missing=default") p.missing_default = true;
    }
    return p;
}

bool wants_object(const HttpRequest& req) {
    return req.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

// The reply is written straight from the rows (or the single one asked for), without a copy.
HttpReply rows_reply(int status, const HttpRequest& req, const OJson& rows, const std::string& content_range) {
    bool object = wants_object(req);
    if (object && rows.size() != 1)
        return pg_error(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                        "The result contains " + std::to_string(rows.size()) + " rows");
    HttpReply r = json_reply(status, object ? rows[0] : rows);
    if (object) r.content_type = "application/vnd.pgrst.object+json; charset=utf-8";
    if (!content_range.empty()) r.headers.emplace_back("Content-Range", content_range);
    return r;
}

std::int64_t parse_nonneg(const std::string& v, const char* what) {
    try {
        std::size_t used = 0;
        long long n = std::stoll(v, &used);
        if (used == v.size() && n >= 0) return n;
    } catch (...) {
    }
    throw PgFailure{400, "PGRST100", std::string("\"failed to parse ") + what + " parameter (" + v + ")\""};
}

HttpReply do_select(Db& db, const Table& t, const HttpRequest& req, const Caller& caller) {
    auto items = parse_select(t, req.param("select").value_or("*"));
    Where w = build_where(t, req, caller);
    std::string order = order_by(t, req.param("order"));
    std::int64_t offset = 0;
    std::int64_t limit = MAX_ROWS;
    if (auto o = req.param("offset")) offset = parse_nonneg(*o, "offset");
    if (auto l = req.param("limit")) limit = std::min(limit, parse_nonneg(*l, "limit"));
    Prefer prefer = read_prefer(req);
    std::optional<std::int64_t> total;
    if (prefer.count_exact)
        total = as_int(db.one("SELECT COUNT(*) FROM " + quote(t.name) + " WHERE " + w.sql, w.params)->at(0));
    if (total && offset > 0 && offset >= *total)
        return pg_error(416, "PGRST103", "Requested range not satisfiable",
                        "An offset of " + std::to_string(offset) + " was requested, but there are only " +
                            std::to_string(*total) + " rows.");
    std::vector<SqlValue> params = w.params;
    params.emplace_back(limit);
    params.emplace_back(offset);
    SqlResult r = db.query("SELECT " + column_list(t) + " FROM " + quote(t.name) + " WHERE " + w.sql + " ORDER BY " +
                               order + " LIMIT ? OFFSET ?",
                           params);
    OJson rows = OJson::array();
    for (const auto& row : r.rows) rows.push_back(project(db, t, row, items, caller));
    std::string total_text = total ? std::to_string(*total) : "*";
    std::string content_range = rows.empty() ? "*/" + total_text
                                             : std::to_string(offset) + "-" +
                                                   std::to_string(offset + static_cast<std::int64_t>(rows.size()) - 1) +
                                                   "/" + total_text;
    bool partial = total && static_cast<std::int64_t>(rows.size()) < *total;
    return rows_reply(partial ? 206 : 200, req, rows, content_range);
}

void check_foreign_keys(Db& db, const Table& t, const OJson& row) {
    for (const auto& fk : t.foreign_keys) {
        auto it = row.find(fk.column);
        if (it == row.end() || it->is_null() || !it->is_string()) continue;
        if (!db.one("SELECT 1 FROM " + quote(fk.table) + " WHERE " + quote(fk.target) + " = ?", {it->get<std::string>()}))
            throw PgFailure{409, "23503",
                            "insert or update on table \"" + t.name + "\" violates foreign key constraint \"" + t.name +
                                "_" + fk.column + "_fkey\"",
                            "Key (" + fk.column + ")=(" + it->get<std::string>() + ") is not present in table \"" +
                                fk.table + "\"."};
    }
}

PgFailure rls_failure(const Table& t, const Caller& caller) {
    return {caller.is_user() ? 403 : 401, "42501",
            "new row violates row-level security policy for table \"" + t.name + "\""};
}

std::vector<std::string> conflict_target(const Table& t, const HttpRequest& req) {
    std::vector<std::string> cols;
    if (auto oc = req.param("on_conflict")) {
        for (auto c : split_top(*oc, ',')) {
            c = trim(c);
            if (!t.column(c)) throw no_column(t, c);
            cols.push_back(c);
        }
    } else {
        cols = t.primary_key;
    }
    return cols;
}

HttpReply do_insert(Db& db, const Table& t, const HttpRequest& req, const Caller& caller, double now) {
    auto parsed = OJson::parse(req.body, nullptr, false);
    if (parsed.is_discarded()) return pg_error(400, "PGRST102", "Empty or invalid json");
    OJson input = OJson::array();
    if (parsed.is_array()) input = std::move(parsed);
    else input.push_back(std::move(parsed));
    Prefer prefer = read_prefer(req);
    std::vector<std::string> keys;
    auto columns = req.param("columns");
    if (columns) {
        // ?columns= names the columns written: other keys are ignored, and a key missing from a row
        // is null (with Prefer: missing=default, the column's default).
        for (const auto& c : split_top(*columns, ',')) keys.push_back(field_name(c));
        for (const auto& row : input)
            if (!row.is_object()) return pg_error(400, "PGRST102", "All object keys must match");
    } else {
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (!input[i].is_object()) return pg_error(400, "PGRST102", "All object keys must match");
            std::vector<std::string> k;
            for (auto it = input[i].begin(); it != input[i].end(); ++it) k.push_back(it.key());
            std::sort(k.begin(), k.end());
            if (i == 0) keys = k;
            else if (k != keys) return pg_error(400, "PGRST102", "All object keys must match");
        }
    }
    for (const auto& k : keys)
        if (!t.column(k))
            return pg_error(400, "PGRST204", "Could not find the '" + k + "' column of '" + t.name + "' in the schema cache");
    if (columns) {
        for (auto& row : input) {
            OJson taken = OJson::object();
            for (const auto& k : keys) {
                if (row.contains(k)) taken[k] = row[k];
                else if (!prefer.missing_default) taken[k] = nullptr;
            }
            row = std::move(taken);
        }
    }
    if (!caller.is_user()) return to_reply(rls_failure(t, caller));
    bool upsert = prefer.resolution == "merge-duplicates" || prefer.resolution == "ignore-duplicates";
    std::vector<std::string> target = upsert ? conflict_target(t, req) : std::vector<std::string>{};
    auto items = parse_select(t, req.param("select").value_or("*"));

    Db::Tx tx(db);
    OJson out = OJson::array();
    for (OJson& row : input) {
        auto owner = row.find(t.owner);
        if (owner == row.end() || owner->is_null()) row[t.owner] = caller.sub;
        else if (!owner->is_string() || owner->get<std::string>() != caller.sub) return to_reply(rls_failure(t, caller));
        for (const auto& col : t.columns) {
            if (row.contains(col.name)) continue;
            switch (col.def) {
                case Default::uuid: row[col.name] = fd::uuid4(); break;
                case Default::now: row[col.name] = iso_utc(now); break;
                case Default::zero: row[col.name] = 0; break;
                case Default::truth: row[col.name] = true; break;
                case Default::empty_object: row[col.name] = OJson::object(); break;
                default: break;
            }
        }
        std::string cols, marks;
        std::vector<SqlValue> params;
        for (auto it = row.begin(); it != row.end(); ++it) {
            const Column* col = t.column(it.key());
            if (!cols.empty()) {
                cols += ", ";
                marks += ", ";
            }
            cols += quote(col->name);
            marks += "?";
            params.push_back(store_value(t, *col, it.value()));
        }
        check_foreign_keys(db, t, row);
        std::string sql = "INSERT INTO " + quote(t.name) + " (" + cols + ") VALUES (" + marks + ")";
        if (upsert) {
            std::string tgt;
            for (const auto& c : target) tgt += (tgt.empty() ? "" : ", ") + quote(c);
            sql += " ON CONFLICT (" + tgt + ")";
            std::string sets;
            for (const auto& k : keys)
                if (std::find(target.begin(), target.end(), k) == target.end())
                    sets += (sets.empty() ? "" : ", ") + quote(k) + " = excluded." + quote(k);
            // A payload of only the key still updates (to the same values), so the row comes back.
            if (sets.empty()) sets = quote(target[0]) + " = excluded." + quote(target[0]);
            if (prefer.resolution == "ignore-duplicates") sql += " DO NOTHING";
            else sql += " DO UPDATE SET " + sets + " WHERE " + quote(t.name) + "." + quote(t.owner) + " = excluded." +
                        quote(t.owner);
        }
        sql += " RETURNING " + column_list(t);
        SqlResult r;
        try {
            r = db.query(sql, params);
        } catch (const SqlError& e) {
            return to_reply(constraint_failure(t, e, row));
        }
        if (r.rows.empty()) {
            if (prefer.resolution == "ignore-duplicates") continue;
            // The conflicting row belongs to someone else: the update is refused by row ownership.
            bool own_conflict = false;
            if (upsert) {
                std::string w;
                std::vector<SqlValue> p;
                for (const auto& c : target) {
                    w += (w.empty() ? "" : " AND ") + quote(c) + " = ?";
                    p.push_back(store_value(t, *t.column(c), row[c]));
                }
                auto existing = db.one("SELECT " + quote(t.owner) + " FROM " + quote(t.name) + " WHERE " + w, p);
                own_conflict = existing && as_text((*existing)[0]) == caller.sub;
            }
            if (!own_conflict) return to_reply(rls_failure(t, caller));
            continue;
        }
        // Rows are shown only when the reply holds them.
        if (prefer.ret == "representation") out.push_back(project(db, t, r.rows[0], items, caller));
    }
    tx.commit();
    if (prefer.ret != "representation") {
        HttpReply r = empty_reply(201);
        r.headers.emplace_back("Content-Range", "*/*");
        return r;
    }
    return rows_reply(201, req, out, "*/*");
}

HttpReply do_update(Db& db, const Table& t, const HttpRequest& req, const Caller& caller) {
    if (!object_shaped(req.body)) return pg_error(400, "PGRST102", "Empty or invalid json");  // refused unread
    auto patch = OJson::parse(req.body, nullptr, false);
    if (patch.is_discarded() || !patch.is_object()) return pg_error(400, "PGRST102", "Empty or invalid json");
    for (auto it = patch.begin(); it != patch.end(); ++it)
        if (!t.column(it.key()))
            return pg_error(400, "PGRST204",
                            "Could not find the '" + it.key() + "' column of '" + t.name + "' in the schema cache");
    if (auto owner = patch.find(t.owner); owner != patch.end() &&
                                          (!owner->is_string() || owner->get<std::string>() != caller.sub))
        return to_reply(rls_failure(t, caller));
    Where w = build_where(t, req, caller);
    auto items = parse_select(t, req.param("select").value_or("*"));
    // The hosted project refuses an update or delete without a filter (the database's safe-update
    // setting), whatever row ownership would limit it to.
    if (!has_filter(req)) return pg_error(400, "21000", "UPDATE requires a WHERE clause");
    Prefer prefer = read_prefer(req);
    OJson rows = OJson::array();
    if (!patch.empty()) {
        std::string sets;
        std::vector<SqlValue> params;
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            sets += (sets.empty() ? "" : ", ") + quote(it.key()) + " = ?";
            params.push_back(store_value(t, *t.column(it.key()), it.value()));
        }
        for (auto& p : w.params) params.push_back(p);
        check_foreign_keys(db, t, patch);
        Db::Tx tx(db);
        SqlResult r;
        try {
            r = db.query("UPDATE " + quote(t.name) + " SET " + sets + " WHERE " + w.sql + " RETURNING " + column_list(t),
                         params);
        } catch (const SqlError& e) {
            OJson row = patch;
            row[t.owner] = caller.sub;
            return to_reply(constraint_failure(t, e, row));
        }
        // Shown (when the reply holds them) before the change is kept: work that finds no room
        // meanwhile keeps nothing.
        if (prefer.ret == "representation")
            for (const auto& row : r.rows) rows.push_back(project(db, t, row, items, caller));
        tx.commit();
    }
    if (prefer.ret != "representation") return empty_reply(204);
    return rows_reply(200, req, rows, rows.empty() ? "*/*" : "0-" + std::to_string(rows.size() - 1) + "/*");
}

HttpReply do_delete(Db& db, const Table& t, const HttpRequest& req, const Caller& caller) {
    Where w = build_where(t, req, caller);
    auto items = parse_select(t, req.param("select").value_or("*"));
    if (!has_filter(req)) return pg_error(400, "21000", "DELETE requires a WHERE clause");
    Prefer prefer = read_prefer(req);
    Db::Tx tx(db);
    // Project before deleting, so that embedded rows that go with the row can still be shown.
    SqlResult before = db.query("SELECT " + column_list(t) + " FROM " + quote(t.name) + " WHERE " + w.sql, w.params);
    OJson rows = OJson::array();
    for (const auto& row : before.rows) rows.push_back(project(db, t, row, items, caller));
    try {
        db.run("DELETE FROM " + quote(t.name) + " WHERE " + w.sql, w.params);
    } catch (const SqlError& e) {
        return to_reply(constraint_failure(t, e, OJson::object()));
    }
    tx.commit();
    if (prefer.ret != "representation") return empty_reply(204);
    return rows_reply(200, req, rows, rows.empty() ? "*/*" : "0-" + std::to_string(rows.size() - 1) + "/*");
}

}  // namespace

// Refuses a bearer that is present but not valid, as the table service does: an empty, malformed or
// foreign one 401 PGRST301, an expired one 401 PGRST303, each with its WWW-Authenticate header.
std::optional<HttpReply> refuse_bad_bearer(const HttpRequest& req, const Caller& caller) {
    std::string message;
    std::string code = "PGRST301";
    if (caller.role != Caller::Role::none) return std::nullopt;
    // "Bearer" with nothing after it is an empty token, refused like a malformed one: it is not the
    // anonymous role.
    if (lower_ascii(trim(req.header("authorization"))) == "bearer") {
        message = "Empty JWT is sent in Authorization header";
    } else if (caller.failure == "missing") {
        return std::nullopt;
    } else if (caller.failure == "expired") {
        code = "PGRST303";
        message = "JWT expired";
    } else {
        message = "JWT cryptographic operation failed";
    }
    HttpReply r = pg_error(401, code, message);
    r.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + message + "\"");
    return r;
}

HttpReply handle_table(Core& core, const HttpRequest& req, const std::string& name) {
    if (auto refused = core.check_apikey(req)) return *refused;
    Caller caller = core.identify(req);
    if (auto refused = refuse_bad_bearer(req, caller)) return *refused;
    const Table* t = find_table(name);
    if (!t)
        return pg_error(404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
    try {
        std::lock_guard lock(core.db_mutex);
        Db& db = *core.db;
        // What a reply may carry of stored rows (embedded ones and those a write returns included).
        Db::ReadBound bound(db, REPLY_MAX);
        if (req.method == "GET" || req.method == "HEAD") return do_select(db, *t, req, caller);
        if (req.method == "POST") return do_insert(db, *t, req, caller, core.clock.now_s());
        if (req.method == "PATCH") return do_update(db, *t, req, caller);
        if (req.method == "DELETE") return do_delete(db, *t, req, caller);
        return pg_error(405, "PGRST117", "Unsupported HTTP method: " + req.method);
    } catch (const PgFailure& f) {
        return to_reply(f);
    } catch (const SqlError& e) {
        if (e.code() == SQLITE_TOOBIG) return to_reply(read_bound_failure());
        return pg_error(500, "XX000", "internal error");
    } catch (const std::exception&) {
        return pg_error(500, "XX000", "internal error");
    }
}

}  // namespace tarnwick::devbackend
