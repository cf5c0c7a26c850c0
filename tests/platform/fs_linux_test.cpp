#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <exception>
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
    auto& files = real_fs();
    testing::write_file(tmp / "file", "old");
    testing::write_file(tmp / "new", "new");
    EXPECT_NO_THROW(files.replace_file(tmp / "new", tmp / "file"));
    EXPECT_EQ(testing::read_file(tmp / "file"), "new");

    testing::write_file(tmp / "newer", "newer");
    // Looked at only once descriptors are free again: the sanitizers' type checks need one (the
    // successful replace above has already let them check the file system's type).
    std::exception_ptr failure;
    {
        NoFreeDescriptor limit;
        try {
            files.replace_file(tmp / "newer", tmp / "file");
        } catch (...) {
            failure = std::current_exception();
        }
    }
    ASSERT_TRUE(failure) << "an unsynced folder was reported as a success";
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::too_many_files_open);
    }
    EXPECT_EQ(testing::read_file(tmp / "file"), "newer") << "the rename itself happened";
}

}  // namespace
}  // namespace tarnwick::platform
