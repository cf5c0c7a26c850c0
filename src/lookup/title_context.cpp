/*
 * Holds vectors and stored marks for window titles in two bounded tables under one mutex. Calls
 * first turn the title key and account context into a full cache key, without the lock, and then
 * take the mutex for the table access. A readiness token is read from the same tables, so a newly
 * stored vector or mark changes the token, and an invalidation changes it through the revision.
 * The free functions at the end forward to one shared cache.
 */
#include "lookup/title_context.h"

#include "lookup/get_source.h"

namespace tarnwick::lookup {

// The returned pointer goes into a list node and is valid only while mutex_ is held, because a
// later put may evict the node. Splicing moves the node without copying it, so the iterators in
// index stay valid.
template <typename V>
const V* TitleCache::Lru<V>::find(const TitleCacheKey& key, bool touch) {
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    if (touch) order.splice(order.begin(), order, it->second);
    return &it->second->second;
}

template <typename V>
void TitleCache::Lru<V>::put(const TitleCacheKey& key, V value, std::size_t limit) {
    if (auto it = index.find(key); it != index.end()) {
        it->second->second = std::move(value);
        order.splice(order.begin(), order, it->second);
        return;
    }
    order.emplace_front(key, std::move(value));
    index[key] = order.begin();
    // The new entry stands in front, so eviction takes from the back: with a limit of 256, the
    // 257th distinct key drops the last entry. The index entry goes first, because its key is read
    // from the list node.
    while (order.size() > limit) {
        index.erase(order.back().first);
        order.pop_back();
    }
}

// Model and provider revision are part of the key, so an entry made under other values is not
// found. A null context falls back to the current one; a context that is no longer current gives
// no key.
std::optional<TitleCacheKey> TitleCache::key_of(const std::optional<std::string>& title_key,
                                                const backend::ContextPtr& ctx) {
    if (!title_key || title_key->empty()) return std::nullopt;
    backend::ContextPtr chosen = ctx ? ctx : backend::auth_context();
    if (!chosen || !backend::completion_is_current(chosen)) return std::nullopt;
    auto account = backend::identity(chosen);
    if (!account) return std::nullopt;
    return TitleCacheKey{*account, *title_key, std::string(backend::EMBED_MODEL),
                         std::string(backend::PROVIDER_REVISION)};
}

std::optional<std::vector<double>> TitleCache::peek_vector(const std::optional<std::string>& title_key,
                                                           const backend::ContextPtr& ctx) {
    auto key = key_of(title_key, ctx);
    if (!key) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto* found = vectors_.find(*key, true);
    if (!found) return std::nullopt;
    return *found;
}

void TitleCache::remember_vector(const std::optional<std::string>& title_key,
                                 const std::optional<std::vector<double>>& vector, const backend::ContextPtr& ctx) {
    if (!vector) return;
    auto key = key_of(title_key, ctx);
    if (!key) return;
    std::lock_guard lock(mutex_);
    vectors_.put(*key, *vector, TITLE_CACHE_VECTORS);
}

bool TitleCache::is_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx) {
    auto key = key_of(title_key, ctx);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    // Asking does not renew a mark; only mark_stored moves it to the front.
    return marks_.find(*key, false) != nullptr;
}

void TitleCache::mark_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx) {
    auto key = key_of(title_key, ctx);
    if (!key) return;
    std::lock_guard lock(mutex_);
    marks_.put(*key, true, TITLE_CACHE_MARKS);
}

ReadinessToken TitleCache::readiness_token(const std::optional<std::string>& raw_title,
                                           const backend::ContextPtr& ctx) {
    ReadinessToken token;
    auto title_key = title_key_for(raw_title);
    auto key = key_of(title_key, ctx);
    // Both tables and the revision are read under one lock, so the token cannot mix the state
    // before and after an invalidation. Without a key the token still carries the revision.
    std::lock_guard lock(mutex_);
    token.revision = revision_;
    token.keyed = title_key.has_value();
    if (key) {
        token.has_vector = vectors_.find(*key, false) != nullptr;
        token.stored = marks_.find(*key, false) != nullptr;
    }
    return token;
}

void TitleCache::invalidate() {
    std::lock_guard lock(mutex_);
    vectors_.clear();
    marks_.clear();
    ++revision_;
}

long long TitleCache::revision() {
    std::lock_guard lock(mutex_);
    return revision_;
}

std::size_t TitleCache::vectors() {
    std::lock_guard lock(mutex_);
    return vectors_.order.size();
}

std::size_t TitleCache::marks() {
    std::lock_guard lock(mutex_);
    return marks_.order.size();
}

std::shared_ptr<TitleCache> title_cache_ptr() {
    // The holder is never deleted, so the reference from title_cache stays valid after the
    // temporary pointer is gone, even during static destruction.
    static auto* cache = new std::shared_ptr<TitleCache>(std::make_shared<TitleCache>());
    return *cache;
}
TitleCache& title_cache() { return *title_cache_ptr(); }
void install_title_cache() { set_title_readiness(title_cache_ptr()); }

std::optional<std::vector<double>> peek_vector(const std::optional<std::string>& title_key,
                                               const backend::ContextPtr& ctx) {
    return title_cache().peek_vector(title_key, ctx);
}
void remember_vector(const std::optional<std::string>& title_key, const std::optional<std::vector<double>>& vector,
                     const backend::ContextPtr& ctx) {
    title_cache().remember_vector(title_key, vector, ctx);
}
bool is_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx) {
    return title_cache().is_stored(title_key, ctx);
}
void mark_stored(const std::optional<std::string>& title_key, const backend::ContextPtr& ctx) {
    title_cache().mark_stored(title_key, ctx);
}
ReadinessToken readiness_token(const std::optional<std::string>& raw_title, const backend::ContextPtr& ctx) {
    return title_cache().readiness_token(raw_title, ctx);
}
void invalidate_title_cache() { title_cache().invalidate(); }

}  // namespace tarnwick::lookup
