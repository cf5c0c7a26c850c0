#include <cstdlib>

#include "platform/env.h"

extern char** environ;

namespace tarnwick::platform {
namespace {
class ProcessEnv final : public Env {
public:
    std::optional<std::string> get(std::string_view name) const override {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    std::map<std::string, std::string> all() const override {
        std::map<std::string, std::string> out;
        for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
            std::string_view entry(*p);
            auto eq = entry.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
        return out;
    }
};
}  // namespace

const Env& process_env() {
    static const auto* env = new ProcessEnv();
    return *env;
}

}  // namespace tarnwick::platform
