#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"

// drive_local.json: the drive's device state per account (device settings, source paths of uploaded
// documents, the pending account-deletion mark), shared by the management window and the capture
// process. Writers serialise on a byte lock and replace the file atomically; readers take no lock.
namespace tarnwick::drive {

using base::json::Json;

inline constexpr std::string_view LOCAL_FILE = "drive_local.json";
inline constexpr int REPLACE_TRIES = 10;
inline constexpr double REPLACE_WAIT_S = 0.02;
inline constexpr double LOCAL_LOCK_S = 1.0;
// The file holds a few settings and one path per document: anything larger is not ours and is read
// as unreadable (and a write that would pass it is refused, so the file stays readable).
inline constexpr std::uint64_t LOCAL_MAX_BYTES = 4u << 20;
// The settings keys a section keeps ("account_delete" only with "pending").
inline constexpr std::string_view LOCAL_SETTING_KEYS[] = {"ai_popup_size", "ai_detect", "account_delete"};
// The section's map of documents whose upload on this device began and was neither finished nor
// discarded (document id to the time it began); kept only when not empty.
inline constexpr std::string_view LOCAL_UPLOADING = "uploading";

// (modification time in ns, size); `absent` when the file does not exist.
struct FileStamp {
    bool absent = false;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The cleaning rule of every section read and written.
Json local_clean(const Json& section);

// Source paths are byte strings; the file is UTF-8 JSON. A path that is valid UTF-8 is stored as it
// is (the form every earlier file holds). Any other path is stored as STORED_BYTES_PREFIX followed by
// the path with "%" and every byte outside a valid UTF-8 sequence written as "%" and two upper-case
// hex digits. No stored plain path has that prefix: every kept path is absolute.
inline constexpr std::string_view STORED_BYTES_PREFIX = "bytes:";
std::string stored_path(std::string_view path);
// The path a stored value names; none for an escaped form that does not decode.
std::optional<std::string> path_from_stored(std::string_view stored);

class DriveLocal {
public:
    // `account`: the signed-in account's id, none before sign-in.
    using AccountFn = std::function<std::optional<std::string>()>;
    DriveLocal(const platform::Env& env, platform::FileSystem& fs, platform::Clock& clock, AccountFn account);

    // The file's path; DriveError "user_local_path_required" when the user-local folder cannot be used.
    std::filesystem::path local_path();
    // The signed-in account's cleaned section; empty before sign-in.
    Json read();
    // The same; `current` tells whether the answer reflects the file as it is now (the file was
    // absent, or its text was read and parsed in this read rather than taken from the remembered text).
    Json read(bool& current);
    // Writes of the file by this object so far (stamp moves included).
    std::uint64_t writes() const { return writes_.load(); }
    const platform::Env& env() const { return env_; }
    // Under the lock: reads strictly, applies `change` to the signed-in account's section, writes the
    // whole file atomically; returns the written section. Before sign-in only the stamp moves.
    Json update(const std::function<void(Json& section)>& change);
    // Rewrites the signed-in account's section unchanged, only to move the file's stamp: one locked
    // update (the section is read under the lock, for the account signed in under the lock).
    Json rewrite();
    // Removes an account's section; true when done or when there is no file.
    bool forget(std::string_view account);
    // The sorted ids whose section holds the pending-deletion mark.
    std::vector<std::string> delete_pending();
    // Sets or clears the mark (clearing without an id clears it everywhere); false on failure.
    bool set_delete_pending(const std::optional<std::string>& account, bool on);

    // None when the file cannot be looked at (or, for stamp(), when the path cannot be resolved).
    std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
    std::optional<FileStamp> stamp();

private:
    struct Raw {
        Json value = Json::object();
        bool current_form = false;  // has a `users` map
        bool unparsed = false;      // strict read of a file that is not a JSON object
        bool current = false;       // absent, or parsed from the file in this read
    };
    Raw raw(const std::filesystem::path& path, bool strict);
    template <typename Fn>
    auto locked(const std::filesystem::path& path, Fn&& fn);
    void put(const std::filesystem::path& path, const Json& users);
    Json write_raw(const std::filesystem::path& path, const Raw& raw, const std::string& account, const Json& section);
    void touch(const std::filesystem::path& path);
    static Json section_of(const Raw& raw, const std::string& account);
    void stamp_moved(const std::filesystem::path& path, const std::optional<FileStamp>& before);
    void move_aside(const std::filesystem::path& path);
    static Json sections_of(const Raw& raw);

    const platform::Env& env_;
    platform::FileSystem& fs_;
    platform::Clock& clock_;
    AccountFn account_;
    std::mutex memory_mutex_;
    std::map<std::filesystem::path, std::string> last_;  // the last text parsed per path
    std::atomic<std::uint64_t> writes_{0};
};

// The process's file, for the signed-in account of the drive's backend adapter. Never destroyed.
DriveLocal& drive_local();

}  // namespace tarnwick::drive
