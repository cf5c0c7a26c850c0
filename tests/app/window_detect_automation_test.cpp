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

// An account of its own with a profile, made straight on the backend, that the page then signs in
// with its own form; its user id (empty after a failure).
std::string make_account(DevBackend& backend, const std::string& email, const std::string& name) {
    auto http = backend.client();
    const std::vector<std::string> anon{"apikey: " + backend.anon_key(), "Content-Type: application/json"};
    HttpResult up = http->request("POST", "/auth/v1/signup", json{{"email", email}, {"password", "correct-horse-1"}}.dump(), anon);
    EXPECT_EQ(up.status, 200) << up.body;
    HttpResult in = http->request("POST", "/auth/v1/token?grant_type=password",
                                  json{{"email", email}, {"password", "correct-horse-1"}}.dump(), anon);
    EXPECT_EQ(in.status, 200) << in.body;
    if (in.status != 200) return {};
    const std::string token = in.json()["access_token"], user = in.json()["user"]["id"];
    auto headers = backend.user_headers(token);
    headers.push_back("Content-Type: application/json");
    HttpResult profile = http->request("POST", "/rest/v1/profiles", json{{"id", user}, {"username", name}}.dump(), headers);
    EXPECT_EQ(profile.status, 201) << profile.body;
    return profile.status == 201 ? user : std::string();
}

// Signed out with detection on, then signed in as another account in the same window: the child of
// the new account starts with detection off, and from the click on 로그인 on the host never reports
// it on, nor does the top bar show it on, before or after that child's first word. A tap on the
// switch then turns it on.
TEST_F(DetectWindow, SigningInAsAnotherAccountShowsDetectionAsItIsAllAlong) {
    WebDriver& driver = this->driver();
    ASSERT_GT(capture_worker(), 1);
    ASSERT_TRUE(capture_booted());
    const std::string other = "other-" + foundation::random_hex(4) + "@example.com";
    ASSERT_FALSE(make_account(*backend, other, "이서준").empty());

    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "꺼짐", 15s));
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 15s))
        << detect_word(driver);

    ASSERT_TRUE(click_css(driver, "#sign-out"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('#auth-view input[type=password]'))", "true", 40s))
        << page_text(driver, "#auth-view");
    // Every state word and switch position the top bar shows from now on.
    driver.execute(R"JS(
      const slot = document.getElementById('detect-slot');
      const word = slot.querySelector('.detect-state'), sw = slot.querySelector('.switch');
      window.__detectSeen = [];
      const note = () => window.__detectSeen.push(word.innerText + '|' + sw.getAttribute('aria-checked'));
      note();
      new MutationObserver(note).observe(slot, { subtree: true, childList: true, characterData: true, attributes: true });
    )JS");
    driver.type(driver.find("#auth-view input[type=email]"), other);
    driver.type(driver.find("#auth-view input[type=password]"), "correct-horse-1");
    driver.click(driver.find("#auth-view button[type=submit]"));

    // The host's answers as fast as they come, until the new child has published its state (its
    // health record read) and finished its boot.
    std::vector<json> on;
    json status;
    bool settled = eventually([&] {
        status = host_call(driver, "detect_status");
        if (!status.value("ok", false)) return false;
        const json& d = status["data"];
        if (d.value("enabled", false) || d.value("watching", false)) on.push_back(d);
        return d.value("running", false) && d.value("health_status", "") == "VERIFIED" &&
               logged_events(paths.logs, "capture_ready").size() >= 2;
    }, 90s);
    ASSERT_TRUE(settled) << status.dump();
    EXPECT_TRUE(on.empty()) << on.size() << " answers said detection is on, the first: " << on.front().dump();
    ASSERT_TRUE(shows_app(30s));
    EXPECT_TRUE(driver.wait_for_script("return String(document.getElementById('app-view').innerText.includes('이서준'))", "true", 10s));
    ASSERT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "꺼짐", 15s))
        << detect_word(driver);
    json seen = driver.execute("return window.__detectSeen");
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    for (const auto& shown : seen) {
        const std::string text = shown.get<std::string>();
        EXPECT_EQ(text, "꺼짐|false") << "the top bar showed " << text << " in " << seen.dump();
    }

    // The switch answers the first tap.
    ASSERT_TRUE(click_css(driver, "#detect-slot .switch"));
    EXPECT_TRUE(driver.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 15s))
        << detect_word(driver);
}

}  // namespace
}  // namespace tarnwick::testing
