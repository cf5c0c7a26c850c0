#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/credential_store.h"
#include "platform/env.h"
#include "platform/fs.h"

// `tarnwick --maintenance <operation> ...`, run by the installer before it copies files, after it
// copied them and at removal: proves its parent is the installer, takes the installation's
// maintenance lease and hands it over, runs one operation and always answers with a receipt and an
// exit code. No window, no backend client, no diagnostics log; it never contacts a server.
namespace tarnwick::maintenance {

inline constexpr int EXIT_PASS = 0;
inline constexpr int EXIT_FAIL = 20;
inline constexpr int EXIT_USAGE = 2;
// A refused receipt path or a receipt that cannot be written: there is nowhere to answer.
inline constexpr int EXIT_UNEXPECTED = 1;

namespace code {
inline constexpr std::string_view PARENT_IDENTITY_UNKNOWN = "PARENT_IDENTITY_UNKNOWN";
inline constexpr std::string_view PARENT_HANDLE_UNKNOWN = "PARENT_HANDLE_UNKNOWN";
inline constexpr std::string_view PARENT_START_ID_MISMATCH = "PARENT_START_ID_MISMATCH";
inline constexpr std::string_view PARENT_LEASE_UNKNOWN = "PARENT_LEASE_UNKNOWN";
inline constexpr std::string_view PARENT_LEASE_MISMATCH = "PARENT_LEASE_MISMATCH";
inline constexpr std::string_view LEASE_TRANSFER_FAILED = "LEASE_TRANSFER_FAILED";
inline constexpr std::string_view PROCESS_SNAPSHOT_UNKNOWN = "PROCESS_SNAPSHOT_UNKNOWN";
inline constexpr std::string_view PROCESS_ENUMERATION_UNKNOWN = "PROCESS_ENUMERATION_UNKNOWN";
inline constexpr std::string_view LEASE_REQUIRED = "LEASE_REQUIRED";
inline constexpr std::string_view INSTALLED_COMPATIBILITY_UNKNOWN = "INSTALLED_COMPATIBILITY_UNKNOWN";
inline constexpr std::string_view LOCAL_STATE_CLEANUP_INCOMPLETE = "LOCAL_STATE_CLEANUP_INCOMPLETE";
inline constexpr std::string_view REFUSAL_OTHER = "REFUSAL_OTHER";
}  // namespace code

namespace refusal {
inline constexpr std::string_view APP_RUNNING = "REFUSAL_APP_RUNNING";
inline constexpr std::string_view STATE_FILES = "REFUSAL_STATE_FILES";
inline constexpr std::string_view INSTALL_LEFTOVER = "REFUSAL_INSTALL_LEFTOVER";
inline constexpr std::string_view OTHER = "REFUSAL_OTHER";
}  // namespace refusal

struct Command {
    std::string operation;  // "prepare-install", "finalize-install", "clear-local-state", "prepare-uninstall"
    std::string target, receipt, payload;
    std::int64_t parent_pid = 0;
    std::optional<std::int64_t> lease_handle;
    bool keep_state = false, delete_logs = false, help = false;
};

// None for a malformed command line (unknown operation or option, a missing required argument, a
// non-integer id, an option given twice).
std::optional<Command> parse_command(const std::vector<std::string>& args);
std::string usage_text();

// The receipt's error code of a failure: the message of this command's or the admission's refusal
// when it is only upper-case letters and "_", else the failure's kind name, never its message.
std::string error_code_of(const std::exception_ptr& failure);
std::string_view refusal_of(std::string_view error_code);

// The lease handle file beside the receipt: the extension replaced by ".handle" (appended when there
// is none).
std::filesystem::path handle_path(const std::filesystem::path& receipt);
// The listing file beside the receipt (".files" in the same way): written by a passing
// prepare-install (the new files) and clear-local-state / prepare-uninstall (the installed files),
// in the form of `installed_listing`, so the installer never reads an inventory itself.
std::filesystem::path listing_path(const std::filesystem::path& receipt);

// Proves the parent and hands it the installation's maintenance lease; answers the lease handle
// value valid for the parent. Throws the admission's refusals.
class Admission {
public:
    virtual ~Admission() = default;
    virtual std::int64_t admit(const std::filesystem::path& target, std::int64_t parent_pid,
                               std::optional<std::int64_t> parent_handle) = 0;
};

struct CommandDeps {
    Admission* admission = nullptr;
    const platform::Env* env = nullptr;
    platform::FileSystem* fs = nullptr;
    std::function<std::shared_ptr<platform::CredentialStore>()> credentials;
    std::filesystem::path profile;  // the running program's own public profile
    std::ostream* err = nullptr;    // usage messages
};

// The command with the arguments after `--maintenance`; the exit code.
int cli(const std::vector<std::string>& args, const CommandDeps& deps);

// The real command: the Linux admission, the process's environment and file system, the Secret
// Service store and the bundled profile.
int cli(const std::vector<std::string>& args);

}  // namespace tarnwick::maintenance
