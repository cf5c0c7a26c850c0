#include "platform/foreground.h"

namespace tarnwick::platform {

std::optional<WindowRef> FakeForeground::active_window() {
    std::optional<WindowRef> answer;
    std::function<void(FakeForeground&)> hook;
    {
        std::lock_guard lock(mutex_);
        answer = active_;
        hook = hook_;
        ++reads_;
    }
    if (hook) hook(*this);
    return answer;
}

std::uint32_t FakeForeground::window_pid(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = pids_.find(id);
    return it == pids_.end() ? 0 : it->second;
}

std::vector<std::string> FakeForeground::window_class(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = classes_.find(id);
    return it == classes_.end() ? std::vector<std::string>() : it->second;
}

std::uint64_t FakeForeground::window_client(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    return it == clients_.end() ? id : it->second;
}

std::uint32_t FakeForeground::client_pid(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = client_pids_.find(id);
    return it == client_pids_.end() ? 0 : it->second;
}

std::optional<std::uint64_t> FakeForeground::primary_owner() {
    std::lock_guard lock(mutex_);
    return primary_owner_;
}

void FakeForeground::set_class(std::uint64_t id, std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    classes_[id] = std::move(names);
}

void FakeForeground::set_client(std::uint64_t id, std::uint64_t client) {
    std::lock_guard lock(mutex_);
    clients_[id] = client;
}

void FakeForeground::set_client_pid(std::uint64_t id, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    client_pids_[id] = pid;
}

void FakeForeground::set_primary_owner(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mutex_);
    primary_owner_ = window;
}

void FakeForeground::set_active(std::optional<WindowRef> window) {
    std::lock_guard lock(mutex_);
    active_ = std::move(window);
}

void FakeForeground::set_pid(std::uint64_t id, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    pids_[id] = pid;
}

void FakeForeground::on_active_read(std::function<void(FakeForeground&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

int FakeForeground::active_reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace tarnwick::platform
