#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "foundation/log_files.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process_probe.h"

namespace tarnwick::foundation::log {

// A segment pair is closed and the next one opened before its counted size (every line counted once
// per file) would pass this; a smaller setting is raised to MIN_ROTATE_BYTES.
inline constexpr std::size_t ROTATE_BYTES = 1'048'576;
inline constexpr std::size_t MIN_ROTATE_BYTES = 4096;
// How many operation ids `caught` remembers to write each operation's failure once.
inline constexpr std::size_t REMEMBERED_OPERATIONS = 4096;
// A logger without open files tries a new segment at most this often, so the log comes back when
// the disk does.
inline constexpr std::chrono::seconds REOPEN_INTERVAL{1};

// The failure codes of the log itself.
namespace log_code {
inline constexpr std::string_view LOG_OPEN_FAILED = "LOG_OPEN_FAILED";
inline constexpr std::string_view LOG_WRITE_FAILED = "LOG_WRITE_FAILED";
inline constexpr std::string_view LOG_CLOSE_FAILED = "LOG_CLOSE_FAILED";
inline constexpr std::string_view LOG_RETENTION_INCOMPLETE = "LOG_RETENTION_INCOMPLETE";
inline constexpr std::string_view FATAL_LOG_WRITE_FAILED = "FATAL_LOG_WRITE_FAILED";
}  // namespace log_code

struct LoggerSettings {
    std::filesystem::path folder;
    std::string role;        // one of ROLES
    std::string session_id;  // well-formed
    std::string nonce;       // 12 lower-case hex digits, drawn once per process
    std::size_t rotate_bytes = ROTATE_BYTES;
    platform::FileSystem* fs = nullptr;
    platform::Clock* clock = nullptr;
    platform::ProcessProbe* probe = nullptr;
    // Tells a failure code on the standard error that was in place before the log took it over.
    std::function<void(std::string_view code)> report_failure;
};

// One process's log: the pair of session files, segment by segment. Every method serialises on the
// logger's own re-entrant lock, so lines never interleave and both files get them in one order.
class Logger {
public:
    explicit Logger(LoggerSettings settings);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens the first segment; false when its files did not open (the logger then has none).
    bool open();
    // Writes one record to both files; true when it reached both.
    bool write(std::string_view name, const base::json::Json& fields);
    // Writes kind "caught", but only once per operation id (`operation_id`, else `op_id`).
    bool write_caught(const base::json::Json& fields);
    // Closes the segment and runs retention; later writes fail.
    void close();

    bool ready() const;
    // Records a failure code: kept as the last error and told on the saved standard error.
    void record_failure(std::string_view code);
    // {ready, error_code, retention, role, session_id}.
    base::json::Json status() const;
    const std::string& session_id() const { return settings_.session_id; }

private:
    bool open_segment();
    void close_segment();
    void drop_files();  // closes the files without markers
    bool files_still_there();
    std::string_view event_id_of(std::string_view name);

    LoggerSettings settings_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<platform::OutputFile> log_file_, jsonl_file_;
    std::filesystem::path log_path_, jsonl_path_;
    std::uint64_t segment_ = 0;
    bool segment_used_ = false;  // segment_ was tried already
    std::size_t counted_ = 0;
    bool closed_ = false;
    std::int64_t pid_ = 0;
    std::optional<platform::MonoTime> last_open_attempt_;
    platform::MonoTime last_check_{};
    std::optional<std::string> error_code_;
    base::json::Json retention_ = nullptr;
    MarkerMemo markers_;
    std::string line_;
    std::deque<std::string> remembered_order_;
    std::unordered_set<std::string> remembered_;
    std::map<std::string, std::string, std::less<>> event_ids_;
};

}  // namespace tarnwick::foundation::log
