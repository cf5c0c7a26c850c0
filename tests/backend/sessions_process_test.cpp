// test-labels: backend process
// Sessions of two processes against the local backend over HTTPS: the management window signs up
// and in with both families, the capture process restores its own family, each rotates its own
// refresh token, a refused refresh in one process writes the guard and the other one sees it.
#include <gtest/gtest.h>

#include "backend/auth_sessions.h"
#include "foundation/digest.h"
#include "support/backend_session.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/temp_dir.h"

namespace tarnwick::backend {
namespace {

struct TwoProcessTest : ::testing::Test {
    testing::DevBackend backend;
    testing::TempDir dir;
    testing::BackendAddress address{backend.host(), backend.port(), backend.ca_file().string(), backend.anon_key(),
                                    backend.profile()["project_id"].get<std::string>()};
    std::shared_ptr<testing::FileCredentialStore> store =
        std::make_shared<testing::FileCredentialStore>(dir / "credentials.json");
    std::unique_ptr<SessionRuntime> ui;

    void SetUp() override {
        ui = std::make_unique<SessionRuntime>(testing::session_settings(address, dir / "state", store));
        install_session_runtime(ui.get());
    }
    void TearDown() override {
        install_session_runtime(nullptr);
        ui.reset();
    }
    std::unique_ptr<testing::ChildProcess> capture_process() {
        return std::make_unique<testing::ChildProcess>(
            testing::helper_path("session_child"),
            std::vector<std::string>{address.host, std::to_string(address.port), address.ca_file, address.anon_key,
                                     address.project_id, (dir / "state").string(), (dir / "credentials.json").string()});
    }
    std::optional<std::string> token(const std::string& family) {
        return store->read("TARNWICK", "session_refresh_token_" + family);
    }
    static Json ask(testing::ChildProcess& p, const std::string& line) { return Json::parse(p.ask(line)); }
};

TEST_F(TwoProcessTest, SignUpSignInRestoreRotateRefuseAndSignOut) {
    std::string email = "two-" + foundation::random_hex(4) + "@example.com";
    Json reply = ui->sign_up(email, "correct-horse-1", "kim");
    ASSERT_TRUE(reply.contains("access_token"));
    std::string user = reply["user"]["id"];
    EXPECT_EQ(ui->signup_username(), "kim");
    // A sign-in replaces the session: both families again, tokens new and different.
    auto first_ui = token("ui");
    EXPECT_EQ(ui->sign_in(email, "correct-horse-1"), user);
    ASSERT_TRUE(token("ui") && token("capture"));
    EXPECT_NE(token("ui"), first_ui);
    EXPECT_NE(token("ui"), token("capture"));
    ui->start_keeper("ui");

    // The capture process restores its own family, for the expected user only.
    auto capture = capture_process();
    auto ui_token = token("ui");
    auto capture_token = token("capture");
    Json restored = ask(*capture, "restore capture " + user);
    EXPECT_EQ(restored["user"], user);
    EXPECT_EQ(restored["state"], "authenticated");
    EXPECT_EQ(token("ui"), ui_token);
    EXPECT_NE(token("capture"), capture_token);
    EXPECT_EQ(ask(*capture, "guard")["guard"], "allowed");

    // Each process rotates its own token.
    EXPECT_TRUE(ui->refresh("ui", auth_runtime().current()));
    EXPECT_NE(token("ui"), ui_token);
    EXPECT_EQ(ui->session("ui")->refresh_token, token("ui"));
    EXPECT_TRUE(completion_is_current(auth_runtime().current()));

    // The service refuses the capture process's next refresh: it writes the guard and deletes its
    // own token; the management window's status poll sees the guard and ends its session too.
    backend.inject({{"path", "/auth/v1/token"},
                    {"replies", {{{"status", 400},
                                  {"body", {{"code", 400}, {"error_code", "refresh_token_already_used"}, {"msg", "x"}}}}}}});
    Json refused = ask(*capture, "refresh");
    EXPECT_EQ(refused["fresh"], false);
    EXPECT_EQ(refused["state"], "reauth_required");
    EXPECT_FALSE(token("capture"));
    EXPECT_TRUE(token("ui"));
    EXPECT_EQ(ask(*capture, "guard")["guard"], "closed");
    std::vector<std::string> ended;
    ui->set_logged_out_handler([&](const std::string& trigger, const AuthError& e) { ended.push_back(trigger + ":" + e.code()); });
    EXPECT_TRUE(ui->observe_auth_guard());
    EXPECT_EQ(ended, std::vector<std::string>{"guard:AUTH_REAUTH_REQUIRED"});
    EXPECT_EQ(ui->last_state(), "reauth_required");
    EXPECT_FALSE(completion_is_current(auth_runtime().current()));
    EXPECT_TRUE(ui->stop_keeper_thread());  // the observation set its stop event

    // Neither process restores now.
    EXPECT_EQ(ask(*capture, "restore capture " + user)["state"], "reauth_required");

    // Sign-out ends everything; the guard stays until the next sign-in commits.
    Json report = ui->sign_out_and_clear();
    EXPECT_EQ(report["scope"], "local");
    EXPECT_EQ(report["cleanup"]["credentials_absent_verified"], true);
    EXPECT_FALSE(token("ui"));
    EXPECT_EQ(ui->last_state(), "signed_out");
    EXPECT_TRUE(std::filesystem::exists(dir / "state" / "reauth_required.json"));
    EXPECT_EQ(ui->sign_in(email, "correct-horse-1"), user);
    EXPECT_FALSE(std::filesystem::exists(dir / "state" / "reauth_required.json"));
    EXPECT_EQ(ask(*capture, "restore capture " + user)["user"], user);
}

}  // namespace
}  // namespace tarnwick::backend
