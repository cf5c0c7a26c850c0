#include "platform/keyboard.h"

#include <algorithm>

namespace tarnwick::platform {

bool FakeKeyboardHook::start(HookSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    running_ = true;
    return true;
}

void FakeKeyboardHook::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool FakeKeyboardHook::is_running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void FakeKeyboardHook::emit(const HookEvent& event) {
    HookSink sink;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        sink = sink_;
    }
    if (sink) sink(event);
}

void FakeKeyboardHook::set_running(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
}

bool FakeKeys::send(const std::vector<KeyStroke>& strokes) {
    std::function<void(const std::vector<KeyStroke>&)> hook;
    {
        std::lock_guard lock(mutex_);
        sent_.insert(sent_.end(), strokes.begin(), strokes.end());
        hook = on_send_;
    }
    if (hook) hook(strokes);
    return true;
}

std::optional<bool> FakeKeys::is_down(std::uint32_t vk) {
    std::function<void(std::uint32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        ++queries_;
        hook = on_query_;
    }
    if (hook) hook(vk);
    std::lock_guard lock(mutex_);
    auto it = std::find_if(state_.begin(), state_.end(), [&](const auto& s) { return s.first == vk; });
    return it == state_.end() ? std::nullopt : it->second;
}

void FakeKeys::set_down(std::uint32_t vk, std::optional<bool> down) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(state_.begin(), state_.end(), [&](const auto& s) { return s.first == vk; });
    if (it == state_.end())
        state_.emplace_back(vk, down);
    else
        it->second = down;
}

void FakeKeys::on_send(std::function<void(const std::vector<KeyStroke>&)> hook) {
    std::lock_guard lock(mutex_);
    on_send_ = std::move(hook);
}

void FakeKeys::on_query(std::function<void(std::uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    on_query_ = std::move(hook);
}

std::vector<KeyStroke> FakeKeys::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int FakeKeys::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

}  // namespace tarnwick::platform
