// The AI talk switch and the device settings. PLACEHOLDER until the settings land.
#include "drive/drive_server.h"

namespace tarnwick::drive {

Json DriveServer::ai_status() { return Json{{"provider", "server"}, {"model", nullptr}, {"configured", true}, {"authenticated", false}}; }
bool DriveServer::ai_detect_on() { return true; }
Json DriveServer::set_ai_detect(bool) { return Json{{"error", "setting_write_failed"}}; }
std::optional<std::string> DriveServer::get_setting(std::string_view) { return std::nullopt; }
Json DriveServer::set_setting(std::string_view, const Json&) { return Json{{"error", "setting_write_failed"}}; }

}  // namespace tarnwick::drive
