// test-labels: backend process
// Detection and the optional key through the page operations: a scripted capture supervisor for
// the child, the real control events with a second process running the capture side's control
// thread, and the local backend for the signed-in account. Also the lock order between a key
// operation and a sign-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/custom_popup_builder.h"
#include "app/page_account.h"
#include "app/page_detect.h"
#include "app/page_library.h"
#include "backend/embed_client.h"
#include "backend/supa_library.h"
#include "page_window_fixture.h"
#include "foundation/digest.h"
#include "platform/named_objects.h"
#include "support/backend_account.h"
#include "support/backend_session.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::PASSWORD;
const std::string INSTANCE(32, 'e');

struct DetectTest : fakes::PageWindowTest {
    std::string email = "detect-" + foundation::random_hex(4) + "@example.com";

    void SetUp() override {
        PageWindowTest::SetUp();
        fs::create_directories(dir / "runtime");
        ASSERT_EQ(call("sign_up", {email, PASSWORD, "kim"})["ok"], true);
        // The prewarm start after the sign-in.
        ASSERT_TRUE(testing::eventually([&] { return supervisor.starts().size() == 1; }));
    }
    Json call(const std::string& name, std::vector<Json> params = {}) { return window->call(name, std::move(params)); }
    backend::SessionRuntime& sessions() { return *window->sessions; }
    PageApi& api() { return *window->api; }
    std::unique_ptr<testing::ChildProcess> capture_side() {
        auto child = std::make_unique<testing::ChildProcess>(testing::helper_path("capture_control_child"),
                                                             std::vector<std::string>{objects_root.string(), std::to_string(fakes::OBJECTS_SESSION)});
        EXPECT_EQ(child->ask("control " + (dir / "runtime").string() + " " + INSTANCE), "OK");
        return child;
    }
};

TEST_F(DetectTest, StartTurnsCapturingWithinATickAndStopTurnsOffWithoutStoppingTheProcess) {
    auto child = capture_side();
    EXPECT_EQ(child->ask("ready 1"), "OK");
    Json off = data("detect_status");
    EXPECT_EQ(off["running"], true);
    EXPECT_EQ(off["owned"], true);
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["ready"], true);

    Json started = data("detect_start");
    EXPECT_EQ(started["running"], true);
    EXPECT_EQ(supervisor.starts().size(), 1u) << "a running child is switched, not started again";
    // One control tick (300 ms) later the child publishes detection and watching.
    ASSERT_TRUE(testing::eventually([&] {
        Json s = data("detect_status");
        return s["enabled"] == true && s["watching"] == true;
    }, 1500ms));

    int stops = supervisor.stops();
    data("detect_stop");
    ASSERT_TRUE(testing::eventually([&] { return data("detect_status")["enabled"] == false; }, 1500ms));
    EXPECT_EQ(supervisor.stops(), stops) << "detection off never stops the process";
    EXPECT_TRUE(supervisor.is_running());

    // A crashed own child: the events still hold their last values, the status trusts none of them.
    data("detect_start");
    ASSERT_TRUE(testing::eventually([&] { return data("detect_status")["watching"] == true; }, 1500ms));
    supervisor.crash();
    Json crashed = data("detect_status");
    EXPECT_EQ(crashed["running"], false);
    EXPECT_EQ(crashed["enabled"], false);
    EXPECT_EQ(crashed["watching"], false);
    EXPECT_EQ(crashed["ready"], false);
    EXPECT_TRUE(detect.read_enabled()) << "the event itself is still set";
    EXPECT_EQ(child->ask("stop"), "OK");
}

TEST_F(DetectTest, WithoutAChildStartStartsOneWatchingAndStopTouchesNothing) {
    supervisor.stop(false);
    ASSERT_FALSE(supervisor.is_running());
    auto cmd = detect.handle(capture::event_name::WATCH_CMD);
    ASSERT_TRUE(cmd);
    cmd->reset();
    data("detect_stop");
    EXPECT_FALSE(cmd->wait(0ms)) << "no command while nothing runs";

    std::vector<std::string> seen_here;
    supervisor.on_start = [&] {
        // While the child starts, this process's environment (what open_url's handler inherits)
        // carries none of the child's variables.
        for (const char* var : {"TARNWICK_AUTH_EXPECTED_USER", "TARNWICK_OPTIONAL_CONFIG_TOKEN",
                                "TARNWICK_OPTIONAL_RESUME_WATCHING"}) {
            if (std::getenv(var) || platform::process_env().get(var)) seen_here.push_back(var);
        }
    };
    Json started = data("detect_start");
    supervisor.on_start = nullptr;  // it refers to this test's local, which the fixture outlives
    EXPECT_TRUE(seen_here.empty());
    ASSERT_EQ(supervisor.starts().size(), 2u);
    EXPECT_TRUE(supervisor.starts()[1].watch);
    EXPECT_EQ(supervisor.starts()[1].value("TARNWICK_OPTIONAL_RESUME_WATCHING"), "1");
    EXPECT_TRUE(cmd->wait(0ms)) << "watch on was sent";
    EXPECT_EQ(started["owned"], true);
}

// The first status poll after a sign-in reads the app gate on a thread of its own. It is one of
// the window's background steps, so the window's close waits for it: a read still running while
// the process ends would use the network and the log after they are gone.
TEST_F(DetectTest, TheFirstPollsAppGateReadIsABackgroundStepTheCloseWaitsFor) {
    ASSERT_TRUE(window->api->wait_background(std::chrono::seconds(10)));  // the prewarm
    backend.inject({{"path", "/rest/v1/rpc/app_gate_v1"},
                    {"replies", {{{"status", 200}, {"body", {{"notice", "maintenance"}}}, {"delay_ms", 1000}}}}});
    data("detect_status");
    EXPECT_TRUE(window->api->wait_background(std::chrono::seconds(10)));
    EXPECT_EQ(backend::server_gate::memory().gate_state(), "ok") << "the read ended within the wait";
    EXPECT_EQ(data("detect_status")["server_notice"]["key"], "maintenance");
}

TEST_F(DetectTest, AHandStartedCaptureProcessIsOnlySwitched) {
    supervisor.stop(false);
    supervisor.foreign_running = true;
    auto cmd = detect.handle(capture::event_name::WATCH_CMD);
    cmd->reset();
    Json s = data("detect_start");
    EXPECT_EQ(s["owned"], false);
    EXPECT_EQ(supervisor.starts().size(), 1u);
    EXPECT_TRUE(cmd->wait(0ms));
}

TEST_F(DetectTest, AKeyChangeRestartsTheChildUnlessItsStopIsUnresolved) {
    Json status = data("credential_status");
    EXPECT_EQ(status["custom_ai"]["configured"], false);
    EXPECT_EQ(status["translation"], (Json{{"status", "unavailable"}, {"available", false}, {"requires_user_key", false}}));
    auto before = backend::parse_generation_token(supervisor.starts()[0].value("TARNWICK_OPTIONAL_CONFIG_TOKEN"));
    ASSERT_TRUE(before);

    Json changed = data("set_optional_credentials", {"customAI", "sk-user-key"});
    EXPECT_EQ(changed["storage_result"]["storage_verified"], true);
    EXPECT_EQ(changed["transition"], (Json{{"state", "awaiting_verified_child_ack"}, {"worker_effective", false}}));
    EXPECT_EQ(changed["custom_ai"]["configured"], true);
    EXPECT_EQ(changed["custom_ai"]["available"], false) << "not before the new child acknowledges";
    ASSERT_EQ(supervisor.starts().size(), 2u);
    auto after = backend::parse_generation_token(supervisor.starts()[1].value("TARNWICK_OPTIONAL_CONFIG_TOKEN"));
    ASSERT_TRUE(after);
    EXPECT_GT(after->generation, before->generation);
    EXPECT_EQ(changed.dump().find("sk-user-key"), std::string::npos);

    // The child is busy finishing saves and does not confirm its stop: it keeps running.
    supervisor.stop_stops = false;
    Json stuck = data("remove_optional_credentials", {"customAI"});
    EXPECT_EQ(stuck["transition"], (Json{{"state", "drain_unresolved"}, {"worker_effective", false}}));
    EXPECT_TRUE(supervisor.is_running());
    EXPECT_EQ(supervisor.starts().size(), 2u);

    // A refused value changes nothing and restarts nothing.
    Json refused = data("set_optional_credentials", {"otherAI", "x"});
    EXPECT_EQ(refused["transition"], nullptr);

    // The child stops but the new one cannot start: the key is stored all the same, and the page
    // hears that detection was not restarted instead of a failed change.
    supervisor.stop_stops = true;
    supervisor.on_start = [] { throw std::runtime_error("spawn refused"); };
    Json envelope = call("set_optional_credentials", {"customAI", "sk-second-key"});
    ASSERT_EQ(envelope["ok"], true) << envelope.dump();
    EXPECT_EQ(envelope["data"]["storage_result"]["storage_verified"], true);
    EXPECT_EQ(envelope["data"]["custom_ai"]["configured"], true);
    EXPECT_EQ(envelope["data"]["transition"], (Json{{"state", "child_start_failed"}, {"worker_effective", false}}));
    EXPECT_FALSE(supervisor.is_running());
    supervisor.on_start = nullptr;
}

// The key becomes usable only once the restarted child acknowledges the new generation through its
// health record; an acknowledgement of the old generation does not count.
TEST_F(DetectTest, TheKeyIsReleasedOnlyAfterTheMatchingAcknowledgement) {
    auto old_token = backend::parse_generation_token(supervisor.starts()[0].value("TARNWICK_OPTIONAL_CONFIG_TOKEN"));
    Json changed = data("set_optional_credentials", {"customAI", "sk-user-key"});
    ASSERT_EQ(changed["transition"]["state"], "awaiting_verified_child_ack");
    auto new_token = backend::parse_generation_token(supervisor.starts().back().value("TARNWICK_OPTIONAL_CONFIG_TOKEN"));
    ASSERT_TRUE(old_token && new_token);
    auto child_acknowledging = [&](const backend::GenerationToken& token) {
        CaptureChildStatus s = supervisor.status();
        capture::HealthRecord h;
        h.pid = 4242;
        h.instance = s.instance;
        h.state.ready = h.state.healthy = h.state.admission = true;
        h.optional_credentials = base::json::OrderedJson{{"token", token.to_json()},
                                                               {"profile_sha256", std::string(64, 'a')},
                                                               {"read_verified", true},
                                                               {"configured", true},
                                                               {"source", "keyring"}};
        s.health = h;
        supervisor.set_own(s);
    };
    EXPECT_EQ(data("credential_status")["custom_ai"]["available"], false);
    child_acknowledging(*old_token);
    EXPECT_EQ(data("credential_status")["custom_ai"]["available"], false) << "the old generation's acknowledgement";
    child_acknowledging(*new_token);
    Json status = data("credential_status");
    EXPECT_EQ(status["custom_ai"]["available"], true);
    EXPECT_EQ(status["custom_ai"]["child_acknowledged"], true);
    EXPECT_EQ(status.dump().find("sk-user-key"), std::string::npos);
}

// A sign-in takes the transition lock and then waits for running operations to drain; a key
// operation that waits for the same lock must not be counted as running meanwhile.
TEST_F(DetectTest, SignInDuringAWaitingKeyOperationDoesNotStall) {
    std::unique_lock transition(sessions().auth_transition());  // a transition is under way
    auto key_op = std::async(std::launch::async, [&] { return call("set_optional_credentials", {"customAI", "sk-2"}); });
    std::this_thread::sleep_for(200ms);  // the key operation is waiting for the lock
    EXPECT_EQ(backend::auth_runtime().operations(), 0);
    Json signed_in = call("sign_in", {email, PASSWORD});
    transition.unlock();
    EXPECT_EQ(signed_in["ok"], true) << signed_in.dump();
    Json key = key_op.get();
    EXPECT_EQ(key["ok"], true) << key.dump();
    EXPECT_EQ(key["data"]["storage_result"]["storage_verified"], true);
}

TEST_F(DetectTest, ProposalThroughThePageWithoutAKeyIsNoKey) {
    EXPECT_EQ(data("propose_custom", {"한글 뜻만 보여줘"}), (Json{{"status", "no_key"}}));
    EXPECT_EQ(data("propose_custom", {"  "}), backend::failure("invalid_description"));
    // The producer the page bound is the builder's.
    EXPECT_EQ(api().builder().custom_ai_capability()["configured"], false);
}

// The stop routine is true only when no capture process runs any more: a hand-started one that
// keeps running holds the next sign-in back.
TEST_F(DetectTest, ASignInWaitsForThePreviousCaptureWorkToStop) {
    supervisor.foreign_running = true;
    EXPECT_EQ(call("sign_in", {email, PASSWORD}),
              (Json{{"ok", false}, {"msg", "AUTH_PREVIOUS_WORK_UNRESOLVED"}, {"error_class", "auth"}}));
    supervisor.foreign_running = false;
    EXPECT_EQ(call("sign_in", {email, PASSWORD})["ok"], true);
}

// A capture start meanwhile does not wait for a transition held by another thread.
TEST_F(DetectTest, CaptureStartDuringATransitionAnswersBusy) {
    supervisor.stop(false);
    std::promise<void> held, release;
    auto holder = std::async(std::launch::async, [&] {
        std::lock_guard lock(sessions().auth_transition());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(call("detect_start"), (Json{{"ok", false}, {"msg", "AUTH_TRANSITION_BUSY"}, {"error_class", "auth"}}));
    release.set_value();
    holder.get();
    EXPECT_EQ(supervisor.starts().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::app
