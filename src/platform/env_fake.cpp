#include "platform/env.h"

namespace tarnwick::platform {

std::optional<std::string> FakeEnv::get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> FakeEnv::all() const {
    std::lock_guard lock(mutex_);
    return vars_;
}

void FakeEnv::set(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    vars_[std::move(name)] = std::move(value);
}

void FakeEnv::unset(const std::string& name) {
    std::lock_guard lock(mutex_);
    vars_.erase(name);
}

}  // namespace tarnwick::platform
