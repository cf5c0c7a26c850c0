#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The one point where the web-view bridge dispatches a call from a page to the host by a name
// the page script chooses, and the objects it dispatches to.
namespace tarnwick::platform {

using PageFunction = std::function<nlohmann::json(const nlohmann::json& params)>;

// The calls of the bridge's own page script (window moving, events, asynchronous callbacks,
// state update and delete); they always pass.
inline constexpr std::array<std::string_view, 5> BRIDGE_INTERNAL_CALLS{
    "bridge_move_window", "bridge_event", "bridge_async_callback", "bridge_state_update", "bridge_state_delete"};

// An object whose members the page may call, one level only.
class HostObject {
public:
    virtual ~HostObject() = default;
    // Every member name with whether its value can be called.
    virtual std::map<std::string, bool> members() const = 0;
    // The callable member of that name, or none.
    virtual std::optional<PageFunction> member(std::string_view name) const = 0;
};

class PageWindow {
public:
    virtual ~PageWindow() = default;
    // The functions the window exposes one by one; may fail.
    virtual std::vector<std::string> exposed_functions() = 0;
    // The window's host object, or none.
    virtual const HostObject* host() = 0;
};

struct PageCall {
    nlohmann::json name;  // as the page sent it: not necessarily text
    nlohmann::json params;
    std::string call_id;
    // How long the page waits for the answer, when it said.
    std::optional<std::chrono::milliseconds> patience = std::nullopt;
};

struct Dispatch {
    std::function<void(PageWindow&, const PageCall&)> fn;
    bool guarded = false;
};

// The bridge's dispatch function (slot 0) and the copies that already loaded bridge modules hold;
// modules loaded later take slot 0.
class DispatchTable {
public:
    virtual ~DispatchTable() = default;
    virtual std::size_t size() = 0;
    virtual Dispatch get(std::size_t slot) = 0;
    virtual void set(std::size_t slot, Dispatch dispatch) = 0;
};

// ---- In-memory fakes
class FakeHostObject : public HostObject {
public:
    // Callable members hold a function; a plain field holds none.
    std::map<std::string, std::optional<PageFunction>> values;
    std::map<std::string, bool> members() const override;
    std::optional<PageFunction> member(std::string_view name) const override;
};

class FakePageWindow : public PageWindow {
public:
    std::vector<std::string> exposed;
    bool exposed_fails = false;
    const HostObject* object = nullptr;
    std::vector<std::string> exposed_functions() override;
    const HostObject* host() override { return object; }
};

// Slot 0 starts as a dispatcher that records every call it receives.
class FakeDispatchTable : public DispatchTable {
public:
    explicit FakeDispatchTable(std::size_t copies = 1);
    std::size_t size() override { return slots_.size(); }
    Dispatch get(std::size_t slot) override { return slots_.at(slot); }
    void set(std::size_t slot, Dispatch dispatch) override { slots_.at(slot) = std::move(dispatch); }
    std::vector<PageCall> dispatched;

private:
    std::vector<Dispatch> slots_;
};

}  // namespace tarnwick::platform
