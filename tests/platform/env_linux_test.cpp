// The process environment: a variable set for this process's own libraries (the capture's GTK
// without GL) never reaches a child's environment block, and one the user set stays theirs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.h"

namespace tarnwick::platform {
namespace {

TEST(ProcessOnlyVariable, ReachesTheCLibraryButNoChildAndNeverOverridesTheUser) {
    ::unsetenv("TARNWICK_TEST_OWN_ONLY");
    ::setenv("TARNWICK_TEST_USERS", "mine", 1);
    set_process_only_variable("TARNWICK_TEST_OWN_ONLY", "disable");
    set_process_only_variable("TARNWICK_TEST_USERS", "disable");

    ASSERT_NE(std::getenv("TARNWICK_TEST_OWN_ONLY"), nullptr);
    EXPECT_STREQ(std::getenv("TARNWICK_TEST_OWN_ONLY"), "disable") << "what the libraries read";
    const auto block = process_env().all();
    EXPECT_FALSE(block.contains("TARNWICK_TEST_OWN_ONLY")) << "a child's environment";
    EXPECT_FALSE(process_env().get("TARNWICK_TEST_OWN_ONLY"));

    EXPECT_STREQ(std::getenv("TARNWICK_TEST_USERS"), "mine");
    ASSERT_TRUE(block.contains("TARNWICK_TEST_USERS"));
    EXPECT_EQ(block.at("TARNWICK_TEST_USERS"), "mine") << "the user's own setting is handed on";
}

}  // namespace
}  // namespace tarnwick::platform
