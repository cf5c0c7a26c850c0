#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the address policy needs of the web-view toolkit for new-window requests (a link with a
// target, a script that opens a window).
namespace tarnwick::platform {

class NewWindowRequest {
public:
    virtual ~NewWindowRequest() = default;
    // Marks the request handled, so that the web view opens no window of its own.
    virtual void set_handled() = 0;
    // The requested address; none when it cannot be read.
    virtual std::optional<std::string> uri() = 0;
};

using NewWindowHandler = std::function<void(NewWindowRequest&)>;

// Where the toolkit keeps its new-window handler.
class NewWindowHooks {
public:
    virtual ~NewWindowHooks() = default;
    // Whether the web renderer is loaded, so that its handler can be replaced now.
    virtual bool renderer_loaded() = 0;
    // Replaces the renderer's new-window handler (only once the renderer is loaded).
    virtual void replace_handler(NewWindowHandler handler) = 0;
    // Runs `then` right after the renderer loads (at once when it already has).
    virtual void after_renderer_loads(std::function<void()> then) = 0;
};

// In-memory toolkit: the renderer loads when `load_renderer` is called; `request` plays a
// new-window request through whatever handler is in place and tells whether it was handled.
class FakeNewWindowHooks : public NewWindowHooks {
public:
    bool renderer_loaded() override { return loaded_; }
    void replace_handler(NewWindowHandler handler) override {
        handler_ = std::move(handler);
        ++replacements;
    }
    void after_renderer_loads(std::function<void()> then) override;
    void load_renderer();
    // True when the handler marked the request handled; false when the web view would open a window.
    bool request(std::optional<std::string> uri);
    int replacements = 0;
    int deferrals = 0;

private:
    bool loaded_ = false;
    NewWindowHandler handler_;
    std::vector<std::function<void()>> pending_;
};

}  // namespace tarnwick::platform
