#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "base/json.h"
#include "platform/page_dispatch.h"

// The page may call the host only by the names of its page operations: the guard sits at the
// bridge's one dispatch point and drops every other call before anything runs.
namespace tarnwick::app::page_guard {

using base::json::Json;

namespace reject {
inline constexpr std::string_view NOT_STR = "not_str";
inline constexpr std::string_view DOTTED = "dotted";
inline constexpr std::string_view PRIVATE = "private";
inline constexpr std::string_view UNKNOWN = "unknown";
}  // namespace reject

// A misuse of the guard by the host's own code.
class ApiGuardError : public foundation::CodedError {
public:
    explicit ApiGuardError(std::string_view code)
        : CodedError(code, "ApiGuardError", foundation::ErrorFamily::value) {}
};

// Wraps slot 0 and every copy in `table` with the guarded dispatch; answers the number of places
// wrapped (0 when every one already was).
int install_dispatch_guard(platform::DispatchTable& table);
bool installed(platform::DispatchTable& table);

std::optional<std::string_view> rejection_reason(const Json& name, const std::set<std::string>& allowed);
// The exposed functions (none when reading them fails) plus the host object's allowed names.
std::set<std::string> allowed_names(platform::PageWindow& window);
// Names not beginning with "_" whose value can be called, sorted.
std::vector<std::string> public_callable_names(const platform::HostObject& target);
bool valid_name(std::string_view name);

// A read-only proxy over a target with a fixed set of names.
class ApiGuard : public platform::HostObject {
public:
    ApiGuard(std::shared_ptr<const platform::HostObject> target, std::set<std::string> names)
        : target_(std::move(target)), names_(std::move(names)) {}
    // The allowed names, each callable.
    std::map<std::string, bool> members() const override;
    // The target's member for an allowed name; none for any other.
    std::optional<platform::PageFunction> member(std::string_view name) const override;
    [[noreturn]] void set_member(std::string_view name, platform::PageFunction fn);
    [[noreturn]] void remove_member(std::string_view name);
    const std::set<std::string>& names_of() const { return names_; }
    const std::shared_ptr<const platform::HostObject>& target_of() const { return target_; }

private:
    std::shared_ptr<const platform::HostObject> target_;
    std::set<std::string> names_;
};

// Throws ApiGuardError "js_api_guard: invalid name" or "js_api_guard: not a callable: <name>".
std::shared_ptr<ApiGuard> guarded_api(std::shared_ptr<const platform::HostObject> target,
                                      std::optional<std::vector<std::string>> names = std::nullopt);

}  // namespace tarnwick::app::page_guard
