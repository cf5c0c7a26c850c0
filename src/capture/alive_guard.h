#pragma once
#include <memory>

namespace tarnwick::capture {

// Wraps a window event handler so that it does nothing once its owner is gone: the owner holds
// `alive` and sets it false when it is destroyed.
template <typename F>
auto while_alive(const std::shared_ptr<bool>& alive, F f) {
    return [weak = std::weak_ptr<bool>(alive), f](auto... a) {
        if (auto p = weak.lock(); p && *p) f(a...);
    };
}

}  // namespace tarnwick::capture
