/*
 * Keeps the process's current answerer of readiness tokens in a slot and gives callers a fixed
 * front object that forwards to it. Callers may therefore keep the reference from title_readiness
 * while set_title_readiness swaps what stands behind it.
 */
#include "lookup/title_readiness.h"

#include <mutex>

#include "lookup/get_source.h"

namespace tarnwick::lookup {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<TitleReadiness> readiness = std::make_shared<NoTitleVectors>();
};

Slot& slot() {
    static auto* s = new Slot;  // read by lookup slot threads: never destroyed
    return *s;
}

// Forwards to whatever is installed at the moment of each call.
class Installed : public TitleReadiness {
public:
    ReadinessToken readiness_token(const std::optional<std::string>& raw_title,
                                   const backend::ContextPtr& ctx) override {
        std::shared_ptr<TitleReadiness> current;
        {
            // The lock covers only the pointer copy; the copy keeps the answerer alive if another
            // thread replaces it during the call.
            std::lock_guard lock(slot().mutex);
            current = slot().readiness;
        }
        return current->readiness_token(raw_title, ctx);
    }
};

}  // namespace

ReadinessToken NoTitleVectors::readiness_token(const std::optional<std::string>& raw_title,
                                               const backend::ContextPtr&) {
    ReadinessToken token;
    token.keyed = title_key_for(raw_title).has_value();
    return token;
}

TitleReadiness& title_readiness() {
    static auto* installed = new Installed;
    return *installed;
}

void set_title_readiness(std::shared_ptr<TitleReadiness> readiness) {
    std::lock_guard lock(slot().mutex);
    // A null pointer puts the empty answerer back, so the slot is never null.
    slot().readiness = readiness ? std::move(readiness) : std::make_shared<NoTitleVectors>();
}

}  // namespace tarnwick::lookup
