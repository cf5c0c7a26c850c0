#pragma once
// One piece of work in a fresh forked process, so that its peak memory is its own: the wall time,
// the process's peak resident size (the window's stand-in) and its largest child's, and whether
// it ended within the cap (it is killed otherwise).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace tarnwick::bench {

struct ForkedRun {
    double seconds = 0;
    double window_mib = 0, child_mib = 0;
    bool finished = false;
    int outcome = -1;  // what the work answered
};

inline ForkedRun run_forked(const std::function<int()>& work, int cap_seconds = 60) {
    struct Report {
        int outcome = -1;
        long self_peak_kib = 0, child_peak_kib = 0;
    };
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Report r;
        r.outcome = work();
        rusage own{}, kids{};
        ::getrusage(RUSAGE_SELF, &own);
        ::getrusage(RUSAGE_CHILDREN, &kids);
        r.self_peak_kib = own.ru_maxrss;  // wait4's figure would be the larger of it and the children's
        r.child_peak_kib = kids.ru_maxrss;
        ssize_t ignored = ::write(fds[1], &r, sizeof r);
        (void)ignored;
        _exit(0);
    }
    ::close(fds[1]);
    ForkedRun run;
    Report r;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, cap_seconds * 1000) == 1 && ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        run.finished = true;
        run.outcome = r.outcome;
        run.child_mib = static_cast<double>(r.child_peak_kib) / 1024.0;
    } else {
        ::kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    rusage self{};
    ::wait4(pid, &status, 0, &self);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.window_mib = static_cast<double>(run.finished ? r.self_peak_kib : self.ru_maxrss) / 1024.0;
    return run;
}

}  // namespace tarnwick::bench
