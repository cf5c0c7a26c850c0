/*
 * Checks, records and removes the files of an installation and the state it keeps for the user. An
 * install has two halves: prepare_install compares payload, target and stored state before
 * anything is copied, and finalize_install verifies the copied files, deletes leftovers and writes
 * the new inventory last. Cleanup likewise inspects the state and builds a full plan before it
 * deletes credentials or planned files. Inventories tie the steps together: they say which files
 * belong to the installation and with which bytes. A check that fails stops the work with a
 * refusal code.
 */
#include "maintenance/install_files.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "backend/auth_credentials.h"
#include "foundation/digest.h"
#include "foundation/log_files.h"

namespace tarnwick::maintenance {
namespace {

namespace fsys = std::filesystem;
namespace json = base::json;
namespace markers = foundation::c10_config_support;
using platform::FileStatus;

// Upper-case digits are refused: hashes are compared as text, so a hash needs one spelling.
bool is_hex_lower(std::string_view s, std::size_t n) {
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// `prefix` + 32 lower-case hex digits + `suffix`.
bool is_nonce_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The length test comes first, so the cuts below stay in range and prefix and suffix cannot
    // overlap. For capture- and .json a name has 8 + 32 + 5 = 45 characters.
    if (name.size() != prefix.size() + 32 + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
    return is_hex_lower(name.substr(prefix.size(), 32), 32);
}

// Looks at the path itself without following a link, so a link to a regular file is not regular
// here, while exists counts even a link whose target is gone.
bool is_regular(platform::FileSystem& fs, const fsys::path& p) {
    auto st = fs.lstat(p);
    return st && st->type == FileStatus::Type::file;
}

bool exists(platform::FileSystem& fs, const fsys::path& p) { return fs.lstat(p).has_value(); }

// A relative inventory name: text, "/"-separated, no "\" or ":", no leading "/", no empty, "." or
// ".." segment, and not the inventory itself.
bool valid_entry_name(std::string_view name) {
    // These names are joined to the install folder, so a leading slash or a .. segment could reach
    // a file outside it.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    if (name == INVENTORY_FILE) return false;
    std::size_t start = 0;
    while (true) {
        auto end = name.find('/', start);
        auto seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // For lib//x the middle segment is empty and for lib/ the last one; both are refused.
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

struct Policy {
    std::vector<std::string> supported;
    bool auth_guard_aware = false, rpc_only = false;
};

Policy read_policy(const fsys::path& folder, platform::FileSystem& fs) {
    auto value = read_json(folder / std::string(COMPATIBILITY_FILE), code::APP_COMPATIBILITY_UNKNOWN, fs);
    if (!value.is_object() || !json::is_integer(value.value("schema_version", json::Json())) ||
        value["schema_version"].get<long long>() != 1)
        refuse(code::APP_COMPATIBILITY_UNKNOWN);
    Policy out;
    auto list = value.value("supported_app_versions", json::Json());
    if (!list.is_array()) refuse(code::APP_COMPATIBILITY_UNKNOWN);
    for (const auto& item : list)
        if (item.is_string()) out.supported.push_back(item.get<std::string>());
    // Both flags need a literal true; a missing member, 1 or the text true reads as false.
    out.auth_guard_aware = value.value("auth_guard_aware", json::Json()) == json::Json(true);
    out.rpc_only = value.value("rpc_only", json::Json()) == json::Json(true);
    return out;
}

bool lists(const Policy& policy, const std::string& base) {
    return std::find(policy.supported.begin(), policy.supported.end(), base) != policy.supported.end();
}

std::string project_of(const json::Json& profile) {
    if (profile.is_object() && profile.contains("project_id") && profile["project_id"].is_string())
        return profile["project_id"].get<std::string>();
    return {};
}

// The whole of a regular file of at most `max_bytes`; `refused_code` for anything else (a FIFO in
// its place never blocks the command).
std::string read_bounded(platform::FileSystem& fs, const fsys::path& p, std::string_view refused_code,
                         std::uint64_t max_bytes = MAX_READ_BYTES) {
    try {
        return fs.read_regular_file(p, max_bytes);
    } catch (const std::system_error& e) {
        // Only a refusal of the file itself gets the caller's code; other system errors go on
        // unchanged.
        if (platform::is_refused_file(e)) refuse(refused_code);
        throw;
    }
}

// The marker's bytes, or none when it does not exist; a link is refused.
std::optional<std::string> read_marker(platform::FileSystem& fs, const fsys::path& p) {
    auto st = fs.lstat(p);
    if (!st) return std::nullopt;
    if (st->type != FileStatus::Type::file) refuse(code::REPARSE_REFUSED);
    return read_bounded(fs, p, code::STATE_INVENTORY_UNKNOWN);  // larger than any marker
}

markers::MarkerClassification classify_file(platform::FileSystem& fs, const fsys::path& state,
                                            std::string_view file, std::string_view kind,
                                            const std::string& project_id) {
    auto raw = read_marker(fs, state / std::string(file));
    std::optional<std::string_view> view;
    // A missing file is passed as none and an empty one as empty text, so the two stay distinct
    // for classify_marker. The view points into raw, which must live until the call returns.
    if (raw) view = *raw;
    return markers::classify_marker(view, kind, project_id);
}

void check_link_free(const fsys::path& p, platform::FileSystem& fs) { safe(p, fs); }

// The files of the old inventory that the new one does not list and that still exist, each checked
// to hold its listed bytes (STALE_FILE_MODIFIED otherwise).
std::vector<std::string> unchanged_leftovers(const fsys::path& target, const Inventory& old, const Inventory& fresh,
                                             platform::FileSystem& fs) {
    std::vector<std::string> out;
    for (const auto& [name, hash] : old.files) {
        // A name listed in both versions is not a leftover. One that is already gone is skipped
        // below, which lets a removal that stopped part-way run again.
        if (fresh.files.count(name)) continue;
        const auto there = safe(target / name, fs);
        if (!exists(fs, there)) continue;
        // Compared with the old hash: a file changed since it was installed stops the whole step
        // instead of being deleted.
        if (!is_regular(fs, there) || digest(there, code::STALE_FILE_MODIFIED, fs) != hash)
            refuse(code::STALE_FILE_MODIFIED);
        out.push_back(name);
    }
    return out;
}

}  // namespace

const std::array<std::string_view, 4>& credential_accounts() {
    // Serves both as the list that clear_local_state goes through and as the allow-list of
    // delete_verified, so an account added here is also deleted.
    static const std::array<std::string_view, 4> accounts{
        backend::credential_account::SESSION_UI, backend::credential_account::SESSION_CAPTURE,
        backend::credential_account::SESSION_LEGACY, backend::credential_account::OPTIONAL_KEY};
    return accounts;
}

// Checks the path prefix by prefix and returns it unchanged. For /opt/app/x it looks at /opt,
// /opt/app and /opt/app/x. A prefix that does not exist passes, since a target may still have to
// be created.
fsys::path safe(const fsys::path& p, platform::FileSystem& fs) {
    if (!p.is_absolute() || p.string().find('\0') != std::string::npos) refuse(code::ABSOLUTE_PATH_REQUIRED);
    // Every prefix as written, so a link before a ".." is seen too.
    fsys::path so_far;
    for (const auto& part : p) {
        so_far /= part;
        // The root is no link, and a trailing slash gives an empty last part.
        if (part == "/" || part.empty()) continue;
        auto st = fs.lstat(so_far);
        if (st && st->type == FileStatus::Type::link) refuse(code::REPARSE_REFUSED);
    }
    return p;
}

// Reads the whole file into memory before hashing, up to MAX_DIGEST_BYTES; a larger file gets
// refused_code.
std::string digest(const fsys::path& p, std::string_view refused_code, platform::FileSystem& fs) {
    foundation::Sha256 hash;
    hash.add(read_bounded(fs, safe(p, fs), refused_code, MAX_DIGEST_BYTES));
    return hash.hex();
}

json::Json read_json(const fsys::path& p, std::string_view unreadable_code, platform::FileSystem& fs) {
    auto value = json::parse(read_bounded(fs, safe(p, fs), unreadable_code));
    if (!value) refuse(unreadable_code);
    return std::move(*value);
}

// Writes to a temporary file beside the target and then puts it in the target's place, so the
// target is not touched until the new bytes are complete. Missing folders are created open to the
// owner alone.
void atomic_json(const fsys::path& p, const json::Json& value, platform::FileSystem& fs) {
    safe(p, fs);
    fs.create_directories(p.parent_path(), 0700);
    const auto bytes = json::canonical_utf8(value);
    const fsys::path tmp = p.string() + "." + foundation::random_hex(16) + ".tmp";
    try {
        auto out = fs.create_exclusive(tmp, 0600);
        out->write(bytes);
        // The bytes must reach the disk before the replacement, or a crash could leave the
        // target's name on an incomplete file.
        out->sync();
        out->close();
        fs.replace_file(tmp, p);
    } catch (...) {
        // A failure to remove the temporary file is swallowed, so the caller gets the first error.
        try {
            fs.remove_file(tmp);
        } catch (...) {
        }
        throw;
    }
    // Reading is limited to the expected size: a longer file is refused, leaves back empty and so
    // fails the comparison. JSON text has at least one character, so an empty result cannot match.
    std::string back;
    try {
        back = fs.read_regular_file(p, bytes.size());
    } catch (const std::system_error& e) {
        if (!platform::is_refused_file(e)) throw;
    }
    if (back != bytes) throw FileSystemFailure(code::WRITE_READBACK_FAILED);
}

std::string AppVersion::base() const {
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

AppVersion parse_version(const json::Json& text) {
    if (!text.is_string()) refuse(code::APP_VERSION_UNKNOWN);
    const auto s = text.get<std::string>();
    AppVersion out;
    std::size_t count = 0, start = 0;
    while (true) {
        auto end = s.find('.', start);
        auto seg = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // At most five digits per part keeps stol in range, and the count test stops a fifth part
        // before it is stored. 1.2.3.4.5 is refused here, 1.2 after the loop.
        if (seg.empty() || seg.size() > 5 || count == 4 ||
            !std::all_of(seg.begin(), seg.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            refuse(code::APP_VERSION_UNKNOWN);
        out.parts[count++] = std::stol(seg);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (count < 3) refuse(code::APP_VERSION_UNKNOWN);
    return out;
}

Inventory inventory(const fsys::path& folder, platform::FileSystem& fs) {
    auto value = read_json(folder / std::string(INVENTORY_FILE), code::INVENTORY_VERSION_UNKNOWN, fs);
    static const std::array<std::string_view, 4> members{"app_version", "files", "profile_sha256", "schema_version"};
    // The size test together with the four lookups below means exactly these members, so an
    // unknown extra one is refused.
    if (!value.is_object() || value.size() != members.size()) refuse(code::INVENTORY_VERSION_UNKNOWN);
    for (auto m : members)
        if (!value.contains(std::string(m))) refuse(code::INVENTORY_VERSION_UNKNOWN);
    if (!json::is_integer(value["schema_version"]) || value["schema_version"].get<long long>() != 1)
        refuse(code::INVENTORY_VERSION_UNKNOWN);
    Inventory out;
    out.version = parse_version(value["app_version"]);
    out.app_version = value["app_version"].get<std::string>();
    if (!value["profile_sha256"].is_string() || !is_hex_lower(value["profile_sha256"].get<std::string>(), 64))
        refuse(code::INVENTORY_VERSION_UNKNOWN);
    out.profile_sha256 = value["profile_sha256"].get<std::string>();
    if (!value["files"].is_object()) refuse(code::INVENTORY_VERSION_UNKNOWN);
    for (const auto& [name, hash] : value["files"].items()) {
        if (!valid_entry_name(name) || !hash.is_string() || !is_hex_lower(hash.get<std::string>(), 64))
            refuse(code::INVENTORY_ENTRY_REFUSED);
        check_link_free(folder / name, fs);
        out.files.emplace(name, hash.get<std::string>());
    }
    return out;
}

void write_inventory(const fsys::path& folder, const std::string& app_version, platform::FileSystem& fs) {
    // Called for its refusal only: a version that inventory could not read back must not be
    // written.
    parse_version(json::Json(app_version));
    json::Json files = json::Json::object();
    std::vector<std::pair<fsys::path, std::string>> pending{{safe(folder, fs), ""}};
    while (!pending.empty()) {
        // Copied out before pop_back, since the folder's own subfolders are pushed onto the same
        // vector.
        auto [dir, rel] = pending.back();
        pending.pop_back();
        for (const auto& name : fs.list_directory(dir)) {
            auto p = dir / name;
            auto st = fs.lstat(p);
            if (!st) continue;
            auto entry = rel.empty() ? name : rel + "/" + name;
            if (st->type == FileStatus::Type::link) refuse(code::REPARSE_REFUSED);
            if (st->type == FileStatus::Type::directory) pending.push_back({p, entry});
            else if (st->type == FileStatus::Type::file && entry != INVENTORY_FILE) files[entry] = digest(p, code::REPARSE_REFUSED, fs);
        }
    }
    atomic_json(folder / std::string(INVENTORY_FILE),
                json::Json{{"schema_version", 1},
                           {"app_version", app_version},
                           {"profile_sha256", digest(folder / std::string(PROFILE_FILE), code::PROFILE_IDENTITY_MISMATCH, fs)},
                           {"files", files}},
                fs);
}

// A standard exception from reading or checking becomes false, so the caller gets a plain answer.
// Files that the inventory does not list are not looked at.
bool verify_inventory(const fsys::path& folder, platform::FileSystem& fs) {
    try {
        const auto listed = inventory(folder, fs);
        for (const auto& [name, hash] : listed.files)
            if (!is_regular(fs, folder / name) || digest(folder / name, code::INSTALLED_PAYLOAD_MISMATCH, fs) != hash)
                return false;
        return digest(folder / std::string(PROFILE_FILE), code::INSTALLED_PAYLOAD_MISMATCH, fs) == listed.profile_sha256;
    } catch (const std::exception&) {
        return false;
    }
}

std::string installed_listing(const Inventory& listed, const std::vector<std::string>& stale) {
    // A removal that stops part-way can be run again only while these are still in place.
    static const std::array<std::string_view, 5> last{"_internal/prototype-build.json", PROFILE_FILE,
                                                      COMPATIBILITY_FILE, "tarnwick", "uninstall"};
    auto rank = [&](const std::string& name) -> std::ptrdiff_t {
        // Ordinary names get -1 and the five special ones 0 to 4, so the sort puts them at the
        // end, with uninstall last.
        auto it = std::find(last.begin(), last.end(), name);
        return it == last.end() ? -1 : it - last.begin();
    };
    std::vector<std::string> files;
    std::set<std::string> folders;
    for (const auto& [name, hash] : listed.files) {
        files.push_back(name);
        // Collects each parent folder: a/b/c gives a and a/b, and the set removes repeats.
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            folders.insert(name.substr(0, slash));
    }
    std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    std::vector<std::string> ordered(folders.begin(), folders.end());
    auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    // Deepest first, so a/b with one slash comes before a with none and a folder can be empty at
    // its turn.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    std::string out;
    // A zero byte ends each record; it cannot occur in a name read by inventory, because
    // valid_entry_name refuses it.
    for (const auto& f : files) out.append("file:").append(f).push_back('\0');
    for (const auto& f : stale) out.append("stale:").append(f).push_back('\0');
    for (const auto& d : ordered) out.append("dir:").append(d).push_back('\0');
    return out;
}

// Decides whether the payload may be installed and returns its inventory with the names of stale
// files. It copies nothing; inspect_state may remove leftover temporary marker files on the way.
PreparedInstall prepare_install(const fsys::path& target, const fsys::path& payload, const fsys::path& root,
                                platform::FileSystem& fs) {
    const auto fresh = inventory(payload, fs);
    const auto policy = read_policy(payload, fs);
    if (!lists(policy, fresh.version.base())) refuse(code::APP_COMPATIBILITY_UNKNOWN);
    const auto profile_path = payload / std::string(PROFILE_FILE);
    if (digest(profile_path, code::PROFILE_IDENTITY_MISMATCH, fs) != fresh.profile_sha256) refuse(code::PROFILE_IDENTITY_MISMATCH);
    const auto project_id = project_of(read_json(profile_path, code::PROFILE_IDENTITY_MISMATCH, fs));
    inspect_state(root, project_id, fs);

    std::optional<Inventory> old;
    if (exists(fs, safe(target / std::string(INVENTORY_FILE), fs))) old = inventory(target, fs);
    if (old) {
        if (!lists(policy, old->version.base())) refuse(code::TRANSITION_UNKNOWN);
        // The same version passes, so an installation can be repeated.
        if (fresh.version < old->version) refuse(code::DOWNGRADE_REFUSED);
        // A changed profile is accepted only for the same project. The installed profile must
        // first match the hash in its inventory, since its project_id is what gets compared.
        if (old->profile_sha256 != fresh.profile_sha256) {
            const auto installed = target / std::string(PROFILE_FILE);
            if (!is_regular(fs, safe(installed, fs)) || digest(installed, code::TRANSITION_UNKNOWN, fs) != old->profile_sha256)
                refuse(code::TRANSITION_UNKNOWN);
            if (project_of(read_json(installed, code::TRANSITION_UNKNOWN, fs)) != project_id)
                refuse(code::PROJECT_CHANGE_REFUSED);
        }
    }
    for (const auto& [name, hash] : fresh.files) {
        if (digest(payload / name, code::PAYLOAD_HASH_MISMATCH, fs) != hash) refuse(code::PAYLOAD_HASH_MISMATCH);
        const auto there = safe(target / name, fs);
        // A file that the old inventory lists may be replaced. Another file in the way must
        // already hold the payload's bytes, which lets a first copy that stopped before the
        // inventory was written run again.
        if (!exists(fs, there) || (old && old->files.count(name))) continue;
        if (!is_regular(fs, there) || digest(there, code::FOREIGN_FILE_COLLISION, fs) != hash)
            refuse(code::FOREIGN_FILE_COLLISION);
    }
    PreparedInstall out{fresh, {}};
    if (old) out.stale = unchanged_leftovers(target, *old, fresh, fs);
    return out;
}

// Must run after the payload has been copied to target; it copies nothing itself.
void finalize_install(const fsys::path& target, const fsys::path& payload, platform::FileSystem& fs) {
    const auto fresh = inventory(payload, fs);
    std::optional<Inventory> old;
    if (exists(fs, safe(target / std::string(INVENTORY_FILE), fs))) old = inventory(target, fs);
    for (const auto& [name, hash] : fresh.files) {
        const auto there = safe(target / name, fs);
        if (!is_regular(fs, there) || digest(there, code::INSTALLED_PAYLOAD_MISMATCH, fs) != hash)
            refuse(code::INSTALLED_PAYLOAD_MISMATCH);
    }
    // Every leftover is checked before the first one goes, so a modified one leaves all in place.
    if (old)
        for (const auto& name : unchanged_leftovers(target, *old, fresh, fs)) fs.remove_file(target / name);
    json::Json files = json::Json::object();
    for (const auto& [name, hash] : fresh.files) files[name] = hash;
    // Written last: until then the old inventory still names the leftovers, so a run that stops
    // before this can be repeated.
    atomic_json(target / std::string(INVENTORY_FILE),
                json::Json{{"schema_version", 1},
                           {"app_version", fresh.app_version},
                           {"profile_sha256", fresh.profile_sha256},
                           {"files", files}},
                fs);
}

// Refuses unless the state folder holds nothing but the two markers, each missing or in a status
// accepted below. A missing folder passes.
void inspect_state(const fsys::path& root, const std::string& project_id, platform::FileSystem& fs) {
    const auto state = safe(root / "state", fs);
    auto st = fs.lstat(state);
    if (!st) return;  // nothing stored yet: both markers missing
    if (st->type != FileStatus::Type::directory) refuse(code::STATE_INVENTORY_UNKNOWN);
    for (const auto& name : fs.list_directory(state)) {
        // Temporary files of interrupted marker writes are removed first; the last loop would
        // otherwise refuse them as unknown.
        for (auto marker : {markers::PROJECT_MARKER_FILE, markers::GUARD_FILE}) {
            if (is_nonce_name(name, std::string(marker) + ".", ".tmp") && is_regular(fs, state / name))
                fs.remove_file(state / name);
        }
    }
    const std::pair<std::string_view, std::string_view> both[] = {
        {markers::PROJECT_MARKER_FILE, markers::kind::AUTH_PROJECT_ID},
        {markers::GUARD_FILE, markers::kind::REAUTH_REQUIRED}};
    for (const auto& [file, kind] : both) {
        auto status = classify_file(fs, state, file, kind, project_id).status;
        if (status != markers::status::MISSING && status != markers::status::COMPATIBLE_PROJECT &&
            status != markers::status::REAUTH_REQUIRED)
            refuse(code::STATE_COMPATIBILITY_UNKNOWN);
    }
    for (const auto& name : fs.list_directory(state))
        if (name != markers::PROJECT_MARKER_FILE && name != markers::GUARD_FILE) refuse(code::STATE_INVENTORY_UNKNOWN);
}

// Lists what to delete without deleting it, so a link found anywhere in the two trees refuses the
// cleanup while the planned files are still in place. The order of the entries is the order of
// removal.
std::vector<PlanEntry> local_cleanup_plan(const fsys::path& root, platform::FileSystem& fs) {
    std::vector<PlanEntry> plan;
    const auto base = safe(root, fs);
    auto add_checked = [&](const fsys::path& p, bool folder) {
        auto st = fs.lstat(p);
        if (st && st->type == FileStatus::Type::link) refuse(code::REPARSE_REFUSED);
        plan.push_back({p, folder});
    };
    const auto runtime = safe(base / "runtime", fs);
    // Only capture files with a random name are taken; runtime itself and its other contents stay.
    if (auto st = fs.lstat(runtime); st && st->type == FileStatus::Type::directory) {
        for (const auto& name : fs.list_directory(runtime))
            if (is_nonce_name(name, "capture-", ".json")) add_checked(runtime / name, false);
    }
    for (const char* tree : {"webview", "drive_cache"}) {
        const auto top = safe(base / tree, fs);
        auto st = fs.lstat(top);
        if (!st) continue;
        if (st->type != FileStatus::Type::directory) refuse(code::REPARSE_REFUSED);
        std::vector<PlanEntry> found;
        std::vector<fsys::path> pending{top};
        while (!pending.empty()) {
            auto dir = pending.back();
            pending.pop_back();
            for (const auto& name : fs.list_directory(dir)) {
                auto p = dir / name;
                auto entry = fs.lstat(p);
                if (!entry) continue;
                // Going through a link could reach files outside root.
                if (entry->type == FileStatus::Type::link) refuse(code::REPARSE_REFUSED);
                bool folder = entry->type == FileStatus::Type::directory;
                found.push_back({p, folder});
                if (folder) pending.push_back(p);
            }
        }
        // Deepest first, so every folder is empty when its turn comes.
        std::stable_sort(found.begin(), found.end(), [](const PlanEntry& a, const PlanEntry& b) {
            // webview/a/b.txt has one part more than webview/a and goes before it; top follows
            // after its contents.
            return std::distance(a.path.begin(), a.path.end()) > std::distance(b.path.begin(), b.path.end());
        });
        plan.insert(plan.end(), found.begin(), found.end());
        plan.push_back({top, true});
    }
    auto root_status = fs.lstat(base);
    if (!root_status) return plan;  // nothing stored yet
    for (const auto& name : fs.list_directory(base)) {
        // The set-aside copies of an unreadable settings file hold the user's PDF paths too.
        constexpr std::string_view set_aside = "drive_local.json.unreadable-";
        // Names are matched whole, so another file that merely starts like these stays. A
        // set-aside copy has 28 + 16 = 44 characters.
        bool ours = name == "drive_local.json" || name == "drive_local.json.lock" || name == "drive_local.json.tmp" ||
                    is_nonce_name(name, "drive_local.json.", ".tmp") ||
                    (name.size() == set_aside.size() + 16 && std::string_view(name).starts_with(set_aside) &&
                     is_hex_lower(std::string_view(name).substr(set_aside.size()), 16));
        if (ours && is_regular(fs, base / name)) plan.push_back({base / name, false});
    }
    return plan;
}

// Success means that a second read finds nothing, so an absent credential counts as deleted.
// Secrets read on the way are wiped from memory.
bool delete_verified(platform::CredentialStore& store, std::string_view account) {
    const auto& allowed = credential_accounts();
    // Outside the try, so an account not on the list reaches the caller as a refusal and not as
    // false.
    if (std::find(allowed.begin(), allowed.end(), account) == allowed.end()) refuse(code::ACCOUNT_NOT_ALLOWLISTED);
    try {
        auto present = store.read(backend::CREDENTIAL_SERVICE, account);
        if (present) {
            foundation::wipe(*present);
            store.remove(backend::CREDENTIAL_SERVICE, account);
        }
        auto again = store.read(backend::CREDENTIAL_SERVICE, account);
        if (again) foundation::wipe(*again);
        return !again.has_value();
    } catch (...) {
        // After an error it is unknown whether the credential is gone, so it counts as still
        // there.
        return false;
    }
}

markers::CleanupOutcome clear_local_state(const fsys::path& root, const std::string& project_id,
                                          platform::CredentialStore& credentials, platform::FileSystem& fs) {
    // The state check and the plan come before credentials or planned files are touched, so a
    // refusal leaves those in place.
    inspect_state(root, project_id, fs);
    const auto plan = local_cleanup_plan(root, fs);

    bool all_gone = true;
    // The call stands left of && so that the remaining accounts are tried after one has failed.
    for (auto account : credential_accounts()) all_gone = delete_verified(credentials, account) && all_gone;

    const auto state = root / "state";
    json::Json guard_verified = false;
    // A credential may be left, so the guard is written before the files go; if the removal below
    // stops, the need to sign in again is already recorded.
    if (!all_gone) {
        const auto guard = state / std::string(markers::GUARD_FILE);
        try {
            atomic_json(guard, json::Json{{"schema_version", 1},
                                          {"required", true},
                                          {"reason_code", markers::REASON_CREDENTIAL_DELETE_FAILED}},
                        fs);
        } catch (const std::exception&) {
            // Tolerated: the read-back below decides.
        }
        try {
            guard_verified = classify_file(fs, state, markers::GUARD_FILE, markers::kind::REAUTH_REQUIRED, project_id)
                                 .status == markers::status::REAUTH_REQUIRED;
        } catch (const std::exception&) {
            guard_verified = false;
        }
    }

    for (const auto& entry : plan) {
        if (!exists(fs, entry.path)) continue;
        if (entry.folder)
            fs.remove_directory(entry.path);
        else
            fs.remove_file(entry.path);
    }

    // The markers stay while a credential may be left; removing them would drop the guard just
    // written.
    if (!all_gone) return markers::cleanup_outcome(false, guard_verified, "NOT_ATTEMPTED");
    for (auto file : {markers::PROJECT_MARKER_FILE, markers::GUARD_FILE}) {
        const auto p = safe(state / std::string(file), fs);
        if (exists(fs, p)) fs.remove_file(p);
    }
    return markers::cleanup_outcome(true, json::Json(), "NOT_ATTEMPTED");
}

// Removes regular files whose names parse_managed_name recognises and leaves the rest. Without a
// logs folder the result is 0; a link in its place is refused by the path check.
std::size_t clear_logs(const fsys::path& root, platform::FileSystem& fs) {
    const auto logs = safe(root / "logs", fs);
    auto st = fs.lstat(logs);
    if (!st || st->type != FileStatus::Type::directory) return 0;
    std::size_t removed = 0;
    for (const auto& name : fs.list_directory(logs)) {
        if (!foundation::log::parse_managed_name(name)) continue;
        if (!is_regular(fs, logs / name)) continue;
        if (fs.remove_file(logs / name)) ++removed;
    }
    return removed;
}

}  // namespace tarnwick::maintenance
