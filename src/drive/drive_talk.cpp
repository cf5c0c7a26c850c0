// The AI talk switch and the device settings of the signed-in account. The capture process reads
// the switch several times a second, so the account's settings are kept in memory until the file's
// stamp changes, this process writes the file, the account or the user-local folder changes, or 60 s
// pass.
#include <chrono>
#include <cmath>
#include <system_error>

#include "drive/drive_core.h"
#include "drive/drive_rows.h"
#include "drive/drive_server.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::drive {
using drive_rows::seconds_between;
namespace {

constexpr std::string_view DEVICE_SETTINGS[] = {"ai_popup_size", "ai_detect"};
constexpr std::size_t SETTING_VALUE_MAX = 200;

bool device_setting(std::string_view key) {
    for (std::string_view k : DEVICE_SETTINGS)
        if (k == key) return true;
    return false;
}

std::optional<std::string> signed_in_account() {
    backend::ContextPtr ctx = backend_adapter().ctx();
    if (!ctx) return std::nullopt;
    return ctx->user_id;
}

}  // namespace

Json DriveServer::local_settings(const std::string& account) {
    const std::optional<std::string> root = deps_.local.env().get("LOCALAPPDATA");
    const auto start = deps_.clock.monotonic();
    {
        std::lock_guard lock(settings_mutex_);
        if (settings_ && settings_->root == root && settings_->account == account &&
            seconds_between(settings_->at, start) < SETTING_TTL && settings_->writes == deps_.local.writes()) {
            std::optional<FileStamp> now = deps_.local.file_stamp(settings_->path);
            if (now && *now == settings_->stamp) return settings_->settings;
        }
    }
    const std::uint64_t writes = deps_.local.writes();
    const std::filesystem::path path = deps_.local.local_path();
    const std::optional<FileStamp> stamp = deps_.local.file_stamp(path);
    bool current = false;
    Json settings = deps_.local.read(current)["settings"];
    const auto end = deps_.clock.monotonic();

    std::lock_guard lock(settings_mutex_);
    // Only an answer that shows the file as it stands is kept; a read that raced with this
    // process's own write is not.
    if (current && stamp && deps_.local.writes() == writes)
        settings_ = SettingsRead{root, path, *stamp, account, settings, start, writes};
    else
        settings_.reset();
    ++stats_reads_;
    stats_ms_ += seconds_between(start, end) * 1000;
    return settings;
}

std::optional<std::string> DriveServer::get_setting(std::string_view key) {
    if (!device_setting(key)) return std::nullopt;
    std::optional<std::string> account = signed_in_account();
    if (!account) return std::nullopt;
    std::optional<std::string> value;
    try {
        Json settings = local_settings(*account);
        if (auto it = settings.find(std::string(key)); it != settings.end() && it->is_string())
            value = it->get<std::string>();
    } catch (const DriveError&) {
        // The settings file cannot be resolved: the setting is unknown.
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.get_setting", e);
    }

    // Read statistics, one line per period.
    const auto now = deps_.clock.monotonic();
    std::optional<Json> stats;
    {
        std::lock_guard lock(settings_mutex_);
        if (!stats_start_) stats_start_ = now;
        if (seconds_between(*stats_start_, now) >= SETTING_STATS_S) {
            stats = Json{{"count", stats_reads_}, {"ms", std::round(stats_ms_ * 10) / 10}};
            stats_reads_ = 0;
            stats_ms_ = 0;
            stats_start_ = now;
        }
    }
    if (stats) foundation::log::event("drive_local_read_stats", *stats);
    return value;
}

Json DriveServer::set_setting(std::string_view key, const Json& value) {
    if (!device_setting(key) || !value.is_string() ||
        foundation::text::length(value.get<std::string>()) > SETTING_VALUE_MAX)
        return failure("setting_invalid");
    // Before sign-in there is no account section to hold the value.
    if (!signed_in_account()) return failure("auth_required");
    try {
        deps_.local.update([&](Json& section) { section["settings"][std::string(key)] = value; });
    } catch (const DriveError& e) {
        foundation::log::caught("drive_server.set_setting", e, Json{{"code", e.code()}});
        return failure(e.code());
    } catch (const std::exception& e) {
        foundation::log::caught("drive_server.set_setting", e, Json{{"code", "setting_write_failed"}});
        return failure("setting_write_failed");
    }
    {
        std::lock_guard lock(settings_mutex_);
        settings_.reset();
    }
    return Json{{"key", std::string(key)}, {"value", value}};
}

Json DriveServer::ai_status() {
    return Json{{"provider", "server"},
                {"model", nullptr},
                {"configured", true},
                {"authenticated", backend_adapter().ctx() != nullptr}};
}

bool DriveServer::ai_detect_on() { return get_setting("ai_detect") != std::optional<std::string>("off"); }

Json DriveServer::set_ai_detect(bool on) {
    Json stored = set_setting("ai_detect", on ? "on" : "off");
    if (stored.contains("error")) return stored;
    foundation::log::event(on ? "drive_ai_detect_on" : "drive_ai_detect_off", {{"available", on}});
    return Json{{"on", on}};
}

}  // namespace tarnwick::drive
