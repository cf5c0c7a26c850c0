// test-labels: process
// A real second start of the program while the management-window mutex is held: it looks for the
// running window for about 6 s, finds none (no display here), and exits 0 without running the
// window role's work.
#include <gtest/gtest.h>

#include <chrono>

#include "app/single_instance.h"
#include "support/child_process.h"
#include "support/exclusive_turn.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

TEST(DuplicateStart, SecondStartWithoutTheFirstWindowExitsZero) {
    // This process stands for the running first instance.
    testing::ExclusiveTurn turn{"ui-mutex"};
    auto held = platform::linux_named_objects().create_mutex(UI_INSTANCE_MUTEX);
    ASSERT_TRUE(held);
    testing::TempDir dir;
    auto program = testing::helper_path("none").parent_path().parent_path() / "src" / "tarnwick";
    auto start = std::chrono::steady_clock::now();
    auto result = testing::run_to_end(program, {}, {{"LOCALAPPDATA", dir.path().string()}, {"DISPLAY", ""}},
                                      std::chrono::seconds(20));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_GE(took, SEARCH_TRIES * SEARCH_PAUSE - std::chrono::milliseconds(100));
    EXPECT_EQ(result.out.find("signed in"), std::string::npos);
    EXPECT_EQ(result.err.find("user-local folder"), std::string::npos) << "the window role's work never ran";
}

}  // namespace
}  // namespace tarnwick::app
