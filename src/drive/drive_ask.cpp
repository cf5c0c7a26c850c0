// Questions, follow-ups, threads and the document map. PLACEHOLDER until the questions land: every
// operation answers the server failure.
#include "drive/drive_server.h"

namespace tarnwick::drive {
namespace {
Json pending() { return Json{{"error", "server_error"}}; }
}  // namespace

Json DriveServer::ask(const Json&, const Json&, const Json&) { return pending(); }
Json DriveServer::ask_followup(const Json&, const Json&) { return pending(); }
Json DriveServer::thread_messages(std::string_view) { return pending(); }
Json DriveServer::document_map(std::string_view) { return pending(); }
Json DriveServer::unplaced_threads(std::string_view) { return pending(); }
std::optional<int> map_branch(const Json&, const Json&) { return std::nullopt; }

}  // namespace tarnwick::drive
