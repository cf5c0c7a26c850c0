#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_state.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_identity.h"

namespace tarnwick::capture {

// The capture process's health file "capture-<instance>.json" in the user-local runtime folder:
// written by the control thread only, replaced atomically, never over another instance's or
// process's file; the management window trusts it only for the exact process identity and a fresh
// heartbeat.

inline constexpr std::string_view TARNWICK_CAPTURE_INSTANCE = "TARNWICK_CAPTURE_INSTANCE";
inline constexpr int HEALTH_SCHEMA_VERSION = 1;
// A heartbeat older than this (or in the future) is not trusted.
inline constexpr std::chrono::seconds HEALTH_MAX_AGE{3};
// How long a refused replacement is retried, and the longest sleep between tries.
inline constexpr std::chrono::milliseconds HEALTH_REPLACE_RETRY{250};
inline constexpr std::chrono::milliseconds HEALTH_RETRY_SLEEP{10};
// A record is well under a kilobyte; a larger file is not one and reads as unreadable.
inline constexpr std::uint64_t HEALTH_MAX_BYTES = 64u << 10;

// 32 lower-case hexadecimal digits.
bool is_instance_id(std::string_view text);
// TARNWICK_CAPTURE_INSTANCE when given (checked by HealthFile), else a new random UUID's digits.
std::string capture_instance(const platform::Env& env = platform::process_env());
std::string health_file_name(std::string_view instance);
// Seconds since the Unix epoch, with fraction.
double epoch_seconds(platform::UtcTime t);

// Queue fill levels as the control tick counts them.
struct HealthCounts {
    std::int64_t capture = 0, lookup = 0, save = 0, retry = 0, popup_requested = 0, popup_visible = 0, title = 0;
    bool operator==(const HealthCounts&) const = default;
};

struct HealthRecord {
    std::int64_t pid = 0;
    std::uint64_t start_id = 0;  // the process's creation time
    std::string instance;
    long long generation = 0;  // the account generation the process booted under (0 before)
    double heartbeat = 0;      // wall-clock time of the write, seconds since the epoch
    CaptureFlags state;
    HealthCounts queues;
    std::optional<base::json::OrderedJson> rejections;            // the valid projection
    std::optional<base::json::OrderedJson> optional_credentials;  // the optional key's acknowledgement

    // The file's object, members in their fixed order.
    base::json::OrderedJson to_json() const;
    // None when a member has the wrong type or a required one is missing; `rejections` becomes its
    // projection (dropped when invalid); absent booleans are false and absent counts 0.
    static std::optional<HealthRecord> from_json(const base::json::OrderedJson& value);
};

// What the writer and reader use in place of the real process (tests).
struct HealthSeams {
    platform::FileSystem* fs = nullptr;
    platform::Clock* clock = nullptr;
    const platform::Env* env = nullptr;
    std::function<void(std::chrono::nanoseconds)> sleep;  // between replacement retries
};

// The writer of one capture process.
class HealthFile {
public:
    // The acknowledgement of the optional key (none when there is none to give): in the capture
    // process, backend::ChildCapabilityAck::ack for the current account.
    using Acknowledgement = std::function<std::optional<base::json::Json>()>;

    // CaptureError "HEALTH_IDENTITY_REQUIRED" for a malformed instance or a missing identity.
    HealthFile(std::filesystem::path directory, std::string instance,
               std::optional<platform::ProcessIdentity> identity, Acknowledgement acknowledgement = {},
               HealthSeams seams = {});

    // Writes the record and returns it. CaptureError "HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED" when the
    // file there is not this process's (left alone), "HEALTH_RETRY_TARGET_UNKNOWN_PRESERVED" when it
    // vanished while a refused replacement was retried; file-system failures pass on. The temporary
    // file never survives the call.
    HealthRecord publish(long long generation, const CaptureFlags& state, const HealthCounts& counts,
                         double heartbeat, const std::optional<base::json::OrderedJson>& rejections);
    // Deletes the file only when it is this process's and carries `generation`, which must also be
    // the generation of the last successful write; true when it deleted it.
    bool cleanup(long long generation);

    const std::filesystem::path& path() const { return path_; }

private:
    void check_owned(bool required, std::string_view code);

    std::filesystem::path directory_, path_;
    std::string instance_;
    platform::ProcessIdentity identity_;
    Acknowledgement acknowledgement_;
    platform::FileSystem& fs_;
    platform::Clock& clock_;
    const platform::Env& env_;
    std::function<void(std::chrono::nanoseconds)> sleep_;
    bool folder_ensured_ = false;
    std::optional<long long> written_generation_;
};

// The management window's reader: the record of `instance` when the process of `identity` still
// runs with exactly that identity, the file names the same instance, pid and start time, and its
// heartbeat is 0 to 3 s old; otherwise none. `runtime_dir` defaults to the user-local runtime folder.
std::optional<HealthRecord> read_health(std::string_view instance,
                                        const std::optional<platform::ProcessIdentity>& identity,
                                        const std::optional<std::filesystem::path>& runtime_dir = std::nullopt,
                                        platform::ProcessFacade* processes = nullptr, HealthSeams seams = {});

}  // namespace tarnwick::capture
