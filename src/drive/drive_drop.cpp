/*
 * Turns the files of one drop into name-and-path entries for the page. The callback that attach
 * registers ends in handle_drop, which pairs the drag's paths with the records, checks each pair
 * against the file system, grants the paths that pass and then runs the page script. DropGrants
 * keeps those paths under a mutex, so that all_granted can later tell whether named paths came
 * from a drop. Granting has to come before the script, since the page may name a path as soon as
 * it hears of it.
 */
#include "drive/drive_drop.h"

#include <filesystem>

#include "foundation/log.h"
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
        // A missing field was read as null above, so it fails these tests and the entry stays in
        // the list without a path. The size must be an integer: 12 can match a 12-byte file, 12.0
        // cannot.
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
        // Overwrites a path the record itself carried, so paths come from the drag's list alone.
        // With paths [a, b] and records [r1, 7, r2, r3], r1 gets a, the 7 is skipped without using
        // up a path, r2 gets b and r3 gets null.
        f["path"] = next < uri_paths.size() ? Json(uri_paths[next]) : Json(nullptr);
        ++next;
        files.push_back(std::move(f));
    }
    return verified(files, fs);
}

std::string dropped_script(const Json& entries) {
    if (!entries.is_array() || entries.empty()) return {};
    return "typeof driveDropped==='function'&&driveDropped(" + base::json::canonical_ascii(entries) + ")";
}

void DropGrants::grant(const Json& entries) {
    if (!entries.is_array()) return;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries) {
        auto path = entry.is_object() ? entry.find("path") : entry.end();
        if (path == entry.end() || !path->is_string()) continue;
        const std::string& text = path->get_ref<const std::string&>();
        // A path already held keeps its old place in order_, so dropping it again does not
        // postpone its removal.
        if (!paths_.insert(text).second) continue;
        order_.push_back(text);
        // One removal is enough because a pass adds at most one path: the 1001st pushes out the
        // first. Both containers must lose it together, as they hold the same texts.
        if (order_.size() > DROP_GRANTS_MAX) {
            paths_.erase(order_.front());
            order_.pop_front();
        }
    }
}

bool DropGrants::all_granted(const Json& paths) const {
    if (!paths.is_array() || paths.empty()) return false;
    std::lock_guard lock(mutex_);
    // Texts are compared exactly, so another spelling of a granted path is not found. The check
    // uses up no grant.
    for (const auto& path : paths)
        if (!path.is_string() || paths_.find(path.get_ref<const std::string&>()) == paths_.end()) return false;
    return true;
}

void handle_drop(platform::WebWindow& window, const std::vector<std::string>& uri_paths, const Json& page_records,
                 platform::FileSystem& fs, DropGrants* grants) {
    try {
        Json entries = dropped_entries(uri_paths, page_records, fs);
        if (grants != nullptr) grants->grant(entries);
        std::string script = dropped_script(entries);
        if (!script.empty()) window.run_script(std::move(script));
    } catch (...) {
        // Logging can throw too, and that must not escape into the window's callback either.
        try {
            foundation::log::caught(DROP_CAUGHT_WHERE, std::current_exception());
        } catch (...) {
        }
    }
}

void attach(platform::WebWindow& window, std::string_view selector, std::function<void(bool)> attached,
            platform::FileSystem& fs, DropGrants* grants) {
    window.attach_drop(
        std::string(selector),
        [&fs, grants](platform::WebWindow& w, std::vector<std::string> paths, Json records) {
            handle_drop(w, paths, records, fs, grants);
        },
        std::move(attached));
}

}  // namespace tarnwick::drive
