/*
 * Answers from a value that can be replaced at any time and counts the questions, with one mutex
 * guarding both across threads.
 */
#include "platform/network_state.h"

namespace tarnwick::platform {

std::optional<bool> FakeNetworkState::connected() {
    std::lock_guard lock(mutex_);
    ++asked_;
    return answer_;
}

void FakeNetworkState::set(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

int FakeNetworkState::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace tarnwick::platform
