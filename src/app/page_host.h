#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "platform/page_dispatch.h"

// The host object the management page calls: every page operation is installed here once, by
// name, and the bridge reaches it only through the page call guard.
namespace tarnwick::app {

inline constexpr std::string_view PAGE_API_NAME_CLASH = "PAGE_API_NAME_CLASH";

class PageHostError : public foundation::CodedError {
public:
    explicit PageHostError(std::string_view code) : CodedError(code, "PageHostError", foundation::ErrorFamily::value) {}
};

class PageHost : public platform::HostObject {
public:
    // Throws PageHostError PAGE_API_NAME_CLASH when `name` is already installed: two owners of
    // one operation would make the page's call depend on the order of start-up.
    void install(std::string_view name, platform::PageFunction fn);
    bool has(std::string_view name) const;

    std::map<std::string, bool> members() const override;
    std::optional<platform::PageFunction> member(std::string_view name) const override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, platform::PageFunction, std::less<>> operations_;
};

}  // namespace tarnwick::app
