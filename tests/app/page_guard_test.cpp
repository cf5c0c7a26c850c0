// The page call guard: which names pass and why the others are dropped, that a dropped call runs
// nothing, the install over every dispatch copy, and the read-only proxy.
#include "app/page_guard.h"

#include <gtest/gtest.h>

namespace tarnwick::app::page_guard {
namespace {

// Puts made-up names through the two layers between a page and the host object's functions. The
// dispatch guard wraps the slots of a fake table; the tests then call a slot and read
// table.dispatched, where a dropped call leaves no entry. guarded_api builds a proxy over the same
// object, and when that proxy is a window's object, its names become the allowed set. Host
// supplies the sample object that most of the tests share.
platform::PageFunction echo(std::string name) {
    // The name is captured by value, so the function outlives its argument, and its reply tells
    // which entry ran.
    return [name](const Json&) { return Json(name); };
}

// Two public functions, one function with a leading underscore and one entry without a function,
// so a refusal by name can be told from a refusal for want of a function.
struct Host {
    std::shared_ptr<platform::FakeHostObject> object = std::make_shared<platform::FakeHostObject>();
    Host() {
        object->values["login"] = echo("login");
        object->values["list_words"] = echo("list_words");
        object->values["_wrap"] = echo("_wrap");
        object->values["version"] = std::nullopt;  // a plain field
    }
};

TEST(PageGuard, AllowedOperationsPassAndOtherCallsAreDroppedUnanswered) {
    Host host;
    platform::FakePageWindow window;
    // A bare pointer: host is declared before window and so outlives it.
    window.object = host.object.get();
    window.exposed = {"exposed_fn"};
    platform::FakeDispatchTable table(3);
    ASSERT_EQ(install_dispatch_guard(table), 3);
    ASSERT_TRUE(installed(table));

    struct Case {
        const char* label;
        Json name;
        std::optional<std::string_view> reason;
    };
    // An empty reason means the call passes. The name is Json because a page can send a number or
    // null. An allowed prefix does not help: login.__self__ is refused for its dot. version exists
    // on the host but has no function, so it counts as unknown.
    const Case cases[] = {
        {"operation", "login", std::nullopt},
        {"second operation", "list_words", std::nullopt},
        {"exposed function", "exposed_fn", std::nullopt},
        {"bridge internal", "bridge_async_callback", std::nullopt},
        {"private helper", "_wrap", reject::PRIVATE},
        {"special member", "__class__", reject::PRIVATE},
        {"dotted", "login.__self__", reject::DOTTED},
        {"unknown", "eval", reject::UNKNOWN},
        {"plain field", "version", reject::UNKNOWN},
        {"empty", "", reject::UNKNOWN},
        {"number", 7, reject::NOT_STR},
        {"null", nullptr, reject::NOT_STR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // This name is in neither the host object nor the exposed list, so it is checked through
        // dispatch alone.
        if (c.name != "bridge_async_callback") {
            EXPECT_EQ(rejection_reason(c.name, allowed_names(window)), c.reason);
        }
        // Every slot is tried, since one left unwrapped would still dispatch a refused name.
        // Clearing first makes the count belong to this call.
        for (std::size_t slot = 0; slot < table.size(); ++slot) {
            table.dispatched.clear();
            table.get(slot).fn(window, {c.name, Json::object(), "call-1"});
            EXPECT_EQ(table.dispatched.size(), c.reason ? 0u : 1u) << "slot " << slot;
        }
    }
}

TEST(PageGuard, InstallingTwiceWrapsNothingAgain) {
    platform::FakeDispatchTable table(2);
    EXPECT_FALSE(installed(table));
    EXPECT_EQ(install_dispatch_guard(table), 2);
    // The return value counts slots wrapped by this call, so a repeat gives 0.
    EXPECT_EQ(install_dispatch_guard(table), 0);
    EXPECT_TRUE(installed(table));
    platform::FakePageWindow window;
    window.exposed = {"ping"};
    table.get(0).fn(window, {"ping", nullptr, "1"});
    EXPECT_EQ(table.dispatched.size(), 1u);  // one guard layer, one dispatch
}

TEST(PageGuard, UnreadableExposedFunctionsCountAsNone) {
    Host host;
    platform::FakePageWindow window;
    window.object = host.object.get();
    window.exposed = {"exposed_fn"};
    window.exposed_fails = true;
    // A failing exposed list costs its own names and nothing else: the host's two public functions
    // stay allowed.
    EXPECT_EQ(allowed_names(window), (std::set<std::string>{"list_words", "login"}));
}

TEST(PageGuard, ValidNames) {
    for (const char* ok : {"login", "a", "drive_capture_revive", "x9_"}) EXPECT_TRUE(valid_name(ok)) << ok;
    for (const char* bad : {"", "_x", "9a", "a.b", "a-b", "a b", "\xed\x95\x9c"}) EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(ApiGuard, ReadOnlyProxyOverTheTargetsCallableNames) {
    Host host;
    auto api = guarded_api(host.object);
    // Sorted by name, although Host sets login first.
    EXPECT_EQ(public_callable_names(*api), (std::vector<std::string>{"list_words", "login"}));
    ASSERT_TRUE(api->member("login"));
    // The reply of echo shows that the proxy hands out the target's own function.
    EXPECT_EQ((*api->member("login"))(nullptr), "login");
    EXPECT_FALSE(api->member("version"));  // a field that cannot be called is left out
    EXPECT_FALSE(api->member("_wrap"));
    EXPECT_FALSE(api->member("__dict__"));
    EXPECT_THROW(api->set_member("login", echo("x")), ApiGuardError);
    try {
        api->remove_member("login");
    } catch (const ApiGuardError& e) {
        EXPECT_EQ(e.code(), "ApiGuard is read-only");
    }
    EXPECT_EQ(api->target_of(), host.object);

    // A window whose host object is a guard allows exactly the guard's names.
    auto narrow = guarded_api(host.object, std::vector<std::string>{"login"});
    platform::FakePageWindow window;
    window.object = narrow.get();
    EXPECT_EQ(allowed_names(window), std::set<std::string>{"login"});
}

TEST(ApiGuard, RefusesInvalidOrUncallableNames) {
    Host host;
    struct Case {
        std::vector<std::string> names;
        const char* code;
    };
    // One bad name refuses the whole list, even next to a good one such as login. A field without
    // a function and an absent name give the same error, which carries the name.
    const Case cases[] = {
        {{"login", "_wrap"}, "js_api_guard: invalid name"},
        {{"a.b"}, "js_api_guard: invalid name"},
        {{"login", "version"}, "js_api_guard: not a callable: version"},
        {{"missing"}, "js_api_guard: not a callable: missing"},
    };
    for (const auto& c : cases) {
        try {
            guarded_api(host.object, c.names);
            // Reached when nothing was thrown; the remaining cases still run.
            ADD_FAILURE() << c.code;
        } catch (const ApiGuardError& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

}  // namespace
}  // namespace tarnwick::app::page_guard
