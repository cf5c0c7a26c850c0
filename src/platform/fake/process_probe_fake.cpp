#include "platform/process_probe.h"

namespace tarnwick::platform {

std::int64_t FakeProcessProbe::pid() {
    std::lock_guard lock(mutex_);
    return pid_;
}

bool FakeProcessProbe::alive(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    return pid == pid_ || alive_.contains(pid);
}

std::optional<std::uint64_t> FakeProcessProbe::resident_bytes() {
    std::lock_guard lock(mutex_);
    return resident_;
}

double FakeProcessProbe::cpu_seconds() {
    std::lock_guard lock(mutex_);
    return cpu_;
}

int FakeProcessProbe::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
}

void FakeProcessProbe::set_pid(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
}

void FakeProcessProbe::set_alive(std::int64_t pid, bool alive) {
    std::lock_guard lock(mutex_);
    if (alive)
        alive_.insert(pid);
    else
        alive_.erase(pid);
}

void FakeProcessProbe::set_resident_bytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    resident_ = bytes;
}

void FakeProcessProbe::set_cpu_seconds(double seconds) {
    std::lock_guard lock(mutex_);
    cpu_ = seconds;
}

void FakeProcessProbe::set_thread_count(int threads) {
    std::lock_guard lock(mutex_);
    threads_ = threads;
}

}  // namespace tarnwick::platform
