#include <stdexcept>

#include "platform/page_dispatch.h"

namespace tarnwick::platform {

std::map<std::string, bool> FakeHostObject::members() const {
    std::map<std::string, bool> out;
    for (const auto& [name, fn] : values) out[name] = fn.has_value();
    return out;
}

std::optional<PageFunction> FakeHostObject::member(std::string_view name) const {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    // A plain field's empty optional comes back as none, just like an unknown name.
    return it->second;
}

std::vector<std::string> FakePageWindow::exposed_functions() {
    if (exposed_fails) throw std::runtime_error("exposed functions unreadable");
    return exposed;
}

FakeDispatchTable::FakeDispatchTable(std::size_t copies) {
    // Every slot gets this same recorder, so all copies append to one list.
    Dispatch original{[this](PageWindow&, const PageCall& call) { dispatched.push_back(call); }, false};
    slots_.assign(copies, original);
}

}  // namespace tarnwick::platform
