#include "app/page_host.h"

namespace tarnwick::app {

void PageHost::install(std::string_view name, platform::PageFunction fn) {
    std::lock_guard lock(mutex_);
    if (!operations_.emplace(std::string(name), std::move(fn)).second) throw PageHostError(PAGE_API_NAME_CLASH);
}

bool PageHost::has(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return operations_.find(name) != operations_.end();
}

std::map<std::string, bool> PageHost::members() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, bool> out;
    for (const auto& entry : operations_) out[entry.first] = true;
    return out;
}

std::optional<platform::PageFunction> PageHost::member(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(name);
    if (it == operations_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarnwick::app
