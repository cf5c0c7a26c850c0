#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/health_file.h"
#include "base/json.h"

// What the management window's parts see of the capture child: start it, stop it, read its status.
// One implementation starts the real child; tests use a scripted one.
namespace tarnwick::app {

inline constexpr std::string_view PROBE_PRESENT = "PRESENT";
inline constexpr std::string_view PROBE_ABSENT = "ABSENT";
inline constexpr std::string_view PROBE_UNKNOWN = "UNKNOWN";

inline constexpr std::string_view UI_CLOSING = "UI_CLOSING";
inline constexpr std::string_view CAPTURE_PROBE_UNKNOWN = "CAPTURE_PROBE_UNKNOWN";

namespace stop_outcome {
inline constexpr std::string_view NO_OWNED_CHILD = "NO_OWNED_CHILD";
inline constexpr std::string_view EXITED = "EXITED";
inline constexpr std::string_view UNRESOLVED = "UNRESOLVED";
inline constexpr std::string_view EXITED_WITH_WARNING = "EXITED_WITH_WARNING";
inline constexpr std::string_view UNKNOWN = "UNKNOWN";
}  // namespace stop_outcome

struct CaptureChildStatus {
    bool running = false;
    std::optional<std::int64_t> pid;           // the verified worker
    std::optional<std::int64_t> launcher_pid;  // the started process while it is alive
    bool owned = false;
    std::string instance;
    bool job_assigned = false;
    bool healthy = false;
    std::string health_status = "UNKNOWN";  // "VERIFIED" when a health record was accepted
    std::optional<capture::HealthRecord> health;
    // Whether the published detection events may be read as this child's: the events keep the last
    // values of the process that wrote them, so until the own child's first health record (written
    // after its first publication) they may be the previous child's. A capture process this window
    // did not start cannot be told apart and is trusted. Not part of the status record's JSON.
    bool events_current = true;
};

struct StopResult {
    bool stopped = false;
    bool forced = false;
    std::string outcome;
    std::vector<std::string> choices;  // UNRESOLVED: "Wait", "Cancel close", "Exit with warning"
};

// The hand-over variables of one start (TARNWICK_AUTH_EXPECTED_USER, TARNWICK_OPTIONAL_CONFIG_TOKEN,
// TARNWICK_OPTIONAL_RESUME_WATCHING): put into that child's environment only, never into this
// process's. An unset member leaves the window's own value, if any.
// The one user the child's session restore may yield.
inline constexpr std::string_view TARNWICK_AUTH_EXPECTED_USER = "TARNWICK_AUTH_EXPECTED_USER";

struct CaptureHandOver {
    std::optional<std::string> expected_user;
    std::optional<std::string> optional_config_token;
    std::optional<std::string> resume_watching;  // "1" or "0"
};

struct CaptureAccounts {
    std::optional<std::string> owned_user;
    bool unknown = false;
};

// The status record as JSON, as the optional key's child observer and the page read it.
base::json::Json status_json(const CaptureChildStatus& status);

class CaptureSupervisor {
public:
    virtual ~CaptureSupervisor() = default;
    virtual std::string capture_probe() = 0;
    virtual bool is_running() = 0;
    virtual CaptureChildStatus status() = 0;
    virtual CaptureAccounts capture_accounts() = 0;
    // Throws a coded error UI_CLOSING or CAPTURE_PROBE_UNKNOWN, or the start's own failure.
    virtual CaptureChildStatus start(bool watch) = 0;
    // The same start with the hand-over variables of an authenticated start. A supervisor that
    // starts no real child may ignore them.
    virtual CaptureChildStatus start_with(bool watch, const CaptureHandOver& hand_over) {
        (void)hand_over;
        return start(watch);
    }
    // Never throws.
    virtual StopResult stop(bool force) = 0;
    virtual void close_admission() = 0;
    virtual void resume_admission() = 0;
};

}  // namespace tarnwick::app
