#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/child_process.h"
#include "platform/clock.h"

// The capture side of the AI helper process: starts it, waits for its "ready", reads its events on
// the thread "drive-ai-web-read" and writes its commands, one line each. One object serves one
// child; a failed or ended helper is replaced by a new object.
namespace tarnwick::ai_popup {

using base::json::Json;
using base::json::OrderedJson;

inline constexpr std::chrono::seconds START_TIMEOUT_S{15};
inline constexpr std::chrono::seconds STOP_TIMEOUT_S{5};

// The bound of the events that wait to be taken (HelperProcess::next_event).
inline constexpr std::size_t EVENTS_KEEP = 4096;
inline constexpr std::size_t EVENTS_KEEP_BYTES = std::size_t{4} << 20;

struct HelperOptions {
    // The helper's program and arguments: this executable with --drive-ai-helper by default.
    std::filesystem::path program;
    std::string program_arg0;  // its first argument (default: the program; this executable's real path)
    std::vector<std::string> args{"--drive-ai-helper"};
    // The child's whole environment; empty: this process's.
    std::map<std::string, std::string> env;
    // Whether the kill-on-close guard must hold for the child (logged when it does not).
    bool use_job = true;
    std::chrono::milliseconds start_timeout = START_TIMEOUT_S;
    platform::ChildProcesses* children = nullptr;  // none: the process's real children
    platform::Clock* clock = nullptr;              // none: the system clock
};

class HelperProcess {
public:
    explicit HelperProcess(HelperOptions options = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts the child and blocks up to the start time-out for its "ready": true then; false on
    // failure (the child is killed, failed() says why). Once per object.
    bool start();
    // True while the child was started, has not exited and no failure is recorded.
    bool alive() const;
    // Writes one command line; false when not alive or the write failed. Any thread.
    bool send(const OrderedJson& fields);
    // Sends "quit", closes the child's input and waits up to `timeout`; kills it when it lives on.
    void stop(std::chrono::milliseconds timeout = STOP_TIMEOUT_S);
    // Ends the child at once when it still runs; errors ignored.
    void kill();
    // The next event (every event but "ready" and "fatal", then a final "exited"); none when none
    // came within `timeout`. What waits to be taken is bounded (EVENTS_KEEP events, EVENTS_KEEP_BYTES
    // of their lines): past that a new event is dropped, except "web_ended" and "exited", which
    // always come.
    std::optional<Json> next_event(std::chrono::milliseconds timeout);
    // After a "show" of session `sid`: waits up to `timeout` for its "shown" (the event still goes
    // to the event queue). `ended` as soon as the helper is no longer alive.
    enum class Shown { shown, ended, timeout };
    Shown wait_shown(const std::string& sid, std::chrono::milliseconds timeout);
    // Gives the helper up as dead: records `reason` (unless a failure is recorded already) and
    // kills the child. alive() is false from then on.
    void abandon(const std::string& reason);
    // Why the start failed or the child ended: "spawn:<type>", "timeout", the fatal reason,
    // "exited", "web_process:<why>" when its page's web process ended, or what abandon() was
    // given; empty while all is well.
    std::string failed() const;
    std::int64_t pid() const;

    struct Shared;

private:
    HelperOptions options_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

}  // namespace tarnwick::ai_popup
