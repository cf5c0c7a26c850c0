#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "platform/child_process.h"
#include "platform/linux/fd_lines.h"

namespace tarnwick::platform {
namespace {

// The lifeline's number in the child: the first descriptor after the standard streams.
constexpr int kLifelineFd = 3;

// A process held by pidfd (a pidfd becomes readable when its process ends, reaped or not).
class LinuxPinned : public PinnedProcess {
public:
    explicit LinuxPinned(ProcessHandle handle) : handle_(std::move(handle)) {}
    std::int64_t pid() const override { return handle_.pid(); }
    bool running() override { return handle_.running(); }
    bool wait_exit(std::chrono::milliseconds timeout) override { return handle_.wait_exit(timeout); }
    std::optional<ProcessIdentity> identity() override { return handle_.identity(); }
    bool ask_to_close() override { return handle_.signal(SIGTERM); }
    bool terminate() override { return handle_.signal(SIGKILL); }

private:
    ProcessHandle handle_;
};

// What the spawner thread and the handle share: the pidfd and whether waitpid took the child.
struct ChildCore {
    explicit ChildCore(ProcessHandle h) : handle(std::move(h)) {}
    const ProcessHandle handle;
    std::mutex mutex;
    bool reaped = false;

    pid_t pid() const { return static_cast<pid_t>(handle.pid()); }
    // Reaps the child once it ended. Under the mutex, so that a group signal is never sent after
    // the reap (the id, and the group named after it, are free for reuse from then on).
    void reap_if_ended() {
        std::lock_guard lock(mutex);
        if (reaped || handle.running()) return;
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(pid(), &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        // ECHILD: someone made children auto-reaped; the child is gone either way.
        if (rc == pid() || (rc < 0 && errno == ECHILD)) reaped = true;
    }
};

// The parent's ends of a piped child's standard input and output.
struct ChildPipes {
    std::mutex input_mutex;
    int input = -1, output = -1;
    std::optional<base::LineReader> lines;  // made by the first read, with its bound
    ~ChildPipes() {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
    }
};

class LinuxSpawned : public SpawnedChild {
public:
    LinuxSpawned(std::shared_ptr<ChildCore> core, KillOnClose guard, std::unique_ptr<ChildPipes> pipes = nullptr)
        : core_(std::move(core)), guard_(guard), pipes_(std::move(pipes)) {}
    bool write_input(std::string_view bytes) override {
        if (!pipes_) return false;
        std::lock_guard lock(pipes_->input_mutex);
        while (!bytes.empty()) {
            if (pipes_->input < 0) return false;
            // A socket rather than a pipe: a child that is gone costs an error, never SIGPIPE.
            ssize_t n = ::send(pipes_->input, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool read_output_line(std::string& line, std::size_t max_line) override {
        if (!pipes_ || pipes_->output < 0) return false;
        if (!pipes_->lines) pipes_->lines.emplace(max_line);
        return read_bounded_line(pipes_->output, *pipes_->lines, line);
    }
    bool write_input_with(std::string_view bytes, int descriptor) override {
        if (!pipes_ || bytes.empty()) return false;
        std::lock_guard lock(pipes_->input_mutex);
        if (pipes_->input < 0) return false;
        // The descriptor travels with the first byte; the rest follows as plain input.
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec first{const_cast<char*>(bytes.data()), 1};
        msghdr msg{};
        msg.msg_iov = &first;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
        ssize_t n;
        do {
            n = ::sendmsg(pipes_->input, &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return false;
        bytes.remove_prefix(1);
        while (!bytes.empty()) {
            n = ::send(pipes_->input, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    Output read_output(std::string& out, std::size_t max_bytes, std::chrono::milliseconds timeout,
                       std::size_t enough) override {
        if (!pipes_ || pipes_->output < 0) return Output::failed;
        if (out.size() >= enough) return out.size() > max_bytes ? Output::too_long : Output::enough;
        const auto end = std::chrono::steady_clock::now() + timeout;
        char chunk[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Output::timed_out;
            pollfd p{pipes_->output, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return Output::failed;
            if (rc == 0) continue;
            ssize_t n = ::read(pipes_->output, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return Output::failed;
            if (n == 0) return Output::complete;
            out.append(chunk, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) return Output::too_long;
            if (out.size() >= enough) return Output::enough;
        }
    }
    void close_input() override {
        if (!pipes_) return;
        std::lock_guard lock(pipes_->input_mutex);
        if (pipes_->input >= 0) ::close(pipes_->input);
        pipes_->input = -1;
    }
    std::int64_t pid() const override { return core_->pid(); }
    bool running() override { return !wait_exit(std::chrono::milliseconds(0)); }
    bool wait_exit(std::chrono::milliseconds timeout) override {
        bool ended = core_->handle.wait_exit(timeout);
        if (ended) core_->reap_if_ended();
        return ended;
    }
    std::optional<ProcessIdentity> identity() override { return core_->handle.identity(); }
    bool ask_to_close() override { return core_->handle.signal(SIGTERM); }
    bool terminate() override { return core_->handle.signal(SIGKILL); }
    bool interrupt_group() override {
        std::lock_guard lock(core_->mutex);
        if (core_->reaped) return false;
        return ::killpg(core_->pid(), SIGINT) == 0;
    }
    KillOnClose kill_on_close() const override { return guard_; }

private:
    std::shared_ptr<ChildCore> core_;
    KillOnClose guard_;
    std::unique_ptr<ChildPipes> pipes_;
};

// What the forked child reports on the error pipe before its execve.
struct ChildReport {
    char tag;  // 'P': the parent-death signal could not be set (the child goes on); 'E': the start failed
    int error;
};

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe
// calls are allowed.
struct ChildPlan {
    const char* program = nullptr;
    std::vector<char*> argv, envp;
    const char* cwd = nullptr;
    int lifeline = -1;
    int report = -1;
    // Piped standard streams: the child's ends of the input and output pipes and /dev/null.
    int std_in = -1, std_out = -1, std_err = -1;
    bool parent_death_signal = false;
    pid_t parent = 0;
    rlim_t cpu_seconds = 0, address_space = 0;
};

void report(int fd, char tag, int error) {
    ChildReport r{tag, error};
    ssize_t ignored = ::write(fd, &r, sizeof r);
    (void)ignored;
}

void close_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // A signal the parent ignores or blocks would stay so across execve; the stop request needs SIGINT.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

    if (plan.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(plan.report, 'P', errno);
        // The parent may have died before the signal was armed.
        if (::getppid() != plan.parent) _exit(127);
    }
    if (::setpgid(0, 0) != 0 || ::chdir(plan.cwd) != 0) {
        report(plan.report, 'E', errno);
        _exit(127);
    }
    // Descriptors above the standard streams: the lifeline at 3, the report pipe after it until the
    // execve, nothing else. Both are first moved out of the way of their targets.
    if (plan.std_in >= 0) {
        int in = ::fcntl(plan.std_in, F_DUPFD_CLOEXEC, 10), out = ::fcntl(plan.std_out, F_DUPFD_CLOEXEC, 10),
            err = ::fcntl(plan.std_err, F_DUPFD_CLOEXEC, 10);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1 || ::dup2(err, 2) != 2) {
            report(plan.report, 'E', errno);
            _exit(127);
        }
    }
    int report_fd = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 10);
    int lifeline_fd = plan.lifeline >= 0 ? ::fcntl(plan.lifeline, F_DUPFD_CLOEXEC, 10) : -1;
    int next = kLifelineFd;
    if (lifeline_fd >= 0 && ::dup2(lifeline_fd, kLifelineFd) == kLifelineFd) ++next;
    if (report_fd < 0 || ::dup3(report_fd, next, O_CLOEXEC) != next) _exit(127);
    close_from(next + 1);
    if (plan.cpu_seconds > 0 || plan.address_space > 0) {
        // Never above a hard limit this process already has (only lowering needs no privilege).
        auto lowered = [](int resource, rlim_t soft, rlim_t hard) {
            rlimit have{};
            if (::getrlimit(resource, &have) != 0) return false;
            if (have.rlim_max != RLIM_INFINITY) {
                soft = std::min(soft, have.rlim_max);
                hard = std::min(hard, have.rlim_max);
            }
            const rlimit want{soft, hard};
            return ::setrlimit(resource, &want) == 0;
        };
        if (!lowered(RLIMIT_CORE, 0, 0) ||
            (plan.cpu_seconds > 0 && !lowered(RLIMIT_CPU, plan.cpu_seconds, plan.cpu_seconds + 1)) ||
            (plan.address_space > 0 && !lowered(RLIMIT_AS, plan.address_space, plan.address_space))) {
            report(next, 'E', errno);  // never run without the limits asked for
            _exit(127);
        }
    }
    ::execve(plan.program, plan.argv.data(), plan.envp.data());
    report(next, 'E', errno);
    _exit(127);
}

class LinuxChildProcesses : public ChildProcesses {
public:
    explicit LinuxChildProcesses(ThreadStarter start) : start_(std::move(start)) {}

    std::unique_ptr<SpawnedChild> spawn(const SpawnRequest& request) override {
        bool guard_ready = ensure_guard();
        if (!guard_ready) return start_child(request, false).first;  // runs on without the guard
        auto job = std::make_shared<Job>();
        job->request = &request;
        auto result = job->done.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(job);
        }
        wake();
        return result.get();
    }

    std::unique_ptr<PinnedProcess> open(std::int64_t pid) override {
        auto handle = ProcessHandle::open(pid);
        if (!handle || !handle->running()) return nullptr;
        return std::make_unique<LinuxPinned>(std::move(*handle));
    }

    std::optional<std::vector<std::int64_t>> children_of(std::int64_t parent) override {
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return std::nullopt;
        std::vector<std::int64_t> out;
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::int64_t pid = 0;
            std::string_view name(entry->d_name);
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size()) continue;
            std::ifstream in("/proc/" + std::string(name) + "/stat");
            std::stringstream ss;
            ss << in.rdbuf();
            std::string stat = ss.str();
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;  // ended during the walk
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            std::int64_t ppid = 0;
            if ((rest >> state >> ppid) && ppid == parent) out.push_back(pid);
            errno = 0;
        }
        bool complete = errno == 0;
        ::closedir(dir);
        if (!complete) return std::nullopt;
        return out;
    }

private:
    struct Job {
        const SpawnRequest* request = nullptr;
        std::promise<std::unique_ptr<SpawnedChild>> done;
    };

    // The guard: the spawner thread (the parent-death signal follows the thread that forked, so it
    // must live as long as the process) and the lifeline pipe, whose write end this process keeps
    // open until it ends. Made once; a failure is tried again at the next start.
    bool ensure_guard() {
        std::lock_guard lock(mutex_);
        if (thread_running_) return true;
        try {
            if (lifeline_[0] < 0 && ::pipe2(lifeline_, O_CLOEXEC) != 0) {
                lifeline_[0] = lifeline_[1] = -1;
                return false;
            }
            if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_fd_ < 0) return false;
            std::thread t = start_("child-spawner", [this] { spawner_loop(); });
            t.detach();
            thread_running_ = true;
            return true;
        } catch (...) {
            return false;
        }
    }

    void wake() {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }

    void spawner_loop() {
        std::vector<std::shared_ptr<ChildCore>> watched;  // started, not yet reaped
        for (;;) {
            std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
            for (const auto& core : watched) fds.push_back({core->handle.native_handle(), POLLIN, 0});
            int rc = ::poll(fds.data(), fds.size(), -1);
            if (rc < 0 && errno != EINTR) {
                // Nothing sensible is left to wait on; keep the thread (and the guard) alive.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::uint64_t count = 0;
            ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
            (void)ignored;
            for (;;) {
                std::shared_ptr<Job> job;
                {
                    std::lock_guard lock(mutex_);
                    if (queue_.empty()) break;
                    job = queue_.front();
                    queue_.pop_front();
                }
                try {
                    auto [child, core] = start_child(*job->request, true);
                    watched.push_back(std::move(core));
                    job->done.set_value(std::move(child));
                } catch (...) {
                    job->done.set_exception(std::current_exception());
                }
            }
            for (auto& core : watched) core->reap_if_ended();
            std::erase_if(watched, [](const std::shared_ptr<ChildCore>& c) {
                std::lock_guard lock(c->mutex);
                return c->reaped;
            });
        }
    }

    // Forks and executes the child; on the spawner thread with the guard, else on the caller's.
    std::pair<std::unique_ptr<SpawnedChild>, std::shared_ptr<ChildCore>> start_child(const SpawnRequest& request,
                                                                                     bool guarded) {
        const std::string program = request.program.string();
        std::vector<std::string> args{request.arg0.empty() ? program : request.arg0};
        args.insert(args.end(), request.args.begin(), request.args.end());
        std::vector<std::string> env;
        for (const auto& [name, value] : request.env)
            if (name != TARNWICK_LIFELINE_FD) env.push_back(name + "=" + value);
        if (guarded) env.push_back(std::string(TARNWICK_LIFELINE_FD) + "=" + std::to_string(kLifelineFd));
        std::string cwd = request.working_dir.string();

        ChildPlan plan;
        plan.program = program.c_str();
        for (auto& a : args) plan.argv.push_back(a.data());
        plan.argv.push_back(nullptr);
        for (auto& e : env) plan.envp.push_back(e.data());
        plan.envp.push_back(nullptr);
        plan.cwd = cwd.c_str();
        plan.lifeline = guarded ? lifeline_[0] : -1;
        plan.parent_death_signal = guarded;
        plan.parent = ::getpid();
        plan.cpu_seconds = static_cast<rlim_t>(request.cpu_seconds);
        plan.address_space = static_cast<rlim_t>(request.address_space_bytes);

        // Piped streams: every end close-on-exec here; the child moves its own ends onto 0, 1 and 2.
        std::unique_ptr<ChildPipes> pipes;
        int child_in = -1, child_out = -1, child_err = -1;
        auto close_child_ends = [&] {
            for (int fd : {child_in, child_out, child_err})
                if (fd >= 0 && fd != request.input_fd) ::close(fd);  // the caller's input stays its own
        };
        if (request.piped_stdio) {
            pipes = std::make_unique<ChildPipes>();
            int in[2], out[2];
            if (request.input_fd >= 0) {
                child_in = request.input_fd;
            } else {
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw SpawnError("SPAWN_FAILED");
                ::shutdown(in[0], SHUT_WR);  // the child only reads its input
                ::shutdown(in[1], SHUT_RD);
                child_in = in[0];
                pipes->input = in[1];
            }
            if (::pipe2(out, O_CLOEXEC) != 0) {
                close_child_ends();
                throw SpawnError("SPAWN_FAILED");
            }
            child_out = out[1];
            pipes->output = out[0];
            child_err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (child_err < 0) {
                close_child_ends();
                throw SpawnError("SPAWN_FAILED");
            }
            plan.std_in = child_in;
            plan.std_out = child_out;
            plan.std_err = child_err;
        }
        int reports[2];
        if (::pipe2(reports, O_CLOEXEC) != 0) {
            close_child_ends();
            throw SpawnError("SPAWN_FAILED");
        }
        plan.report = reports[1];
        pid_t pid = ::fork();
        if (pid == 0) run_child(plan);
        ::close(reports[1]);
        close_child_ends();
        if (pid < 0) {
            ::close(reports[0]);
            throw SpawnError("SPAWN_FAILED");
        }
        // The report pipe closes at the execve (or the child's end): read until then.
        bool failed = false, armed = true;
        ChildReport r{};
        for (;;) {
            ssize_t n = ::read(reports[0], &r, sizeof r);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(sizeof r)) break;
            if (r.tag == 'E') failed = true;
            if (r.tag == 'P') armed = false;
        }
        ::close(reports[0]);
        // Not reaped yet, so the id still names our child here.
        auto handle = failed ? std::nullopt : ProcessHandle::open(pid);
        if (!handle) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw SpawnError("SPAWN_FAILED");
        }
        auto core = std::make_shared<ChildCore>(std::move(*handle));
        return {std::make_unique<LinuxSpawned>(core, KillOnClose{guarded, guarded && armed}, std::move(pipes)), core};
    }

    ThreadStarter start_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool thread_running_ = false;
    int lifeline_[2] = {-1, -1};
    int wake_fd_ = -1;
};

}  // namespace

ChildProcesses& linux_child_processes(ThreadStarter start) {
    static auto* children = new LinuxChildProcesses(std::move(start));
    return *children;
}

std::unique_ptr<ParentLifeline> ParentLifeline::inherited(const Env& env) {
    auto text = env.get(TARNWICK_LIFELINE_FD);
    if (!text) return nullptr;
    int fd = -1;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), fd);
    if (ec != std::errc() || end != text->data() + text->size() || fd < 3) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return nullptr;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<ParentLifeline>(new ParentLifeline(fd));
}

ParentLifeline::~ParentLifeline() {
    if (fd_ >= 0) ::close(fd_);
}

bool ParentLifeline::wait_end(std::optional<std::chrono::milliseconds> timeout) {
    auto end = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        int wait_ms = -1;
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (rc == 0) continue;
        char buf[64];
        ssize_t n = ::read(fd_, buf, sizeof buf);  // nobody writes; a write is drained and ignored
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

void end_process_now() {
    ::kill(::getpid(), SIGKILL);
    _exit(137);
}

}  // namespace tarnwick::platform
