#include "platform/window_system.h"

namespace tarnwick::platform {

std::vector<TopWindow> FakeWindowSystem::top_windows() {
    std::lock_guard lock(mutex_);
    ++listings_;
    return windows_;
}

std::uint32_t FakeWindowSystem::window_pid(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = pids_.find(id);
    return it == pids_.end() ? 0 : it->second;
}

bool FakeWindowSystem::bring_to_front(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    brought_.push_back(id);
    return works_;
}

void FakeWindowSystem::add(TopWindow window, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    pids_[window.id] = pid;
    windows_.push_back(std::move(window));
}

void FakeWindowSystem::clear() {
    std::lock_guard lock(mutex_);
    windows_.clear();
    pids_.clear();
}

void FakeWindowSystem::set_activation_works(bool works) {
    std::lock_guard lock(mutex_);
    works_ = works;
}

std::vector<std::uint64_t> FakeWindowSystem::brought_forward() const {
    std::lock_guard lock(mutex_);
    return brought_;
}

int FakeWindowSystem::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

}  // namespace tarnwick::platform
