#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/path_form.h"
#include "platform/process_identity.h"

namespace tarnwick::platform {
namespace {

// The kernel's value of /proc/<pid>/sessionid for a process outside any audited login.
constexpr std::uint64_t kUnsetSession = 4294967295ULL;

int pidfd_open(std::int64_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool pidfd_alive(int fd) {
    return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0;
}

std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold blanks and ")", so fields are
// counted after its last ")". A zombie gives none.
std::optional<std::uint64_t> start_time(std::int64_t pid) {
    auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string field;
    for (int n = 3; rest >> field; ++n) {
        if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;
        if (n == 22) return parse_number<std::uint64_t>(field);
    }
    return std::nullopt;
}

std::optional<std::string> exe_path(std::int64_t pid) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
    return canonical_path(buf);
}

// The effective uid: the second number of the "Uid:" line.
std::optional<std::uint32_t> effective_uid(std::int64_t pid) {
    auto status = slurp("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        std::uint64_t real = 0, effective = 0;
        if (!(fields >> real >> effective) || effective > 0xffffffffULL) return std::nullopt;
        return static_cast<std::uint32_t>(effective);
    }
    return std::nullopt;
}

std::uint32_t session_of(std::int64_t pid) {
    auto text = slurp("/proc/" + std::to_string(pid) + "/sessionid");
    if (!text) return SESSION_ID_FALLBACK;
    auto value = parse_number<std::uint64_t>(*text);
    if (!value || *value >= kUnsetSession) return SESSION_ID_FALLBACK;
    return static_cast<std::uint32_t>(*value);
}

// Reads the five fields of the process that `pidfd` names; the reads count only when the pidfd's
// process still holds its id afterwards (ended or not, an unreaped process keeps its id, so the id
// was not reused in between).
std::optional<ProcessIdentity> read_identity(std::int64_t pid, int pidfd) {
    if (pid <= 0) return std::nullopt;
    ProcessIdentity id;
    id.pid = pid;
    auto start = start_time(pid);
    auto exe = exe_path(pid);
    auto uid = effective_uid(pid);
    if (!start || !exe || !uid) return std::nullopt;
    id.creation_time = *start;
    id.absolute_exe_path = *exe;
    id.user_sid = uid_sid(*uid);
    id.session_id = session_of(pid);
    if (pidfd >= 0 && !pidfd_alive(pidfd)) return std::nullopt;
    return id;
}

class LinuxProcessFacade : public ProcessFacade {
public:
    std::optional<ProcessIdentity> query(std::int64_t pid) override {
        if (pid <= 0) return std::nullopt;
        auto handle = ProcessHandle::open(pid);
        if (!handle) return std::nullopt;
        return handle->identity();
    }
    std::int64_t self_pid() override { return ::getpid(); }
};

}  // namespace

ProcessFacade& linux_process_facade() {
    static auto* facade = new LinuxProcessFacade;
    return *facade;
}

std::optional<ProcessHandle> ProcessHandle::open(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    int fd = pidfd_open(pid);
    if (fd < 0) return std::nullopt;
    return ProcessHandle(pid, fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        pid_ = other.pid_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// An ended process that is not reaped yet still holds its id but no longer runs.
bool ProcessHandle::running() const { return fd_ >= 0 && !wait_exit(std::chrono::milliseconds(0)); }

bool ProcessHandle::wait_exit(std::chrono::milliseconds timeout) const {
    if (fd_ < 0) return false;
    // A pidfd becomes readable when its process ends.
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool ProcessHandle::signal(int signo) const {
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) == 0;
}

std::optional<ProcessIdentity> ProcessHandle::identity() const {
    if (fd_ < 0) return std::nullopt;
    return read_identity(pid_, fd_);
}

}  // namespace tarnwick::platform
