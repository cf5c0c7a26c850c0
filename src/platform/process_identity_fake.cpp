#include "platform/process_identity.h"

#include <string>

namespace tarnwick::platform {

std::optional<ProcessIdentity> FakeProcessFacade::query(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
}

void FakeProcessFacade::set(const ProcessIdentity& identity) {
    std::lock_guard lock(mutex_);
    processes_[identity.pid] = identity;
}

void FakeProcessFacade::remove(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

}  // namespace tarnwick::platform
