#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The bounded reader: only a regular file within the bound is read; a FIFO without a writer (which
// a plain open would wait on forever), a device, a folder or a link in its place is refused at once.
TEST(LinuxFs, BoundedReaderRefusesWhatIsNotASmallRegularFile) {
    TempDir tmp;
    testing::write_file(tmp / "small", "12345");
    testing::write_file(tmp / "large", std::string(6, 'x'));
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directories(tmp / "dir");
    fs::create_symlink(tmp / "small", tmp / "link");
    struct Case {
        fs::path path;
        std::errc expected;  // {} when the read must succeed
    };
    const Case cases[] = {
        {tmp / "small", {}},
        {tmp / "large", std::errc::file_too_large},
        {tmp / "fifo", std::errc::invalid_argument},
        {"/dev/zero", std::errc::invalid_argument},
        {tmp / "dir", std::errc::invalid_argument},
        {tmp / "link", std::errc::too_many_symbolic_link_levels},
        {tmp / "missing", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto reading = std::async(std::launch::async, [&] { return real_fs().read_regular_file(c.path, 5); });
        if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let a reader stuck in open go, then fail.
            int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            reading.wait();
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "the read did not return";
            continue;
        }
        if (c.expected == std::errc{}) {
            EXPECT_EQ(reading.get(), "12345");
            continue;
        }
        try {
            reading.get();
            ADD_FAILURE() << "read";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.expected);
            EXPECT_EQ(is_refused_file(e), c.expected != std::errc::no_such_file_or_directory);
            EXPECT_EQ(is_missing_file(e), c.expected == std::errc::no_such_file_or_directory);
        }
    }
}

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
