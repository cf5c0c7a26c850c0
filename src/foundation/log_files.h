#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process_probe.h"

namespace tarnwick::foundation::log {

// Retention keeps at most this many sessions and bytes of managed files.
inline constexpr std::size_t KEEP_SESSIONS = 60;
inline constexpr std::uint64_t MAX_BYTES = 104'857'600;
// A file without a valid closed marker is removed after this long without change (unless the
// process that writes it still lives).
inline constexpr int STALE_UNCLOSED_DAYS = 14;

// A closed segment file gets a companion named by appending CLOSED_SUFFIX, holding exactly
// CLOSED_MARKER (no line end).
inline constexpr std::string_view CLOSED_SUFFIX = ".closed";
inline constexpr std::string_view CLOSED_MARKER = "C10_CLOSED_SANITIZED_V1";

// The parts of a managed file name: <session id>_<role>_<pid>_<nonce>_<segment>.log or .jsonl.
struct ManagedName {
    std::string session_id;
    std::string role;
    std::int64_t pid = 0;
    std::string nonce;
    std::uint64_t segment = 0;
    bool jsonl = false;
};

// The managed-name pattern: the parts when `name` is exactly such a name, else none. The
// maintenance command deletes what it matches.
std::optional<ManagedName> parse_managed_name(std::string_view name);

// The name of one segment file without its extension (".log" or ".jsonl").
std::string segment_base_name(std::string_view session_id, std::string_view role, std::int64_t pid,
                              std::string_view nonce, std::uint64_t segment);

// Creates the closed marker of `file` exclusively. Throws std::system_error.
void write_closed_marker(platform::FileSystem& fs, const std::filesystem::path& file);

struct RetentionResult {
    std::string status;                     // "ok", "retention_incomplete" or "retention_failed"
    std::optional<std::uint64_t> bytes;     // managed bytes left; none when failed
    std::optional<std::uint64_t> sessions;  // sessions left; none when failed
    base::json::Json to_json() const;             // {status, bytes, sessions}
};

// What retention learnt of closed markers, by marker name: its modification time and whether it was
// valid. A logger keeps one, so that an unchanged marker is not read again at every segment.
using MarkerMemo = std::map<std::string, std::pair<std::int64_t, bool>, std::less<>>;

// Bounds the folder: removes open files unchanged for 14 days (never those of a live process: an
// unlink of a file still being written succeeds silently on Linux), then closed files of all but the
// newest 60 sessions and, oldest name first, closed files while the total exceeds 100 MiB.
RetentionResult run_retention(const std::filesystem::path& folder, platform::FileSystem& fs, platform::Clock& clock,
                              platform::ProcessProbe& probe, MarkerMemo* memo = nullptr);

}  // namespace tarnwick::foundation::log
