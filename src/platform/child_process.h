#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process_identity.h"
#include "platform/thread_starter.h"

namespace tarnwick::platform {

// Starting a child process that ends with this one, and acting on processes pinned by handle.
// docs/capture-child.md has the Linux mapping.

// One start: the program, its arguments after the program name, its whole environment (nothing is
// inherited implicitly) and its working folder. The child gets its own process group, the standard
// streams and the lifeline; every other descriptor is closed.
struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::filesystem::path working_dir;
    // The child's first argument (what `ps` shows); empty: the program.
    std::string arg0{};
    // The child's standard input (a stream socket) and output (a pipe) lead to this process (SpawnedChild's
    // write_input / read_output_line / close_input) and its standard error is discarded; else all
    // three stay as they are.
    bool piped_stdio = false;
    // With piped_stdio: the child's standard input is this open descriptor (the caller keeps and
    // closes its own) instead of a socket to this process.
    int input_fd = -1;
    // Limits set in the child just before its execve (0: inherited). CPU seconds: SIGXCPU at the
    // limit, SIGKILL one second later; the address space in bytes. Either one also turns off core
    // files, so a child stopped by a limit leaves nothing behind.
    std::uint64_t cpu_seconds = 0;
    std::uint64_t address_space_bytes = 0;
};

// The variable naming the lifeline descriptor in the child. Set only by the spawn itself.
inline constexpr std::string_view TARNWICK_LIFELINE_FD = "TARNWICK_LIFELINE_FD";

// A start that did not happen; the message is a fixed code.
class SpawnError : public std::runtime_error {
public:
    explicit SpawnError(const char* code) : std::runtime_error(code) {}
};

// Whether the kill-on-close guard holds for a child: `ready` when the guard exists in this process
// (the spawner thread and the lifeline), `assigned` when the child runs under it.
struct KillOnClose {
    bool ready = false;
    bool assigned = false;
};

// A process held by handle: the handle keeps naming the same process after its id is reused.
class PinnedProcess {
public:
    virtual ~PinnedProcess() = default;
    virtual std::int64_t pid() const = 0;
    // False once the process ended (an ended, unreaped process counts as ended).
    virtual bool running() = 0;
    // True when the process ended within the time-out.
    virtual bool wait_exit(std::chrono::milliseconds timeout) = 0;
    // The identity, read while the handle proves the id still names this process.
    virtual std::optional<ProcessIdentity> identity() = 0;
    // Asks it to close (SIGTERM); false when that could not be sent.
    virtual bool ask_to_close() = 0;
    // Ends it at once (SIGKILL); false when that was refused.
    virtual bool terminate() = 0;
};

// A child this process started (and reaps).
class SpawnedChild : public PinnedProcess {
public:
    // The stop request to the child's whole process group (SIGINT); false when it could not be sent.
    virtual bool interrupt_group() = 0;
    virtual KillOnClose kill_on_close() const = 0;
    // With piped_stdio: writes all of `bytes` to the child's input; false when the input is closed
    // or the write failed. One caller at a time.
    virtual bool write_input(std::string_view bytes) = 0;
    // The same, with `descriptor` (still the caller's) passed along with the first byte: the child
    // receives its own copy of it (SCM_RIGHTS). Only for the socket input, not with input_fd.
    virtual bool write_input_with(std::string_view bytes, int descriptor) = 0;
    // With piped_stdio: blocks for the next line of the child's output (its line feed removed);
    // false at the end of the output or on a read failure. A line longer than `max_line` bytes is
    // dropped whole and reading goes on after it (the first call's bound holds). One reader.
    virtual bool read_output_line(std::string& line, std::size_t max_line) = 0;
    // With piped_stdio: closes the child's input (it sees the end of its input).
    virtual void close_input() = 0;
    // With piped_stdio: appends the child's output to `out` until its end, waiting at most
    // `timeout`; a caller may call again after `timed_out` to go on. More than `max_bytes` in
    // `out` is refused as soon as it arrives (only that much plus one read is ever held). With
    // `enough`, it answers `enough` as soon as `out` holds that many bytes (a whole answer of a
    // child that goes on running). Not mixed with read_output_line.
    enum class Output { complete, too_long, timed_out, failed, enough };
    virtual Output read_output(std::string& out, std::size_t max_bytes, std::chrono::milliseconds timeout,
                               std::size_t enough = static_cast<std::size_t>(-1)) = 0;
};

class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // Throws SpawnError "SPAWN_FAILED" when the program could not be started.
    virtual std::unique_ptr<SpawnedChild> spawn(const SpawnRequest& request) = 0;
    // A handle on a running process; none when it is gone or cannot be opened.
    virtual std::unique_ptr<PinnedProcess> open(std::int64_t pid) = 0;
    // The ids of the direct children of `pid` in one walk of the process table; none when the walk
    // failed.
    virtual std::optional<std::vector<std::int64_t>> children_of(std::int64_t pid) = 0;
};

// The real children: fork + execve from one long-lived spawner thread (started through `start` on
// first need, never ended) with PR_SET_PDEATHSIG(SIGKILL) and the lifeline; pidfd pinning; reaped by
// the spawner thread as soon as they end. Process-wide, never destroyed; the first call's starter
// is kept.
ChildProcesses& linux_child_processes(ThreadStarter start);

// The child's side of the lifeline: the descriptor named by TARNWICK_LIFELINE_FD when it is the read
// end of a pipe (made close-on-exec here, so that the child's own children do not hold it). None in a
// process started without one.
class ParentLifeline {
public:
    static std::unique_ptr<ParentLifeline> inherited(const Env& env = process_env());
    ~ParentLifeline();
    ParentLifeline(const ParentLifeline&) = delete;
    ParentLifeline& operator=(const ParentLifeline&) = delete;
    // Blocks until the parent is gone (the pipe's end of file) and answers true; false after
    // `timeout` when one is given.
    bool wait_end(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    explicit ParentLifeline(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// What the kill-on-close guard does to a child whose parent is gone: SIGKILL to this process.
[[noreturn]] void end_process_now();

// A process table and children for unit tests, on a fake clock: waits move the clock instead of
// sleeping. Every spawned child gets an identity with the request's program as its image, the
// fake's user and session, and a creation time after every earlier process.
class FakeChildProcesses : public ChildProcesses, public ProcessFacade {
public:
    // How the next spawned child behaves.
    struct Behaviour {
        // Time from a stop request (group interrupt or close request) to its end; none: ignores it.
        std::optional<std::chrono::milliseconds> stops_after = std::chrono::milliseconds(0);
        bool terminable = true;     // terminate() ends it at once, else refuses
        bool interruptible = true;  // interrupt_group() can be sent
        std::optional<std::string> image;  // the root's image, when not the program
        bool with_worker = false;  // the root gets one child of the program's image (the worker)
        bool identity_readable = true;
        KillOnClose guard{true, true};
    };

    explicit FakeChildProcesses(FakeClock& clock, std::string user_sid = "S-1-22-1-1000", std::uint32_t session = 7);

    std::unique_ptr<SpawnedChild> spawn(const SpawnRequest& request) override;
    std::unique_ptr<PinnedProcess> open(std::int64_t pid) override;
    std::optional<std::vector<std::int64_t>> children_of(std::int64_t pid) override;
    std::optional<ProcessIdentity> query(std::int64_t pid) override;
    std::int64_t self_pid() override { return 100; }

    void set_behaviour(Behaviour behaviour);
    void fail_spawns(bool fail);
    // A process of the table that nobody spawned; its parent and identity are the test's.
    void add(const ProcessIdentity& identity, std::int64_t parent, bool identity_readable = true);
    // The process ends by itself now.
    void end(std::int64_t pid);
    // The id of an ended process names another process now.
    void reuse(std::int64_t pid, const ProcessIdentity& identity, std::int64_t parent = 1);
    void fail_children_walk(bool fail);

    std::vector<SpawnRequest> spawns() const;
    int interrupts(std::int64_t pid) const;   // group interrupts sent to the group of `pid`
    int close_requests(std::int64_t pid) const;
    int terminations(std::int64_t pid) const;
    bool has_ended(std::int64_t pid) const;

    struct Process;
    struct Table;

private:
    std::shared_ptr<Table> table_;
};

}  // namespace tarnwick::platform
