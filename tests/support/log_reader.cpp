/*
 * Filters a folder's JSON-lines logs down to the records of one kind, so a test need not care
 * whether the kind was stored plain or hashed.
 */
#include "support/log_reader.h"

#include <fstream>
#include <string>

#include "foundation/log_record.h"

namespace tarnwick::testing {

std::vector<base::json::Json> logged_events(const std::filesystem::path& folder, std::string_view kind) {
    std::vector<base::json::Json> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return out;
    const auto id = foundation::log::hash_text(kind);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // A line that does not parse, or parses to something other than an object, is passed
            // over instead of failing the read.
            auto r = base::json::parse(line);
            if (r && r->is_object() && (r->value("kind", "") == kind || r->value("event_id", "") == id))
                out.push_back(*r);
        }
    }
    return out;
}

}  // namespace tarnwick::testing
