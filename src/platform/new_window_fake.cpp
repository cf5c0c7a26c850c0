/*
 * Simulates renderer loading and new-window requests in memory: callbacks queue until the load,
 * and a request reports whether the current handler marked it.
 */
#include "platform/new_window.h"

namespace tarnwick::platform {

namespace {
class FakeRequest : public NewWindowRequest {
public:
    explicit FakeRequest(std::optional<std::string> uri) : uri_(std::move(uri)) {}
    void set_handled() override { handled = true; }
    std::optional<std::string> uri() override { return uri_; }
    bool handled = false;

private:
    std::optional<std::string> uri_;
};
}  // namespace

void FakeNewWindowHooks::after_renderer_loads(std::function<void()> then) {
    // Counts calls that run at once too.
    ++deferrals;
    if (loaded_)
        then();
    else
        pending_.push_back(std::move(then));
}

void FakeNewWindowHooks::load_renderer() {
    loaded_ = true;
    // Emptying the member first means a second load does not run the callbacks again.
    auto pending = std::move(pending_);
    for (auto& fn : pending) fn();
}

bool FakeNewWindowHooks::request(std::optional<std::string> uri) {
    FakeRequest r(std::move(uri));
    if (handler_) handler_(r);
    return r.handled;
}

}  // namespace tarnwick::platform
