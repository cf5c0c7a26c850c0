// test-labels: process
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>

#include "platform/maintenance_os.h"
#include "platform/process_info.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace tarnwick::platform {
namespace {

// What tells a terminal emulator's process: a pseudo-terminal master among its descriptors, and
// its command line (an interpreter's script).
TEST(ProcessTerminal, APseudoTerminalMasterIsSeenByEitherName) {
    testing::ChildProcess plain("/bin/sleep", {"30"});
    EXPECT_EQ(holds_pty_master(plain.pid()), false);
    EXPECT_EQ(holds_pty_master(0), std::nullopt);
    EXPECT_EQ(holds_pty_master(0x3fffffff), std::nullopt) << "no such process";

    for (const char* device : {"/dev/ptmx", "/dev/pts/ptmx"}) {
        SCOPED_TRACE(device);
        const int master = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) {
            ADD_FAILURE() << "cannot open " << device;
            continue;
        }
        EXPECT_EQ(holds_pty_master(::getpid()), true);
        ::close(master);
    }
    // The program in a terminal holds its slave side, which is no master.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ::close(master);
    EXPECT_EQ(holds_pty_master(::getpid()), false);
    ::close(slave);
}

TEST(ProcessTerminal, CommandLinesAreReadUpToTheirCap) {
    testing::ChildProcess sleeper("/bin/sleep", {"30"});
    // Until the child's exec is done its command line is still the test's own.
    const std::vector<std::string> expected{"/bin/sleep", "30"};
    EXPECT_TRUE(testing::eventually([&] { return process_arguments(sleeper.pid()) == expected; }));
    EXPECT_EQ(process_arguments(0x3fffffff), std::nullopt);

    // A command line far beyond the cap (in pieces below the kernel's limit for one argument): only
    // the cap is read.
    const std::string long_arg(PROCESS_ARGS_LIMIT * 3 / 4, 'x');
    testing::ChildProcess wide("/bin/sh", {"-c", "sleep 30; :", long_arg, long_arg});
    std::optional<std::vector<std::string>> args;
    ASSERT_TRUE(testing::eventually([&] {
        args = process_arguments(wide.pid());
        return args && args->size() > 1 && (*args)[0] == "/bin/sh";
    }));
    std::size_t total = 0;
    for (const auto& a : *args) total += a.size() + 1;
    EXPECT_LE(total, PROCESS_ARGS_LIMIT + 1);
    ASSERT_EQ(args->size(), 5u);
    EXPECT_LT(args->back().size(), long_arg.size()) << "the last one cut";
    EXPECT_EQ((*args)[2], "sleep 30; :");
}

}  // namespace
}  // namespace tarnwick::platform
