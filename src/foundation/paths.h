#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tarnwick::foundation {

namespace path_code {
inline constexpr std::string_view USER_LOCAL_PART_INVALID = "USER_LOCAL_PART_INVALID";
inline constexpr std::string_view USER_LOCAL_ABSOLUTE_PATH_REQUIRED = "USER_LOCAL_ABSOLUTE_PATH_REQUIRED";
inline constexpr std::string_view RUNTIME_REPARSE_PATH_REFUSED = "RUNTIME_REPARSE_PATH_REFUSED";
inline constexpr std::string_view INSTALL_DIRECTORY_WRITE_REFUSED = "INSTALL_DIRECTORY_WRITE_REFUSED";
inline constexpr std::string_view USER_LOCAL_DIRECTORY_UNWRITABLE = "USER_LOCAL_DIRECTORY_UNWRITABLE";
}  // namespace path_code

// Where one user's files live. Resolved, never created.
struct RuntimePaths {
    std::filesystem::path root;     // $LOCALAPPDATA/TARNWICK
    std::filesystem::path logs;     // QZ_LOG_DIR when non-empty, else root/logs
    std::filesystem::path state;    // root/state (local-state markers)
    std::filesystem::path runtime;  // root/runtime (health files)
    std::filesystem::path webview;  // root/webview (the web view's private storage)
    bool external_logs = false;     // logs not at or under root
};

// The environment variable naming the user-local folder. When it is unset, the XDG data folder
// stands for it (user_local_base); set but empty or relative, it is refused. Tests set it.
inline constexpr std::string_view LOCALAPPDATA = "LOCALAPPDATA";

// Throws PathError with one fixed code; never falls back to another folder. The root lies in the
// physical base folder (physical_base); nothing under it is tested here. Memoised for 30 s.
RuntimePaths resolve_paths(const platform::Env& env = platform::process_env(),
                           const std::optional<std::filesystem::path>& install_dir = std::nullopt,
                           platform::FileSystem& fs = platform::real_fs(),
                           platform::Clock& clock = platform::system_clock());

// The user-local folder (the physical base) with `parts` appended (each a plain folder or file
// name), link-checked part by part; creates nothing. Throws PathError.
std::filesystem::path user_local(const std::vector<std::string>& parts,
                                 const platform::Env& env = platform::process_env(),
                                 platform::FileSystem& fs = platform::real_fs(),
                                 platform::Clock& clock = platform::system_clock());

// Creates the folder (and missing parents, mode 0700) and proves it writable. Throws PathError.
std::filesystem::path ensure_directory(const std::filesystem::path& path,
                                       platform::FileSystem& fs = platform::real_fs());

// The absolute check of a folder that is not the user's base (QZ_LOG_DIR, an installation folder,
// a folder to create): non-empty, absolute, no link on the path or any parent; returns the lexical
// normal form. Throws PathError.
std::filesystem::path checked_absolute(std::string_view value, platform::FileSystem& fs = platform::real_fs());

// The user's base folder (LOCALAPPDATA or what stands for it, the temporary folder) as it lies on
// disk: absolute (else USER_LOCAL_ABSOLUTE_PATH_REQUIRED), every link on the way resolved, and what
// does not exist yet appended as written. The folders above a user's base are the administrator's
// or the user's own (a linked /home, a moved home, a dotfile manager's ~/.local/share); the links
// that count are those at or below the product folder, which every use tests. Throws PathError.
std::filesystem::path physical_base(std::string_view value, platform::FileSystem& fs = platform::real_fs());

// The first beginning of `path`, tested from the root down as written, that is a symbolic link;
// none when there is none (or it cannot be told).
std::optional<std::filesystem::path> first_link(const std::filesystem::path& path,
                                                platform::FileSystem& fs = platform::real_fs());

// True when `path` is `base` or lies under it (component-wise comparison of normal forms).
bool is_at_or_under(const std::filesystem::path& path, const std::filesystem::path& base);

// The value LOCALAPPDATA stands for on Linux when the variable itself is unset:
// $XDG_DATA_HOME when absolute, else $HOME/.local/share. None when neither can be formed.
std::optional<std::string> user_local_base(const platform::Env& env = platform::process_env());

// Developer test runs log to TARNWICK-test-logs in the temporary folder: outside the packaged
// program, with QZ_LOG_DIR unset or empty, and the executable's path having a component "tests".
std::optional<std::filesystem::path> developer_test_log_dir(
    const platform::Env& env = platform::process_env(),
    const std::filesystem::path& executable = {});

// Drops both memos (a test that swaps folders under the same variables calls it).
void clear_path_memos();

}  // namespace tarnwick::foundation
