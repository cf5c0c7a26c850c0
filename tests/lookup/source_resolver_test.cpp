// Source resolution over a fake backend client: identity by address or title, the session cache,
// touching a source as it becomes current, and every doubt (invalidation, sign-out, an unknown
// commit) reported as a failure code.
#include "lookup/source_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "support/signed_in.h"

namespace tarnwick::lookup {
namespace {

struct FakeServer : SourceServer {
    long long revision = 0;
    backend::ContextPtr ctx;
    bool current = true;
    std::map<std::string, Json> rows;  // by "url:" / "title:" identity
    std::vector<std::string> calls;
    std::vector<std::string> touched;
    std::function<void()> during_find;  // runs inside find_source (a reload, a sign-out)
    std::optional<Json> save_answer;    // replaces what save_source gives
    std::function<void()> after_save;
    std::function<void()> on_touch;

    long long source_revision() override { return revision; }
    backend::ContextPtr auth_context() override { return ctx; }
    bool completion_is_current(const backend::ContextPtr& c) override { return current && c == ctx; }
    std::optional<Json> find_source(const std::optional<std::string>& url, std::string_view title) override {
        calls.push_back("find");
        if (during_find) std::exchange(during_find, nullptr)();
        auto it = rows.find(url ? "url:" + *url : "title:" + std::string(title));
        if (it == rows.end()) return std::nullopt;
        return it->second;
    }
    Json save_source(const Json& row) override {
        calls.push_back("save");
        if (save_answer) return *save_answer;
        std::string key = row["url"].is_string() ? "url:" + row["url"].get<std::string>()
                                                 : "title:" + row["title"].get<std::string>();
        rows[key] = row;
        if (after_save) std::exchange(after_save, nullptr)();
        return row;
    }
    void touch_source(std::string_view id) override {
        touched.emplace_back(id);
        if (on_touch) on_touch();
    }
};

// Windows by handle: (address or none, stored title).
struct Fixture {
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::map<std::uint64_t, std::optional<std::string>> urls;
    SourceResolver resolver{server, [this](const Window& w) {
                                auto it = urls.find(w.handle);
                                return SourceDescription{normalize_title(w.title),
                                                         it == urls.end() ? std::nullopt : it->second, "app.exe"};
                            }};
    Fixture() { server->ctx = testing::signed_in_context(); }
    std::string id(std::uint64_t window, const std::string& title) {
        return resolver.resolve(window, title)["source_id"].get<std::string>();
    }
};

std::string code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const SourceError& e) {
        return e.code();
    }
    return "none";
}

TEST(SourceResolver, OneSourcePerAddressOrPerStoredTitle) {
    Fixture f;
    f.urls[1] = "https://news.example/a";
    std::string page = f.id(1, "Story - Chrome");
    EXPECT_EQ(f.id(1, "Story (updated) - Chrome"), page);  // same address, new title
    // Two untitled windows of different programs share the untitled source.
    std::string untitled = f.id(2, "");
    EXPECT_EQ(f.id(3, ""), untitled);
    EXPECT_EQ(f.resolver.resolve(3, "")["title"], "(제목 없음)");
    EXPECT_NE(untitled, page);
    // A new row is created with a fresh id and the stored title and address.
    EXPECT_EQ(f.server->rows.at("url:https://news.example/a")["title"], "Story - Chrome");
    EXPECT_EQ(page.size(), 36u);
}

TEST(SourceResolver, CachedWithinTheSessionAndTouchedOnlyWhenTheSourceChanges) {
    Fixture f;
    f.server->rows["title:A"] = Json{{"source_id", "sa"}, {"title", "A"}, {"url", nullptr}};
    f.server->rows["title:B"] = Json{{"source_id", "sb"}, {"title", "B"}, {"url", nullptr}};
    struct Step {
        std::uint64_t window;
        const char* title;
        std::vector<std::string> touched;  // all touches so far
        std::size_t calls;                 // backend requests so far
    } steps[] = {
        {1, "A", {"sa"}, 1},
        {1, "A", {"sa"}, 1},  // second capture, same window: nothing asked, nothing touched
        {2, "B", {"sa", "sb"}, 2},
        {1, "A", {"sa", "sb", "sa"}, 2},  // back to A: touched again from the cache
        {1, "A", {"sa", "sb", "sa"}, 2},
    };
    for (const auto& s : steps) {
        f.id(s.window, s.title);
        EXPECT_EQ(f.server->touched, s.touched) << s.title;
        EXPECT_EQ(f.server->calls.size(), s.calls) << s.title;
    }
    // A created row is not touched.
    f.id(3, "C");
    EXPECT_EQ(f.server->touched.size(), 3u);
}

TEST(SourceResolver, ReturnsCopiesNotTheCachedRow) {
    Fixture f;
    Json row = f.resolver.resolve(1, "A");
    row["title"] = "changed";
    EXPECT_EQ(f.resolver.resolve(1, "A")["title"], "A");
}

TEST(SourceResolver, ARaisedServerRevisionOrReloadEmptiesTheCache) {
    Fixture f;
    f.id(1, "A");
    f.server->revision = 7;
    f.id(1, "A");
    EXPECT_EQ(f.server->calls, (std::vector<std::string>{"find", "save", "find"}));
    f.resolver.invalidate();
    f.id(1, "A");
    EXPECT_EQ(f.server->calls.size(), 4u);
}

TEST(SourceResolver, DoubtsAreFailureCodes) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        const char* code;
    } cases[] = {
        {"no account context", [](Fixture& f) { f.server->ctx = nullptr; }, "STALE_AUTH_CONTEXT"},
        {"context not current", [](Fixture& f) { f.server->current = false; }, "STALE_AUTH_CONTEXT"},
        {"reload while asking the backend",
         [](Fixture& f) { f.server->during_find = [&f] { f.resolver.invalidate(); }; }, "STALE_SOURCE_RESOLUTION"},
        {"source revision moved while asking",
         [](Fixture& f) { f.server->during_find = [&f] { ++f.server->revision; }; }, "STALE_SOURCE_RESOLUTION"},
        {"sign-out while asking", [](Fixture& f) { f.server->during_find = [&f] { f.server->current = false; }; },
         "STALE_SOURCE_RESOLUTION"},
        {"save answered nothing", [](Fixture& f) { f.server->save_answer = Json(nullptr); }, "SOURCE_COMMIT_UNKNOWN"},
        {"save answered no id", [](Fixture& f) { f.server->save_answer = Json{{"title", "A"}}; },
         "SOURCE_COMMIT_UNKNOWN"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        EXPECT_EQ(code_of([&] { f.resolver.resolve(1, "A"); }), c.code) << c.name;
    }
}

TEST(SourceResolver, ARetryAfterAReloadFindsTheRowTheFailedAttemptCreated) {
    Fixture f;
    // The reload lands after the row was saved: the first attempt fails, the retry finds the row.
    f.server->after_save = [&f] { f.resolver.invalidate(); };
    EXPECT_EQ(code_of([&] { f.resolver.resolve(1, "A"); }), "STALE_SOURCE_RESOLUTION");
    Json again = f.resolver.resolve(1, "A");
    EXPECT_EQ(again, f.server->rows.at("title:A"));
    EXPECT_EQ(f.server->calls, (std::vector<std::string>{"find", "save", "find"}));
    EXPECT_EQ(f.server->rows.size(), 1u);
}

TEST(SourceResolver, ASignOutAfterTheBackendAnsweredStillFails) {
    Fixture f;
    f.server->rows["title:A"] = Json{{"source_id", "sa"}, {"title", "A"}, {"url", nullptr}};
    // The touch runs after the final store; a sign-out there fails the resolution.
    f.server->on_touch = [&f] { f.server->current = false; };
    EXPECT_EQ(code_of([&] { f.resolver.resolve(1, "A"); }), "STALE_AUTH_CONTEXT");
}

TEST(SourceResolver, AnotherAccountDoesNotReuseRowsOfTheFirst) {
    Fixture f;
    f.id(1, "A");
    f.server->ctx = testing::signed_in_context("https://client-test.invalid", "user-2");
    f.server->revision = 0;
    f.id(1, "A");
    EXPECT_EQ(f.server->calls, (std::vector<std::string>{"find", "save", "find"}));
}

}  // namespace
}  // namespace tarnwick::lookup
