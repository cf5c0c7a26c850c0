#pragma once
// Build folders as the installer's archive holds them, for the maintenance tests.
#include <filesystem>
#include <map>
#include <string>

#include "foundation/digest.h"
#include "base/json.h"
#include "maintenance/install_files.h"
#include "support/temp_dir.h"

namespace tarnwick::maintenance::fixture {

using base::json::Json;
namespace fsys = std::filesystem;

inline const std::string kProfile = R"({"project_id":"proj-a","schema_version":1})";

// A build folder: files, the profile, the policy and the inventory that lists them all.
inline void make_build(const fsys::path& dir, const std::string& version, std::map<std::string, std::string> files,
                       const std::string& profile = kProfile, Json supported = Json::array({"0.2.0", "0.3.0"})) {
    files[std::string(PROFILE_FILE)] = profile;
    files[std::string(COMPATIBILITY_FILE)] = Json{{"schema_version", 1},
                                                  {"supported_app_versions", supported},
                                                  {"auth_guard_aware", true},
                                                  {"rpc_only", true}}
                                                 .dump();
    Json listed = Json::object();
    for (const auto& [name, bytes] : files) {
        testing::write_file(dir / name, bytes);
        listed[name] = foundation::sha256_hex(bytes);
    }
    testing::write_file(dir / std::string(INVENTORY_FILE), Json{{"schema_version", 1},
                                                                {"app_version", version},
                                                                {"profile_sha256", foundation::sha256_hex(profile)},
                                                                {"files", listed}}
                                                               .dump());
}

// Copies a build over the target the way the installer does (the inventory is finalize's to write).
inline void copy_build(const fsys::path& from, const fsys::path& to) {
    for (const auto& entry : fsys::recursive_directory_iterator(from)) {
        if (!entry.is_regular_file() || entry.path().filename() == INVENTORY_FILE) continue;
        auto rel = fsys::relative(entry.path(), from);
        fsys::create_directories((to / rel).parent_path());
        fsys::copy_file(entry.path(), to / rel, fsys::copy_options::overwrite_existing);
    }
}

// A build installed as it was: its files and its inventory.
inline void install_build(const fsys::path& build, const fsys::path& target) {
    copy_build(build, target);
    fsys::copy_file(build / std::string(INVENTORY_FILE), target / std::string(INVENTORY_FILE),
                    fsys::copy_options::overwrite_existing);
}

}  // namespace tarnwick::maintenance::fixture
