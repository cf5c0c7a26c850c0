#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::platform {

// Who a running process is. A process id alone never identifies a process: a reused id differs in
// `creation_time`.
struct ProcessIdentity {
    std::int64_t pid = 0;
    std::uint64_t creation_time = 0;  // start time, field 22 of /proc/<pid>/stat (clock ticks since boot)
    std::string absolute_exe_path;    // /proc/<pid>/exe in canonical form (path_form.h)
    std::string user_sid;             // "S-1-22-1-<uid>" of the effective user
    std::uint32_t session_id = 0;     // login session (session_id_fallback() when the kernel has none)

    // True only when all five fields agree.
    bool matches(const ProcessIdentity& other) const;
};

// The SID text of a Unix user.
std::string uid_sid(std::uint32_t uid);
// The session id every process gets when the kernel keeps no login session for it.
inline constexpr std::uint32_t SESSION_ID_FALLBACK = 0;

// Reads process identities.
class ProcessFacade {
public:
    virtual ~ProcessFacade() = default;
    // The identity of a running process; none for an ended process, a zombie, or one this user
    // may not inspect.
    virtual std::optional<ProcessIdentity> query(std::int64_t pid) = 0;
    virtual std::int64_t self_pid() = 0;
    std::optional<ProcessIdentity> self() { return query(self_pid()); }
};

// /proc, with a pidfd held across the reads so that a process that ends meanwhile (and whose id
// may be reused) gives none rather than a mixed identity.
ProcessFacade& linux_process_facade();

// A handle kept on one process (a pidfd): it keeps naming the same process after the id is reused.
class ProcessHandle {
public:
    static std::optional<ProcessHandle> open(std::int64_t pid);
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    std::int64_t pid() const { return pid_; }
    bool running() const;
    // True when the process ended within the time-out.
    bool wait_exit(std::chrono::milliseconds timeout) const;
    // The identity, read while the handle proves the id still names this process.
    std::optional<ProcessIdentity> identity() const;
    // Sends a signal (a Linux signal number) to this very process, never to a reused id.
    bool signal(int signo) const;
    // The pidfd itself, for waiting on several processes at once; owned by the handle.
    int native_handle() const { return fd_; }

private:
    ProcessHandle(std::int64_t pid, int fd) : pid_(pid), fd_(fd) {}
    std::int64_t pid_ = 0;
    int fd_ = -1;
};

// Identities a test sets.
class FakeProcessFacade : public ProcessFacade {
public:
    std::optional<ProcessIdentity> query(std::int64_t pid) override;
    std::int64_t self_pid() override { return self_pid_; }
    void set(const ProcessIdentity& identity);
    void remove(std::int64_t pid);
    void set_self_pid(std::int64_t pid) { self_pid_ = pid; }

private:
    std::mutex mutex_;
    std::map<std::int64_t, ProcessIdentity> processes_;
    std::int64_t self_pid_ = 1;
};

}  // namespace tarnwick::platform
