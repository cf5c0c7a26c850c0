/*
 * Turns SIGINT and SIGTERM into a flag that ordinary code polls, and starts and reaps child
 * processes. The handler sets the flag, then writes to a registered descriptor so that a waiting
 * loop can wake; take_exit_signal later consumes the flag. Detached children get their own
 * session, /dev/null as standard streams and default signal handling.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/gui_loop.h"
#include "platform/process_control.h"

namespace tarnwick::platform {
namespace {

volatile sig_atomic_t g_exit_signal = 0;
std::atomic<int> g_exit_wake_fd{-1};

void on_exit_signal(int) {
    g_exit_signal = 1;
    const int fd = g_exit_wake_fd.load();
    if (fd >= 0) {
        // The handler may interrupt code that is about to read errno, so the write must leave it
        // unchanged.
        const int saved = errno;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        errno = saved;
    }
}

}  // namespace

bool install_exit_signals() {
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = sigaction(SIGINT, &action, nullptr) == 0;
    // The call stands before "&& ok" so that SIGTERM is installed even when SIGINT failed.
    ok = sigaction(SIGTERM, &action, nullptr) == 0 && ok;
    return ok;
}

bool take_exit_signal() {
    // Signals that arrive before the flag is taken merge into one request.
    if (!g_exit_signal) return false;
    g_exit_signal = 0;
    return true;
}

void raise_exit_signal_for_tests() { g_exit_signal = 1; }

void wake_on_exit_signal(std::shared_ptr<GuiWaker> waker) {
    // Never destroyed: a descriptor once handed to the handler stays open.
    static auto* kept = new std::vector<std::shared_ptr<GuiWaker>>();
    static auto* kept_mutex = new std::mutex();
    std::lock_guard lock(*kept_mutex);
    // A null waker stores -1, after which a signal only sets the flag.
    g_exit_wake_fd = waker ? waker->signal_fd() : -1;
    if (waker) kept->push_back(std::move(waker));
}

long start_detached_process(const DetachedStart& start) {
    std::vector<std::string> argv_text{start.arg0.empty() ? start.program.string() : start.arg0};
    argv_text.insert(argv_text.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    // These pointers go into argv_text's own strings, so it must be complete by now: growing it
    // later could move them. The same holds for env_text.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : start.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (!start.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.directory.c_str());
    // A new session is also a new process group. The login session id of /proc/self/sessionid (the
    // one the Local\ names use) is the kernel's audit session and survives setsid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask would otherwise pass through exec to the child.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, start.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
    return static_cast<long>(pid);
}

int wait_child(long pid) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A signal death maps above 128 as in a shell: SIGKILL (9) gives 137. -1 means the wait itself
    // failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void exit_immediately(int code) { _exit(code); }

}  // namespace tarnwick::platform
