#pragma once
// The tables the table service exposes: columns with their types and defaults, the owner column,
// and the relations that a select may embed. All SQL names come from here, never from a request.
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::devbackend {

// integer is the database's 4-byte integer; uuid holds ids in the lower-case 8-4-4-4-12 form.
enum class ColType { text, uuid, integer, boolean, json, timestamp };
enum class Default { none, uuid, now, zero, truth, empty_object };

struct Column {
    std::string name;
    ColType type;
    Default def = Default::none;
    bool not_null = false;
};

struct Relation {
    std::string name;    // the embedded table's name
    std::string local;   // column of this table
    std::string remote;  // column of the embedded table
    bool to_many;        // a list (child rows) or one object (the row this one points to)
};

struct ForeignKey {
    std::string column;
    std::string table;
    std::string target;
};

struct Table {
    std::string name;
    std::string owner;  // column that holds the owning user's id
    std::vector<Column> columns;
    std::vector<Relation> relations;
    std::vector<ForeignKey> foreign_keys;
    std::vector<std::string> primary_key;

    const Column* column(const std::string& n) const {
        for (const auto& c : columns)
            if (c.name == n) return &c;
        return nullptr;
    }
    const Relation* relation(const std::string& n) const {
        for (const auto& r : relations)
            if (r.name == n) return &r;
        return nullptr;
    }
};

const Table* find_table(const std::string& name);

}  // namespace tarnwick::devbackend
