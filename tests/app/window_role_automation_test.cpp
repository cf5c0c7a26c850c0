// test-labels: display process
// The program's own window role under WebKitWebDriver: a development run with QZ_DEVELOPER_MODE "1"
// lets the driver in and shows the assembled page; without developer mode the web view refuses
// automation and no session starts.
#include <gtest/gtest.h>

#include <memory>

#include "platform/web_window.h"
#include "support/child_process.h"
#include "support/exclusive_turn.h"
#include "support/temp_dir.h"
#include "support/ui_instance.h"
#include "support/webdriver.h"
#include "support/x_server.h"

namespace tarnwick::testing {
namespace {

TEST(WindowRoleAutomation, OnlyDeveloperRunsLetTheDriverIn) {
    tarnwick::testing::ExclusiveTurn ui_turn{"ui-mutex"};  // one real window of this user at a time
    PrivateXServer x("1280x900x24");
    ASSERT_FALSE(x.display().empty());
    ASSERT_TRUE(x.start_window_manager());
    {
        TempDir dir;
        WebDriverOptions options;
        options.binary = tarnwick_program().string();
        options.env = {{"DISPLAY", x.display()}, {"LOCALAPPDATA", dir.path().string()}, {"QZ_DEVELOPER_MODE", "1"},
                       {"LSAN_OPTIONS", window_role_leak_options(dir)}};
        // Another window role on the machine makes ours a duplicate start (no session): wait for it,
        // and try again when one slipped in between.
        options.session_timeout = std::chrono::seconds(20);
        std::unique_ptr<WebDriver> session;
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(wait_until_ui_instance_free());
            session = std::make_unique<WebDriver>(options);
            if (session->start()) break;
            session.reset();
        }
        ASSERT_TRUE(session) << "no session";
        WebDriver& driver = *session;
        EXPECT_EQ(driver.url(), platform::PAGE_BASE_URI);
        EXPECT_EQ(driver.title(), "TARNWICK");
        // The management page itself is in front (its sign-in view is part of the assembled page).
        EXPECT_TRUE(driver.wait_for_script("return String(!!document.getElementById('auth-view'))", "true",
                                           std::chrono::seconds(10)));
        EXPECT_TRUE(driver.end_session());
    }
    {
        TempDir dir;
        WebDriverOptions options;
        options.binary = tarnwick_program().string();
        options.env = {{"DISPLAY", x.display()}, {"LOCALAPPDATA", dir.path().string()}, {"QZ_DEVELOPER_MODE", "0"}};
        options.session_timeout = std::chrono::seconds(8);
        ASSERT_TRUE(wait_until_ui_instance_free());
        WebDriver driver(options);
        EXPECT_FALSE(driver.start()) << "automation outside developer runs";
    }
}

}  // namespace
}  // namespace tarnwick::testing
