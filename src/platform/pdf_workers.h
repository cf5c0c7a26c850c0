#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/process_info.h"

// Children of this executable that read PDF files for the window, one job at a time, under
// limits: poppler has no time or memory bound of its own, so a small hostile file costs a child,
// never the window. docs/drive.md has the limits and the answers.
namespace tarnwick::platform {

// What one job may cost.
struct ChildLimits {
    std::chrono::milliseconds deadline{10'000};  // wall clock from taking the worker (its start included)
    std::uint64_t cpu_seconds = 5;               // RLIMIT_CPU for the job
    // The child's resident memory, looked at every 50 ms while the answer is awaited; past it the
    // child is killed. This is the memory bound that fails a job: poppler skips an image whose
    // surface cannot be allocated and goes on, so a refused allocation alone need not fail.
    std::uint64_t resident_bytes = 1ull << 30;
    // RLIMIT_AS of the child, the backstop against growth faster than the look (the program maps
    // about 0.5 GiB before it reads anything).
    std::uint64_t address_space_bytes = 4ull << 30;
    // Jobs one child may do before it ends (1: a child of its own for every job).
    int jobs_per_child = 1;
    bool operator==(const ChildLimits&) const = default;
};

// The worker's command line: this executable with exactly this flag. Its standard input is a
// socket that carries the jobs (next_pdf_job), its standard output the answers.
inline constexpr std::string_view ARG_PDF_WORKER = "--drive-pdf";

// How long a worker waits for its next job before it ends by itself.
inline constexpr std::chrono::seconds PDF_WORKER_IDLE{30};

// One worker taken for one job. Destroyed without `reusable`, the child is killed.
class PdfWorker {
public:
    virtual ~PdfWorker() = default;
    // Opens the file here once (PdfNotAFile unless it is a regular file, PdfFailure when it
    // cannot be opened) and hands it with `request` to the child; the job's deadline and CPU
    // limit start now. Throws PdfFailure when the child cannot take it.
    virtual void start_job(const std::filesystem::path& absolute_path, std::string_view request) = 0;
    // Waits until `out` holds at least `want` bytes of the answer, before the job's deadline
    // (`deadline` when given instead: a job that learns its own size sets it). Fewer in time, more
    // than `max`, the child's end before them, or its memory past its budget throws PdfFailure
    // (the child killed).
    virtual void read(std::string& out, std::size_t want, std::size_t max,
                      std::optional<MonoTime> deadline = std::nullopt) = 0;
    // The answer was whole: the child may take the next job of this kind.
    virtual void reusable() = 0;
};

// Workers of one program: an idle one is reused while it may do more jobs, and when a job ends
// with no idle worker of its kind left, a spare is started, so that the next job does not wait for
// the program to load (a worker idle for PDF_WORKER_IDLE ends by itself). Safe to use from several
// threads.
class PdfWorkers {
public:
    // At most `keep_idle` idle workers are kept; without `spare` none is started ahead of a job.
    PdfWorkers(OwnProgram program, ChildProcesses& children, std::size_t keep_idle = 2, bool spare = true);
    ~PdfWorkers();
    // Throws PdfFailure when no worker can be started.
    std::unique_ptr<PdfWorker> take(const ChildLimits& limits);
    // How many workers were started so far.
    std::size_t started();

    struct Idle;

private:
    std::unique_ptr<Idle> spawn(const ChildLimits& limits);
    void put_back(std::unique_ptr<Idle> idle);
    // Starts a worker of this kind unless one is idle (and spares are kept).
    void keep_spare(const ChildLimits& limits);
    friend class LinuxPdfWorker;

    OwnProgram program_;
    ChildProcesses& children_;
    std::size_t keep_idle_;
    bool spare_;
    std::mutex mutex_;
    std::size_t started_ = 0;
    std::vector<std::unique_ptr<Idle>> idle_;
};

// ---- the worker's side ----

// One job as the worker receives it: the file (a descriptor of this process, closed with the job
// unless taken) and the request.
class PdfJob {
public:
    PdfJob(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}
    PdfJob(PdfJob&& other) noexcept : fd_(std::exchange(other.fd_, -1)), request_(std::move(other.request_)) {}
    PdfJob& operator=(PdfJob&&) = delete;
    ~PdfJob();
    const std::string& request() const { return request_; }
    // The descriptor, from now on the caller's.
    int take_file() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
    std::string request_;
};
// The next job on standard input, with the job's CPU limit set; none at the end of the input,
// after `idle` without one, or for anything that is not a job.
std::optional<PdfJob> next_pdf_job(std::chrono::milliseconds idle = PDF_WORKER_IDLE);
// Writes the whole answer to standard output; false when it could not.
bool write_pdf_answer(std::string_view bytes);

}  // namespace tarnwick::platform
