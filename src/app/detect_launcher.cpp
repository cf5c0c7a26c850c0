#include "app/detect_launcher.h"

#include <fmt/core.h>

#include <cstdio>
#include <utility>

#include "capture/capture_state.h"
#include "capture/health_file.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "platform/path_form.h"
#include "platform/process_info.h"

namespace tarnwick::app {

using base::json::Json;
using platform::ProcessIdentity;

namespace {

const std::vector<std::string> kUnresolvedChoices{"Wait", "Cancel close", "Exit with warning"};

bool fresh_match(platform::ProcessFacade& processes, const ProcessIdentity& id) {
    auto now = processes.query(id.pid);
    return now && now->matches(id);
}

// Why the kill-on-close guard is missing, for the log's `caught` records.
class KillOnCloseUnavailable : public std::runtime_error {
public:
    KillOnCloseUnavailable() : std::runtime_error("KILL_ON_CLOSE_UNAVAILABLE") {}
};

std::string image_of(const std::filesystem::path& executable) {
    return platform::canonical_path(executable.string()).value_or(executable.string());
}

}  // namespace

// ---- the worker binding ----

CaptureWorkerBinding::CaptureWorkerBinding(std::optional<ProcessIdentity> root, std::string expected_image,
                                           std::string instance)
    : root_(std::move(root)), expected_image_(std::move(expected_image)), instance_(std::move(instance)) {}

std::optional<std::vector<ProcessIdentity>> CaptureWorkerBinding::children(platform::ProcessFacade& processes,
                                                                         platform::ChildProcesses& walker) {
    auto ids = walker.children_of(root_->pid);
    if (!ids) return std::nullopt;
    std::vector<ProcessIdentity> out;
    for (auto pid : *ids) {
        auto id = processes.query(pid);
        if (!id) return std::nullopt;  // an unreadable child makes the whole walk unreadable
        out.push_back(*id);
    }
    return out;
}

std::optional<ProcessIdentity> CaptureWorkerBinding::resolve(std::string_view instance,
                                                             platform::ProcessFacade& processes,
                                                             platform::ChildProcesses& walker) {
    try {
        std::lock_guard lock(mutex_);
        if (!root_ || instance != instance_ || !fresh_match(processes, *root_)) return std::nullopt;
        std::optional<ProcessIdentity> candidate;
        if (root_->absolute_exe_path == expected_image_) {
            candidate = root_;
        } else {
            auto fits = [&](const ProcessIdentity& c) {
                return c.creation_time >= root_->creation_time && c.user_sid == root_->user_sid &&
                       c.session_id == root_->session_id && c.absolute_exe_path == expected_image_;
            };
            auto first = children(processes, walker);
            if (!first || first->size() != 1 || !fits(first->front())) return std::nullopt;
            auto second = children(processes, walker);
            if (!second || second->size() != 1 || !second->front().matches(first->front())) return std::nullopt;
            candidate = first->front();
        }
        if (!fresh_match(processes, *candidate) || !fresh_match(processes, *root_)) return std::nullopt;
        if (pinned_ && !pinned_->matches(*candidate)) return std::nullopt;
        pinned_ = candidate;
        return candidate;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- the status record ----

Json status_json(const CaptureChildStatus& s) {
    Json out = Json::object();
    out["running"] = s.running;
    out["pid"] = s.pid ? Json(*s.pid) : Json(nullptr);
    out["launcher_pid"] = s.launcher_pid ? Json(*s.launcher_pid) : Json(nullptr);
    out["owned"] = s.owned;
    out["instance"] = s.instance;
    out["job_assigned"] = s.job_assigned;
    out["healthy"] = s.healthy;
    out["health_status"] = s.health_status;
    out["health"] = s.health ? Json(s.health->to_json()) : Json(nullptr);
    return out;
}

// ---- the launcher ----

DetectLauncherDeps real_detect_launcher_deps() {
    DetectLauncherDeps deps;
    deps.objects = &platform::linux_named_objects();
    deps.processes = &platform::linux_process_facade();
    deps.children = &platform::linux_child_processes(
        [](std::string name, std::function<void()> body) { return foundation::start_thread(std::move(name), std::move(body)); });
    deps.signal = &capture::detect_signal();
    deps.clock = &platform::system_clock();
    deps.env = &platform::process_env();
    deps.executable = platform::executable_path();
    // The running program's own file, even when an update replaced the file at its path meanwhile.
    auto own = platform::own_program();
    deps.program = std::move(own.file);
    deps.program_arg0 = std::move(own.arg0);
    deps.console = [](std::string_view line) {
        fmt::print("{}\n", line);
        std::fflush(stdout);
    };
    return deps;
}

DetectLauncher::DetectLauncher(DetectLauncherDeps deps) : deps_(std::move(deps)) {
    if (!deps_.new_instance) deps_.new_instance = [] {
        std::string id = foundation::uuid4();
        std::erase(id, '-');
        return id;
    };
    if (!deps_.console) deps_.console = [](std::string_view) {};
    expected_image_ = image_of(deps_.executable);
}

DetectLauncher::Record DetectLauncher::record() {
    std::lock_guard lock(record_mutex_);
    return record_;
}

void DetectLauncher::clear_process(const std::shared_ptr<platform::SpawnedChild>& process) {
    std::lock_guard lock(record_mutex_);
    if (record_.process == process) record_.process.reset();
}

std::string DetectLauncher::capture_probe() {
    try {
        // A probe asks whether anyone holds the mutex; it never takes it.
        switch (deps_.objects->probe_mutex(CAPTURE_INSTANCE_MUTEX).state) {
            case platform::ProbeState::present: return std::string(PROBE_PRESENT);
            case platform::ProbeState::absent: return std::string(PROBE_ABSENT);
            case platform::ProbeState::unknown: break;
        }
    } catch (...) {
    }
    return std::string(PROBE_UNKNOWN);
}

bool DetectLauncher::is_running() {
    auto r = record();
    if (r.process && r.process->running()) return true;
    return capture_probe() != PROBE_ABSENT;
}

CaptureChildStatus DetectLauncher::status() {
    auto r = record();
    CaptureChildStatus s;
    s.owned = r.process && r.process->running();
    if (s.owned) s.launcher_pid = r.process->pid();
    s.running = s.owned || capture_probe() != PROBE_ABSENT;
    s.instance = r.instance;
    s.job_assigned = r.job_assigned;
    std::optional<ProcessIdentity> worker;
    if (r.binding) worker = r.binding->resolve(r.instance, *deps_.processes, *deps_.children);
    if (worker) {
        s.pid = worker->pid;
        capture::HealthSeams seams;
        seams.clock = deps_.clock;
        seams.env = deps_.env;
        s.health = capture::read_health(r.instance, worker, deps_.runtime_dir, deps_.processes, seams);
    }
    if (s.health) {
        s.health_status = "VERIFIED";
        s.healthy = s.health->state.healthy;
        if (!r.published) {
            std::lock_guard lock(record_mutex_);
            if (record_.process == r.process && record_.instance == r.instance) record_.published = true;
        }
    }
    // Until the own child has published once, the events still hold what the previous capture
    // process left in them (detection on, say, after a sign-out with detection on).
    s.events_current = !s.owned || r.published || s.health.has_value();
    return s;
}

CaptureAccounts DetectLauncher::capture_accounts() {
    auto r = record();
    if (r.process && r.process->running()) return {r.expected_user, !r.expected_user};
    return {std::nullopt, capture_probe() != PROBE_ABSENT};
}

CaptureChildStatus DetectLauncher::start(bool watch) { return start_with(watch, {}); }

CaptureChildStatus DetectLauncher::start_with(bool watch, const CaptureHandOver& hand_over) {
    std::lock_guard launch(launch_mutex_);
    {
        std::lock_guard lock(record_mutex_);
        if (!admission_) throw CaptureSupervisorError(UI_CLOSING);
    }
    {
        auto r = record();
        if (r.process && r.process->running()) return status();
    }
    const std::string probe = capture_probe();
    if (probe == PROBE_UNKNOWN) throw CaptureSupervisorError(CAPTURE_PROBE_UNKNOWN);
    if (probe == PROBE_PRESENT) {
        foundation::log::event("spawn_skipped", {{"reason", "capture_alive"}, {"watch", watch}});
        deps_.console(SPAWN_SKIPPED_LINE);
        return status();
    }

    // The child's whole environment: the window's, this start's hand-over, then the launcher's own.
    const std::string instance = deps_.new_instance();
    auto env = deps_.env->all();
    auto put = [&](std::string_view name, const std::optional<std::string>& value) {
        if (value) env[std::string(name)] = *value;
    };
    put(TARNWICK_AUTH_EXPECTED_USER, hand_over.expected_user);
    put(capture::TARNWICK_OPTIONAL_CONFIG_TOKEN, hand_over.optional_config_token);
    put(capture::TARNWICK_OPTIONAL_RESUME_WATCHING, hand_over.resume_watching);
    std::optional<std::string> expected_user;
    if (auto it = env.find(std::string(TARNWICK_AUTH_EXPECTED_USER)); it != env.end() && !it->second.empty())
        expected_user = it->second;
    env[std::string(capture::TARNWICK_CAPTURE_INSTANCE)] = instance;
    env[std::string(capture::QZ_WATCH_ON)] = watch ? "1" : "0";
    env[std::string(capture::QZ_SPAWNED_BY_UI)] = "1";

    // Neither a stale wish nor a crashed child's ready state may carry over to the new child.
    deps_.signal->reset_desired();
    deps_.signal->reset_ready();

    platform::SpawnRequest request{deps_.program.empty() ? deps_.executable : deps_.program, {"--capture"}, std::move(env), deps_.executable.parent_path()};
    request.arg0 = deps_.program_arg0;
    std::shared_ptr<platform::SpawnedChild> child;
    try {
        child = deps_.children->spawn(request);
    } catch (const std::exception& e) {
        foundation::log::caught("detect_launcher.spawn", e);
        throw CaptureSupervisorError(code::CAPTURE_SPAWN_FAILED);
    }
    auto identity = child->identity();
    auto binding = std::make_shared<CaptureWorkerBinding>(identity, expected_image_, instance);

    // The kill-on-close guard was put in place by the spawn itself (it must exist before the child).
    const auto guard = child->kill_on_close();
    if (!guard.ready) foundation::log::caught("detect_launcher.ensure_job", KillOnCloseUnavailable());
    else if (!guard.assigned)
        foundation::log::caught("detect_launcher.assign_job", KillOnCloseUnavailable(), {{"pid", child->pid()}});
    foundation::log::event("capture_job", {{"ok", guard.assigned}, {"pid", child->pid()}});
    {
        std::lock_guard lock(record_mutex_);
        record_ = Record{child, identity, instance, guard.assigned, binding, expected_user};
    }
    return status();
}

StopResult DetectLauncher::stop(bool force) {
    std::lock_guard launch(launch_mutex_);
    auto r = record();
    if (!r.process || !r.process->running()) {
        clear_process(r.process);
        return {true, false, std::string(stop_outcome::NO_OWNED_CHILD), {}};
    }
    StopResult result;
    try {
        result = stop_child(r, force);
    } catch (const std::exception& e) {
        const auto* coded = dynamic_cast<const foundation::CodedError*>(&e);
        foundation::log::event("capture_stop_failed", {{"error_code", coded ? coded->code() : "UNKNOWN"}});
        result = {false, false, std::string(stop_outcome::UNKNOWN), {}};
    } catch (...) {
        foundation::log::event("capture_stop_failed", {{"error_code", "UNKNOWN"}});
        result = {false, false, std::string(stop_outcome::UNKNOWN), {}};
    }
    if (result.stopped) clear_process(r.process);
    foundation::log::event("capture_stop",
                           {{"stopped", result.stopped}, {"forced", result.forced}, {"outcome", result.outcome}});
    return result;
}

StopResult DetectLauncher::stop_child(const Record& r, bool force) {
    auto& processes = *deps_.processes;
    std::optional<ProcessIdentity> worker;
    if (r.binding) worker = r.binding->resolve(r.instance, processes, *deps_.children);
    if (!worker || !fresh_match(processes, *worker)) return {false, false, std::string(stop_outcome::UNKNOWN), {}};

    platform::SpawnedChild& root = *r.process;
    // A worker that is not the started process is held by its own handle, checked against the
    // identity, so that a reused id is never signalled.
    std::unique_ptr<platform::PinnedProcess> pinned;
    const bool separate = worker->pid != root.pid();
    if (separate) {
        pinned = deps_.children->open(worker->pid);
        if (!pinned) throw CaptureSupervisorError(code::WORKER_HANDLE_UNKNOWN);
        auto held = pinned->identity();
        if (!held || held->creation_time != worker->creation_time)
            throw CaptureSupervisorError(code::WORKER_TIME_UNKNOWN);
        if (!held->matches(*worker) || !fresh_match(processes, *worker))
            throw CaptureSupervisorError(code::WORKER_IDENTITY_CHANGED);
    }
    platform::PinnedProcess& target = separate ? *pinned : static_cast<platform::PinnedProcess&>(root);

    // The stop request goes to the child's process group; when that cannot be sent, the worker
    // alone is asked to close.
    if (!root.interrupt_group()) {
        if (!fresh_match(processes, *worker)) return {false, false, std::string(stop_outcome::UNKNOWN), {}};
        target.ask_to_close();
    }

    auto& clock = *deps_.clock;
    const auto wait = deps_.stop_wait;
    auto wait_both = [&] {
        const auto deadline = clock.monotonic() + wait;
        if (separate && !pinned->wait_exit(wait)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
        return root.wait_exit(std::max(left, std::chrono::milliseconds(0)));
    };
    if (wait_both()) return {true, false, std::string(stop_outcome::EXITED), {}};
    if (!force) return {false, false, std::string(stop_outcome::UNRESOLVED), kUnresolvedChoices};

    if (!fresh_match(processes, *worker)) return {false, false, std::string(stop_outcome::UNKNOWN), {}};
    if (!target.terminate()) throw CaptureSupervisorError(code::WORKER_TERMINATE_FAILED);
    const bool ended = wait_both();
    return {ended, true, std::string(ended ? stop_outcome::EXITED_WITH_WARNING : stop_outcome::UNKNOWN), {}};
}

void DetectLauncher::close_admission() {
    std::lock_guard launch(launch_mutex_);
    std::lock_guard lock(record_mutex_);
    admission_ = false;
}

void DetectLauncher::resume_admission() {
    std::lock_guard launch(launch_mutex_);
    std::lock_guard lock(record_mutex_);
    admission_ = true;
}

}  // namespace tarnwick::app
