#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/c10_config_support.h"
#include "foundation/errors.h"
#include "base/json.h"
#include "platform/credential_store.h"
#include "platform/fs.h"

// The installer's file operations: the inventory of installed files with their SHA-256, the
// compatibility policy of a build, the checks before and after an install copies files, the
// inspection of the user-local state markers, and the removal of the program's own user-local files,
// credentials and logs. Every path is link-tested before use; a deletion list is complete and checked
// before the first deletion.
namespace tarnwick::maintenance {

namespace code {
inline constexpr std::string_view ABSOLUTE_PATH_REQUIRED = "ABSOLUTE_PATH_REQUIRED";
inline constexpr std::string_view REPARSE_REFUSED = "REPARSE_REFUSED";
inline constexpr std::string_view INVENTORY_ENTRY_REFUSED = "INVENTORY_ENTRY_REFUSED";
inline constexpr std::string_view INVENTORY_VERSION_UNKNOWN = "INVENTORY_VERSION_UNKNOWN";
inline constexpr std::string_view APP_VERSION_UNKNOWN = "APP_VERSION_UNKNOWN";
inline constexpr std::string_view APP_COMPATIBILITY_UNKNOWN = "APP_COMPATIBILITY_UNKNOWN";
inline constexpr std::string_view PROFILE_IDENTITY_MISMATCH = "PROFILE_IDENTITY_MISMATCH";
inline constexpr std::string_view TRANSITION_UNKNOWN = "TRANSITION_UNKNOWN";
inline constexpr std::string_view DOWNGRADE_REFUSED = "DOWNGRADE_REFUSED";
inline constexpr std::string_view PROJECT_CHANGE_REFUSED = "PROJECT_CHANGE_REFUSED";
inline constexpr std::string_view PAYLOAD_HASH_MISMATCH = "PAYLOAD_HASH_MISMATCH";
inline constexpr std::string_view FOREIGN_FILE_COLLISION = "FOREIGN_FILE_COLLISION";
inline constexpr std::string_view INSTALLED_PAYLOAD_MISMATCH = "INSTALLED_PAYLOAD_MISMATCH";
inline constexpr std::string_view STALE_FILE_MODIFIED = "STALE_FILE_MODIFIED";
inline constexpr std::string_view STATE_COMPATIBILITY_UNKNOWN = "STATE_COMPATIBILITY_UNKNOWN";
inline constexpr std::string_view STATE_INVENTORY_UNKNOWN = "STATE_INVENTORY_UNKNOWN";
inline constexpr std::string_view ACCOUNT_NOT_ALLOWLISTED = "ACCOUNT_NOT_ALLOWLISTED";
inline constexpr std::string_view WRITE_READBACK_FAILED = "WRITE_READBACK_FAILED";
}  // namespace code

inline constexpr std::string_view INVENTORY_FILE = "tarnwick-inventory.json";
// The largest JSON file or marker the command reads (an inventory of a few hundred files is tens of
// kilobytes); a larger one, or anything but a regular file, is refused as unreadable.
inline constexpr std::uint64_t MAX_READ_BYTES = 8u << 20;
// The largest file the command digests (the program image is tens of megabytes).
inline constexpr std::uint64_t MAX_DIGEST_BYTES = 1ull << 30;
inline constexpr std::string_view COMPATIBILITY_FILE = "compatibility.json";
// The build's public profile, relative to the installation or payload folder.
inline constexpr std::string_view PROFILE_FILE = "_internal/public_profile.json";

// A refusal of an install, upgrade or removal step; its message is the code.
class MaintenanceRefusal : public foundation::CodedError {
public:
    explicit MaintenanceRefusal(std::string_view c)
        : CodedError(c, "MaintenanceRefusal", foundation::ErrorFamily::value) {}
};

// Throws MaintenanceRefusal with the code.
[[noreturn]] inline void refuse(std::string_view c) { throw MaintenanceRefusal(c); }

// A file-system failure of our own making (a write that did not read back); the receipt names it by
// its kind like any other file-system failure.
class FileSystemFailure : public foundation::CodedError {
public:
    explicit FileSystemFailure(std::string_view c)
        : CodedError(c, "FileSystemError", foundation::ErrorFamily::filesystem) {}
};

// The credential accounts the removal deletes; the store is never enumerated.
const std::array<std::string_view, 4>& credential_accounts();

// The path itself when it is absolute (else ABSOLUTE_PATH_REQUIRED) and neither it nor any parent
// is a symbolic link (else REPARSE_REFUSED).
std::filesystem::path safe(const std::filesystem::path& p, platform::FileSystem& fs = platform::real_fs());
// SHA-256 of the file's bytes, lower-case hex, after `safe`. Only a regular file of at most
// MAX_DIGEST_BYTES is read (a FIFO in its place never blocks); anything else is refused with
// `refused_code` (the caller's code for a file without its listed bytes).
std::string digest(const std::filesystem::path& p, std::string_view refused_code,
                   platform::FileSystem& fs = platform::real_fs());
// The file parsed as strict JSON after `safe`; bytes that do not parse throw MaintenanceRefusal
// `unreadable_code` (the caller's code for that file). A missing file is a file-system failure.
base::json::Json read_json(const std::filesystem::path& p, std::string_view unreadable_code,
                                 platform::FileSystem& fs = platform::real_fs());
// Compact JSON with sorted keys, replaced atomically through an exclusive temporary file and read
// back; FileSystemFailure WRITE_READBACK_FAILED when the bytes differ. The temporary never remains.
void atomic_json(const std::filesystem::path& p, const base::json::Json& value,
                 platform::FileSystem& fs = platform::real_fs());

// Three or four numbers of 1 to 5 digits; a missing fourth is 0.
struct AppVersion {
    std::array<long, 4> parts{};
    std::string base() const;  // "X.Y.Z"
    auto operator<=>(const AppVersion&) const = default;
};
// APP_VERSION_UNKNOWN for any other text.
AppVersion parse_version(const base::json::Json& text);

struct Inventory {
    AppVersion version;
    std::string app_version;
    std::string profile_sha256;
    std::map<std::string, std::string> files;  // relative "/" path -> SHA-256
};
// The inventory of `folder` (INVENTORY_VERSION_UNKNOWN, INVENTORY_ENTRY_REFUSED, REPARSE_REFUSED).
Inventory inventory(const std::filesystem::path& folder, platform::FileSystem& fs = platform::real_fs());

// Writes the inventory of a build folder: every regular file below it (links refused) with its
// SHA-256, `app_version` (checked) and the digest of the folder's profile. The build runs it.
void write_inventory(const std::filesystem::path& folder, const std::string& app_version,
                     platform::FileSystem& fs = platform::real_fs());
// Whether the folder's inventory reads and every file it lists has its listed bytes.
bool verify_inventory(const std::filesystem::path& folder, platform::FileSystem& fs = platform::real_fs());

// What a listed installation consists of, for the installer to act on without reading the inventory
// itself: one record per file, "file:" + its name, then one per leftover of the previous version
// that an install moves aside (`stale`), "stale:" + its name, then one per folder that holds listed
// files (never the folder itself), "dir:" + its name, deepest first; each record ends with a NUL
// byte, so a name with a line break stays one name. The names are the inventories', which
// `inventory` already refused unless they are plain relative paths inside the folder. The files a
// removal needs to run again (the program, its resources, the policy, the uninstaller) come last
// among the files.
std::string installed_listing(const Inventory& listed, const std::vector<std::string>& stale = {});

struct PreparedInstall {
    Inventory fresh;                 // the new (payload) inventory
    std::vector<std::string> stale;  // the old version's files the new one no longer has, present and unchanged
};
// Before the installer copies the payload over `target`; `root` is the user-local root. The old
// version's leftovers are checked here already (STALE_FILE_MODIFIED), so the installer can move them
// aside with the replaced files and nothing is deleted before the new inventory is written.
PreparedInstall prepare_install(const std::filesystem::path& target, const std::filesystem::path& payload,
                                const std::filesystem::path& root, platform::FileSystem& fs = platform::real_fs());
// After copying: the new files verified, the old version's leftovers still in place checked (all of
// them, before any goes) and deleted, and the new inventory written into the target.
void finalize_install(const std::filesystem::path& target, const std::filesystem::path& payload,
                      platform::FileSystem& fs = platform::real_fs());
// Removes interrupted marker writes, then checks both markers and that `state` holds nothing else.
void inspect_state(const std::filesystem::path& root, const std::string& project_id,
                   platform::FileSystem& fs = platform::real_fs());

struct PlanEntry {
    std::filesystem::path path;
    bool folder = false;
};
// What the removal deletes under `root`, in order; REPARSE_REFUSED when any entry is a link.
std::vector<PlanEntry> local_cleanup_plan(const std::filesystem::path& root,
                                          platform::FileSystem& fs = platform::real_fs());

// True only when the account's entry is gone afterwards (read, delete when present, read again);
// MaintenanceRefusal ACCOUNT_NOT_ALLOWLISTED for any account but the four.
bool delete_verified(platform::CredentialStore& store, std::string_view account);

// Clears the program's user-local state and its credentials. The credentials go first: where one
// cannot be deleted the guard is written and verified before any file is touched, so a failure
// part-way through the files never leaves live refresh tokens unguarded.
foundation::c10_config_support::CleanupOutcome clear_local_state(const std::filesystem::path& root,
                                                                 const std::string& project_id,
                                                                 platform::CredentialStore& credentials,
                                                                 platform::FileSystem& fs = platform::real_fs());

// Deletes the managed log files in root/logs (link-free regular files only); the number deleted.
std::size_t clear_logs(const std::filesystem::path& root, platform::FileSystem& fs = platform::real_fs());

}  // namespace tarnwick::maintenance
