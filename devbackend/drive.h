#pragma once
// The document drive's part of the local backend: the seven drive_* tables and the ten drive
// procedures. Internal to devbackend/.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devbackend/catalogue.h"
#include "devbackend/core.h"

namespace tarnwick::devbackend {

// Server-side limits of the drive procedures.
inline constexpr std::int64_t DRIVE_PAGES_MAX = 3000;
inline constexpr std::size_t DRIVE_BATCH_PAGES = 200;
inline constexpr std::size_t DRIVE_BATCH_CHARS = 2'000'000;
inline constexpr std::size_t DRIVE_PAGE_CHARS = 20'000;
inline constexpr std::size_t DRIVE_TOC_ITEMS = 2000;
inline constexpr std::size_t DRIVE_TOC_TITLE = 120;
inline constexpr std::int64_t DRIVE_TOC_LEVEL = 3;
inline constexpr std::int64_t DRIVE_USER_TEXT_QUOTA = 100'000'000;  // characters of live documents
inline constexpr std::size_t DRIVE_NO_TEXT_MIN = 200;
inline constexpr const char* VOCAB_DRIVE_NAME = "단어장";

// The drive tables' catalogue entries (appended to the service's catalogue).
void add_drive_tables(std::vector<Table>& tables);
// The drive tables and their indexes.
void create_drive_schema(Db& db);

// One drive procedure: its parameter names and its body, run under the database lock for a user.
struct DriveProcedure {
    std::vector<std::string> required;
    std::vector<std::string> optional;
    std::function<HttpReply(Db& db, const Caller& caller, const OJson& args, double now)> run;
};
const std::map<std::string, DriveProcedure>& drive_procedures();

// The "ask-document" Edge Function for a signed-in caller (its own lock on the database).
HttpReply ask_document(Core& core, const Caller& caller, const OJson& body);
// The SQL functions it searches page texts with, on a connection.
void define_ask_functions(Db& db);

}  // namespace tarnwick::devbackend
