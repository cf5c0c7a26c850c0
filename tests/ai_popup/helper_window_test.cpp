// test-labels: display process
// The real AI helper (`tarnwick --drive-ai-helper`) under the test display through HelperProcess:
// ready, a show with Korean text answered by "shown" for that session, a fill, the page's math
// script fetched once, and a stop that ends with "bye" and "exited". With TARNWICK_AI_SHOT set to a
// file name, the screen is saved there once the answer is shown (docs/ai-helper-window.png).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ai_popup/helper_process.h"
#include "support/child_process.h"

namespace tarnwick::ai_popup {
namespace {

std::optional<Json> wait_event(HelperProcess& helper, const std::string& ev) {
    for (int i = 0; i < 40; ++i) {
        auto e = helper.next_event(std::chrono::milliseconds(500));
        if (e && (*e)["ev"] == ev) return e;
        if (e && (*e)["ev"] == "exited") return std::nullopt;
    }
    return std::nullopt;
}

TEST(HelperWindowReal, ShowsFillsAndStops) {
    HelperOptions o;
    o.program = testing::program_path();
    HelperProcess helper(o);
    ASSERT_TRUE(helper.start()) << helper.failed();
    const std::string sid(32, 'c');
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"},
                                        {"sid", sid},
                                        {"name", "\xEB\xAC\xBC\xEB\xA6\xAC \xEA\xB0\x9C\xEB\x85\x90"},  // 물리 개념
                                        {"drive", "Physics 101"},
                                        {"selection", "The energy of a body at rest is E = mc^2, where c is the speed of light."},
                                        {"size", nullptr},
                                        {"dock", nullptr}}));
    auto shown = wait_event(helper, "shown");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["sid"], sid);
    ASSERT_TRUE(helper.send(OrderedJson{
        {"cmd", "fill"},
        {"sid", sid},
        {"result",
         {{"status", "ok"},
          {"thread_id", "t-1"},
          {"page_no", 12},
          {"answer", "\xEC\xA0\x95\xEC\xA7\x80 \xEC\x97\x90\xEB\x84\x88\xEC\xA7\x80\xEB\x8A\x94 $E = mc^2$ "
                     "\xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4. <b>not bold</b>"}}},
        {"text", nullptr}}));
    auto math = wait_event(helper, "math");
    ASSERT_TRUE(math);
    EXPECT_GT((*math)["chars"].get<long long>(), 1000);
    if (const char* shot = std::getenv("TARNWICK_AI_SHOT")) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::string command = std::string("import -window root ") + shot;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
    EXPECT_FALSE(helper.alive());
}

}  // namespace
}  // namespace tarnwick::ai_popup
