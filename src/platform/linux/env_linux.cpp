/*
 * Presents the process environment with two layers of the program's own on top. Exported variables
 * live only in a map and override the real environment, while process-only variables are put in
 * the real environment but hidden from readers of Env. Both get() and all() apply the same
 * precedence, and one mutex guards both layers.
 */
#include <unistd.h>  // environ (g++ defines _GNU_SOURCE)

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/env.h"

namespace tarnwick::platform {
namespace {
class ProcessEnv final : public Env {
public:
    std::optional<std::string> get(std::string_view name) const override {
        {
            std::lock_guard lock(mutex_);
            // Exported values are looked up first, so exporting a name makes it visible even if it
            // is also process-only.
            auto it = exported_.find(name);
            if (it != exported_.end()) return it->second;
        }
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            if (process_only_.count(name) != 0) return std::nullopt;
        }
        return std::string(value);
    }
    std::map<std::string, std::string> all() const override {
        std::map<std::string, std::string> out;
        std::lock_guard lock(mutex_);
        for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
            std::string_view entry(*p);
            auto eq = entry.find('=');
            // Skips entries without a name. Only the first '=' separates, so "A=b=c" gives the
            // name "A" and the value "b=c".
            if (eq == std::string_view::npos || eq == 0) continue;
            std::string name(entry.substr(0, eq));
            if (process_only_.count(name) != 0) continue;
            out.emplace(std::move(name), std::string(entry.substr(eq + 1)));
        }
        // Assigned last so that exported values replace those read from the environment.
        for (const auto& [name, value] : exported_) out[name] = value;
        return out;
    }
    void set(const std::string& name, const std::string& value) {
        std::lock_guard lock(mutex_);
        exported_[name] = value;
    }
    void set_process_only(const std::string& name, const std::string& value) {
        std::lock_guard lock(mutex_);
        // A variable that already exists, even an empty one, keeps its value and stays visible.
        // This also makes a second call for the same name do nothing.
        if (std::getenv(name.c_str()) != nullptr) return;
        if (::setenv(name.c_str(), value.c_str(), 0) == 0) process_only_.insert(name);
    }

private:
    mutable std::mutex mutex_;
    // The transparent comparator lets get() look up a string_view without building a string.
    std::set<std::string, std::less<>> process_only_;
    std::map<std::string, std::string, std::less<>> exported_;
};

ProcessEnv& the_process_env() {
    static auto* env = new ProcessEnv();
    return *env;
}
}  // namespace

const Env& process_env() { return the_process_env(); }

void export_variable(const std::string& name, const std::string& value) { the_process_env().set(name, value); }

void set_process_only_variable(const std::string& name, const std::string& value) {
    the_process_env().set_process_only(name, value);
}

}  // namespace tarnwick::platform
