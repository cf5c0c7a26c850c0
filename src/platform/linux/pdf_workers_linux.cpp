// PDF workers on Linux: children of this executable started through the program's child
// processes (spawner thread, parent-death signal, lifeline), their input a socket that carries
// each job's file as a descriptor (SCM_RIGHTS), watched by the window while they answer.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/env.h"
#include "platform/linux/regular_file.h"
#include "platform/pdf_reader.h"
#include "platform/pdf_workers.h"

namespace tarnwick::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kRequestMax = 4096;
// A worker this long idle is not given a job any more: it is about to end by itself.
constexpr auto kReuseWithin = PDF_WORKER_IDLE - std::chrono::seconds(5);

// A sanitizer's shadow memory reserves terabytes of address space at start, so a sanitizer
// build's child cannot run under an address-space limit; the other limits remain.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kAddressSpaceLimit = false;
#else
constexpr bool kAddressSpaceLimit = true;
#endif
#else
constexpr bool kAddressSpaceLimit = true;
#endif

// A process's resident memory in bytes (0 when it cannot be read, e.g. once it ended).
std::uint64_t resident_bytes(std::int64_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/statm", static_cast<long long>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    return read ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void end_child(SpawnedChild& child) {
    child.terminate();
    child.wait_exit(std::chrono::seconds(5));
}

}  // namespace

struct PdfWorkers::Idle {
    std::unique_ptr<SpawnedChild> child;
    ChildLimits limits;
    int jobs = 0;
    MonoTime since = Steady::now();
};

class LinuxPdfWorker final : public PdfWorker {
public:
    LinuxPdfWorker(PdfWorkers& pool, std::unique_ptr<PdfWorkers::Idle> idle, MonoTime taken)
        : pool_(pool), idle_(std::move(idle)), limits_(idle_->limits), deadline_(taken + idle_->limits.deadline) {}

    ~LinuxPdfWorker() override {
        const ChildLimits limits = limits_;
        if (idle_ && idle_->child) {
            if (reusable_ && idle_->jobs < idle_->limits.jobs_per_child) {
                pool_.put_back(std::move(idle_));
            } else if (reusable_) {
                idle_->child->close_input();  // done: it ends at the end of its input
            } else {
                end_child(*idle_->child);
            }
        }
        // The next job's worker loads now, after this job (never competing with it for the cores).
        pool_.keep_spare(limits);
    }

    void start_job(const std::filesystem::path& absolute_path, std::string_view request) override {
        if (request.empty() || request.size() > kRequestMax) throw PdfFailure();
        const int fd = open_regular_file(absolute_path.c_str());
        if (fd < 0) {
            if (names_no_regular_file(errno)) throw PdfNotAFile();
            throw PdfFailure();
        }
        // The frame: its length, the job's CPU seconds, the request; the file rides on its first byte.
        std::string frame;
        put32(frame, static_cast<std::uint32_t>(4 + request.size()));
        put32(frame, static_cast<std::uint32_t>(std::min<std::uint64_t>(idle_->limits.cpu_seconds, 1u << 30)));
        frame.append(request);
        const bool sent = idle_->child->write_input_with(frame, fd);
        ::close(fd);  // the child holds its own
        if (!sent) fail();
    }

    void read(std::string& out, std::size_t want, std::size_t max, std::optional<MonoTime> deadline) override {
        const MonoTime until = deadline.value_or(deadline_);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
            if (left.count() <= 0) fail();
            auto end = idle_->child->read_output(out, max, std::min(left, std::chrono::milliseconds(50)), want);
            if (end == SpawnedChild::Output::enough) return;
            if (end != SpawnedChild::Output::timed_out) fail();  // ended early, too long or broken
            if (resident_bytes(idle_->child->pid()) > idle_->limits.resident_bytes) fail();
        }
    }

    void reusable() override {
        reusable_ = true;
        ++idle_->jobs;
    }

private:
    [[noreturn]] void fail() {
        end_child(*idle_->child);
        idle_.reset();
        throw PdfFailure();
    }

    PdfWorkers& pool_;
    std::unique_ptr<PdfWorkers::Idle> idle_;
    ChildLimits limits_;
    MonoTime deadline_;
    bool reusable_ = false;
};

PdfWorkers::PdfWorkers(OwnProgram program, ChildProcesses& children, std::size_t keep_idle, bool spare)
    : program_(std::move(program)), children_(children), keep_idle_(keep_idle), spare_(spare) {}

std::size_t PdfWorkers::started() {
    std::lock_guard lock(mutex_);
    return started_;
}

PdfWorkers::~PdfWorkers() {
    std::lock_guard lock(mutex_);
    for (auto& idle : idle_) end_child(*idle->child);
}

std::unique_ptr<PdfWorkers::Idle> PdfWorkers::spawn(const ChildLimits& limits) {
    SpawnRequest request{program_.file, {std::string(ARG_PDF_WORKER)}, process_env().all(), "/"};
    request.arg0 = program_.arg0;
    request.piped_stdio = true;
    // The child lowers its own limit to each job's (next_pdf_job); this is the whole life's.
    request.cpu_seconds = limits.cpu_seconds * static_cast<std::uint64_t>(std::max(limits.jobs_per_child, 1)) + 2;
    request.address_space_bytes = kAddressSpaceLimit ? limits.address_space_bytes : 0;
    auto idle = std::make_unique<Idle>();
    idle->limits = limits;
    try {
        idle->child = children_.spawn(request);
    } catch (const SpawnError&) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    ++started_;
    return idle;
}

void PdfWorkers::put_back(std::unique_ptr<Idle> idle) {
    idle->since = Steady::now();
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_idle_) {
            idle_.push_back(std::move(idle));
            return;
        }
    }
    idle->child->close_input();
}

std::unique_ptr<PdfWorker> PdfWorkers::take(const ChildLimits& limits) {
    const MonoTime taken = Steady::now();
    std::unique_ptr<Idle> mine;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(idle_, [&](std::unique_ptr<Idle>& idle) {
            if (taken - idle->since < kReuseWithin && idle->child->running()) return false;
            idle->child->close_input();
            return true;
        });
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if ((*it)->limits != limits) continue;
            if (!mine) {
                mine = std::move(*it);
                idle_.erase(it);
                break;
            }
        }
    }
    if (!mine) mine = spawn(limits);
    if (!mine) throw PdfFailure();
    return std::make_unique<LinuxPdfWorker>(*this, std::move(mine), taken);
}

void PdfWorkers::keep_spare(const ChildLimits& limits) {
    if (!spare_) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& idle : idle_)
            if (idle->limits == limits) return;
    }
    if (auto next = spawn(limits)) put_back(std::move(next));
}

std::optional<PdfJob> next_pdf_job(std::chrono::milliseconds idle) {
    pollfd p{0, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(idle.count(), 1 << 30)));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return std::nullopt;
    unsigned char head[8];
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{head, sizeof head};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The descriptor comes with the first byte, and a socket ends a read where one arrived.
    ssize_t n;
    do {
        n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    PdfJob job(fd, {});  // closes a descriptor that came with anything refused below
    auto refuse = [] { return std::optional<PdfJob>(); };
    if (n <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0 || fd < 0) return refuse();
    // The rest of the head, then the request.
    auto read_all = [](char* to, std::size_t size) {
        std::size_t have = 0;
        while (have < size) {
            ssize_t got = ::recv(0, to + have, size - have, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    };
    if (!read_all(reinterpret_cast<char*>(head) + n, sizeof head - static_cast<std::size_t>(n))) return refuse();
    const std::uint32_t length = get32(head), cpu_seconds = get32(head + 4);
    if (length < 5 || length - 4 > kRequestMax) return refuse();
    std::string request(length - 4, '\0');
    if (!read_all(request.data(), request.size())) return refuse();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
    // This job's CPU time: what the worker used so far plus the job's allowance, never above the
    // limit its start was given.
    rusage used{};
    rlimit cpu{};
    if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &cpu) != 0) return refuse();
    const double spent = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    rlim_t soft = static_cast<rlim_t>(std::ceil(spent)) + cpu_seconds;
    if (cpu.rlim_max != RLIM_INFINITY) soft = std::min(soft, cpu.rlim_max);
    cpu.rlim_cur = soft;
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return refuse();
    return PdfJob(job.take_file(), std::move(request));
}

PdfJob::~PdfJob() {
    if (fd_ >= 0) ::close(fd_);
}

bool write_pdf_answer(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(1, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace tarnwick::platform
