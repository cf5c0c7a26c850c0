#pragma once
#include <compare>
#include <memory>
#include <optional>
#include <string>

#include "backend/auth_context.h"
#include "backend/embed_client.h"

// What the process knows about a window title's vector, as a token that is part of every lookup
// cache key: once a title's vector is stored on the backend (or the title knowledge is dropped at a
// reload), the token changes and lookups under that title are asked again instead of being answered
// with senses ranked without it. The title-vector module answers it; until it runs, every title is
// answered as not ready.
namespace tarnwick::lookup {

struct ReadinessToken {
    long long revision = 0;       // the title cache's revision, raised by every invalidation
    bool has_vector = false;      // a vector for the title key is held
    bool stored = false;          // the title's vector is known to be stored on the backend
    std::string model{backend::EMBED_MODEL};
    std::string contract{backend::PROVIDER_REVISION};
    bool keyed = false;           // false: the token of no title key
    friend auto operator<=>(const ReadinessToken&, const ReadinessToken&) = default;
};

class TitleReadiness {
public:
    virtual ~TitleReadiness() = default;
    // The token of a raw window title (reduced to its title key inside) under an account context.
    virtual ReadinessToken readiness_token(const std::optional<std::string>& raw_title,
                                           const backend::ContextPtr& ctx) = 0;
};

// Holds nothing: every keyed title gets revision 0, no vector, not stored.
class NoTitleVectors : public TitleReadiness {
public:
    ReadinessToken readiness_token(const std::optional<std::string>& raw_title,
                                   const backend::ContextPtr& ctx) override;
};

// The process's answer: NoTitleVectors until the title-vector module installs itself. Never destroyed.
TitleReadiness& title_readiness();
void set_title_readiness(std::shared_ptr<TitleReadiness> readiness);

}  // namespace tarnwick::lookup
