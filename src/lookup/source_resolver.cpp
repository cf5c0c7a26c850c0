/*
 * Turns a captured window into a source row by describing it, then trying the cache, the server's
 * search and finally an insert. The mutex is released during those slow calls, so resolve notes
 * both revisions and the context beforehand and checks them under the lock before it touches
 * shared state. An invalidation meanwhile makes the running resolve fail instead of storing an
 * outdated row.
 */
#include "lookup/source_resolver.h"

#include <utility>

#include "backend/supa_library.h"
#include "foundation/digest.h"

namespace tarnwick::lookup {
namespace {

class BackendSourceServer : public SourceServer {
public:
    long long source_revision() override { return backend::supa::source_revision(); }
    backend::ContextPtr auth_context() override { return backend::auth_context(); }
    bool completion_is_current(const backend::ContextPtr& ctx) override { return backend::completion_is_current(ctx); }
    std::optional<Json> find_source(const std::optional<std::string>& url, std::string_view title) override {
        return backend::supa::find_source(url, title);
    }
    Json save_source(const Json& row) override {
        try {
            return backend::supa::save_source(row);
        } catch (const backend::supa::InvalidArgument& e) {
            // An insert that answered no row: whether it committed is unknown.
            if (e.code() == backend::supa::code::EMPTY_REPLY) return nullptr;
            throw;
        }
    }
    void touch_source(std::string_view source_id) override { backend::supa::touch_source(source_id); }
};

std::optional<std::string> source_id_of(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find("source_id");
    if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::shared_ptr<SourceServer> backend_source_server() { return std::make_shared<BackendSourceServer>(); }

std::string identity_key(const SourceDescription& source) {
    // The prefixes keep an address and a title with the same characters apart.
    if (source.url) return "url:" + *source.url;
    return "title:" + source.title;
}

SourceResolver::SourceResolver(std::shared_ptr<SourceServer> server, DescribeWindow describe)
    : server_(std::move(server)), describe_(std::move(describe)) {}

void SourceResolver::invalidate() {
    std::lock_guard lock(mutex_);
    invalidate_locked();
}

// The caller must hold mutex_. Raising the revision is what a resolve already under way notices.
void SourceResolver::invalidate_locked() {
    ++revision_;
    cache_.clear();
    current_.reset();
}

long long SourceResolver::revision() {
    std::lock_guard lock(mutex_);
    return revision_;
}

// The caller must hold mutex_, and the server is called under it. An implementation must not call
// back into the resolver from these methods, since the mutex is not recursive.
void SourceResolver::check_fresh_locked(long long revision, long long server_revision, const backend::ContextPtr& ctx) {
    if (revision_ != revision || server_->source_revision() != server_revision || !server_->completion_is_current(ctx))
        throw SourceError(source_code::STALE_SOURCE_RESOLUTION);
}

Json SourceResolver::resolve(std::uint64_t window, const std::string& raw_title) {
    long long server_revision = server_->source_revision();
    {
        std::lock_guard lock(mutex_);
        // The first call finds no revision seen yet, so it also resets and moves revision_ from 0
        // to 1.
        if (server_revision_seen_ != server_revision) {
            invalidate_locked();
            server_revision_seen_ = server_revision;
        }
    }
    backend::ContextPtr ctx = server_->auth_context();
    if (!ctx || !server_->completion_is_current(ctx)) throw SourceError(source_code::STALE_AUTH_CONTEXT);
    long long revision;
    {
        std::lock_guard lock(mutex_);
        // Read after the possible reset above; an earlier value would make this call fail its own
        // freshness check.
        revision = revision_;
    }

    SourceDescription source = describe_(Window{window, raw_title});
    // User id and generation are part of the key, so a row cached under another account is not
    // found.
    Key key{ctx->user_id, ctx->generation, identity_key(source)};

    std::optional<Json> row;
    {
        std::lock_guard lock(mutex_);
        check_fresh_locked(revision, server_revision, ctx);
        if (auto it = cache_.find(key); it != cache_.end()) row = it->second;
    }
    bool created = false;
    if (!row) {
        row = server_->find_source(source.url, source.title);
        if (!row) {
            Json fresh{{"source_id", foundation::uuid4()}, {"title", source.title}, {"url", nullptr}};
            if (source.url) fresh["url"] = *source.url;
            Json saved = server_->save_source(fresh);
            // Without an id the insert's outcome is unknown, so nothing is cached.
            if (!source_id_of(saved)) throw SourceError(source_code::SOURCE_COMMIT_UNKNOWN);
            row = std::move(saved);
            created = true;
        }
    }

    std::optional<Json> previous;
    {
        std::lock_guard lock(mutex_);
        // If this throws after an insert, the new row is already on the server but is not
        // remembered here.
        check_fresh_locked(revision, server_revision, ctx);
        previous = std::move(current_);
        current_ = *row;
        cache_[key] = *row;
    }
    auto id = source_id_of(*row);
    // Touches an existing row only when it differs from the last one resolved: for A, A, B, A the
    // second call touches nothing. A row just created is not touched.
    if (!created && id && (!previous || source_id_of(*previous) != id)) server_->touch_source(*id);

    if (!server_->completion_is_current(ctx)) throw SourceError(source_code::STALE_AUTH_CONTEXT);
    return *row;
}

}  // namespace tarnwick::lookup
