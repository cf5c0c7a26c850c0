// test-labels: process display backend keyring
// Detection with the real capture child of the real management window: the page's own switch
// turns watching on and off without stopping the child, and a new custom-AI key restarts the child,
// the key becoming usable only once the new child acknowledged its generation.
#include <gtest/gtest.h>

#include <signal.h>

#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

using DetectWindow = SignedUpWindow;

// The page's detection state word, as the top bar shows it.
std::string detect_word(WebDriver& driver) { return page_text(driver, "#detect-slot .detect-state"); }

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST_F(DetectWindow, ThePagesSwitchTurnsWatchingOnAndOffWithoutStoppingTheChild) {
    WebDriver& driver = this->driver();
    long worker = capture_worker();
    ASSERT_GT(worker, 1);
    ASSERT_TRUE(capture_booted());
    // A new account starts with detection off.
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "꺼짐", 15s));
    json status = host_call(driver, "detect_status");
    EXPECT_EQ(status["data"].value("enabled", true), false) << status.dump();

    // On: the child takes the watch event up and the poll shows it capturing.
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    ASSERT_TRUE(eventually([&] {
        status = host_call(driver, "detect_status");
        return status["data"].value("enabled", false) && status["data"].value("watching", false);
    }, 15s)) << status.dump();
    EXPECT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 15s))
        << detect_word(driver);
    EXPECT_EQ(driver.execute("return document.querySelector('#detect-slot .switch').getAttribute('aria-checked')"), "true");
    EXPECT_EQ(status["data"].value("pid", 0L), worker) << "a healthy child is switched, not restarted";

    // Off: the same child keeps running, no longer watching.
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    EXPECT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "꺼짐", 15s))
        << detect_word(driver);
    EXPECT_TRUE(eventually([&] {
        status = host_call(driver, "detect_status");
        return !status["data"].value("watching", true);
    }, 15s)) << status.dump();
    EXPECT_EQ(status["data"].value("running", false), true) << status.dump();
    EXPECT_EQ(status["data"].value("pid", 0L), worker) << status.dump();
    EXPECT_TRUE(process_alive(worker));

    // And on again through the same switch.
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    EXPECT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 15s))
        << detect_word(driver);
    EXPECT_EQ(host_call(driver, "detect_status")["data"].value("pid", 0L), worker);
}

TEST_F(DetectWindow, ANewKeyRestartsTheChildAndIsReleasedOnlyAfterItsAcknowledgement) {
    WebDriver& driver = this->driver();
    long worker = capture_worker();
    ASSERT_GT(worker, 1);
    ASSERT_TRUE(capture_booted());
    json on = host_call(driver, "detect_start");
    ASSERT_EQ(on.value("ok", false), true) << on.dump();
    ASSERT_TRUE(eventually([&] { return host_call(driver, "detect_status")["data"].value("watching", false); }, 15s));

    const std::string key = "AIzaTest" + foundation::random_hex(12);
    json change = host_call(driver, "set_optional_credentials", json::array({"customAI", key}));
    ASSERT_EQ(change.value("ok", false), true) << change.dump();
    const json& data = change["data"];
    EXPECT_EQ(data["storage_result"].value("storage_verified", false), true) << change.dump();
    EXPECT_EQ(data["transition"], (json{{"state", "awaiting_verified_child_ack"}, {"worker_effective", false}}));
    EXPECT_EQ(data["custom_ai"].value("configured", false), true);
    EXPECT_EQ(data["custom_ai"].value("child_acknowledged", true), false) << "a fresh child cannot have acknowledged yet";
    EXPECT_EQ(data["custom_ai"].value("available", true), false);
    const json token = data["custom_ai"]["generation_token"];

    // The old child stopped; a new one runs for the same account, watching again.
    json status;
    ASSERT_TRUE(eventually([&] {
        status = host_call(driver, "detect_status");
        return status["data"].value("running", false) && status["data"].value("pid", 0L) != worker;
    }, 30s)) << status.dump();
    EXPECT_TRUE(eventually([&] { return !process_alive(worker); }, 15s)) << "the old child left running";
    ASSERT_TRUE(capture_booted(2));

    // Usable only with the new child's matching acknowledgement in its health record.
    bool released = false;
    ASSERT_TRUE(eventually([&] {
        json cs = host_call(driver, "credential_status");
        json st = host_call(driver, "detect_status");
        if (!cs["data"]["custom_ai"].value("available", false)) return false;
        released = true;
        EXPECT_EQ(cs["data"]["custom_ai"]["generation_token"], token) << cs.dump();
        const json& health = st["data"]["health"];
        const bool acked = health.is_object() && health["optional_credentials"].is_object();
        EXPECT_TRUE(acked) << st.dump();
        if (acked) {
            EXPECT_EQ(health["optional_credentials"]["token"], token) << st.dump();
        }
        return true;
    }, 40s)) << host_call(driver, "credential_status").dump();
    EXPECT_TRUE(released);
    EXPECT_TRUE(eventually([&] { return host_call(driver, "detect_status")["data"].value("watching", false); }, 15s))
        << "watching resumes in the new child";

    // The settings screen says so; the key itself is never shown or logged.
    ASSERT_TRUE(click_text(driver, "#nav", "button", "설정"));
    EXPECT_TRUE(driver.wait_for_script(
        "return document.querySelector('.key-status') ? document.querySelector('.key-status').innerText : ''",
        "키가 있어요. 쓸 수 있어요.", 15s)) << page_text(driver, ".key-status");
    EXPECT_EQ(driver.execute("return document.body.innerText.includes(arguments[0])", json::array({key})), false);
    for (const auto& entry : fs::recursive_directory_iterator(paths.logs)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find(key), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace tarnwick::testing
