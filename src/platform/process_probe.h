#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace tarnwick::platform {

// What the product reads about its own process, and whether another process still lives.
class ProcessProbe {
public:
    virtual ~ProcessProbe() = default;
    virtual std::int64_t pid() = 0;
    // True while the process exists and has not ended (a zombie counts as ended); true as well when
    // that cannot be told, so callers that delete files never take a live writer for a dead one.
    virtual bool alive(std::int64_t pid) = 0;
    // Resident memory (the working set); none when it cannot be read.
    virtual std::optional<std::uint64_t> resident_bytes() = 0;
    // User and system CPU time used by the whole process so far, in seconds.
    virtual double cpu_seconds() = 0;
    // Threads alive in the process (0 when unknown).
    virtual int thread_count() = 0;
};

// The real process (/proc on Linux). Process-wide, never destroyed.
ProcessProbe& process_probe();

// Readings a test sets.
class FakeProcessProbe : public ProcessProbe {
public:
    std::int64_t pid() override;
    bool alive(std::int64_t pid) override;
    std::optional<std::uint64_t> resident_bytes() override;
    double cpu_seconds() override;
    int thread_count() override;

    void set_pid(std::int64_t pid);
    void set_alive(std::int64_t pid, bool alive);
    void set_resident_bytes(std::optional<std::uint64_t> bytes);
    void set_cpu_seconds(double seconds);
    void set_thread_count(int threads);

private:
    std::mutex mutex_;
    std::int64_t pid_ = 4242;
    std::set<std::int64_t> alive_;  // besides pid_, which is always alive
    std::optional<std::uint64_t> resident_;
    double cpu_ = 0;
    int threads_ = 1;
};

}  // namespace tarnwick::platform
