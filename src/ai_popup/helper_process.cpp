/*
 * Runs one helper child and turns its output lines into a queue of events and a few status flags.
 * start() spawns the child, hands its output to a detached reader thread and blocks until that
 * thread reports an outcome. After that send() writes commands while alive() holds, and
 * next_event() and wait_shown() sleep on the condition variable the reader signals. The reader
 * holds its own reference to the shared state, so it may outlive the object. Flags and queue are
 * guarded by `mutex`, writes to the child by `write_mutex`, so a blocked write does not keep
 * events from being recorded.
 */
#include "ai_popup/helper_process.h"

#include "ai_popup/helper_protocol.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "platform/type_name.h"

namespace tarnwick::ai_popup {

namespace protocol = helper_protocol;

// What the reader thread and the object share: the child, its events and the start's outcome.
struct HelperProcess::Shared {
    // Assigned in start() before the reader thread exists and not replaced afterwards, which is
    // why the pointer is read without `mutex`. Null before that and after a failed spawn.
    std::unique_ptr<platform::SpawnedChild> child;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Kept in step with `event_bytes`, same length and order, so take() can give back the bytes of
    // the event it removes.
    std::deque<Json> events;
    std::deque<std::size_t> event_bytes;  // the line of each waiting event
    std::size_t waiting_bytes = 0;
    unsigned long long dropped = 0;
    bool ready_signal = false;  // "ready", "fatal" or the end of the output before either
    bool ready = false;         // "ready" itself
    bool ended = false;         // the output ended
    std::string failed;
    std::string shown;  // the session of the last "shown"
    std::mutex write_mutex;

    // Queues an event read from a line of `bytes`; an ordinary one is dropped past the bound.
    void queue(Json event, std::size_t bytes, bool always) {
        // With 4096 events waiting an ordinary event is only counted; so is a 200-byte line when
        // 100 bytes of the byte bound are left.
        if (!always && (events.size() >= EVENTS_KEEP || bytes > EVENTS_KEEP_BYTES - waiting_bytes)) {
            ++dropped;
            return;
        }
        events.push_back(std::move(event));
        event_bytes.push_back(bytes);
        waiting_bytes += bytes;
    }
    // The caller holds `mutex` and has checked that an event waits: front() of an empty deque is
    // undefined.
    Json take() {
        Json event = std::move(events.front());
        events.pop_front();
        waiting_bytes -= event_bytes.front();
        event_bytes.pop_front();
        return event;
    }

    // The first reason wins, so a later one cannot hide the cause. An empty reason becomes "fatal"
    // because an empty `failed` means no failure. The caller holds `mutex`.
    void record_failure(const std::string& reason) {
        if (failed.empty()) failed = reason.empty() ? "fatal" : reason;
    }
};

namespace {

long long ms_since(platform::Clock& clock, platform::MonoTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
}

void read_events(const std::shared_ptr<HelperProcess::Shared>& s) {
    std::string line;
    while (s->child->read_output_line(line, protocol::MAX_LINE_BYTES)) {
        auto message = protocol::decode_line(line);
        // A line that is no message is skipped, so stray output does not end the reading.
        if (!message) continue;
        const Json ev = message->value("ev", Json());
        std::lock_guard lock(s->mutex);
        if (ev == protocol::EV_READY) {
            s->ready = s->ready_signal = true;
        } else if (ev == protocol::EV_FATAL) {
            const Json reason = message->value("reason", Json());
            s->record_failure(reason.is_string() ? reason.get<std::string>() : "fatal");
            // Releases start() with `ready` still false: it fails at once instead of waiting out
            // its time-out.
            s->ready_signal = true;
        } else {
            if (ev == protocol::EV_WEB_ENDED) {
                // The helper goes with its page; before "ready" this fails the start.
                const Json reason = message->value("reason", Json());
                // A reason "crashed" is recorded as "web_process:crashed", a missing one as
                // "web_process:ended".
                s->record_failure("web_process:" + (reason.is_string() ? reason.get<std::string>() : std::string("ended")));
                s->ready_signal = true;
            } else if (ev == protocol::EV_SHOWN) {
                const Json sid = message->value("sid", Json());
                // Kept beside the queued event so that wait_shown() need not take events away from
                // whoever calls next_event().
                s->shown = sid.is_string() ? sid.get<std::string>() : std::string();
            }
            s->queue(std::move(*message), line.size(), ev == protocol::EV_WEB_ENDED);
        }
        s->changed.notify_all();
    }
    std::lock_guard lock(s->mutex);
    // The output ended before any outcome, so start() is released with "exited". After a "ready"
    // `failed` stays as it is, and `ended` alone makes alive() false.
    if (!s->ready_signal) {
        s->record_failure("exited");
        s->ready_signal = true;
    }
    s->ended = true;
    if (s->dropped > 0) {
        // A throwing log call must not skip the lines below: a consumer that loops until "exited"
        // would then wait for good.
        try {
            foundation::log::event("drive_ai_web_events_dropped", Json{{"count", s->dropped}});
        } catch (...) {
        }
    }
    s->queue(Json{{"ev", protocol::EV_EXITED}}, 0, true);
    s->changed.notify_all();
}

}  // namespace

HelperProcess::HelperProcess(HelperOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    // Program and first argument are replaced together, so a caller that names a program keeps its
    // own `program_arg0`.
    if (options_.program.empty()) {
        auto own = platform::own_program();
        options_.program = std::move(own.file);
        options_.program_arg0 = std::move(own.arg0);
    }
    if (options_.env.empty()) options_.env = platform::process_env().all();
}

HelperProcess::~HelperProcess() = default;

bool HelperProcess::start() {
    if (started_) return alive();
    // Set before the spawn: a failed start is not tried again on this object, and a second call
    // only reports alive().
    started_ = true;
    platform::Clock& clock = options_.clock != nullptr ? *options_.clock : platform::system_clock();
    const auto began = clock.monotonic();
    platform::ChildProcesses& children =
        options_.children != nullptr ? *options_.children : platform::linux_child_processes(foundation::start_thread);
    platform::SpawnRequest request{options_.program, options_.args, options_.env,
                                   platform::executable_path().parent_path()};
    request.arg0 = options_.program_arg0;
    if (request.working_dir.empty()) request.working_dir = "/";
    request.piped_stdio = true;
    try {
        shared_->child = children.spawn(request);
    } catch (...) {
        auto type = platform::exception_type_name(std::current_exception());
        {
            std::lock_guard lock(shared_->mutex);
            shared_->failed = "spawn:" + type;
        }
        foundation::log::event("drive_ai_web_start", Json{{"outcome", "spawn_failed"}, {"error", type}});
        return false;
    }
    // The kill-on-close guard of the children (the spawner thread's parent-death signal and the
    // lifeline) stands in for the job; the helper runs on without it.
    if (options_.use_job) {
        auto guard = shared_->child->kill_on_close();
        if (!guard.ready)
            foundation::log::event("drive_ai_web_job", Json{{"outcome", "unavailable"}, {"error", "KillOnClose"}});
        else if (!guard.assigned)
            foundation::log::event("drive_ai_web_job", Json{{"outcome", "assign_failed"}});
    }
    // The lambda copies the shared state, not `this`. It must run before the wait below, since the
    // reader is what sets `ready_signal`.
    foundation::start_detached("drive-ai-web-read", [s = shared_] { read_events(s); });

    bool ready = false;
    std::string reason;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait_for(lock, options_.start_timeout, [&] { return shared_->ready_signal; });
        // A "web_ended" read right after "ready" may be recorded before this thread wakes; the
        // start then fails although `ready` is true.
        ready = shared_->ready && shared_->failed.empty();
        if (!ready) {
            // Still empty only when the wait ran out, as the other outcomes without "ready" record
            // a reason. Once "timeout" is recorded, a late "ready" cannot make alive() true.
            if (shared_->failed.empty()) shared_->failed = "timeout";
            reason = shared_->failed;
        }
    }
    const long long ms = ms_since(clock, began);
    if (!ready) {
        foundation::log::event("drive_ai_web_start", Json{{"outcome", "failed"}, {"reason", reason}, {"ms", ms}});
        kill();
        return false;
    }
    foundation::log::event("drive_ai_web_start", Json{{"outcome", "ready"}, {"ms", ms}, {"pid", pid()}});
    return true;
}

bool HelperProcess::alive() const {
    if (!shared_->child) return false;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->failed.empty() || shared_->ended || !shared_->ready) return false;
    }
    // Asked last and without the mutex: it catches a child that exited before the reader has seen
    // the end of its output.
    return shared_->child->running();
}

bool HelperProcess::send(const OrderedJson& fields) {
    if (!alive()) return false;
    try {
        std::string line = protocol::encode_line(fields);
        // Keeps the lines of concurrent senders from mixing.
        std::lock_guard lock(shared_->write_mutex);
        return shared_->child->write_input(line);
    } catch (...) {
        return false;
    }
}

void HelperProcess::stop(std::chrono::milliseconds timeout) {
    if (!shared_->child) return;
    send(OrderedJson{{"cmd", protocol::CMD_QUIT}});
    {
        // Taken so that the input is not closed in the middle of another thread's line. The close
        // also happens when "quit" could not be sent.
        std::lock_guard lock(shared_->write_mutex);
        shared_->child->close_input();
    }
    if (!shared_->child->wait_exit(timeout)) kill();
}

void HelperProcess::kill() {
    if (!shared_->child) return;
    try {
        if (shared_->child->running()) shared_->child->terminate();
    } catch (...) {
    }
}

std::optional<Json> HelperProcess::next_event(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return !shared_->events.empty(); })) return std::nullopt;
    return shared_->take();
}

HelperProcess::Shown HelperProcess::wait_shown(const std::string& sid, std::chrono::milliseconds timeout) {
    if (!shared_->child) return Shown::ended;
    const auto gone = [&] { return !shared_->failed.empty() || shared_->ended || !shared_->ready; };
    {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait_for(lock, timeout, [&] { return shared_->shown == sid || gone(); });
        // Checked before the session: a helper that showed the question and then died counts as
        // ended.
        if (gone()) return Shown::ended;
        if (shared_->shown == sid) return Shown::shown;
    }
    return shared_->child->running() ? Shown::timeout : Shown::ended;
}

void HelperProcess::abandon(const std::string& reason) {
    {
        std::lock_guard lock(shared_->mutex);
        // Recorded before the kill, so that a waiter woken by the child's end finds this reason.
        shared_->record_failure(reason);
        shared_->changed.notify_all();
    }
    kill();
}

std::string HelperProcess::failed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failed;
}

std::int64_t HelperProcess::pid() const { return shared_->child ? shared_->child->pid() : 0; }

}  // namespace tarnwick::ai_popup
