// test-labels: display process
// The program's own window role under WebKitWebDriver: a development run with QZ_DEVELOPER_MODE "1"
// lets the driver in and shows the assembled page; without developer mode the web view refuses
// automation and no session starts.
#include <gtest/gtest.h>

#include "platform/web_window.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"
#include "support/x_server.h"

namespace tarnwick::testing {
namespace {

std::string program() { return (helper_path("none").parent_path().parent_path() / "src" / "tarnwick").string(); }

TEST(WindowRoleAutomation, OnlyDeveloperRunsLetTheDriverIn) {
    PrivateXServer x("1280x900x24");
    ASSERT_FALSE(x.display().empty());
    ASSERT_TRUE(x.start_window_manager());
    {
        TempDir dir;
        WebDriverOptions options;
        options.binary = program();
        options.env = {{"DISPLAY", x.display()}, {"LOCALAPPDATA", dir.path().string()}, {"QZ_DEVELOPER_MODE", "1"}};
        WebDriver driver(options);
        ASSERT_TRUE(driver.start()) << driver.error();
        EXPECT_EQ(driver.url(), platform::PAGE_BASE_URI);
        EXPECT_EQ(driver.title(), "TARNWICK");
        // No page operation is installed on this build: the shell's first call is dropped unanswered.
        EXPECT_TRUE(driver.wait_for_script("return document.getElementById('bridge-state').textContent", "응답 없음",
                                           std::chrono::seconds(10)));
        EXPECT_TRUE(driver.end_session());
    }
    {
        TempDir dir;
        WebDriverOptions options;
        options.binary = program();
        options.env = {{"DISPLAY", x.display()}, {"LOCALAPPDATA", dir.path().string()}, {"QZ_DEVELOPER_MODE", "0"}};
        options.session_timeout = std::chrono::seconds(8);
        WebDriver driver(options);
        EXPECT_FALSE(driver.start()) << "automation outside developer runs";
    }
}

}  // namespace
}  // namespace tarnwick::testing
