#pragma once
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/auth_context.h"
#include "backend/embed_client.h"
#include "lookup/title_readiness.h"

// What the capture process knows about each window title's vector: a vector it made and a mark that
// the vector is stored on the backend, per account identity and title key. It answers the readiness
// token of every lookup cache key. It never embeds by itself: only the upload side fills it.
namespace tarnwick::lookup {

inline constexpr std::size_t TITLE_CACHE_VECTORS = 256;
inline constexpr std::size_t TITLE_CACHE_MARKS = 1024;

struct TitleCacheKey {
    backend::AccountIdentity account;
    std::string title_key;
    std::string model;
    std::string contract;
    friend auto operator<=>(const TitleCacheKey&, const TitleCacheKey&) = default;
};

class TitleCache : public TitleReadiness {
public:
    // A copy of the held vector; none without a key or a current context.
    std::optional<std::vector<double>> peek_vector(const std::optional<std::string>& title_key,
                                                   const backend::ContextPtr& ctx = nullptr);
    // Ignored without a key, a vector or a current context.
    void remember_vector(const std::optional<std::string>& title_key, const std::optional<std::vector<double>>& vector,
                         const backend::ContextPtr& ctx = nullptr);
    bool is_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx = nullptr);
    void mark_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx = nullptr);
    ReadinessToken readiness_token(const std::optional<std::string>& raw_title,
                                   const backend::ContextPtr& ctx) override;
    // Forgets vectors and marks; every readiness token changes.
    void invalidate();
    long long revision();
    std::size_t vectors();
    std::size_t marks();

private:
    // Most recently used first; the map points into the list.
    template <typename V>
    struct Lru {
        std::list<std::pair<TitleCacheKey, V>> order;
        std::map<TitleCacheKey, typename std::list<std::pair<TitleCacheKey, V>>::iterator> index;
        const V* find(const TitleCacheKey& key, bool touch);
        void put(const TitleCacheKey& key, V value, std::size_t limit);
        void clear() {
            order.clear();
            index.clear();
        }
    };
    static std::optional<TitleCacheKey> key_of(const std::optional<std::string>& title_key,
                                                const backend::ContextPtr& ctx);

    std::mutex mutex_;
    Lru<std::vector<double>> vectors_;
    Lru<bool> marks_;
    long long revision_ = 0;
};

// The capture process's one cache (never destroyed).
std::shared_ptr<TitleCache> title_cache_ptr();
TitleCache& title_cache();
// Makes the process's cache answer every lookup's readiness token.
void install_title_cache();

// Over the process's cache.
std::optional<std::vector<double>> peek_vector(const std::optional<std::string>& title_key,
                                               const backend::ContextPtr& ctx = nullptr);
void remember_vector(const std::optional<std::string>& title_key, const std::optional<std::vector<double>>& vector,
                     const backend::ContextPtr& ctx = nullptr);
bool is_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx = nullptr);
void mark_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx = nullptr);
ReadinessToken readiness_token(const std::optional<std::string>& raw_title, const backend::ContextPtr& ctx = nullptr);
void invalidate_title_cache();
// Embeddings the cache started by itself: always 0.
inline std::size_t embed_attempts() { return 0; }
// The cache runs no thread.
inline bool shutdown_title_cache() { return true; }

}  // namespace tarnwick::lookup
