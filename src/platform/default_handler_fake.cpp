#include <stdexcept>

#include "platform/default_handler.h"

namespace tarnwick::platform {

bool FakeDefaultHandler::record(const char* kind, const std::string& value) {
    std::lock_guard lock(mutex_);
    opened_.push_back({kind, value});
    if (throws) throw std::runtime_error("handler failed");
    return succeed;
}

}  // namespace tarnwick::platform
