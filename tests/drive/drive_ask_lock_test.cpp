// test-labels: process
// A device setting written while another process holds the settings file's lock past one second is
// refused as local_busy, and nothing of it reaches the file.
#include <gtest/gtest.h>

#include "drive/drive_server.h"
#include "support/child_process.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

struct Holder : Backend {
    backend::ContextPtr context = testing::signed_in_context("https://client-test.invalid", "user-a");
    backend::ContextPtr ctx() override { return context; }
};

TEST(DriveAskLock, ASettingWaitsOneSecondForTheOtherProcessThenAnswersLocalBusy) {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(), [] { return std::optional<std::string>("user-a"); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(), platform::system_clock(), {}, {}}};
    set_backend_adapter(std::make_shared<Holder>());
    ASSERT_EQ(drive.set_ai_detect(false), (Json{{"on", false}}));

    testing::ChildProcess holder(testing::helper_path("drive_local_child"), {dir.path().string(), "user-a"});
    ASSERT_EQ(holder.ask("hold 2500"), "HELD");
    EXPECT_EQ(drive.set_setting("ai_detect", "on"), failure("local_busy"));
    EXPECT_EQ(drive.set_ai_detect(true), failure("local_busy"));
    EXPECT_FALSE(drive.ai_detect_on());  // still what was stored
    EXPECT_EQ(holder.read_line(), "OK");
    EXPECT_EQ(drive.set_ai_detect(true), (Json{{"on", true}}));
    EXPECT_TRUE(drive.ai_detect_on());
    set_backend_adapter(nullptr);
}

}  // namespace
}  // namespace tarnwick::drive
