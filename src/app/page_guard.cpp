#include "app/page_guard.h"

#include <algorithm>

#include "foundation/log.h"

namespace tarnwick::app::page_guard {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool internal_call(const Json& name) {
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    return std::find(platform::BRIDGE_INTERNAL_CALLS.begin(), platform::BRIDGE_INTERNAL_CALLS.end(), text) !=
           platform::BRIDGE_INTERNAL_CALLS.end();
}

void log_rejected(std::string_view reason, const Json& name) {
    try {
        long long length = name.is_string() ? static_cast<long long>(name.get_ref<const std::string&>().size()) : -1;
        foundation::log::event("js_api_rejected", Json{{"where", reason}, {"length", length}});
    } catch (...) {
    }
}

platform::Dispatch guard(platform::Dispatch original) {
    auto inner = std::move(original.fn);
    return {[inner](platform::PageWindow& window, const platform::PageCall& call) {
                if (!internal_call(call.name)) {
                    std::optional<std::string_view> reason;
                    try {
                        reason = rejection_reason(call.name, allowed_names(window));
                    } catch (...) {
                        reason = reject::UNKNOWN;
                    }
                    if (reason) {
                        log_rejected(*reason, call.name);
                        return;  // dropped: nothing runs, the page gets no answer
                    }
                }
                inner(window, call);
            },
            true};
}

}  // namespace

int install_dispatch_guard(platform::DispatchTable& table) {
    int wrapped = 0;
    for (std::size_t slot = 0; slot < table.size(); ++slot) {
        platform::Dispatch d = table.get(slot);
        if (d.guarded) continue;
        table.set(slot, guard(std::move(d)));
        ++wrapped;
    }
    return wrapped;
}

bool installed(platform::DispatchTable& table) { return table.size() > 0 && table.get(0).guarded; }

bool valid_name(std::string_view name) {
    if (name.empty() || name.front() == '_' || !is_letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

std::optional<std::string_view> rejection_reason(const Json& name, const std::set<std::string>& allowed) {
    if (!name.is_string()) return reject::NOT_STR;
    const auto& text = name.get_ref<const std::string&>();
    if (text.find('.') != std::string::npos) return reject::DOTTED;
    if (text.starts_with('_')) return reject::PRIVATE;
    if (!allowed.contains(text)) return reject::UNKNOWN;
    return std::nullopt;
}

std::vector<std::string> public_callable_names(const platform::HostObject& target) {
    std::vector<std::string> out;
    for (const auto& [name, callable] : target.members())
        if (callable && !name.starts_with('_')) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::set<std::string> allowed_names(platform::PageWindow& window) {
    std::set<std::string> names;
    try {
        for (auto& name : window.exposed_functions()) names.insert(std::move(name));
    } catch (...) {
        // unreadable: none exposed
    }
    if (const platform::HostObject* host = window.host()) {
        if (const auto* guarded = dynamic_cast<const ApiGuard*>(host))
            names.insert(guarded->names_of().begin(), guarded->names_of().end());
        else
            for (auto& name : public_callable_names(*host)) names.insert(std::move(name));
    }
    return names;
}

std::map<std::string, bool> ApiGuard::members() const {
    std::map<std::string, bool> out;
    for (const auto& name : names_) out[name] = true;
    return out;
}

std::optional<platform::PageFunction> ApiGuard::member(std::string_view name) const {
    if (!names_.contains(std::string(name))) return std::nullopt;
    return target_->member(name);
}

void ApiGuard::set_member(std::string_view, platform::PageFunction) { throw ApiGuardError("ApiGuard is read-only"); }
void ApiGuard::remove_member(std::string_view) { throw ApiGuardError("ApiGuard is read-only"); }

std::shared_ptr<ApiGuard> guarded_api(std::shared_ptr<const platform::HostObject> target,
                                      std::optional<std::vector<std::string>> names) {
    std::vector<std::string> chosen = names ? *names : public_callable_names(*target);
    for (const auto& name : chosen)
        if (!valid_name(name)) throw ApiGuardError("js_api_guard: invalid name");
    for (const auto& name : chosen)
        if (!target->member(name)) throw ApiGuardError("js_api_guard: not a callable: " + name);
    return std::make_shared<ApiGuard>(std::move(target), std::set<std::string>(chosen.begin(), chosen.end()));
}

}  // namespace tarnwick::app::page_guard
