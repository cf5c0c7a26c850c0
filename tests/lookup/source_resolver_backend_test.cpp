// test-labels: backend process
// Source resolution over HTTPS against the local backend: a capture creates its source once, a
// second capture from the same window sends nothing, another page of the same address reuses it, a
// reload finds the existing row instead of creating a second one, and a server failure passes
// unchanged.
#include <gtest/gtest.h>

#include <map>

#include "backend/backend_error.h"
#include "backend/supa_library.h"
#include "lookup/source_resolver.h"
#include "support/backend_account.h"

namespace tarnwick::lookup {
namespace {

using testing::BackendAccount;
using testing::DevBackend;

std::size_t source_requests(DevBackend& server, long long since) {
    std::size_t n = 0;
    for (const auto& r : server.requests(since))
        if (r["path"] == "/rest/v1/sources") ++n;
    return n;
}

struct Windows {
    std::map<std::uint64_t, std::string> urls;
    DescribeWindow describe() {
        return [this](const Window& w) {
            auto it = urls.find(w.handle);
            return SourceDescription{normalize_title(w.title),
                                     it == urls.end() ? std::nullopt : std::optional(it->second), "chrome.exe"};
        };
    }
};

TEST(SourceResolverBackend, CreatesOnceReusesByAddressAndFindsAfterAReload) {
    DevBackend server;
    BackendAccount me(server, "sources@example.com");
    Windows windows;
    windows.urls[7] = "https://news.example/story";
    SourceResolver resolver(backend_source_server(), windows.describe());

    Json first = resolver.resolve(7, "Story - Google Chrome");
    EXPECT_EQ(first["url"], "https://news.example/story");
    EXPECT_EQ(first["title"], "Story - Google Chrome");

    long long since = server.last_request_seq();
    EXPECT_EQ(resolver.resolve(7, "Story (2) - Google Chrome")["source_id"], first["source_id"]);
    EXPECT_EQ(source_requests(server, since), 0u);

    resolver.invalidate();
    EXPECT_EQ(resolver.resolve(7, "Story - Google Chrome")["source_id"], first["source_id"]);
    Json untitled = resolver.resolve(8, "");
    EXPECT_EQ(untitled["title"], "(제목 없음)");
    EXPECT_EQ(resolver.resolve(9, "")["source_id"], untitled["source_id"]);

    Json tree = backend::supa::load_tree();
    EXPECT_EQ(tree["sources"].size(), 2u);
}

TEST(SourceResolverBackend, AServerFailurePassesUnchanged) {
    DevBackend server;
    BackendAccount me(server, "sources-fail@example.com");
    Windows windows;
    SourceResolver resolver(backend_source_server(), windows.describe());
    server.inject({{"method", "GET"}, {"path", "/rest/v1/sources"}, {"replies", {{{"status", 503}, {"body", Json::object()}}}}});
    EXPECT_THROW(resolver.resolve(1, "Notes"), backend::BackendError);
    server.clear_faults();
    EXPECT_FALSE(resolver.resolve(1, "Notes")["source_id"].get<std::string>().empty());
}

}  // namespace
}  // namespace tarnwick::lookup
