// test-labels: process
// The Linux child-process layer with real children (/bin/sh): failed starts, the explicit
// environment, signals the parent ignores, the group stop request, reaping, and the child's side of
// the lifeline.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture/capture_lifeline.h"
#include "foundation/threads.h"
#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The layer starts its threads through this callback, so they run as named foundation threads. The
// tests get a reference and never own or destroy the layer.
ChildProcesses& children() {
    return linux_child_processes(
        [](std::string name, std::function<void()> body) { return foundation::start_thread(std::move(name), std::move(body)); });
}

// A file that is missing or can't be opened gives an empty string rather than an error, so a
// failed write shows up in the caller's text checks.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `env` is the whole environment asked for, not an addition to this process's own. The working
// folder is fixed to "/", which the `pwd` check below relies on.
SpawnRequest shell(const std::string& script, std::map<std::string, std::string> env = {}) {
    return {"/bin/sh", {"-c", script}, std::move(env), "/"};
}

// Both failures must come out of spawn() itself, not as a child that exits early. In the second
// request the program exists, so only the folder can be the cause.
TEST(LinuxChildProcesses, ProgramThatCannotStartFailsTheSpawn) {
    EXPECT_THROW(children().spawn({"/nonexistent/program", {}, {}, "/"}), SpawnError);
    EXPECT_THROW(children().spawn({"/bin/sh", {}, {}, "/nonexistent/folder"}), SpawnError);
}

TEST(LinuxChildProcesses, EnvironmentIsExactlyTheRequestsPlusTheLifeline) {
    testing::TempDir tmp;
    auto out = tmp / "env.txt";
    // The request sets the lifeline variable to 9 on purpose: the spawn has to overwrite it with
    // 3, the number the child really finds its lifeline at.
    auto child = children().spawn(shell("env > '" + out.string() + "'; pwd >> '" + out.string() + "'",
                                        {{"ONLY_THIS", "yes"}, {"TARNWICK_LIFELINE_FD", "9"}}));
    ASSERT_TRUE(child->wait_exit(10s));
    std::string text = slurp(out);
    EXPECT_NE(text.find("ONLY_THIS=yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TARNWICK_LIFELINE_FD=3\n"), std::string::npos) << "the spawn names its own lifeline";
    EXPECT_EQ(text.find("HOME="), std::string::npos) << "nothing is inherited implicitly";
    EXPECT_TRUE(text.ends_with("/\n")) << "working folder";
    EXPECT_TRUE(child->kill_on_close().ready);
    EXPECT_TRUE(child->kill_on_close().assigned);
}

TEST(LinuxChildProcesses, EndedChildIsReapedAndNeverRunning) {
    auto child = children().spawn(shell("exit 3"));
    // Copied before the wait because the /proc path is needed once the child is gone. An ended but
    // unreaped child keeps its /proc entry, so only reaping makes the path disappear.
    const auto pid = child->pid();
    ASSERT_TRUE(child->wait_exit(10s));
    EXPECT_FALSE(child->running());
    EXPECT_FALSE(child->identity());
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    // After reaping, the kernel may give the same number to an unrelated process, and a signal to
    // that group would hit a stranger.
    EXPECT_FALSE(child->interrupt_group()) << "a reaped child's group is never signalled";
}

TEST(LinuxChildProcesses, GroupRequestReachesGrandchildrenDespiteAnIgnoringParent) {
    // This process ignores SIGINT; the child must not inherit that.
    struct sigaction ignore {}, before {};
    // An ignored signal stays ignored across fork and exec, unlike a handler, which exec resets.
    // The spawn must therefore happen between the two sigaction calls, and the old disposition is
    // put back right after it.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &before);
    auto child = children().spawn(shell("sleep 60 | cat"));
    ::sigaction(SIGINT, &before, nullptr);
    std::optional<std::vector<std::int64_t>> walk;
    // The shell needs a moment to fork both ends of the pipeline; signalling before `sleep` and
    // `cat` both exist would leave the group incomplete.
    ASSERT_TRUE(testing::eventually([&] {
        walk = children().children_of(child->pid());
        return walk && walk->size() == 2;
    }));
    std::vector<std::unique_ptr<PinnedProcess>> grandchildren;
    for (auto pid : *walk) {
        // Opened before the signal, while each pid still names the grandchild, so the later waits
        // are about these very processes.
        grandchildren.push_back(children().open(pid));
        ASSERT_TRUE(grandchildren.back());
    }
    ASSERT_TRUE(child->interrupt_group());
    // Ten seconds is well below the 60 of `sleep`, so an exit in time comes from the signal and
    // not from the command finishing.
    for (auto& g : grandchildren) EXPECT_TRUE(g->wait_exit(10s)) << "the grandchildren share the group";
    EXPECT_TRUE(child->wait_exit(10s));
}

TEST(LinuxChildProcesses, TerminateEndsAChildThatIgnoresTheRequest) {
    auto child = children().spawn(shell("trap '' INT TERM; while :; do sleep 0.05; done"));
    ASSERT_TRUE(testing::eventually([&] { return child->identity().has_value(); }));
    // The identity is there as soon as the process is, which can be before the shell has run its
    // `trap` line. A request sent that early would end the child and break the 300 ms check.
    std::this_thread::sleep_for(100ms);  // the trap is set
    // True here means the request was delivered, not that it was obeyed: both calls succeed while
    // the child keeps looping.
    EXPECT_TRUE(child->interrupt_group());
    EXPECT_TRUE(child->ask_to_close());
    EXPECT_FALSE(child->wait_exit(300ms));
    EXPECT_TRUE(child->terminate());
    EXPECT_TRUE(child->wait_exit(10s));
}

// A child run for one answer: its input a file of ours, its limits set before it runs, its whole
// output read with a size bound and a time-out.
TEST(LinuxChildProcesses, InputFileLimitsAndBoundedOutput) {
    testing::TempDir tmp;
    auto in = tmp / "in.txt";
    std::ofstream(in) << "from the file\n";
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // `cat` copies the input to its end first, then the shell prints its CPU, address-space and
    // core limits, one per line.
    auto req = shell("cat; ulimit -t; ulimit -v; ulimit -c");
    req.piped_stdio = true;
    req.input_fd = fd;
    req.cpu_seconds = 7;
    // 900 MiB is 943718400 bytes, which the shell reports as 921600.
    req.address_space_bytes = 900ull << 20;
    auto child = children().spawn(req);
    std::string out;
    EXPECT_EQ(child->read_output(out, 4096, 20s), SpawnedChild::Output::complete);
    EXPECT_EQ(out, "from the file\n7\n921600\n0\n");  // ulimit -v counts KiB
    EXPECT_TRUE(child->wait_exit(10s));
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open and its own";
    ::close(fd);

    struct Case {
        std::string script;
        std::size_t bound;
        std::chrono::milliseconds timeout;
        SpawnedChild::Output end;
        // The largest size_t, so no output reaches it; only the last case sets a real value, 8.
        std::size_t enough = static_cast<std::size_t>(-1);
    };
    // The bound is inclusive: 100000 bytes against 100000 is complete, one byte more is too_long.
    const Case cases[] = {
        {"head -c 100000 /dev/zero", 100000, 20s, SpawnedChild::Output::complete},
        {"head -c 100001 /dev/zero", 100000, 20s, SpawnedChild::Output::too_long},
        {"cat /dev/zero", 1 << 20, 20s, SpawnedChild::Output::too_long},      // never ends: the bound stops it
        {"printf part; exec sleep 60", 1 << 20, 300ms, SpawnedChild::Output::timed_out},
        // A whole answer of a child that goes on running.
        {"printf 12345678; exec sleep 60", 1 << 20, 20s, SpawnedChild::Output::enough, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = shell(c.script);
        r.piped_stdio = true;
        auto kid = children().spawn(r);
        std::string got;
        EXPECT_EQ(kid->read_output(got, c.bound, c.timeout, c.enough), c.end);
        EXPECT_LE(got.size(), c.bound + 65536) << "never more than the bound and one read";
        // Several cases leave a child that would run on, so it is ended here. The result isn't
        // checked because other children may have finished already.
        kid->terminate();
        EXPECT_TRUE(kid->wait_exit(10s));
    }
}

// A child past its CPU limit ends with it, however long it was meant to run.
TEST(LinuxChildProcesses, CpuLimitEndsABusyChild) {
    // `:` is built into the shell, so the loop burns the shell's own CPU time and starts no other
    // process.
    auto req = shell("while :; do :; done");
    req.cpu_seconds = 1;
    auto child = children().spawn(req);
    EXPECT_TRUE(child->wait_exit(60s)) << "still running past its CPU limit";
}

// ---- the child's side ----

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        // Made without close-on-exec, so the flag found later on the read end was set by
        // ParentLifeline::inherited.
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    // Closes the write end only. The test whose lifelines are all refused closes the read end
    // itself.
    ~Pipe() {
        if (write >= 0) ::close(write);
    }
    void close_write() {
        ::close(write);
        // Keeps the destructor from closing the same number again, when it might already belong to
        // another open file.
        write = -1;
    }
};

TEST(ParentLifeline, EndsWhenTheParentsEndCloses) {
    Pipe pipe;
    FakeEnv env{{"TARNWICK_LIFELINE_FD", std::to_string(pipe.read)}};
    auto lifeline = ParentLifeline::inherited(env);
    ASSERT_TRUE(lifeline);
    EXPECT_EQ(::fcntl(pipe.read, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "not handed on to the child's children";
    EXPECT_FALSE(lifeline->wait_end(50ms));
    pipe.close_write();
    EXPECT_TRUE(lifeline->wait_end(1s));
}

TEST(ParentLifeline, OnlyThePipesReadEndCounts) {
    Pipe pipe;
    testing::TempDir tmp;
    testing::write_file(tmp / "f", "x");
    int file = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // The file and the write end are open descriptors, so being open is not enough. "3x" must be
    // refused as a whole, not read as 3.
    const std::pair<const char*, std::string> cases[] = {
        {"a regular file", std::to_string(file)},
        {"the write end", std::to_string(pipe.write)},
        {"a standard stream", "0"},
        {"not a number", "3x"},
        {"empty", ""},
    };
    for (const auto& [name, value] : cases) {
        FakeEnv env{{"TARNWICK_LIFELINE_FD", value}};
        EXPECT_FALSE(ParentLifeline::inherited(env)) << name;
    }
    EXPECT_FALSE(ParentLifeline::inherited(FakeEnv{})) << "started by hand";
    ::close(file);
    ::close(pipe.read);
}

TEST(FollowParentLifeline, CallsBackOnceTheWindowIsGone) {
    Pipe pipe;
    FakeEnv env{{"TARNWICK_LIFELINE_FD", std::to_string(pipe.read)}};
    // The callback may run on another thread, hence the atomic. It refers to this local, so the
    // test waits for the call before returning.
    std::atomic<int> calls{0};
    ASSERT_TRUE(capture::follow_parent_lifeline([&] { ++calls; }, env));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 0);
    pipe.close_write();
    EXPECT_TRUE(testing::eventually([&] { return calls.load() == 1; }));
    EXPECT_FALSE(capture::follow_parent_lifeline([&] { ++calls; }, FakeEnv{})) << "no lifeline: nothing to follow";
}

}  // namespace
}  // namespace tarnwick::platform
