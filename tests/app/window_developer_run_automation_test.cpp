// test-labels: process display backend keyring
// The developer run (`scripts/run`) in the program's own window: started with a developer account,
// the window role signs that account in before its page loads, and the page takes the stored session
// over at load: it opens on the account's library, not on the sign-in form, and the window's capture
// child boots on the account. A screenshot of that window goes to TARNWICK_SHOT_DIR when it is set.
#include <gtest/gtest.h>

#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

TEST_F(DevelopmentWindow, TheDeveloperRunOpensOnTheSignedInLibrary) {
    const std::string name = "developer-" + foundation::random_hex(4);
    ASSERT_NO_FATAL_FAILURE(
        start_window({{"QZ_TEST_EMAIL", name + "@example.com"}, {"QZ_TEST_PASSWORD", "correct-horse-1"}}));
    if (IsSkipped()) return;
    WebDriver& driver = this->driver();

    ASSERT_TRUE(shows_app(60s)) << page_text(driver, "#auth-view");
    // The profile row the developer sign-in made, named after the address's local part.
    EXPECT_TRUE(driver.wait_for_script(
        "return String(document.getElementById('app-view').innerText.includes(" + json(name).dump() + "))", "true", 10s))
        << page_text(driver, "#app-view");
    json tree = host_call(driver, "load_tree");
    EXPECT_EQ(tree.value("ok", false), true) << tree.dump();
    json popups = host_call(driver, "list_assistants");
    ASSERT_EQ(popups.value("ok", false), true) << popups.dump();
    EXPECT_EQ(popups["data"].size(), 2u) << popups.dump();  // the default custom popups it seeded
    // Nothing ended the session on the way: no guard is left for the next start.
    EXPECT_FALSE(fs::exists(paths.state / "reauth_required.json"));
    // The restore reached a profile, so the window started its capture child, which restores its
    // own session family for the same account.
    EXPECT_TRUE(capture_booted());
    save_shot(driver, "run-signed-in.png");
}

}  // namespace
}  // namespace tarnwick::testing
