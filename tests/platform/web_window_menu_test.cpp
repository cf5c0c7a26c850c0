// The page's right-click menu from what the engine offers: only what editing text needs, in
// Korean, never the engine's navigation, and Inspect Element only for developer runs.
#include <gtest/gtest.h>

#include "platform/web_window.h"

namespace tarnwick::platform {
namespace {

using A = MenuAction;

struct Case {
    const char* name;
    std::vector<A> offered;
    bool developer;
    std::vector<MenuEntry> expected;
};

TEST(PageMenu, KeepsOnlyTheEditingItemsInKorean) {
    const Case cases[] = {
        {"the page itself: back, forward, stop, reload", {A::other, A::other, A::other, A::other}, false, {}},
        {"with developer extras, only the inspector stays", {A::other, A::other, A::inspect}, true, {{A::inspect, "요소 검사"}}},
        {"the inspector outside developer runs", {A::other, A::inspect}, false, {}},
        {"a text field, in the engine's order",
         {A::cut, A::copy, A::paste, A::other, A::select_all, A::other},
         false,
         {{A::cut, "잘라내기"}, {A::copy, "복사"}, {A::paste, "붙여넣기"}, {A::select_all, "모두 선택"}}},
        {"a selection in the page", {A::copy, A::other, A::inspect}, true, {{A::copy, "복사"}, {A::inspect, "요소 검사"}}},
        {"an item the engine offers twice shows once", {A::copy, A::copy}, false, {{A::copy, "복사"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(page_menu(c.offered, c.developer), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnwick::platform
