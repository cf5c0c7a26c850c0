#include "support/child_process.h"

#include "foundation/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tarnwick::testing {

namespace {
// Starts `program` with `args`, each (descriptor, target) pair moved onto the child's 0, 1 or 2, and
// the environment `envp`. The pid, or -1 when the program could not be started.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            std::initializer_list<std::pair<int, int>> moves, char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [fd, target] : moves) posix_spawn_file_actions_adddup2(&actions, fd, target);
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}
}  // namespace

std::filesystem::path helper_path(const std::string& name) {
    return std::filesystem::path(TARNWICK_BINARY_DIR) / "test-helpers" / name;
}

std::filesystem::path program_path() { return std::filesystem::path(TARNWICK_BINARY_DIR) / "src" / "tarnwick"; }

platform::PdfWorkers& program_pdf_workers() {
    static auto* workers = new platform::PdfWorkers({program_path(), program_path().string()},
                                                    platform::linux_child_processes(foundation::start_thread));
    return *workers;
}

std::unique_ptr<platform::PdfRenderer> program_cover_renderer(platform::ChildLimits limits) {
    return platform::make_child_pdf_renderer(program_pdf_workers(), limits);
}

std::unique_ptr<drive::PdfExtractor> program_extractor() { return drive::make_child_extractor(program_pdf_workers()); }

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (!extra_env.empty()) {
        for (const auto& [k, v] : environment_with(extra_env)) entries.push_back(k + "=" + v);
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn(program, args, {{to_child[0], 0}, {from_child[1], 1}}, extra_env.empty() ? environ : envp.data());
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (pid < 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        throw std::runtime_error("spawn failed");
    }
    pid_ = pid;
    in_ = to_child[1];
    out_ = from_child[0];
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) ::close(in_);
    if (!reaped_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        wait();
    }
    if (out_ >= 0) ::close(out_);
}

void ChildProcess::send(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to child failed");
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char chunk[512];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::ask(const std::string& line, std::chrono::milliseconds timeout) {
    send(line);
    return read_line(timeout).value_or("<no answer>");
}

void ChildProcess::kill_hard() { ::kill(static_cast<pid_t>(pid_), SIGKILL); }

int ChildProcess::wait() {
    if (reaped_) return status_;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

bool ChildProcess::ended() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != static_cast<pid_t>(pid_)) return false;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& extra_env) {
    std::map<std::string, std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        std::string entry(*p);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
    return env;
}

ChildResult run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env, std::chrono::milliseconds timeout) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : environment_with(extra_env)) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn(program, args, {{out[1], 1}, {err[1], 2}}, envp.data());
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("spawn failed");
    }

    ChildResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool change_owner(const std::filesystem::path& p, unsigned uid) {
    return ::lchown(p.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

}  // namespace tarnwick::testing
