#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(LinuxFs, WritabilityProofLeavesNothing) {
    TempDir tmp;
    fs::create_directories(tmp / "d");
    EXPECT_NO_THROW(real_fs().probe_writable(tmp / "d"));
    EXPECT_TRUE(fs::is_empty(tmp / "d"));
    EXPECT_THROW(real_fs().probe_writable(tmp / "missing"), std::system_error);
}

// No descriptor can be opened while this lives: the soft limit sits at the lowest free number.
// A rename needs no descriptor, the folder sync after it does.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(LinuxFs, ReplaceFileReportsAFolderItCouldNotSync) {
    TempDir tmp;
    testing::write_file(tmp / "new", "new");
    testing::write_file(tmp / "file", "old");
    std::optional<std::error_code> failure;
    {
        NoFreeDescriptor limit;
        try {
            real_fs().replace_file(tmp / "new", tmp / "file");
        } catch (const std::system_error& e) {
            failure = e.code();
        }
    }
    ASSERT_TRUE(failure) << "an unsynced folder was reported as a success";
    EXPECT_EQ(*failure, std::errc::too_many_files_open);
    EXPECT_EQ(testing::read_file(tmp / "file"), "new") << "the rename itself happened";

    testing::write_file(tmp / "newer", "newer");
    EXPECT_NO_THROW(real_fs().replace_file(tmp / "newer", tmp / "file"));
    EXPECT_EQ(testing::read_file(tmp / "file"), "newer");
}

}  // namespace
}  // namespace tarnwick::platform
