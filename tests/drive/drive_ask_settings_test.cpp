// The AI talk switch and the device settings: the reader's memory and when it is dropped (another
// writer's stamp, this process's own write, 60 s, another account or folder), the refusals of
// set_setting, the answers before sign-in, the read statistics and the AI status record.
#include <gtest/gtest.h>

#include <fstream>

#include "drive/drive_core.h"
#include "drive/drive_server.h"
#include "platform/byte_lock.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::drive {
namespace {

const std::string ACCOUNT = "8a8a8a8a-1b1b-4c4c-8d8d-9e9e9e9e9e02";

struct SignedIn : Backend {
    bool signed_in = true;
    backend::ContextPtr context = testing::signed_in_context("https://client-test.invalid", ACCOUNT);
    backend::ContextPtr ctx() override { return signed_in ? context : nullptr; }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DriveSettings : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::TestLog log{dir / "logs"};
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    platform::FakeClock clock;
    std::optional<std::string> account = ACCOUNT;
    DriveLocal local{env, platform::real_fs(), clock, [this] { return account; }};
    // The other process's view of the same file.
    DriveLocal other{env, platform::real_fs(), clock, [this] { return account; }};
    PageCopyCache copies{env, platform::real_fs(), clock};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(), clock, {}, {}}};
    std::shared_ptr<SignedIn> fake = std::make_shared<SignedIn>();

    void SetUp() override { set_backend_adapter(fake); }
    void TearDown() override { set_backend_adapter(nullptr); }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    // Rewrites the file behind the reader's back, keeping its size and time: a change no stamp shows.
    void swap_unseen(const std::string& from, const std::string& to) {
        const auto path = local.local_path();
        auto stamp = local.file_stamp(path);
        std::string text = slurp(path);
        text.replace(text.find(from), from.size(), to);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        platform::set_file_times(path, stamp->mtime_ns);
        ASSERT_EQ(local.file_stamp(path), stamp);
    }
};

TEST_F(DriveSettings, TheReaderKeepsItsAnswerUntilTheFileOrItsKeyChanges) {
    EXPECT_TRUE(drive.ai_detect_on());  // no file: the AI talk is on
    EXPECT_EQ(drive.get_setting("ai_popup_size"), std::nullopt);
    EXPECT_EQ(drive.set_setting("ai_popup_size", "480x640"), (Json{{"key", "ai_popup_size"}, {"value", "480x640"}}));
    EXPECT_EQ(drive.get_setting("ai_popup_size"), "480x640");  // own write: read back at once

    swap_unseen("480x640", "640x480");
    EXPECT_EQ(drive.get_setting("ai_popup_size"), "480x640");  // the stamp did not move: kept
    advance(SETTING_TTL);
    EXPECT_EQ(drive.get_setting("ai_popup_size"), "640x480");  // 60 s on: read again

    // The other process switches the AI talk off: seen at once by its stamp.
    other.update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    EXPECT_FALSE(drive.ai_detect_on());

    // Another user-local folder is another file.
    swap_unseen("640x480", "320x200");
    env.set("LOCALAPPDATA", (dir / "elsewhere").string());
    EXPECT_EQ(drive.get_setting("ai_popup_size"), std::nullopt);
    EXPECT_TRUE(drive.ai_detect_on());
    env.set("LOCALAPPDATA", (dir / "local").string());
    EXPECT_EQ(drive.get_setting("ai_popup_size"), "320x200");

    // Any write of this process through the file drops the memory, not only a setting's.
    swap_unseen("320x200", "800x600");
    local.update([](Json& s) { s["source_paths"]["d"] = "/x.pdf"; });
    EXPECT_EQ(drive.get_setting("ai_popup_size"), "800x600");
}

TEST_F(DriveSettings, OnlyTheTwoDeviceSettingsWithShortTextValuesAreStored) {
    ASSERT_EQ(drive.set_setting("ai_detect", "on").count("error"), 0u);
    const std::string before = slurp(local.local_path());
    struct Case {
        std::string key;
        Json value;
    };
    const Case cases[] = {
        {"account_delete", "pending"}, {"theme", "dark"}, {"ai_popup_size", std::string(201, 'x')},
        {"ai_popup_size", 480},        {"ai_detect", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(drive.set_setting(c.key, c.value), failure("setting_invalid")) << c.key;
    EXPECT_EQ(slurp(local.local_path()), before);
    std::string longest;
    for (int i = 0; i < 200; ++i) longest += "크";
    EXPECT_EQ(drive.set_setting("ai_popup_size", longest)["value"], longest);
    EXPECT_EQ(drive.get_setting("ai_popup_size"), longest);
    EXPECT_EQ(drive.get_setting("account_delete"), std::nullopt);

    EXPECT_EQ(drive.set_ai_detect(false), (Json{{"on", false}}));
    EXPECT_FALSE(drive.ai_detect_on());
    EXPECT_EQ(log.events("drive_ai_detect_off").back().value("available", true), false);
    EXPECT_EQ(drive.set_ai_detect(true), (Json{{"on", true}}));
    EXPECT_TRUE(drive.ai_detect_on());
}

TEST_F(DriveSettings, BeforeSignInNothingIsStoredAndNothingClaimed) {
    ASSERT_EQ(drive.set_setting("ai_detect", "off").count("error"), 0u);
    fake->signed_in = false;
    account.reset();
    const std::string before = slurp(local.local_path());
    EXPECT_EQ(drive.set_setting("ai_detect", "on"), failure("auth_required"));
    EXPECT_EQ(drive.set_ai_detect(true), failure("auth_required"));
    EXPECT_EQ(drive.get_setting("ai_detect"), std::nullopt);
    EXPECT_TRUE(drive.ai_detect_on());
    EXPECT_EQ(slurp(local.local_path()), before);
    EXPECT_EQ(drive.ai_status(), (Json{{"provider", "server"}, {"model", nullptr}, {"configured", true}, {"authenticated", false}}));
    fake->signed_in = true;
    account = ACCOUNT;
    EXPECT_EQ(drive.ai_status()["authenticated"], true);
    EXPECT_FALSE(drive.ai_detect_on());
}

TEST_F(DriveSettings, ReadsAreCountedAndReportedEvery600Seconds) {
    drive.get_setting("ai_detect");  // starts the period with one read
    for (int i = 0; i < 5; ++i) drive.get_setting("ai_detect");  // from memory
    advance(SETTING_TTL);
    drive.get_setting("ai_detect");
    EXPECT_TRUE(log.events("drive_local_read_stats").empty());
    advance(SETTING_STATS_S);
    drive.get_setting("ai_detect");
    auto stats = log.events("drive_local_read_stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].value("count", 0), 3);
    EXPECT_TRUE(stats[0].contains("ms"));
}

}  // namespace
}  // namespace tarnwick::drive
