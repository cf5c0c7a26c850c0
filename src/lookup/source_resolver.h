#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "backend/auth_context.h"
#include "foundation/errors.h"
#include "base/json.h"
#include "lookup/get_source.h"

// Which source (word list) a capture belongs to: the window frozen at the capture becomes a row of
// the user's sources, reused from this session, found on the backend by address or title, or created.
// Every doubt is a failure code; the caller decides whether to retry.
namespace tarnwick::lookup {

using base::json::Json;

namespace source_code {
inline constexpr std::string_view STALE_AUTH_CONTEXT = "STALE_AUTH_CONTEXT";
inline constexpr std::string_view STALE_SOURCE_RESOLUTION = "STALE_SOURCE_RESOLUTION";
inline constexpr std::string_view SOURCE_COMMIT_UNKNOWN = "SOURCE_COMMIT_UNKNOWN";
}  // namespace source_code

class SourceError : public foundation::CodedError {
public:
    explicit SourceError(std::string_view code) : CodedError(code, "SourceError", foundation::ErrorFamily::runtime) {}
};

// What the resolver needs of the backend client.
class SourceServer {
public:
    virtual ~SourceServer() = default;
    // Raised whenever a source or folder changed under this process.
    virtual long long source_revision() = 0;
    virtual backend::ContextPtr auth_context() = 0;
    virtual bool completion_is_current(const backend::ContextPtr& ctx) = 0;
    // The live row with this address (or this title when there is no address), or none.
    virtual std::optional<Json> find_source(const std::optional<std::string>& url, std::string_view title) = 0;
    // Inserts {source_id, title, url}; the row that now stands for it (null when nothing came back).
    virtual Json save_source(const Json& row) = 0;
    // Never raises.
    virtual void touch_source(std::string_view source_id) = 0;
};

// The process's backend client (the library data operations and the account runtime).
std::shared_ptr<SourceServer> backend_source_server();

// Describes the window frozen at a capture (its handle and raw title); may be slow.
using DescribeWindow = std::function<SourceDescription(const Window&)>;

class SourceResolver {
public:
    SourceResolver(std::shared_ptr<SourceServer> server, DescribeWindow describe);

    // Forgets every resolved row (the reload event, or the server's source revision moved).
    void invalidate();
    // A copy of the source row {source_id, title, url, ...}; SourceError on doubt, the server's
    // failures unchanged.
    Json resolve(std::uint64_t window, const std::string& raw_title);

    long long revision();

private:
    using Key = std::tuple<std::string, long long, std::string>;  // user id, generation, identity
    void invalidate_locked();
    void check_fresh_locked(long long revision, long long server_revision, const backend::ContextPtr& ctx);

    std::shared_ptr<SourceServer> server_;
    DescribeWindow describe_;
    std::mutex mutex_;
    std::map<Key, Json> cache_;
    long long revision_ = 0;
    std::optional<Json> current_;
    std::optional<long long> server_revision_seen_;
};

// "url:" + the cleaned address, else "title:" + the stored title.
std::string identity_key(const SourceDescription& source);

}  // namespace tarnwick::lookup
