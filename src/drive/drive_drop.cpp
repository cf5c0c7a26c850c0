#include "drive/drive_drop.h"

#include <filesystem>

#include "platform/path_form.h"

namespace tarnwick::drive {

Json verified(const Json& files, platform::FileSystem& fs) {
    Json out = Json::array();
    if (!files.is_array()) return out;
    for (const auto& f : files) {
        if (!f.is_object()) continue;
        Json name = f.contains("name") ? f["name"] : Json(nullptr);
        Json path = f.contains("path") ? f["path"] : Json(nullptr);
        Json size = f.contains("size") ? f["size"] : Json(nullptr);
        Json kept = nullptr;
        if (name.is_string() && path.is_string() && size.is_number_integer()) {
            const std::string p = path.get<std::string>();
            if (platform::is_local_absolute_path(p)) {
                try {
                    auto st = fs.stat(p);
                    if (st && st->type == platform::FileStatus::Type::file &&
                        static_cast<long long>(st->size) == size.get<long long>() &&
                        std::filesystem::path(p).filename().string() == name.get<std::string>())
                        kept = p;
                } catch (const std::exception&) {
                }
            }
        }
        out.push_back({{"name", name.is_string() ? name : Json("")}, {"path", kept}});
    }
    return out;
}

Json dropped_entries(const std::vector<std::string>& uri_paths, const Json& page_records, platform::FileSystem& fs) {
    Json files = Json::array();
    if (!page_records.is_array()) return files;
    std::size_t next = 0;
    for (const auto& r : page_records) {
        if (!r.is_object()) continue;
        Json f = r;
        f["path"] = next < uri_paths.size() ? Json(uri_paths[next]) : Json(nullptr);
        ++next;
        files.push_back(std::move(f));
    }
    return verified(files, fs);
}

std::string dropped_script(const Json& entries) {
    if (!entries.is_array() || entries.empty()) return {};
    return "typeof driveDropped==='function'&&driveDropped(" + foundation::json::canonical_ascii(entries) + ")";
}

}  // namespace tarnwick::drive
