#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/capture_supervisor.h"
#include "capture/detect_signal.h"
#include "foundation/errors.h"
#include "base/json.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/named_objects.h"
#include "platform/process_identity.h"

// The management window's supervisor of its capture child: starts it, pins it by full process
// identity, reads its status and stops it cooperatively. docs/capture-child.md has the Linux mapping.
namespace tarnwick::app {

// Held by every capture process for its whole life.
inline constexpr std::string_view CAPTURE_INSTANCE_MUTEX = "Local\\quon_mvp2_capture_instance";

// The variables of one start, for the child only.

// How long a stop waits for the child, before and after the forced end.
inline constexpr std::chrono::milliseconds STOP_WAIT{12000};

inline constexpr std::string_view SPAWN_SKIPPED_LINE = "[감지] 단독 실행 캡처가 이미 돌고 있어 새로 띄우지 않습니다.";

namespace code {
inline constexpr std::string_view CAPTURE_SPAWN_FAILED = "CAPTURE_SPAWN_FAILED";
inline constexpr std::string_view WORKER_HANDLE_UNKNOWN = "WORKER_HANDLE_UNKNOWN";
inline constexpr std::string_view WORKER_TIME_UNKNOWN = "WORKER_TIME_UNKNOWN";
inline constexpr std::string_view WORKER_IDENTITY_CHANGED = "WORKER_IDENTITY_CHANGED";
inline constexpr std::string_view WORKER_TERMINATE_FAILED = "WORKER_TERMINATE_FAILED";
}  // namespace code

// A refused or failed start, or a failure inside a stop.
class CaptureSupervisorError : public foundation::CodedError {
public:
    explicit CaptureSupervisorError(std::string_view code)
        : CodedError(code, "CaptureSupervisorError", foundation::ErrorFamily::runtime) {}
};

// Which process of one start does the capture work, pinned once found. The started process (the
// root) is the worker when its image is the expected one; otherwise its one direct child of the same
// user, session and image, seen alike in two process walks. A pinned worker is never replaced.
class CaptureWorkerBinding {
public:
    CaptureWorkerBinding(std::optional<platform::ProcessIdentity> root, std::string expected_image,
                         std::string instance);
    // The worker for `instance`, verified afresh; none when it cannot be told (never raises).
    std::optional<platform::ProcessIdentity> resolve(std::string_view instance, platform::ProcessFacade& processes,
                                                     platform::ChildProcesses& children);
    const std::optional<platform::ProcessIdentity>& root() const { return root_; }

private:
    std::optional<std::vector<platform::ProcessIdentity>> children(platform::ProcessFacade& processes,
                                                                   platform::ChildProcesses& children);

    const std::optional<platform::ProcessIdentity> root_;
    const std::string expected_image_;
    const std::string instance_;
    std::mutex mutex_;
    std::optional<platform::ProcessIdentity> pinned_;
};

struct DetectLauncherDeps {
    platform::NamedObjects* objects = nullptr;      // the capture mutex
    platform::ProcessFacade* processes = nullptr;   // fresh identity queries
    platform::ChildProcesses* children = nullptr;   // starts, handles, process walks
    capture::DetectSignal* signal = nullptr;        // the events reset before a start
    platform::Clock* clock = nullptr;               // the stop's waits and the health heartbeat
    const platform::Env* env = nullptr;             // the window's environment, base of the child's
    std::filesystem::path executable;               // the expected worker image; its folder is the working folder
    std::filesystem::path program;                  // what is executed with --capture (default: executable)
    std::string program_arg0;                       // its first argument (default: the program)
    std::optional<std::filesystem::path> runtime_dir;  // the health files (default: user-local runtime)
    std::function<void(std::string_view)> console;     // one line
    std::function<std::string()> new_instance;         // 32 lower-case hex digits
    std::chrono::milliseconds stop_wait = STOP_WAIT;
};

// The real process: named objects, /proc, the spawner, the process's events and environment.
DetectLauncherDeps real_detect_launcher_deps();

class DetectLauncher : public CaptureSupervisor {
public:
    explicit DetectLauncher(DetectLauncherDeps deps);

    std::string capture_probe() override;
    bool is_running() override;
    CaptureChildStatus status() override;
    CaptureAccounts capture_accounts() override;
    CaptureChildStatus start(bool watch) override;
    CaptureChildStatus start_with(bool watch, const CaptureHandOver& hand_over) override;
    StopResult stop(bool force) override;
    void close_admission() override;
    void resume_admission() override;

private:
    // A consistent copy of the launch record.
    struct Record {
        std::shared_ptr<platform::SpawnedChild> process;
        std::optional<platform::ProcessIdentity> identity;
        std::string instance;
        bool job_assigned = false;
        std::shared_ptr<CaptureWorkerBinding> binding;
        std::optional<std::string> expected_user;
        bool published = false;  // a health record of this start was accepted: it has published
    };
    Record record();
    void clear_process(const std::shared_ptr<platform::SpawnedChild>& process);
    StopResult stop_child(const Record& r, bool force);

    DetectLauncherDeps deps_;
    std::string expected_image_;
    std::recursive_mutex launch_mutex_;  // start and stop
    std::mutex record_mutex_;            // the fields below; never held across a wait
    Record record_;
    bool admission_ = true;
};

}  // namespace tarnwick::app
