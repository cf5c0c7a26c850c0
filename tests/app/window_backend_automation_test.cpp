// test-labels: process display backend keyring
// The program's own management window in its real web engine against the local backend: a
// development run (QZ_DEVELOPER_MODE "1", so the driver may automate it) signs up through the
// page's own form, shows the signed-in library, and its launcher starts the capture child of the
// new account; the main path through the library, trash, custom popups and sign-out. Screenshots of the library in the light and the dark theme go to TARNWICK_SHOT_DIR
// when it is set.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

TEST_F(SignedUpWindow, ShowsTheLibraryAndStartsTheCaptureChild) {
    WebDriver& driver = this->driver();
    json tree = host_call(driver, "load_tree");
    EXPECT_EQ(tree.value("ok", false), true) << tree.dump();

    // The launcher started the capture child of this window: the status names a running, owned
    // worker, which is `tarnwick --capture` below the window process.
    long worker = capture_worker();
    ASSERT_GT(worker, 1);
    EXPECT_TRUE(has_argument(worker, "--capture"));
    bool below_window = false;
    for (long p = parent_of(worker); p > 1 && !below_window; p = parent_of(p))
        below_window = has_argument(p, "--automation") && !has_argument(p, "--capture");
    EXPECT_TRUE(below_window) << "the capture child is not the window's";
    // It booted on the signed-in account: ready, or a boot failure with its stage.
    json failed;
    ASSERT_TRUE(eventually([&] {
        auto f = logged_events(paths.logs, "capture_boot_failed");
        if (!f.empty()) failed = f.back();
        return !logged_events(paths.logs, "capture_ready").empty() || !f.empty();
    }, 40s));
    EXPECT_TRUE(failed.is_null()) << failed.dump();

    // The library screen in both themes, through the page's own theme switch.
    for (const char* mode : {"light", "dark"}) shoot_in_theme(driver, "library", mode);

    // Closing the window stops the capture child with it.
    EXPECT_TRUE(driver.end_session());
    session.reset();
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(worker), 0) != 0; }, 30s)) << "capture child left running";
}

// The main path through the page's own screens: a folder made, trashed and restored, a custom popup
// edited, and the sign-out that stops the capture child.
TEST_F(SignedUpWindow, FolderTrashRestorePopupEditAndSignOut) {
    WebDriver& driver = this->driver();
    long worker = capture_worker();
    ASSERT_GT(worker, 1);

    // A folder through the library's prompt.
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "새 폴더"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 5s));
    driver.type(driver.find(".dlg input.field"), "여행 영어");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "만들기"));
    ASSERT_TRUE(eventually([&] { return has_folder("여행 영어"); }, 10s));

    // Into the trash from its own view, after the confirmation.
    ASSERT_TRUE(click_text(driver, "#app-view", ".tree-item .tree-name", "여행 영어"));
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "휴지통으로"));
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "휴지통으로"));
    ASSERT_TRUE(eventually([&] { return !has_folder("여행 영어"); }, 10s));
    json trash = host_call(driver, "list_trash");
    ASSERT_EQ(trash.value("ok", false), true) << trash.dump();
    ASSERT_EQ(trash["data"]["folders"].size(), 1u) << trash.dump();

    // Back from the trash screen.
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "휴지통"));
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "되돌리기", 15s));
    ASSERT_TRUE(eventually([&] { return has_folder("여행 영어"); }, 10s));

    // A custom popup renamed in its editor. The capture child seeds a new account's popups while it
    // boots, so the list is opened once they exist.
    ASSERT_TRUE(eventually([&] {
        json list = host_call(driver, "list_assistants");
        return list.value("ok", false) && !list.value("data", json::array()).empty();
    }, 60s)) << host_call(driver, "list_assistants").dump();
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "커스텀 팝업"));
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "편집", 20s));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 10s));
    std::string name_field = driver.find(".dlg input.field");
    driver.clear(name_field);
    driver.type(name_field, "내 뜻풀이");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "저장"));
    ASSERT_TRUE(eventually([&] {
        json list = host_call(driver, "list_assistants");
        for (const auto& a : list.value("data", json::array()))
            if (a.value("name", "") == "내 뜻풀이") return true;
        return false;
    }, 15s)) << host_call(driver, "list_assistants").dump();
    EXPECT_TRUE(driver.wait_for_script("return String(document.getElementById('app-view').innerText.includes('내 뜻풀이'))",
                                       "true", 10s));

    // Sign-out: back on the sign-in form, the capture child stopped, the session gone.
    ASSERT_TRUE(click_text(driver, "#app-view", "button", "로그아웃"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.getElementById('auth-view').hidden === false && "
                                       "document.getElementById('app-view').hidden === true)", "true", 30s));
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(worker), 0) != 0; }, 30s)) << "capture child left running";
    json tree = host_call(driver, "load_tree");
    EXPECT_EQ(tree.value("msg", ""), "AUTH_ADMISSION_CLOSED") << tree.dump();
}

}  // namespace
}  // namespace tarnwick::testing
