// The drive facade: whether the drive is on and which backend is named, from the packaged flag and
// the environment; the one drive service answers whichever name was asked for.
#include "drive/drive_client.h"

#include <gtest/gtest.h>

namespace tarnwick::drive {
namespace {

TEST(DriveClientFacade, TheEnvironmentDecidesOutsideThePackagedProgramOnly) {
    struct Case {
        bool packaged;
        std::vector<std::pair<std::string, std::string>> vars;
        bool enabled;
        std::string backend;
    };
    const Case cases[] = {
        // The packaged program ignores both variables.
        {true, {}, true, "server"},
        {true, {{"QZ_DEVELOPER_MODE", "0"}, {"QZ_DRIVE_BACKEND", "local"}}, true, "server"},
        // Outside it, only developer mode "1" turns the drive on.
        {false, {}, false, "server"},
        {false, {{"QZ_DEVELOPER_MODE", "true"}}, false, "server"},
        {false, {{"QZ_DEVELOPER_MODE", " 1"}}, false, "server"},
        {false, {{"QZ_DEVELOPER_MODE", "1"}}, true, "server"},
        // The backend name: trimmed, lower-cased, one of the two, else "server".
        {false, {{"QZ_DEVELOPER_MODE", "1"}, {"QZ_DRIVE_BACKEND", " SERVER "}}, true, "server"},
        {false, {{"QZ_DEVELOPER_MODE", "1"}, {"QZ_DRIVE_BACKEND", "\tLocal\n"}}, true, "local"},
        {false, {{"QZ_DEVELOPER_MODE", "1"}, {"QZ_DRIVE_BACKEND", "sqlite"}}, true, "server"},
        {false, {{"QZ_DRIVE_BACKEND", ""}}, false, "server"},
        {false, {{"QZ_DRIVE_BACKEND", "local"}}, false, "local"},
    };
    for (const Case& c : cases) {
        platform::FakeEnv env;
        std::string shown = c.packaged ? "packaged" : "development";
        for (const auto& [name, value] : c.vars) {
            env.set(name, value);
            shown += " " + name + "=" + value;
        }
        SCOPED_TRACE(shown);
        DriveClient client(DriveClient::Deps{&env, c.packaged, {}, {}});
        EXPECT_EQ(client.enabled(), c.enabled);
        EXPECT_EQ(client.backend_name(), c.backend);
    }
}

}  // namespace
}  // namespace tarnwick::drive
