// test-labels: process
// The capture supervisor with real processes: a stand-in window (tests/helpers/capture_window.cpp)
// starts itself again as its capture child through DetectLauncher. What reaches the child, that the
// child ends with a killed window, and the cooperative and forced stops.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/detect_launcher.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True while the process exists and has not ended (a zombie has ended).
bool alive(long pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Field `n` (1-based) of /proc/<pid>/stat.
long stat_field(long pid, int n) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; rest >> field; ++i)
        if (i == n) return std::stol(field);
    return -1;
}

std::map<int, std::string> descriptors(long pid) {
    std::map<int, std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
    }
    return out;
}

std::map<std::string, std::string> environment(long pid) {
    std::map<std::string, std::string> out;
    std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream in(all);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class CaptureChild : public ::testing::Test {
protected:
    // Orphans come to this process, so a child left behind by a killed window can be seen and reaped.
    static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    testing::TempDir tmp;
    fs::path objects_dir = tmp / "objects";
    fs::path report_dir = tmp / "report";
    std::unique_ptr<platform::NamedObjects> objects;

    void SetUp() override {
        fs::create_directories(report_dir);
        objects = platform::make_linux_named_objects(objects_dir);
    }

    ChildProcess window(const std::string& option = "") {
        std::vector<std::string> args{objects_dir.string(), report_dir.string()};
        if (!option.empty()) args.push_back(option);
        return ChildProcess(testing::helper_path("capture_window"), args);
    }

    // Starts the child and waits until it holds the capture mutex; its pid.
    long start(ChildProcess& w) {
        auto answer = words(w.ask("start"));
        EXPECT_EQ(answer.size(), 4u);
        if (answer.size() != 4 || answer[0] != "STARTED") return -1;
        EXPECT_EQ(answer[2], "1") << "owned";
        EXPECT_EQ(answer[3], "1") << "the kill-on-close guard holds";
        EXPECT_TRUE(eventually([&] { return probe() == platform::ProbeState::present; }, 10s));
        return std::stol(answer[1]);
    }

    platform::ProbeState probe() { return objects->probe_mutex(CAPTURE_INSTANCE_MUTEX).state; }

    std::map<int, std::string> reported(long pid) {
        fs::path file = report_dir / ("fds-" + std::to_string(pid) + ".txt");
        EXPECT_TRUE(eventually([&] { return fs::exists(file); }, 10s));
        std::map<int, std::string> out;
        std::istringstream in(slurp(file));
        for (std::string line; std::getline(in, line);) {
            auto space = line.find(' ');
            out[std::stoi(line.substr(0, space))] = line.substr(space + 1);
        }
        return out;
    }

    // Reaps an orphaned child that came to this process; its wait status, or none when it is not ours.
    std::optional<int> reap(long pid) {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            if (rc == pid) return status;
            if (rc < 0) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

TEST_F(CaptureChild, OnlyStandardStreamsAndTheLifelineReachTheChild) {
    auto w = window();
    long child = start(w);
    ASSERT_GT(child, 0);
    // What the child was started with, before it opened anything itself.
    auto fds = reported(child);
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_TRUE(fds.contains(3));
    EXPECT_TRUE(fds[3].starts_with("pipe:")) << fds[3];
    // The window holds the other end of that pipe, and descriptors the child did not get.
    auto window_fds = descriptors(w.pid());
    bool window_has_lifeline = false, window_has_leaky = false;
    for (const auto& [fd, target] : window_fds) {
        if (fd > 2 && target == fds[3]) window_has_lifeline = true;
        if (fd > 2 && target == "/dev/null") window_has_leaky = true;
    }
    EXPECT_TRUE(window_has_lifeline);
    EXPECT_TRUE(window_has_leaky) << "the helper keeps a descriptor without close-on-exec";

    // Its own process group, the window's session, the program's folder, the launcher's variables.
    EXPECT_EQ(stat_field(child, 5), child) << "process group";
    EXPECT_EQ(stat_field(child, 6), stat_field(w.pid(), 6)) << "session";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"),
              testing::helper_path("capture_window").parent_path());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe"), testing::helper_path("capture_window"));
    // Shown by its real path and name in ps and system monitors, not as /proc/self/exe.
    const std::string cmdline = slurp("/proc/" + std::to_string(child) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), testing::helper_path("capture_window").string());
    EXPECT_EQ(slurp("/proc/" + std::to_string(child) + "/comm"), "capture_window\n");
    auto env = environment(child);
    EXPECT_EQ(env["QZ_SPAWNED_BY_UI"], "1");
    EXPECT_EQ(env["QZ_WATCH_ON"], "0");
    EXPECT_EQ(env["TARNWICK_CAPTURE_INSTANCE"].size(), 32u);
    EXPECT_EQ(env["TARNWICK_LIFELINE_FD"], "3");
    EXPECT_FALSE(environment(w.pid()).contains("TARNWICK_CAPTURE_INSTANCE"));

    auto status = words(w.ask("status"));
    EXPECT_EQ(status, (std::vector<std::string>{"STATUS", "1", "1", std::to_string(child)}));
    // A second start while the child runs starts nothing.
    EXPECT_EQ(words(w.ask("start"))[1], std::to_string(child));
}

// Both halves of kill-on-close: the parent-death signal alone (a child that does not follow its
// lifeline), and with the lifeline followed as the capture process does.
TEST_F(CaptureChild, KilledWindowTakesItsChildAlong) {
    for (std::string option : {"no-lifeline", ""}) {
        auto w = window(option);
        long child = start(w);
        ASSERT_GT(child, 0) << option;
        EXPECT_EQ(reported(child).size(), 4u);
        w.kill_hard();
        w.wait();
        // The orphan came to this process as its subreaper: it must end by SIGKILL, not linger.
        auto status = reap(child);
        if (!status) {
            ::kill(static_cast<pid_t>(child), SIGKILL);  // leave no orphan behind a failure
            reap(child);
        }
        ASSERT_TRUE(status) << option << ": the child was not ended";
        EXPECT_TRUE(WIFSIGNALED(*status)) << option;
        EXPECT_EQ(WTERMSIG(*status), SIGKILL) << option;
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << option;
        EXPECT_EQ(probe(), platform::ProbeState::absent) << option;
    }
}

TEST_F(CaptureChild, CooperativeStopEndsAndReapsTheChild) {
    auto w = window();
    long child = start(w);
    ASSERT_GT(child, 0);
    auto r = words(w.ask("stop"));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], "EXITED");
    EXPECT_EQ(r[2], "1");
    EXPECT_LT(std::stol(r[4]), 5000);
    // Reaped by the window: no zombie is left under its id.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }, 5s));
    EXPECT_EQ(probe(), platform::ProbeState::absent);
    EXPECT_EQ(words(w.ask("stop"))[1], "NO_OWNED_CHILD");
    // A new start after the stop makes a new child.
    long next = start(w);
    EXPECT_GT(next, 0);
    EXPECT_NE(next, child);
}

TEST_F(CaptureChild, ChildThatEndsByItselfIsReapedAndNotOwned) {
    auto w = window();
    long child = start(w);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGTERM), 0);
    // The spawner thread reaps it without anybody asking.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }, 5s));
    EXPECT_EQ(words(w.ask("status")), (std::vector<std::string>{"STATUS", "0", "0", "-"}));
    EXPECT_EQ(words(w.ask("stop"))[1], "NO_OWNED_CHILD");
}

// The one test that waits the real 12 s (twice): a child that ignores the stop request.
TEST_F(CaptureChild, IgnoredStopIsUnresolvedUntilForced) {
    auto w = window("ignore-stop");
    long child = start(w);
    ASSERT_GT(child, 0);
    auto r = words(w.ask("stop", 30s));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], "UNRESOLVED");
    EXPECT_EQ(r[2], "0");
    EXPECT_GE(std::stol(r[4]), 12000);
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(probe(), platform::ProbeState::present);
    auto forced = words(w.ask("stop force", 30s));
    ASSERT_EQ(forced.size(), 5u);
    EXPECT_EQ(forced[1], "EXITED_WITH_WARNING");
    EXPECT_EQ(forced[2], "1");
    EXPECT_EQ(forced[3], "1");
    // A forced stop asks once more and waits its 12 s before it ends the child.
    EXPECT_GE(std::stol(forced[4]), 12000);
    EXPECT_LT(std::stol(forced[4]), 20000);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }, 5s));
    EXPECT_EQ(probe(), platform::ProbeState::absent);
}

}  // namespace
}  // namespace tarnwick::app
