/*
 * Reads /proc to list processes, their arguments and the files they hold, starts a detached child
 * that reports when it is ready, and waits for a process to end. Files are compared by device and
 * inode, so file_object_id makes the key that file_in_use and process_holds look for. Processes
 * may end between any two reads, so a vanished entry is expected and handled apart from a failed
 * listing. start_ready_child and report_ready are the two ends of one pipe, the first in the
 * parent and the second in the started program.
 */
#include "platform/maintenance_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process_identity.h"

namespace tarnwick::platform {
namespace {

// Both ends rely on this number: the child places the pipe here before execve, and report_ready
// writes to it without being told.
constexpr int kReadyFd = 3;

// The whole name must be a positive number: "123" gives 123, while "self", "12a" and "0" give
// none.
std::optional<std::int64_t> as_pid(const char* name) {
    std::int64_t v = 0;
    auto end = name + std::strlen(name);
    auto [p, ec] = std::from_chars(name, end, v);
    if (ec != std::errc() || p != end || v <= 0) return std::nullopt;
    return v;
}

// Reads to the end of the stream instead of asking for a size, because files in /proc report size
// 0. An empty file gives an empty string, not none.
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::vector<std::int64_t> proc_pids() {
    std::vector<std::int64_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) throw ProcessListError(ProcessListError::Reason::snapshot, "proc");
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // and saved before closedir can change it.
    errno = 0;
    while (auto* entry = ::readdir(dir)) {
        if (auto pid = as_pid(entry->d_name)) out.push_back(*pid);
        errno = 0;
    }
    int failed = errno;
    ::closedir(dir);
    if (failed) throw ProcessListError(ProcessListError::Reason::enumeration, "proc");
    return out;
}

// The descriptors of a process as kernel objects; none when the folder cannot be read.
std::optional<std::vector<FileObjectId>> descriptors_of(std::int64_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return std::nullopt;
    std::vector<FileObjectId> out;
    while (auto* entry = ::readdir(dir)) {
        // as_pid refuses 0, yet descriptor 0 is a valid entry, hence the separate test; "." and
        // ".." are skipped.
        if (!as_pid(entry->d_name) && std::strcmp(entry->d_name, "0") != 0) continue;
        struct stat st {};
        // stat follows the link to the open file itself, so a renamed or deleted file still
        // matches by its id. A descriptor closed meanwhile is left out.
        if (::stat((base + "/" + entry->d_name).c_str(), &st) == 0)
            out.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    ::closedir(dir);
    return out;
}

// Whether the process maps the file; none when its maps cannot be read.
std::optional<bool> maps_file(std::int64_t pid, FileObjectId id) {
    auto maps = slurp("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return std::nullopt;
    std::istringstream lines(*maps);
    std::string line;
    while (std::getline(lines, line)) {
        // address perms offset dev(major:minor) inode path
        std::istringstream fields(line);
        std::string addr, perms, offset, dev;
        std::uint64_t ino = 0;
        // Inode 0 marks a mapping with no file behind it, such as the heap or stack.
        if (!(fields >> addr >> perms >> offset >> dev >> ino) || ino == 0) continue;
        unsigned major = 0, minor = 0;
        // The device numbers are hexadecimal: "fd:00" is major 253, minor 0.
        if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) != 2) continue;
        if (ino == id.ino && ::makedev(major, minor) == id.dev) return true;
    }
    return false;
}

}  // namespace

std::optional<FileObjectId> file_object_id(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileObjectId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    for (auto pid : proc_pids()) {
        auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) continue;  // ended meanwhile
        // The name may itself hold spaces and parentheses, so it runs from the first '(' to the
        // last ')': "42 (a) b) S 1" gives name "a) b", state S and parent 1.
        auto open = stat->find('('), close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            throw ProcessListError(ProcessListError::Reason::enumeration, "stat");
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        std::int64_t ppid = 0;
        if (!(rest >> state >> ppid)) throw ProcessListError(ProcessListError::Reason::enumeration, "stat");
        ProcessEntry entry{pid, ppid, stat->substr(open + 1, close - open - 1), state == "Z" || state == "X", {}};
        struct stat owner {};
        // If the process has just ended, uid stays empty and of_installing_user accepts the entry
        // only for root.
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0) entry.uid = owner.st_uid;
        char target[4096];
        auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so the length comes from n. On failure image stays empty
        // and the entry is still listed.
        if (n > 0) {
            std::string exe(target, static_cast<std::size_t>(n));
            // The kernel appends this 10-character suffix once the program file is unlinked;
            // "/opt/app (deleted)" becomes "app", so a replaced program keeps its name.
            if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
            entry.image = std::filesystem::path(exe).filename().string();
        }
        out.push_back(std::move(entry));
    }
    return out;
}

bool of_installing_user(const ProcessEntry& process) {
    const auto me = ::geteuid();
    return me == 0 || (process.uid && *process.uid == me);
}

// A single user of the file settles the answer as in_use, even after an unreadable process was
// met; unknown is returned only once the whole list has been searched without a match.
FileUse file_in_use(FileObjectId id, std::int64_t except_pid) {
    bool unknown = false;
    std::vector<ProcessEntry> all;
    try {
        all = list_processes();
    } catch (const ProcessListError&) {
        return FileUse::unknown;
    }
    for (const auto& process : all) {
        const auto pid = process.pid;
        if (pid == except_pid || process.ended || !of_installing_user(process)) continue;
        auto mapped = maps_file(pid, id);
        // Both sources are needed: a mapped file stays in use after its descriptor is closed, and
        // an open file need not be mapped.
        auto fds = descriptors_of(pid);
        if ((mapped && *mapped) || (fds && std::find(fds->begin(), fds->end(), id) != fds->end()))
            return FileUse::in_use;
        // A process that ended meanwhile is no user of the file; nor is the system's first process,
        // whose entries a container may hide even from root.
        if ((!mapped || !fds) && pid != 1 && ::kill(static_cast<pid_t>(pid), 0) == 0) unknown = true;
    }
    return unknown ? FileUse::unknown : FileUse::unused;
}

// Looks at descriptors only, not mappings; none means the folder could not be read, which differs
// from false.
std::optional<bool> process_holds(std::int64_t pid, FileObjectId id) {
    auto fds = descriptors_of(pid);
    if (!fds) return std::nullopt;
    return std::find(fds->begin(), fds->end(), id) != fds->end();
}

std::optional<std::vector<std::string>> process_arguments(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    // Another process's text: read up to the cap only.
    auto raw = std::make_optional<std::string>(PROCESS_ARGS_LIMIT, '\0');
    in.read(raw->data(), static_cast<std::streamsize>(raw->size()));
    // Reaching the end before the cap is normal and sets only eof and fail, so bad is the one
    // tested and gcount gives the real length.
    if (in.bad()) return std::nullopt;
    raw->resize(static_cast<std::size_t>(in.gcount()));
    if (raw->empty()) return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each argument ends in a zero byte, and empty ones are kept: "a\0\0b\0" gives "a", "" and
    // "b". Text cut off at the cap has no final zero, so its last piece ends at the buffer's end.
    while (start < raw->size()) {
        auto end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        out.push_back(raw->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::int64_t> start_ready_child(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds ready_wait) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    // Everything the child needs is prepared before the fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_store{executable.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_store, which must not change from here until execve.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_var = "PATH=/usr/bin:/bin";
    char* envp[] = {path_var.data(), nullptr};
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::dup2(pipe_fds[1], kReadyFd);  // dup2 clears close-on-exec on the copy
        ::syscall(SYS_close_range, kReadyFd + 1, ~0U, 0);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    char byte = 0;
    // With the parent's write end closed, a child that exits early causes end of file: poll
    // returns 1 but read returns 0, so it counts as not ready without waiting out the limit.
    bool ready = ::poll(&p, 1, static_cast<int>(ready_wait.count())) == 1 && ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    // A child that is late or failed is killed and then reaped, so none is left running or as a
    // zombie.
    if (!ready) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return pid;
}

void report_ready() {
    const char byte = '1';
    [[maybe_unused]] auto n = ::write(kReadyFd, &byte, 1);
    ::close(kReadyFd);
}

void wait_process_end_or_signal(std::int64_t pid, std::uint64_t creation_time) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    // The signals are blocked first so that they stay pending and make this descriptor readable,
    // instead of ending the process.
    int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    // Opened before the identity query on purpose: the descriptor stays bound to one process, so a
    // matching creation time read afterwards rules out an id reused in between.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // The id must still name the process that was meant: a reused id ends the wait at once.
    auto identity = linux_process_facade().query(pid);
    if (pfd < 0 || !identity || identity->creation_time != creation_time) {
        if (pfd >= 0) ::close(pfd);
        if (sfd >= 0) ::close(sfd);
        return;
    }
    // A pidfd becomes readable when its process ends, so either event ends the poll; without a
    // signalfd only the process is watched.
    pollfd fds[2] = {{pfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    while (::poll(fds, sfd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pfd);
    if (sfd >= 0) ::close(sfd);
}

}  // namespace tarnwick::platform
